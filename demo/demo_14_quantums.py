"""Quantification loss: one optimiser evaluation with and without the gradient, and a few descent steps."""
import time

import numpy as np
from quorvane.native._lib import quantums

rng = np.random.default_rng(14)
G, E, R, B, K = 400, 6, 8, 3, 12  # groups (precursors), entries (fragments), runs, base items, coefficients
rows = np.arange(G * E * R).reshape(G * E, R)
ent = np.repeat(np.arange(G * E), B)
cur = rows.copy()
cur[rng.random(cur.shape) < 0.1] = -1
sel = rows.reshape(G, E, R)[np.arange(G), rng.integers(0, E, G)]
i64 = lambda v: np.ascontiguousarray(v, dtype=np.int64)  # noqa: E731
n = rows.size
arrays = [
    rng.normal(20.0, 2.0, G * E).repeat(R) + rng.normal(0, 0.3, n),  # log_quantities
    rng.uniform(0.01, 1.0, n), rng.uniform(0.01, 1.0, n), rng.uniform(0.0, 0.5, n),  # e_c, e_s, average_e_c
    i64(rng.integers(0, K, (n, 6))),  # coefficient_indices
    i64(np.arange(G) * E), i64(np.arange(1, G + 1) * E),  # group entry ranges
    i64(np.arange(G) * R), i64(np.arange(1, G + 1) * R),  # high-quality run ranges
    i64(np.arange(G) * R), i64(np.full(G, R)),  # selected-row blocks, run counts
    i64(np.arange(G * E) * B), i64(np.arange(1, G * E + 1) * B), i64(np.arange(G * E) * R),  # entry tables
    i64(rows[ent, rng.integers(0, R, ent.size)]), i64(rows[ent, rng.integers(0, R, ent.size)]),  # base items
    i64(cur.ravel()), i64(np.argsort(rng.random((G, R)), 1).ravel()), i64(sel.ravel()),
]
scalars = (0.01, 0.001, 0.5, 1.0, 2 ** 62, 1e-12, 8, 1e3, 2.0)
c = rng.uniform(0.05, 0.5, K)

loss, grad, slope, gap, var, count = quantums.loss_and_gradient(c, *arrays, *scalars)
print(f"{n} feature rows -> {count} points; loss {loss:.6f} = slope {slope:.6f} + gap {gap:.1f} + 1.0 x variance {var:.6f}")
print("gradient[:4]:", np.round(grad[:4], 6))
print("loss_only agrees bit for bit:", quantums.loss_only(c, *arrays, *scalars) == (loss, slope, gap, var, count))
for name, fn in (("loss_and_gradient", quantums.loss_and_gradient), ("loss_only", quantums.loss_only)):
    t0 = time.perf_counter()
    for _ in range(20):
        fn(c, *arrays, *scalars)
    print(f"{name}: {(time.perf_counter() - t0) / 20 * 1e3:.2f} ms per call")
# A few steps of gradient descent with step halving: the caller's fitting loop in miniature.
step, start = 0.05, loss
for _ in range(10):
    loss, grad = quantums.loss_and_gradient(c, *arrays, *scalars)[:2]
    trial = c - step * grad
    if quantums.loss_only(trial, *arrays, *scalars)[0] < loss:
        c = trial
    else:
        step /= 2
print(f"10 descent steps: loss {start:.6f} -> {quantums.loss_only(c, *arrays, *scalars)[0]:.6f}")
