"""Target-decoy q-values: fdr.calculate_q_values against the NumPy formula and pyteomics.

Data: n PSMs with random scores (distinct, so that every peer's tie convention
agrees) and 30 % decoys, the lowest score a target.

Peers:
- the NumPy formula: an argsort of the IEEE total-order keys, cumulative decoy
  and target counts, d / (t + eps), a reversed np.minimum.accumulate and the
  scatter back to input order, twice: with NumPy's default sort (what a NumPy
  user writes; it orders distinct scores as a stable sort does) and with the
  stable sort that ties would need (both bit-identical to ours, checked);
- pyteomics.auxiliary.qvalues with formula 1 (decoys / targets, no correction;
  the same q-values for distinct scores and eps = 0, checked to 1e-15). It
  returns a sorted record array rather than q-values in input order, and it
  pools tied scores, which calculate_q_values does not.

Each side runs on the calling thread. Runs alternate; min and median reported,
one table row per peer and size.
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import pathlib
import sys

import numpy as np
from pyteomics import auxiliary

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _table import alternate, fmt_seconds, record  # noqa: E402

from quorvane.native._lib import fdr  # noqa: E402

MASK = np.int64(0x7FFFFFFFFFFFFFFF)


def numpy_q_values(scores, decoys, eps, kind=None):
    k = scores.view(np.int64)
    order = np.argsort(k ^ ((k >> 63) & MASK), kind=kind)
    d = np.cumsum(decoys[order], dtype=np.int64)
    t = np.arange(1, len(scores) + 1, dtype=np.int64) - d
    q = np.minimum.accumulate((d / (t + eps))[::-1])[::-1]
    out = np.empty(len(scores))
    out[order] = q
    return out


def pyteomics_q_values(scores, decoys):
    return auxiliary.qvalues(np.arange(len(scores)), key=scores, is_decoy=decoys, remove_decoy=False, formula=1)


PEERS = (("NumPy formula, default sort", lambda s, d, e: numpy_q_values(s, d, e)),
         ("NumPy formula, stable sort", lambda s, d, e: numpy_q_values(s, d, e, kind="stable")),
         ("pyteomics qvalues", lambda s, d, e: pyteomics_q_values(s, d)))


def main():
    sizes = [int(float(a)) for a in sys.argv[1:]] or [10**6, 10**7]
    rng = np.random.default_rng(11)
    for n in sizes:
        scores = rng.permutation(n).astype(np.float64) / n + rng.uniform(0, 0.1 / n, n)
        decoys = rng.random(n) < 0.3
        decoys[np.argmin(scores)] = False
        eps = 0.0
        ours = fdr.calculate_q_values(scores, decoys, eps)
        for kind in (None, "stable"):
            assert np.array_equal(ours.view(np.uint64), numpy_q_values(scores, decoys, eps, kind).view(np.uint64))
        peer = pyteomics_q_values(scores, decoys)
        np.testing.assert_allclose(ours[np.argsort(scores)], peer["q"], rtol=1e-15, atol=0)

        repeat = 7 if n <= 10**6 else 3
        stats = alternate([lambda: fdr.calculate_q_values(scores, decoys, eps)]
                          + [lambda fn=fn: fn(scores, decoys, eps) for _, fn in PEERS], repeat=repeat)
        print(f"n = {n:,}:")
        for label, (mn, md) in zip(["calculate_q_values"] + [name for name, _ in PEERS], stats):
            print(f"  {label:28s} min {fmt_seconds(mn):>9s}   median {fmt_seconds(md):>9s}")
        (o_min, o_med), peer_stats = stats[0], stats[1:]
        for (label, _), (mn, md) in zip(PEERS, peer_stats):
            print(f"  ratio {label} / ours: min {mn / o_min:5.1f}x   median {md / o_med:5.1f}x")
            record(f"q-values n = {n:,} vs {label} (1 thread)", o_min, mn, goal="peer/ours >= 1")


if __name__ == "__main__":
    main()
