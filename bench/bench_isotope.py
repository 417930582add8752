"""Effective fragment isotope intensities and quadrupole transfer functions
against their SciPy / NumPy peers.

1. `isotope.effective_fragment_isotope_ints` with K = 6 precursor isotopes and
   J = 6 fragment isotopes: (a) 2,000 fragments with 40 distinct carbon counts
   (below the pool threshold: serial), (b) 20,000 fragments with 80 distinct
   counts (rows on the pool). Peer: `scipy.stats.hypergeom.pmf` broadcast over
   (row, distinct count, precursor isotope), contracted with the weights, then
   gathered per fragment: the way a SciPy user writes it without a Python loop.
   The native side runs in child processes with QUORVANE_NUM_THREADS = 1 and
   more, so that the single-thread ratio and the parallel efficiency
   T1 / (p * Tp) come from one run; the outputs of all worker counts must match.
2. `quadrupole.get_quadrupole_transfer_function` over 400 isotopes x 250
   observation windows (10^5 cells, one scan). Peer: the same formula
   vectorised in NumPy (float32 differences, float64 logistic), broadcast over
   the scan axis. Two m/z layouts: "spread" (isotopes anywhere in 400-1000,
   most cells far from a window edge) and "edges" (every isotope within 3 Th of
   an edge of every window, the worst case for the native side).

Both sides alternate; min and median over repeats are reported.
usage: python bench/bench_isotope.py
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from quorvane.native._lib import isotope, quadrupole

K, J = 6, 6


def isotope_case(n_frag, n_distinct, n_carbons, seed):
    rng = np.random.default_rng(seed)
    w = np.sort(rng.uniform(0.01, 1.0, K))[::-1].copy()
    ratios = np.array([1.0, 1.0, 1.0, 0.0, 1.0, 0.5])
    counts = rng.choice(rng.choice(n_carbons + 1, n_distinct, replace=False), n_frag).astype(np.int64)
    ints = rng.uniform(0.0, 1e4, n_frag)
    return w, ratios, counts, ints, n_carbons, J


def hypergeom_peer(w, ratios, counts, ints, n, j):
    import scipy.stats  # not in the native children: its BLAS threads would share their cores

    distinct, inverse = np.unique(counts, return_inverse=True)
    pmf = scipy.stats.hypergeom.pmf(np.arange(j)[:, None, None], n, distinct[None, :, None],
                                    np.arange(len(w))[None, None, :])
    sums = np.nan_to_num(pmf) @ (w * ratios)  # (J, D)
    return sums[:, inverse] * ints


CASES = {"a": (2_000, 40, 100, 1), "b": (20_000, 80, 150, 2)}

CHILD = """
import hashlib, json, sys, time
sys.path.insert(0, {here!r})
import numpy as np
from bench_isotope import CASES, isotope_case
from quorvane.native._lib import isotope
out = {{}}
for name, spec in CASES.items():
    args = isotope_case(*spec)
    r = isotope.effective_fragment_isotope_ints(*args)
    times = []
    for _ in range({repeat}):
        t0 = time.perf_counter()
        for _ in range({inner}):
            isotope.effective_fragment_isotope_ints(*args)
        times.append((time.perf_counter() - t0) / {inner})
    out[name] = dict(min=min(times), median=float(np.median(times)), digest=hashlib.sha256(r.tobytes()).hexdigest())
