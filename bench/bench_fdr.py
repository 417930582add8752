"""Target-decoy q-values: fdr.calculate_q_values against the NumPy formula and pyteomics.

Data: n PSMs with random scores (distinct, so that every peer's tie convention
agrees) and 30 % decoys, the lowest score a target.

Peers:
- the NumPy formula: a stable argsort of the IEEE total-order keys, cumulative
  decoy and target counts, d / (t + eps), a reversed np.minimum.accumulate and
  the scatter back to input order (bit-identical results, checked);
- pyteomics.auxiliary.qvalues with formula 1 (decoys / targets, no correction;
  the same q-values for distinct scores and eps = 0, checked to 1e-15). It
  returns a sorted record array rather than q-values in input order, and it
  pools tied scores, which calculate_q_values does not.

Each side runs on the calling thread. Runs alternate; min and median reported.
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import statistics
import sys
import time

import numpy as np
from pyteomics import auxiliary

from quorvane.native._lib import fdr

MASK = np.int64(0x7FFFFFFFFFFFFFFF)


def numpy_q_values(scores, decoys, eps):
    k = scores.view(np.int64)
    order = np.argsort(k ^ ((k >> 63) & MASK), kind="stable")
    d = np.cumsum(decoys[order], dtype=np.int64)
    t = np.arange(1, len(scores) + 1, dtype=np.int64) - d
    q = np.minimum.accumulate((d / (t + eps))[::-1])[::-1]
    out = np.empty(len(scores))
    out[order] = q
    return out


def pyteomics_q_values(scores, decoys):
    return auxiliary.qvalues(np.arange(len(scores)), key=scores, is_decoy=decoys, remove_decoy=False, formula=1)


def timed(fn, *args):
    t0 = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t0


def main():
    sizes = [int(float(a)) for a in sys.argv[1:]] or [10**6, 10**7]
    rng = np.random.default_rng(11)
    for n in sizes:
        scores = rng.permutation(n).astype(np.float64) / n + rng.uniform(0, 0.1 / n, n)
        decoys = rng.random(n) < 0.3
        decoys[np.argmin(scores)] = False
        eps = 0.0
        ours = fdr.calculate_q_values(scores, decoys, eps)
        assert np.array_equal(ours.view(np.uint64), numpy_q_values(scores, decoys, eps).view(np.uint64))
        peer = pyteomics_q_values(scores, decoys)
        np.testing.assert_allclose(ours[np.argsort(scores)], peer["q"], rtol=1e-15, atol=0)

        repeat = 7 if n <= 10**6 else 3
        t_ours, t_np, t_pt = [], [], []
        for _ in range(repeat):
            t_ours.append(timed(fdr.calculate_q_values, scores, decoys, eps))
            t_np.append(timed(numpy_q_values, scores, decoys, eps))
            t_pt.append(timed(pyteomics_q_values, scores, decoys))
        print(f"n = {n:,}:")
        for label, ts in (("calculate_q_values", t_ours), ("NumPy formula", t_np), ("pyteomics qvalues", t_pt)):
            print(f"  {label:20s} min {min(ts) * 1e3:9.1f} ms   median {statistics.median(ts) * 1e3:9.1f} ms")
        for label, ts in (("NumPy formula", t_np), ("pyteomics", t_pt)):
            print(f"  ratio {label} / ours: min {min(ts) / min(t_ours):5.1f}x   "
                  f"median {statistics.median(ts) / statistics.median(t_ours):5.1f}x")


if __name__ == "__main__":
    main()
