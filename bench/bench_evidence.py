"""Competition and fragment evidence against vectorised NumPy peers, and their parallel efficiency.

Workloads:
- compete_for_fragments: 100 DIA windows of 2,000 PSMs, 8-12 fragments each
  drawn from a per-window grid of 400 m/z values 0.5 apart (so a 15 ppm greedy
  match is plain set membership), retention times over 600 s, 3 s tolerance.
  Peer: per window, the retention-time-close pairs from searchsorted on the
  sorted times, shared counts of those pairs from a boolean membership matrix,
  and the greedy clearing as a loop over rows with one vectorised assignment.
- select_reappearing_peaks: 10^4 scans of 300 peaks (m/z from a pool of 20,000
  with 2 ppm jitter), fraction 0.2, 10 ppm. Peer: thresholds from one lexsort by
  (scan, intensity key), strong lists from a second, neighbour tests as
  searchsorted on scan-offset keys (exact in float64), a final stable argsort.
- score_scan_coherent_counts: 10^4 windows 1 m/z wide (starts 0.1 apart), 150
  peaks each with 10 scan labels, 20,000 precursors of 12 fragments from a pool
  of 2,000 m/z. Peer: (precursor, window) pairs from searchsorted (the fixture's
  lower bounds are sorted too), peak ranges from searchsorted on window-offset
  keys, np.unique over (pair, scan, column), maxima with np.maximum.at.

Every peer's result is checked equal to ours before timing. Runs alternate;
min and median reported. Parallel efficiency: ours in child processes with
QUORVANE_NUM_THREADS = 1 and = k, efficiency = t1 / (k * tk).
Usage: bench_evidence.py [threads ...]   (default 4)
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import os
import statistics
import subprocess
import sys
import time

import numpy as np

from quorvane.native._lib import deconfliction as dc
from quorvane.native._lib import fragment_evidence as fe


def key32(x):
    k = np.asarray(x, np.float32).view(np.int32)
    return k ^ ((k >> 31) & np.int32(0x7FFFFFFF))


# ---------------------------------------------------------------------------
# compete_for_fragments

def competition_fixture(rng, n_windows=100, per_window=2000, grid=400):
    n = n_windows * per_window
    starts = np.arange(n_windows, dtype=np.int64) * per_window
    stops = starts + per_window
    rt = rng.uniform(0, 600, n)
    valid = rng.random(n) < 0.95
    members = []   # per window, (per_window, grid) bool
    lists = []
    for w in range(n_windows):
        pool = 200.0 + 3.0 * w + 0.5 * np.arange(grid)
        families = rng.integers(0, grid, (60, 14))
        m = np.zeros((per_window, grid), bool)
        for r in range(per_window):
            fam = families[rng.integers(0, 60)]
            pick = np.unique(np.concatenate([rng.choice(fam, 6), rng.integers(0, grid, rng.integers(2, 7))]))
            m[r, pick] = True
            lists.append(rng.permutation(pool[pick]))
        members.append(m)
    indptr = np.concatenate([[0], np.cumsum([len(x) for x in lists])]).astype(np.int64)
    return dict(starts=starts, stops=stops, rt=rt, valid=valid, indptr=indptr, mz=np.concatenate(lists),
                members=members)


def run_ours_competition(fx):
    v = fx["valid"].copy()
    dc.compete_for_fragments(len(fx["starts"]), fx["starts"], fx["stops"], fx["rt"], v, fx["indptr"], fx["mz"],
                             3.0, 15.0)
    return v


def run_peer_competition(fx, tol=3.0):
    out = fx["valid"].copy()
    for w, m in enumerate(fx["members"]):
        s, e = int(fx["starts"][w]), int(fx["stops"][w])
        rt = fx["rt"][s:e]
        order = np.argsort(rt, kind="stable")
        srt = rt[order]
        lo = np.searchsorted(srt, rt - tol, "right")
        hi = np.searchsorted(srt, rt + tol, "left")
        counts = hi - lo
        i_idx = np.repeat(np.arange(e - s), counts)
        offsets = np.arange(counts.sum()) - np.repeat(np.cumsum(counts) - counts, counts)
        j_idx = order[np.repeat(lo, counts) + offsets]
        keep = (i_idx != j_idx) & (np.abs(rt[i_idx] - rt[j_idx]) < tol)
        i_idx, j_idx = i_idx[keep], j_idx[keep]
        shared = np.count_nonzero(m[i_idx] & m[j_idx], axis=1)
        hit = shared >= 3
        i_idx, j_idx = i_idx[hit], j_idx[hit]
        ptr = np.searchsorted(i_idx, np.arange(e - s + 1))
        local = out[s:e].copy()
        for i in range(e - s):
            if local[i] and ptr[i + 1] > ptr[i]:
                local[j_idx[ptr[i]:ptr[i + 1]]] = False
        out[s:e] = local
    return out


# ---------------------------------------------------------------------------
# select_reappearing_peaks

def reappearing_fixture(rng, n_scans=10_000, per_scan=300):
    pool = rng.uniform(400, 1400, 20_000)
    mzs = [(rng.choice(pool, per_scan) * (1 + rng.normal(0, 2e-6, per_scan))).astype(np.float32)
           for _ in range(n_scans)]
    ints = [rng.exponential(1.0, per_scan).astype(np.float32) for _ in range(n_scans)]
    counts = np.array([len(x) for x in mzs], np.int64)
    return dict(mzs=mzs, ints=ints, mz_cat=np.concatenate(mzs), int_cat=np.concatenate(ints),
                scan_of=np.repeat(np.arange(n_scans), counts), counts=counts,
                starts=np.cumsum(counts) - counts)


def run_ours_reappearing(fx, fraction=0.2, tol=10.0):
    return fe.select_reappearing_peaks(fx["mzs"], fx["ints"], fraction, tol)


def run_peer_reappearing(fx, fraction=0.2, tol=10.0, big=4096.0):
    mz, it, scan_of, counts = fx["mz_cat"], fx["int_cat"], fx["scan_of"], fx["counts"]
    n_scans = len(counts)
    order = np.lexsort((key32(it), scan_of))
    r = np.ceil((counts - 1) * (1.0 - fraction)).astype(np.int64)
    thresholds = it[order[fx["starts"] + r]]
    strong = it >= thresholds[scan_of]
    smz, ssc = mz[strong], scan_of[strong]
    o = np.lexsort((key32(smz), ssc))
    smz, ssc = smz[o], ssc[o]
    keys = smz.astype(np.float64) + ssc * big
    t = (np.abs(smz) * np.float32(tol)) / np.float32(1000000)
    lo, hi = (smz - t).astype(np.float64), (smz + t).astype(np.float64)

    def neighbour(step):
        nb = ssc + step
        i = np.searchsorted(keys, lo + nb * big, "left")
        j = np.searchsorted(keys, hi + nb * big, "right")
        return (nb >= 0) & (nb < n_scans) & (i < j)

    hit = neighbour(-1) | neighbour(1)
    m, s = smz[hit], ssc[hit].astype(np.int32)
    o = np.argsort(key32(m), kind="stable")
    return m[o], s[o]


# ---------------------------------------------------------------------------
# score_scan_coherent_counts

def scan_fixture(rng, n_windows=10_000, per_window=150, n_prec=20_000, n_labels=10):
    lower = 400.0 + 0.1 * np.arange(n_windows)
    upper = lower + 1.0
    pool = np.round(rng.uniform(150, 1500, 2000), 4)
    peaks = np.sort((rng.choice(pool, (n_windows, per_window)) * (1 + rng.normal(0, 3e-6, (n_windows, per_window))))
                    .astype(np.float32), axis=1).ravel()
    labels = rng.integers(0, n_labels, n_windows * per_window).astype(np.int32)
    indptr = (np.arange(n_windows + 1) * per_window).astype(np.int64)
    prec = rng.uniform(lower[0], upper[-1], n_prec)
    frag = rng.choice(pool, (n_prec, 12))
    frag[rng.random(frag.shape) < 0.1] = np.nan
    return dict(prec=prec, frag=frag, lower=lower, upper=upper, indptr=indptr, peaks=peaks, labels=labels,
                n_labels=n_labels)


def run_ours_scan(fx, ppm1=20.0, ppm2=10.0):
    return fe.score_scan_coherent_counts(fx["prec"], fx["frag"], fx["lower"], fx["upper"], fx["indptr"],
                                         fx["peaks"], fx["labels"], ppm1, ppm2)


def run_peer_scan(fx, ppm1=20.0, ppm2=10.0, big=4096.0):
    prec, frag, lower, upper = fx["prec"], fx["frag"], fx["lower"], fx["upper"]
    t1 = (np.abs(prec) * ppm1) / 1e6
    k0 = np.searchsorted(upper, prec - t1, "left")
    k1 = np.searchsorted(lower, prec + t1, "right")
    n_pairs = np.maximum(k1 - k0, 0)
    pair_p = np.repeat(np.arange(len(prec)), n_pairs)
    pair_k = np.repeat(k0, n_pairs) + (np.arange(n_pairs.sum()) - np.repeat(np.cumsum(n_pairs) - n_pairs, n_pairs))
    f = frag[pair_p]                         # (pairs, 12)
    col = np.broadcast_to(np.arange(frag.shape[1]), f.shape)
    ok = np.isfinite(f)
    f, col, pk, pp = f[ok], col[ok], np.broadcast_to(pair_k[:, None], ok.shape)[ok], np.broadcast_to(
        np.arange(len(pair_p))[:, None], ok.shape)[ok]
    t2 = (np.abs(f) * ppm2) / 1e6
    win = np.repeat(np.arange(len(lower)), np.diff(fx["indptr"]))
    keys = fx["peaks"].astype(np.float64) + win * big
    a = np.searchsorted(keys, (f - t2) + pk * big, "left")
    b = np.searchsorted(keys, (f + t2) + pk * big, "right")
    cnt = np.maximum(b - a, 0)
    peak = np.repeat(a, cnt) + (np.arange(cnt.sum()) - np.repeat(np.cumsum(cnt) - cnt, cnt))
    pair_of, col_of = np.repeat(pp, cnt), np.repeat(col, cnt)
    code = (pair_of * fx["n_labels"] + fx["labels"][peak]) * 64 + col_of
    per_scan, sizes = np.unique(np.unique(code) // 64, return_counts=True)
    out = np.zeros(len(prec), np.int64)
    np.maximum.at(out, pair_p[per_scan // fx["n_labels"]], sizes)
    return out


# ---------------------------------------------------------------------------

CASES = {
    "compete_for_fragments": (competition_fixture, run_ours_competition, run_peer_competition),
    "select_reappearing_peaks": (reappearing_fixture, run_ours_reappearing, run_peer_reappearing),
    "score_scan_coherent_counts": (scan_fixture, run_ours_scan, run_peer_scan),
}


def equal(a, b):
    if isinstance(a, tuple):
        return all(equal(x, y) for x, y in zip(a, b))
    return a.dtype == b.dtype and np.array_equal(a.view(np.uint8), b.view(np.uint8))


def timed(fn, fx):
    t0 = time.perf_counter()
    fn(fx)
    return time.perf_counter() - t0


def child(name):
    make, ours, _peer = CASES[name]
    fx = make(np.random.default_rng(2))
    ours(fx)
    print(min(timed(ours, fx) for _ in range(5)))


def threads_time(name, threads):
    env = dict(os.environ, QUORVANE_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", name], env=env, capture_output=True, text=True,
                         check=True)
    return float(out.stdout.strip())


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    thread_counts = [int(a) for a in sys.argv[1:]] or [4]
    for name, (make, ours, peer) in CASES.items():
        t0 = time.perf_counter()
        fx = make(np.random.default_rng(2))
        print(f"{name} (fixture built in {time.perf_counter() - t0:.1f} s):")
        assert equal(ours(fx), peer(fx)), "peer disagrees"
        t_ours, t_peer = [], []
        for _ in range(5):
            t_ours.append(timed(ours, fx))
            t_peer.append(timed(peer, fx))
        print(f"  ours (default pool)  min {min(t_ours) * 1e3:9.1f} ms   median {statistics.median(t_ours) * 1e3:9.1f} ms")
        print(f"  NumPy peer           min {min(t_peer) * 1e3:9.1f} ms   median {statistics.median(t_peer) * 1e3:9.1f} ms")
        print(f"  ratio peer / ours: min {min(t_peer) / min(t_ours):6.1f}x   "
              f"median {statistics.median(t_peer) / statistics.median(t_ours):6.1f}x")
        t1 = threads_time(name, 1)
        print(f"  ours on 1 thread     min {t1 * 1e3:9.1f} ms   (ratio peer / ours: {min(t_peer) / t1:.1f}x)")
        for k in thread_counts:
            tk = threads_time(name, k)
            print(f"  ours on {k} threads   min {tk * 1e3:9.1f} ms   speed-up {t1 / tk:4.2f}, "
                  f"efficiency {t1 / (k * tk):4.2f}")


if __name__ == "__main__":
    main()
