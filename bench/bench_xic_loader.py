"""Dense XIC gather: SpectraIndex.get_dense against a vectorised NumPy peer.

Index: CSR, 1 MS1 + 32 MS2 windows, 2,000 spectra per window, 1,000 peaks per
spectrum (about 66 M peaks, 530 MB). Query: 12 fragment ranges at 15 ppm over
two MS2 maps and a 128-point retention slice, repeated for many random queries.
Both sides run on one thread (get_dense runs on the calling thread).

Peer: per window, offset keys (m/z + spectrum * BIG) built once, as an index
would hold them; per query and map, one np.searchsorted over the slice's keys
for all (spectrum, query) bounds and np.maximum.reduceat over the ranges: the
way a NumPy user gathers a dense block without a Python loop over spectra.
Reported: (spectrum, query) pairs per second.
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import sys
import time

import numpy as np

from quorvane.native._lib import xic_loader

N_WINDOWS = 33
N_SPECTRA = 2000
N_PEAKS = 1000
N_FRAG = 12
N_MAPS = 2
N_RT = 128
PPM = 15.0
BIG = 1e5


def make_window(rng, n_spectra, n_peaks):
    mzs = np.sort(rng.uniform(100.0, 1700.0, (n_spectra, n_peaks)).astype(np.float32), axis=1).ravel()
    ints = rng.exponential(1000.0, n_spectra * n_peaks).astype(np.float32)
    last = (np.arange(1, n_spectra + 1, dtype=np.int64) * n_peaks)
    rts = np.arange(n_spectra, dtype=np.float32) * np.float32(1.5)
    return rts, mzs, ints, last


def make_queries(rng, n, n_spectra):
    lo, hi = np.float32(1 - PPM / 1e6), np.float32(1 + PPM / 1e6)
    out = []
    for _ in range(n):
        frag = rng.uniform(200.0, 1500.0, N_FRAG).astype(np.float32)
        q = np.stack([frag * lo, frag * hi], 1).astype(np.float32)
        maps = rng.integers(1, N_WINDOWS, N_MAPS).astype(np.int64)
        s0 = int(rng.integers(0, n_spectra - N_RT))
        out.append((maps, q, 1.5 * s0 - 0.1, 1.5 * (s0 + N_RT) - 0.1))
    return out


def window_keys(window):
    """The peer's search keys of one window: m/z + spectrum * BIG (exact in float64)."""
    _, mzs, _, last = window
    spectrum = np.repeat(np.arange(len(last)), np.diff(last, prepend=0))
    return mzs.astype(np.float64) + spectrum * BIG


def peer_dense(windows, keys_of, maps, q, rt_start, rt_stop):
    """Channel 0 of the dense block, (n_query, n_maps, n_rt), vectorised per map."""
    slices = []
    for m in maps:
        r = windows[m][0].astype(np.float64)
        slices.append((int(np.searchsorted(r, rt_start, "left")), int(np.searchsorted(r, rt_stop, "left"))))
    t_max = max([hi - lo for lo, hi in slices if hi > lo], default=1)
    out = np.zeros((len(q), len(maps), t_max), np.float32)
    lower64 = q[:, 0].astype(np.float64)
    upper64 = q[:, 1].astype(np.float64)
    for i, m in enumerate(maps):
        rts, mzs, ints, last = windows[m]
        lo, hi = slices[i]
        n = hi - lo
        if n <= 0:
            continue
        starts = np.r_[0, last[:-1]][lo:hi] if lo == 0 else last[lo - 1:hi - 1]
        ends = last[lo:hi]
        p0, p1 = int(starts[0]), int(ends[-1])
        keys = keys_of[m][p0:p1]
        offs = np.arange(lo, hi) * BIG
        b = np.searchsorted(keys, (lower64[:, None] + offs[None, :]).ravel(), "left")
        c = np.searchsorted(keys, (upper64[:, None] + offs[None, :]).ravel(), "right")
        vals = np.r_[ints[p0:p1], np.float32(0)]
        red = np.maximum.reduceat(vals, np.stack([b, c], 1).ravel())[::2]
        red[c <= b] = 0
        out[:, i, :n] = red.reshape(len(q), n)
    return out


def best_rate(fn, queries, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for args in queries:
            fn(*args)
        best = min(best, time.perf_counter() - t0)
    return best / len(queries)


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    n_peaks = max(int(N_PEAKS * scale), 10)
    rng = np.random.default_rng(1)
    t0 = time.perf_counter()
    windows = [make_window(rng, N_SPECTRA, n_peaks) for _ in range(N_WINDOWS)]
    index = xic_loader.build_csr_spectra_index(windows)
    print(f"index: {N_WINDOWS} windows x {N_SPECTRA} spectra x {n_peaks} peaks "
          f"({sum(w[1].nbytes + w[2].nbytes for w in windows) / 1e6:.0f} MB), built in {time.perf_counter() - t0:.1f} s")

    keys_of = [window_keys(w) for w in windows]
    queries = make_queries(rng, 2000, N_SPECTRA)
    # the two agree on channel 0
    for maps, q, a, b in queries[:20]:
        got = index.get_dense(maps, q, a, b, False)[0]
        assert np.array_equal(got, peer_dense(windows, keys_of, maps, q, a, b)), "peer disagrees"

    pairs = N_MAPS * N_RT * N_FRAG
    print(f"per query ({N_FRAG} ranges x {N_MAPS} maps x {N_RT} spectra = {pairs} pairs):")
    # cold: every query reads other windows and slices (about 2 MB from memory per query);
    # hot: 8 queries cycled, their spectra stay in cache
    for label, qs, n_peer in [("cold", queries, 200), ("hot", queries[:8] * 100, 200)]:
        native = best_rate(lambda m, q, a, b: index.get_dense(m, q, a, b, False), qs)
        native_mz = best_rate(lambda m, q, a, b: index.get_dense(m, q, a, b, True), qs)
        peer = best_rate(lambda m, q, a, b: peer_dense(windows, keys_of, m, q, a, b), qs[:n_peer], repeat=2)
        print(f" {label}:")
        print(f"  get_dense intensity only: {native * 1e6:8.1f} us  {pairs / native / 1e6:7.1f} M pairs/s")
        print(f"  get_dense with m/z:       {native_mz * 1e6:8.1f} us  {pairs / native_mz / 1e6:7.1f} M pairs/s")
        print(f"  NumPy reduceat peer:      {peer * 1e6:8.1f} us  {pairs / peer / 1e6:7.1f} M pairs/s")
        print(f"  ratio peer / get_dense: {peer / native:.1f}x (intensity only), {peer / native_mz:.1f}x (with m/z)")


if __name__ == "__main__":
    main()
