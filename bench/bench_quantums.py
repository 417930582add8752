"""Quantification loss: loss_only and loss_and_gradient against NumPy and pure Python.

Fixture: 10,000 precursor groups x 6 fragment entries x 8 runs (480,000 feature
rows), 3 base items per entry, 20 coefficients, 8 rank thresholds, about 10%
missing current rows and 5% missing selected rows; max_points = 2**62 ("no
limit"). One call is one optimiser evaluation; both functions run on the
calling thread.

Peers, each checked against the native results before timing:
- a vectorised NumPy evaluation of the loss for this regular layout (masked
  sums over (group, run, entry) blocks and (threshold, point) membership
  matrices): the way a NumPy user would write the loss (its pairwise sums
  round differently, so it is compared to 1e-9 relative);
- the pure-Python loops of tests/analysis/_quantums_reference.py (bit-exact):
  loss only on the full fixture, loss and gradient on a 1/20 fixture (its
  dense Jacobians in Python lists would not fit in memory at full size).
Reported: time per call, min and median over alternated repeats, and ratios.
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import pathlib
import resource
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "analysis"))
from _quantums_reference import NAMES, evaluate  # noqa: E402

from quorvane.native._lib import quantums  # noqa: E402

N_GROUPS, N_ENTRIES, N_RUNS, N_BASES, N_COEF, RANKS = 10_000, 6, 8, 3, 20, 8
SCALARS = dict(min_corr_variance=0.01, variance_floor=0.001, accuracy_proportion=0.5, variance_loss_weight=1.0,
               max_points=2 ** 62, epsilon=1e-12, rank_count=RANKS, fail_loss=1e3, var_overfit_ratio=2.0)


def make_fixture(rng, n_groups):
    G, E, R, B = n_groups, N_ENTRIES, N_RUNS, N_BASES
    n_ent = G * E
    n_feat = n_ent * R
    rows = np.arange(n_feat, dtype=np.int64).reshape(n_ent, R)
    ent = np.repeat(np.arange(n_ent), B)
    base_i = rows[ent, rng.integers(0, R, n_ent * B)]
    base_r = rows[ent, rng.integers(0, R, n_ent * B)]
    cur = rows.copy()
    cur[rng.random(cur.shape) < 0.10] = -1
    codes = np.argsort(rng.random((G, R)), axis=1).astype(np.int64)
    pick = rng.integers(0, E, G)
    sel = rows.reshape(G, E, R)[np.arange(G), pick].copy()
    sel[rng.random(sel.shape) < 0.05] = -1
    slots = rng.integers(0, N_COEF, (n_feat, 6)).astype(np.int64)
    a = dict(
        coefficients=rng.uniform(0.05, 0.5, N_COEF),
        log_quantities=rng.normal(20.0, 2.0, n_ent)[:, None].repeat(R, 1).ravel() + rng.normal(0, 0.3, n_feat),
        e_c=rng.uniform(0.01, 1.0, n_feat), e_s=rng.uniform(0.01, 1.0, n_feat),
        average_e_c=rng.uniform(0.0, 0.5, n_feat), coefficient_indices=slots,
        group_entry_starts=np.arange(G, dtype=np.int64) * E, group_entry_ends=np.arange(1, G + 1, dtype=np.int64) * E,
        group_high_quality_starts=np.arange(G, dtype=np.int64) * R,
        group_high_quality_ends=np.arange(1, G + 1, dtype=np.int64) * R,
        group_selected_starts=np.arange(G, dtype=np.int64) * R, group_run_counts=np.full(G, R, np.int64),
        entry_base_starts=np.arange(n_ent, dtype=np.int64) * B,
        entry_base_ends=np.arange(1, n_ent + 1, dtype=np.int64) * B,
        entry_current_starts=np.arange(n_ent, dtype=np.int64) * R, base_indices=base_i, base_reference_indices=base_r,
        current_rows_by_run=cur.ravel(), high_quality_run_codes=codes.ravel(), selected_rows_by_run=sel.ravel())
    a.update(SCALARS)
    return a


def fl(x, eps):
    return np.where(eps > x, eps, x)


def numpy_loss(a):
    """The loss of the regular fixture, vectorised (4-tuple: loss, slope, gap, variance terms)."""
    G, E, R, B = len(a["group_entry_starts"]), N_ENTRIES, N_RUNS, N_BASES
    eps, vf, c = a["epsilon"], a["variance_floor"], a["coefficients"]
    cc = c[a["coefficient_indices"][:, :6]]
    ec, es, lq = a["e_c"], a["e_s"], a["log_quantities"]
    sc, ss = np.sqrt(fl(ec, eps)), np.sqrt(fl(es, eps))
    scs = np.sqrt(fl(sc * ss, eps))
    pred = ((lq - (sc * cc[:, 0]) * cc[:, 0]) - (ss * cc[:, 1]) * cc[:, 1]) - (scs * cc[:, 2]) * cc[:, 2]
    var = ((((cc[:, 3] * cc[:, 3] + a["min_corr_variance"]) * ec) + vf) + (es * cc[:, 4]) * cc[:, 4]) \
        + ((sc * ss) * cc[:, 5]) * cc[:, 5]
    # entry bases
    bi, br = a["base_indices"].reshape(-1, B), a["base_reference_indices"].reshape(-1, B)
    v = fl(var[bi], eps)
    w = 1.0 / v
    W = w.sum(1)
    ok = ~(eps >= W)
    bp = np.where(ok, (w * pred[bi]).sum(1) / W, 0.0).reshape(G, 1, E)
    bo = np.where(ok, (w * lq[br]).sum(1) / W, 0.0).reshape(G, 1, E)
    bv = np.where(ok, 1.0 / W, 0.0).reshape(G, 1, E)
    # runs x entries per group, in run-code order
    codes = a["high_quality_run_codes"].reshape(G, R)
    cur = np.take_along_axis(a["current_rows_by_run"].reshape(G, E, R), codes[:, None, :], 2).transpose(0, 2, 1)
    sel = np.take_along_axis(a["selected_rows_by_run"].reshape(G, R), codes, 1)
    has = cur >= 0
    cs = np.where(has, cur, 0)
    vc = var[cs]
    c_last = c[-1]
    T = (a["average_e_c"][cs] * c_last) * c_last + (vc + bv)
    use = has & ~(1.0 / fl(vc, eps) + vf >= 1.0 / fl(bv, eps)) & ~(eps >= T)
    w = np.where(use, 1.0 / np.where(use, T, 1.0), 0.0)
    y = lq[np.where(sel >= 0, sel, 0)]
    W = w.sum(2)
    Sdp = (w * (pred[cs] - bp)).sum(2)
    Sdo = (w * (y[:, :, None] - bo)).sum(2)
    point = (sel >= 0) & ~(eps >= W)
    m = point.sum(1)
    keep = point & (m >= 2)[:, None]
    Wk = np.where(keep, W, 1.0)
    o = y[keep]
    p = ((Sdp / Wk - Sdo / Wk) + y)[keep]
    pv = (1.0 / Wk)[keep]
    gmean = (np.where(point, y, 0.0).sum(1) / np.maximum(m, 1))
    gm = np.broadcast_to(gmean[:, None], keep.shape)[keep]
    if o.size < 2:
        return a["fail_loss"], a["fail_loss"], 0.0, 0.0
    # thresholds and per-threshold statistics
    means = gmean[m >= 2]
    fin = np.sort(means[np.isfinite(means)])
    n_r = a["rank_count"]
    idx = np.minimum((((np.arange(n_r) + 1.0) / n_r) * fin.size).astype(np.int64), fin.size - 1)
    t = fin[idx]
    rank = np.where(np.isnan(gm), 0, np.searchsorted(t, gm, side="right"))
    mem = (rank[None, :] <= np.arange(n_r)[:, None]).astype(np.float64)
    n = mem.sum(1)
    nn = np.maximum(n, 1.0)
    mo, mp = (mem @ o) / nn, (mem @ p) / nn
    oc = o[None, :] - mo[:, None]
    qc = p[None, :] - mp[:, None]
    S = lambda x: (mem * x).sum(1)  # noqa: E731
    mse = S((p - o)[None, :] ** 2) / nn
    cov, var_p, var_o = S(oc * qc) / nn, S(qc * qc) / nn, S(oc * oc) / nn
    k31 = S(qc ** 3 * oc) / nn - 3 * cov * var_p
    k13 = S(oc ** 3 * qc) / nn - 3 * cov * var_o
    slope_j = np.sqrt(fl(k31 / fl(k13, eps), eps))
    gap_j = np.abs(k31) - np.abs(k13)
    D, V = S((qc - oc) ** 2), (mem @ pv)
    acc = min(max(a["accuracy_proportion"], 0.0), 1.0)
    b = 1.0 - acc
    valid = n >= 2
    z = (mse / fl(var_o, eps) + eps) * b + slope_j
    Dn = np.where(-eps < slope_j - 1.0, -eps, slope_j - 1.0)
    term = np.where(z < 1, np.abs(((z - 1.0) * gap_j) / Dn), np.where(gap_j > 0, gap_j, 0.0))
    slope_term = (mse[-1] if valid[-1] else 0.0) * b + term[valid].sum()
    gap_term = np.abs(gap_j[valid]).sum() if acc >= 1 else 0.0
    Dl, Vl, r = (D[-1], V[-1], a["var_overfit_ratio"]) if valid[-1] else (0.0, 0.0, a["var_overfit_ratio"])
    vt = (((Dl - Vl) / (Dl + Vl)) ** 2 if Dl > Vl else 0.0) + \
        (((Vl * r - Dl) / (Dl + Vl * r)) ** 2 if Vl * r > Dl else 0.0)
    return a["variance_loss_weight"] * vt + (slope_term + gap_term), slope_term, gap_term, vt


def timed(fn, *args):
    t0 = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t0


def race(entries, repeat):
    """Alternates the entries (name -> (fn, args)) `repeat` times; per-call seconds."""
    times = {name: [] for name in entries}
    for _ in range(repeat):
        for name, (fn, args) in entries.items():
            times[name].append(timed(fn, *args))
    return times


def show(name, ts):
    print(f"  {name:34s} min {min(ts) * 1e3:9.2f} ms   median {statistics.median(ts) * 1e3:9.2f} ms")


def ratio(label, slow, fast):
    print(f"  {label:44s} {min(slow) / min(fast):8.1f}x (min)  {statistics.median(slow) / statistics.median(fast):8.1f}x "
          "(median)")


def main():
    rng = np.random.default_rng(7)
    a = make_fixture(rng, N_GROUPS)
    args = tuple(a[n] for n in NAMES)
    rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    full = quantums.loss_and_gradient(*args)
    lean = quantums.loss_only(*args)
    rss1 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"fixture: {N_GROUPS} groups x {N_ENTRIES} entries x {N_RUNS} runs = {len(a['log_quantities'])} feature rows, "
          f"{N_COEF} coefficients, {RANKS} thresholds; {full[5]} points; max_points = 2**62")
    print(f"  peak RSS growth over the first two calls: {(rss1 - rss0) / 1024:.0f} MB")
    assert lean == (full[0], full[2], full[3], full[4], full[5])
    peer = numpy_loss(a)
    assert np.allclose(peer, lean[:4], rtol=1e-9, atol=0), (peer, lean)

    print("per call (10,000 groups):")
    t = race({"loss_and_gradient": (quantums.loss_and_gradient, args), "loss_only": (quantums.loss_only, args),
              "NumPy vectorised loss": (numpy_loss, (a,))}, repeat=10)
    for name, ts in t.items():
        show(name, ts)
    ratio("loss_and_gradient / loss_only", t["loss_and_gradient"], t["loss_only"])
    ratio("NumPy vectorised loss / loss_only", t["NumPy vectorised loss"], t["loss_only"])
    ratio("NumPy vectorised loss / loss_and_gradient", t["NumPy vectorised loss"], t["loss_and_gradient"])

    ref = [timed(evaluate, args, False) for _ in range(2)]
    assert evaluate(args, False)[0] == lean[0]
    show("pure-Python reference, loss only", ref)
    ratio("pure Python / loss_only", ref, t["loss_only"])

    small = make_fixture(rng, N_GROUPS // 20)
    sargs = tuple(small[n] for n in NAMES)
    want = evaluate(sargs, True)
    got = quantums.loss_and_gradient(*sargs)
    assert got[0] == want[0] and got[1].tolist() == want[1]
    ts = race({"loss_and_gradient": (quantums.loss_and_gradient, sargs), "loss_only": (quantums.loss_only, sargs)},
              repeat=20)
    ref_g = [timed(evaluate, sargs, True) for _ in range(2)]
    ref_l = [timed(evaluate, sargs, False) for _ in range(2)]
    print(f"per call ({N_GROUPS // 20} groups):")
    for name, x in ts.items():
        show(name, x)
    show("pure-Python reference, with gradient", ref_g)
    show("pure-Python reference, loss only", ref_l)
    ratio("pure Python / loss_and_gradient", ref_g, ts["loss_and_gradient"])
    ratio("pure Python / loss_only", ref_l, ts["loss_only"])


if __name__ == "__main__":
    main()
