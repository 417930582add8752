"""Target-decoy q-values against pyteomics and mokapot.

Data: 2,000,000 PSMs with distinct random scores, 30 % decoys (distinct scores make every peer's
tie convention agree).
- ours: fdr.calculate_q_values (low scores counted first: the scores are negated), eps = 0;
- pyteomics: auxiliary.qvalues with formula 1 (decoys / targets): the same q-values (checked to
  1e-15); it returns a sorted record array instead of q-values in input order;
- mokapot: qvalues.tdc, which estimates (decoys + 1) / targets and caps at 1: a different
  constant, checked against that formula on our ordering; its first call (compilation) is not timed.
Each side runs on the calling thread (calculate_q_values sorts sequentially). Runs alternate.
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import importlib.util
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _table import alternate, fmt_seconds, record  # noqa: E402

from quorvane.native._lib import fdr  # noqa: E402

N = 2_000_000


def ours(scores, decoys):
    return fdr.calculate_q_values(-scores, decoys, 0.0)


def pyteomics_q(scores, decoys):
    from pyteomics import auxiliary
    return auxiliary.qvalues(np.arange(len(scores)), key=scores, reverse=True, is_decoy=decoys, remove_decoy=False,
                             formula=1)


def mokapot_q(scores, decoys):
    from mokapot.qvalues import tdc
    return tdc(scores, ~decoys, desc=True)


def plus_one_formula(scores, decoys):
    order = np.argsort(-scores, kind="stable")
    d = np.cumsum(decoys[order])
    t = np.cumsum(~decoys[order])
    f = np.divide(d + 1, t, out=np.ones(len(d)), where=t != 0)
    q = np.minimum(np.minimum.accumulate(f[::-1])[::-1], 1.0)
    out = np.empty(len(q))
    out[order] = q
    return out


def main():
    rng = np.random.default_rng(11)
    scores = rng.permutation(N).astype(np.float64) / N + rng.uniform(0, 0.1 / N, N)
    decoys = rng.random(N) < 0.3
    decoys[np.argmax(scores)] = False
    q = ours(scores, decoys)
    peer = pyteomics_q(scores, decoys)
    np.testing.assert_allclose(q[np.argsort(-scores)], peer["q"], rtol=1e-15, atol=0)
    print(f"{N:,} PSMs, 30% decoys; pyteomics agrees")
    peers = {"pyteomics": lambda: pyteomics_q(scores, decoys)}
    if importlib.util.find_spec("mokapot") is None:
        print("mokapot is not installed: its row is skipped")
    else:
        np.testing.assert_allclose(mokapot_q(scores, decoys), plus_one_formula(scores, decoys), rtol=1e-12)
        print("mokapot matches its (decoys + 1) / targets formula")
        peers["mokapot"] = lambda: mokapot_q(scores, decoys)
    stats = alternate([lambda: ours(scores, decoys), *peers.values()], repeat=5)
    print(f"  calculate_q_values  min {fmt_seconds(stats[0][0])}  median {fmt_seconds(stats[0][1])}")
    for name, (mn, md) in zip(peers, stats[1:]):
        print(f"  {name:18s}  min {fmt_seconds(mn)}  median {fmt_seconds(md)}   ratio {name} / ours: "
              f"min {mn / stats[0][0]:.1f}x, median {md / stats[0][1]:.1f}x")
        record(f"q-values vs {name} (1 thread)", stats[0][0], mn, goal="peer/ours >= 1", peer_name=name)


if __name__ == "__main__":
    main()
