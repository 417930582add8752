"""Cross-run quantification on a small multi-run set built from the identifications and the truth.

Groups are identified precursors, entries their fragments, and every (precursor, fragment, run) is
one feature row. Run 0 holds the fragment areas measured in the demonstration run; the other runs
scale the injected abundance by a run factor, with noise. The model's coefficients are fitted by a
few steps of gradient descent on the selected-fragment-ratio loss.
"""
import numpy as np
from quorvane.native._lib import quantums

SCALARS = (0.01, 0.001, 0.5, 1.0, 2 ** 62, 1e-12, 8, 1e3, 2.0)


def multi_run_set(rng, areas, n_runs=4, n_coef=12):
    """The 20 array arguments of the loss for areas (groups, entries) measured in run 0."""
    G, E = areas.shape
    factors = np.r_[1.0, rng.uniform(0.5, 2.0, n_runs - 1)]
    lq = np.log(np.maximum(areas, 1.0))[:, :, None] + np.log(factors)[None, None, :]
    lq = lq + np.r_[0.0, np.ones(n_runs - 1)][None, None, :] * rng.normal(0, 0.2, (G, E, n_runs))
    rows = np.arange(G * E * n_runs).reshape(G * E, n_runs)
    B = 3
    ent = np.repeat(np.arange(G * E), B)
    i64 = lambda v: np.ascontiguousarray(v, dtype=np.int64)  # noqa: E731
    n = rows.size
    sel = rows.reshape(G, E, n_runs)[np.arange(G), np.argmax(areas, axis=1)]
    return [
        lq.ravel(),
        rng.uniform(0.5, 1.0, n), rng.uniform(0.5, 1.0, n), rng.uniform(0.0, 0.2, n),  # e_c, e_s, average_e_c
        i64(rng.integers(0, n_coef, (n, 6))),
        i64(np.arange(G) * E), i64(np.arange(1, G + 1) * E),
        i64(np.arange(G) * n_runs), i64(np.arange(1, G + 1) * n_runs),
        i64(np.arange(G) * n_runs), i64(np.full(G, n_runs)),
        i64(np.arange(G * E) * B), i64(np.arange(1, G * E + 1) * B), i64(np.arange(G * E) * n_runs),
        i64(rows[ent, rng.integers(0, n_runs, ent.size)]), i64(rows[ent, rng.integers(0, n_runs, ent.size)]),
        i64(rows.ravel()), i64(np.tile(np.arange(n_runs), G)), i64(sel.ravel()),
    ]


def fit(rng, areas, steps=10, n_coef=12):
    """(loss at the start, loss after `steps` descent steps, number of points)."""
    arrays = multi_run_set(rng, areas, n_coef=n_coef)
    c = np.full(n_coef, 0.25)
    loss, grad, _, _, _, points = quantums.loss_and_gradient(c, *arrays, *SCALARS)
    start, step = loss, 0.05
    for _ in range(steps):
        loss, grad = quantums.loss_and_gradient(c, *arrays, *SCALARS)[:2]
        trial = c - step * grad
        if quantums.loss_only(trial, *arrays, *SCALARS)[0] < loss:
            c = trial
        else:
            step /= 2
    return start, quantums.loss_only(c, *arrays, *SCALARS)[0], points
