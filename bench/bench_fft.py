"""FFT smoothing of dense XIC blocks against the fastest NumPy / SciPy formulations.

Sizes are those of candidate selection: 1-D smoothing of (1, n_query, 2, n_rts)
blocks with rows of 128-512 points and 15-30 queries, 2-D smoothing of blocks
of 32-64 scans; powers of two and other lengths (300, 150, the prime 257). The
target length is the row length or three quarters of it (spectrum truncation).

Peers run the same steps on the whole block at once, the kernel transformed
once per call as ours is; the fastest of them counts:
- "scipy 2-D" / "numpy 2-D": the steps as written, rfft2 of the kernel and of
  every slice, the copy of the low bins, the product, irfft2, np.roll by the
  kernel shifts and the scale T / n_rts.
- "scipy rows" (1-D): the same row by row with rfft / irfft along the last
  axis; the transform over the pair axis cancels under a one-row kernel.
- "scipy cropped" (2-D): rfft along RT, only the copied bins through the
  scan-axis transform, then irfft2.
- "... folded": the scale and the rolls folded into the kernel spectrum (a
  phase ramp), so no np.roll and no scaling pass.
Every peer is checked against ours before timing; ours is checked against a
float64 NumPy reconstruction. Everything runs on one core (SciPy's workers=1,
the default). Calls are direct; rounds alternate ours and the peers; min and
median per call over the rounds.
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import os

for _v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "QUORVANE_NUM_THREADS"):
    os.environ[_v] = "1"

import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.fft as sfft  # noqa: E402

from quorvane.native._lib import fft  # noqa: E402

F32 = np.float32


def shift(k, length):
    c = (k + 1) // 2
    return c if c < length else 0


def scale(T, n_rts):
    return F32(T) / F32(n_rts)


def phase(c, n, n_bins):
    """Spectrum factor of a roll back by c over a length-n axis (bins 0 .. n_bins-1)."""
    return np.exp(2j * np.pi * c * np.arange(n_bins) / n)


# ---------------------------------------------------------------------------
# 1-D peers


def spec_1d(mod):
    def run(dense, kernel, T):
        d2, n_rts = dense.shape[2:]
        K = mod.rfft(kernel, n=T)
        X = mod.rfft2(dense)
        n_copy = min(n_rts // 2 + 1, T // 2 + 1)
        Z = np.zeros(dense.shape[:3] + (T // 2 + 1,), np.complex64)
        Z[..., :n_copy] = X[..., :n_copy] * K[:n_copy]
        Y = mod.irfft2(Z, s=(d2, T))
        Y = np.roll(Y, -shift(len(kernel), T), axis=3)
        return (Y * scale(T, n_rts)).astype(F32, copy=False)
    return run


def rows_1d(mod):
    def run(dense, kernel, T):
        n_rts = dense.shape[3]
        K = mod.rfft(kernel, n=T)
        X = mod.rfft(dense, axis=-1)
        n_copy = min(n_rts // 2 + 1, T // 2 + 1)
        Z = np.zeros(dense.shape[:3] + (T // 2 + 1,), np.complex64)
        np.multiply(X[..., :n_copy], K[:n_copy], out=Z[..., :n_copy])
        Y = mod.irfft(Z, n=T, axis=-1)
        Y = np.roll(Y, -shift(len(kernel), T), axis=3)
        Y *= scale(T, n_rts)
        return Y
    return run


def scipy_rows_folded_1d(dense, kernel, T):
    n_rts = dense.shape[3]
    n_copy = min(n_rts // 2 + 1, T // 2 + 1)
    K = sfft.rfft(kernel, n=T)[:n_copy] * (phase(shift(len(kernel), T), T, n_copy) * scale(T, n_rts))
    X = sfft.rfft(dense, axis=-1)
    Z = np.zeros(dense.shape[:3] + (T // 2 + 1,), np.complex64)
    np.multiply(X[..., :n_copy], K.astype(np.complex64), out=Z[..., :n_copy])
    return sfft.irfft(Z, n=T, axis=-1, overwrite_x=True)


def ref_1d(dense, kernel, T):
    n_rts = dense.shape[3]
    K = np.fft.rfft(kernel.astype(np.float64), n=T)
    X = np.fft.rfft(dense.astype(np.float64), axis=-1)
    n_copy = min(n_rts // 2 + 1, T // 2 + 1)
    Z = np.zeros(dense.shape[:3] + (T // 2 + 1,), np.complex128)
    Z[..., :n_copy] = X[..., :n_copy] * K[:n_copy]
    return np.roll(np.fft.irfft(Z, n=T, axis=-1), -shift(len(kernel), T), axis=3) * (T / n_rts)


# ---------------------------------------------------------------------------
# 2-D peers


def spec_2d(mod):
    def run(dense, kernel, T):
        n_scans, n_rts = dense.shape[2:]
        K = mod.rfft2(kernel, s=(n_scans, T))
        X = mod.rfft2(dense)
        n_copy = min(n_rts // 2 + 1, T // 2 + 1)
        Z = np.zeros(dense.shape[:3] + (T // 2 + 1,), np.complex64)
        Z[..., :n_copy] = X[..., :n_copy]
        Z *= K
        Y = mod.irfft2(Z, s=(n_scans, T))
        Y = np.roll(Y, (-shift(kernel.shape[0], n_scans), -shift(kernel.shape[1], T)), axis=(2, 3))
        return (Y * scale(T, n_rts)).astype(F32, copy=False)
    return run


def cropped_2d(fold):
    def run(dense, kernel, T):
        n_scans, n_rts = dense.shape[2:]
        n_copy = min(n_rts // 2 + 1, T // 2 + 1)
        c0, c1 = shift(kernel.shape[0], n_scans), shift(kernel.shape[1], T)
        K = sfft.rfft2(kernel, s=(n_scans, T))[:, :n_copy]
        if fold:
            ramp = np.outer(phase(c0, n_scans, n_scans), phase(c1, T, n_copy)) * scale(T, n_rts)
            K = (K * ramp).astype(np.complex64)
        X = sfft.fft(sfft.rfft(dense, axis=-1)[..., :n_copy], axis=-2, overwrite_x=True)
        Z = np.zeros(dense.shape[:3] + (T // 2 + 1,), np.complex64)
        np.multiply(X, K, out=Z[..., :n_copy])
        Y = sfft.irfft2(Z, s=(n_scans, T), overwrite_x=True)
        if fold:
            return Y
        Y = np.roll(Y, (-c0, -c1), axis=(2, 3))
        Y *= scale(T, n_rts)
        return Y
    return run


def ref_2d(dense, kernel, T):
    n_scans, n_rts = dense.shape[2:]
    K = np.fft.rfft2(kernel.astype(np.float64), s=(n_scans, T))
    X = np.fft.rfft2(dense.astype(np.float64))
    n_copy = min(n_rts // 2 + 1, T // 2 + 1)
    Z = np.zeros(dense.shape[:3] + (T // 2 + 1,), np.complex128)
    Z[..., :n_copy] = X[..., :n_copy]
    Y = np.fft.irfft2(Z * K, s=(n_scans, T))
    return np.roll(Y, (-shift(kernel.shape[0], n_scans), -shift(kernel.shape[1], T)), axis=(2, 3)) * (T / n_rts)


# ---------------------------------------------------------------------------


def per_call(f, dense, kernel, T, number):
    t0 = time.perf_counter()
    for _ in range(number):
        f(dense, kernel, T)
    return (time.perf_counter() - t0) / number * 1e6


def rel(a, b):
    return float(np.abs(np.asarray(a) - b).max() / max(np.abs(b).max(), 1e-30))


def case(title, native, peers, ref, dense, kernel, T, number, rounds=9):
    got = native(dense, kernel, T)
    err = rel(got, ref(dense, kernel, T))
    assert err < 1e-5, (title, err)
    for name, f in peers.items():
        e = rel(f(dense, kernel, T), got)
        assert e < 1e-5, (title, name, e)
    fns = {"native": native, **peers}
    times = {name: [] for name in fns}
    for _ in range(rounds):
        for name, f in fns.items():
            times[name].append(per_call(f, dense, kernel, T, number))
    mins = {n: min(t) for n, t in times.items()}
    meds = {n: statistics.median(t) for n, t in times.items()}
    print(f"{title}   (max error vs float64: {err:.1e} of the largest value)")
    print(f"  {'native':16s}{mins['native']:9.1f} us min {meds['native']:9.1f} us median")
    for name in peers:
        print(f"  {name:16s}{mins[name]:9.1f} us min {meds[name]:9.1f} us median"
              f"   peer / native = {mins[name] / mins['native']:5.2f} (min) {meds[name] / meds['native']:5.2f} (median)")
    best = min(peers, key=lambda n: mins[n])
    return mins[best] / mins["native"], meds[best] / meds["native"], best


def summary(title, results):
    r_min = [r[0] for r in results]
    r_med = [r[1] for r in results]
    print(f"{title}: fastest peer / native over {len(results)} cases: lowest {min(r_min):.2f} "
          f"(ratio of min times), median {statistics.median(r_min):.2f}; "
          f"ratio of median times: lowest {min(r_med):.2f}, median {statistics.median(r_med):.2f}")


def main():
    rng = np.random.default_rng(5)
    print(f"numpy {np.__version__}, scipy {sfft.__name__} {__import__('scipy').__version__}, single thread")

    peers_1d = {"scipy rows": rows_1d(sfft), "scipy rows folded": scipy_rows_folded_1d, "numpy rows": rows_1d(np.fft),
                "scipy 2-D": spec_1d(sfft)}
    k1 = rng.random(5, dtype=F32)
    res_1d = []
    for shape in ((1, 15, 2, 128), (1, 15, 2, 256), (1, 30, 2, 256), (1, 30, 2, 512), (1, 20, 2, 300), (1, 30, 2, 257)):
        dense = rng.random(shape, dtype=F32)
        for T in (shape[3], shape[3] * 3 // 4):
            res_1d.append(case(f"smooth_and_resample_dense_1d_4d {shape}, 5-point kernel, T={T}",
                               fft.smooth_and_resample_dense_1d_4d, peers_1d, ref_1d, dense, k1, T, 200))

    peers_2d = {"scipy 2-D": spec_2d(sfft), "scipy cropped": cropped_2d(False), "scipy folded": cropped_2d(True),
                "numpy 2-D": spec_2d(np.fft)}
    k2 = rng.random((5, 9), dtype=F32)
    res_2d = []
    for shape in ((1, 15, 32, 128), (1, 15, 64, 128), (1, 15, 32, 256), (1, 15, 64, 256), (1, 15, 48, 150)):
        dense = rng.random(shape, dtype=F32)
        for T in (shape[3], shape[3] * 3 // 4):
            res_2d.append(case(f"smooth_and_resample_dense_4d {shape}, 5x9 kernel, T={T}",
                               fft.smooth_and_resample_dense_4d, peers_2d, ref_2d, dense, k2, T, 10))

    summary("smooth_and_resample_dense_1d_4d", res_1d)
    summary("smooth_and_resample_dense_4d", res_2d)

    print("bare 2-D transforms (min per call)")
    for shape in ((64, 128), (64, 127), (2, 256)):
        x = rng.random(shape, dtype=F32)
        spec = fft.rfft2(x)
        for title, ours, peer, arg in ((f"rfft2 {shape}", fft.rfft2, sfft.rfft2, x),
                                       (f"irfft2 {spec.shape} -> {shape}", fft.irfft2, sfft.irfft2, spec)):
            s = shape if arg is spec else None
            assert rel(ours(arg, s), peer(arg, s)) < 1e-5
            t_ours, t_peer = (min(per_call(f, arg, s, None, 200) for _ in range(5)) for f in
                              (lambda a, b, _: ours(a, b), lambda a, b, _: peer(a, b)))
            print(f"  {title:28s} native {t_ours:7.1f} us  scipy.fft {t_peer:7.1f} us  peer / native = "
                  f"{t_peer / t_ours:5.2f}")


if __name__ == "__main__":
    main()
