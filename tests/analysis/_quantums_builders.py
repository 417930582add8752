"""Structured fixtures for the quantification loss: groups of entries over runs."""
import numpy as np

from _quantums_reference import NAMES

SCALARS = dict(min_corr_variance=0.01, variance_floor=0.001, accuracy_proportion=0.5, variance_loss_weight=1.0,
               max_points=10 ** 6, epsilon=1e-12, rank_count=4, fail_loss=1e3, var_overfit_ratio=2.0)


def build(rng, n_groups=4, n_entries=3, n_runs=5, n_bases=3, n_coef=8, p_missing=0.15, **scalars):
    """The 29 arguments as a dict: each (group, entry, run) is one feature row.

    Each entry's base is n_bases of its own rows (predictions) paired with rows of
    other runs (observations); every group lists all its runs as high quality plus
    one out-of-range and one negative code; some current and selected rows are missing.
    """
    n_e_total = n_groups * n_entries
    n_feat = n_e_total * n_runs

    def row(g, e, r):
        return (g * n_entries + e) * n_runs + r

    lq = rng.normal(10.0, 1.0, n_feat)
    base_i, base_r, b_starts, b_ends = [], [], [], []
    for g in range(n_groups):
        for e in range(n_entries):
            b_starts.append(len(base_i))
            for _ in range(n_bases):
                base_i.append(row(g, e, int(rng.integers(n_runs))))
                base_r.append(row(g, e, int(rng.integers(n_runs))))
            b_ends.append(len(base_i))
    cur = np.array([row(g, e, r) for g in range(n_groups) for e in range(n_entries) for r in range(n_runs)])
    cur[rng.random(cur.size) < p_missing] = -1
    codes, hq_s, hq_e = [], [], []
    for g in range(n_groups):
        hq_s.append(len(codes))
        codes.extend(rng.permutation(n_runs).tolist() + [n_runs, -1])
        hq_e.append(len(codes))
    sel = np.array([row(g, int(rng.integers(n_entries)), r) for g in range(n_groups) for r in range(n_runs)])
    sel[rng.random(sel.size) < p_missing] = -1
    i64 = lambda v: np.asarray(v, dtype=np.int64)
    args = dict(
        coefficients=rng.uniform(0.1, 1.0, n_coef),
        log_quantities=lq,
        e_c=rng.uniform(0.01, 1.0, n_feat),
        e_s=rng.uniform(0.01, 1.0, n_feat),
        average_e_c=rng.uniform(0.0, 0.5, n_feat),
        coefficient_indices=i64(rng.integers(0, n_coef, (n_feat, 6))),
        group_entry_starts=i64(np.arange(n_groups) * n_entries),
        group_entry_ends=i64(np.arange(1, n_groups + 1) * n_entries),
        group_high_quality_starts=i64(hq_s),
        group_high_quality_ends=i64(hq_e),
        group_selected_starts=i64(np.arange(n_groups) * n_runs),
        group_run_counts=i64(np.full(n_groups, n_runs)),
        entry_base_starts=i64(b_starts),
        entry_base_ends=i64(b_ends),
        entry_current_starts=i64(np.arange(n_e_total) * n_runs),
        base_indices=i64(base_i),
        base_reference_indices=i64(base_r),
        current_rows_by_run=i64(cur),
        high_quality_run_codes=i64(codes),
        selected_rows_by_run=i64(sel),
    )
    args.update(SCALARS)
    args.update(scalars)
    return args


def positional(args):
    return tuple(args[n] for n in NAMES)