print(json.dumps(out))
"""


def native_in_child(threads, repeat=25, inner=20):
    script = CHILD.format(here=os.path.dirname(os.path.abspath(__file__)), repeat=repeat, inner=inner)
    env = dict(os.environ, QUORVANE_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def time_peer(args, repeat=15):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        hypergeom_peer(*args)
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def bench_effective():
    print("effective_fragment_isotope_ints, K = J = 6")
    for name, spec in CASES.items():
        args = isotope_case(*spec)
        np.testing.assert_allclose(isotope.effective_fragment_isotope_ints(*args), hypergeom_peer(*args), rtol=1e-10)
    threads = [1, 2, 3, 6]
    native = {p: [] for p in threads}
    peer = {name: [] for name in CASES}
    for _ in range(3):  # alternate native children and the peer
        for p in threads:
            native[p].append(native_in_child(p))
        for name, spec in CASES.items():
            peer[name].append(time_peer(isotope_case(*spec)))
    for name, (n_frag, n_distinct, n_carbons, _) in CASES.items():
        digests = {run[name]["digest"] for p in threads for run in native[p]}
        assert len(digests) == 1, "results depend on the worker count"
        p_min = min(t[0] for t in peer[name])
        p_med = statistics.median(t[1] for t in peer[name])
        print(f" ({name}) F = {n_frag}, D = {n_distinct}, N = {n_carbons}: scipy peer min {p_min * 1e3:.2f} ms, "
              f"median {p_med * 1e3:.2f} ms")
        t1_min = min(run[name]["min"] for run in native[1])
        for p in threads:
            t_min = min(run[name]["min"] for run in native[p])
            t_med = statistics.median(run[name]["median"] for run in native[p])
            eff = f"parallel efficiency {t1_min / (p * t_min):.2f}" if name == "b" else "serial below the threshold"
            print(f"   {p} worker(s): min {t_min * 1e6:8.1f} us, median {t_med * 1e6:8.1f} us, "
                  f"ratio peer/native {p_min / t_min:6.1f}x (min) {p_med / t_med:6.1f}x (median), {eff}")


def transfer_case(layout, seed=3, n_iso=400, n_obs=250):
    rng = np.random.default_rng(seed)
    lo = rng.uniform(400.0, 975.0, n_obs)
    mz_ranges = np.stack([lo, lo + 25.0], 1).astype(np.float32)
    obs = rng.permutation(n_obs).astype(np.int64)
    if layout == "spread":
        iso = rng.uniform(400.0, 1000.0, n_iso).astype(np.float32)
    else:  # within 3 Th of an edge of every window: every exp is needed
        mz_ranges = np.tile(np.array([[600.0, 625.0]], np.float32), (n_obs, 1))
        mz_ranges += rng.uniform(-0.5, 0.5, (n_obs, 1)).astype(np.float32)
        iso = (rng.choice([600.0, 625.0], n_iso) + rng.uniform(-2.5, 2.5, n_iso)).astype(np.float32)
    return mz_ranges, obs, 1, iso


def transfer_peer(mz_ranges, obs, n_scans, iso):
    lo = mz_ranges[obs, 0]
    hi = mz_ranges[obs, 1]
    d_lo = (iso[:, None] - lo[None, :]).astype(np.float64)
    d_hi = (iso[:, None] - hi[None, :]).astype(np.float64)
    with np.errstate(over="ignore"):
        t = 1.0 / (np.exp(d_lo / -0.2) + 1.0) - 1.0 / (np.exp(d_hi / -0.2) + 1.0)
    return np.repeat(t[:, :, None], n_scans, axis=2)


def bench_transfer():
    print("get_quadrupole_transfer_function, 400 isotopes x 250 observations x 1 scan")
    f = quadrupole.get_quadrupole_transfer_function
    for layout in ("spread", "edges"):
        args = transfer_case(layout)
        np.testing.assert_allclose(f(*args), transfer_peer(*args), rtol=1e-14, atol=1e-16)
        ours, peer = [], []
        for _ in range(40):
            t0 = time.perf_counter()
            f(*args)
            t1 = time.perf_counter()
            transfer_peer(*args)
            t2 = time.perf_counter()
            ours.append(t1 - t0)
            peer.append(t2 - t1)
        print(f" {layout:6}: native min {min(ours) * 1e6:7.1f} us median {statistics.median(ours) * 1e6:7.1f} us; "
              f"NumPy min {min(peer) * 1e6:7.1f} us median {statistics.median(peer) * 1e6:7.1f} us; "
              f"ratio {min(peer) / min(ours):.1f}x (min) {statistics.median(peer) / statistics.median(ours):.1f}x "
              f"(median)")


if __name__ == "__main__":
    bench_transfer()
    bench_effective()
