"""tof.transpose against the NumPy stable-argsort transpose and scipy.sparse tocsc.

Frames of 900 pushes with 2e4, 3e5, 1e6 (and 4e6) entries over 4e5 TOF bins. The
native timings run in subprocesses with QUORVANE_NUM_THREADS = 1, 2 and the
machine's default (the pool size is fixed at its first use in a process); the
results of every worker count are checked to be identical.
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import hashlib
import json
import os
import subprocess
import sys
import time

import numpy as np
import scipy.sparse

N_PUSHES = 900
N_TOF = 400_000
SIZES = [20_000, 300_000, 1_000_000, 4_000_000]  # from 2**21 entries the pool places TOF chunks


def frame(nnz, seed=5):
    rng = np.random.default_rng(seed + nnz)
    sizes = rng.multinomial(nnz, np.full(N_PUSHES, 1.0 / N_PUSHES))
    indptr = np.r_[0, np.cumsum(sizes)].astype(np.int64)
    tof = rng.integers(0, N_TOF, nnz).astype(np.uint32)
    ints = rng.integers(0, 2**16, nnz).astype(np.uint16)
    return tof, indptr, ints


def best_interleaved(fns, budget=2.0, min_runs=5, max_runs=100):
    """Best time of each function, the runs alternating so that load changes hit all alike."""
    times = [[] for _ in fns]
    t_end = time.perf_counter() + budget
    while len(times[0]) < min_runs or (time.perf_counter() < t_end and len(times[0]) < max_runs):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return [min(t) for t in times]


def argsort_peer(tof, indptr, ints):
    push = np.repeat(np.arange(len(indptr) - 1, dtype=np.uint32), np.diff(indptr))
    order = np.argsort(tof, kind="stable")
    tof_indptr = np.zeros(N_TOF + 1, np.int64)
    np.cumsum(np.bincount(tof, minlength=N_TOF), out=tof_indptr[1:])
    return push[order], tof_indptr, ints[order]


def scipy_peer(tof, indptr, ints):
    m = scipy.sparse.csr_matrix((ints, tof, indptr), shape=(N_PUSHES, N_TOF)).tocsc()
    return m.indices, m.indptr, m.data


def child():
    """Times of the native transpose and both peers, in this process's pool."""
    from quorvane.native._lib import tof as tofmod

    out = {}
    for nnz in SIZES:
        t, p, v = frame(nnz)
        res = tofmod.transpose(t, p, N_TOF, v)
        assert all(np.array_equal(a, b) for a, b in zip(res, argsort_peer(t, p, v))), "argsort peer disagrees"
        assert all(np.array_equal(a, b) for a, b in zip(res, scipy_peer(t, p, v))), "scipy peer disagrees"
        h = hashlib.sha256(b"".join(r.tobytes() for r in res)).hexdigest()
        tn, ta, ts = best_interleaved([lambda: tofmod.transpose(t, p, N_TOF, v), lambda: argsort_peer(t, p, v),
                                       lambda: scipy_peer(t, p, v)])
        out[nnz] = (tn, ta, ts, h)
    print(json.dumps(out))


def run_child(threads):
    env = dict(os.environ)
    if threads is None:
        env.pop("QUORVANE_NUM_THREADS", None)
    else:
        env["QUORVANE_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True, text=True, check=True)
    return {int(k): v for k, v in json.loads(out.stdout).items()}


def main():
    runs = {"1 worker": run_child(1), "2 workers": run_child(2), f"{os.cpu_count()} (default)": run_child(None)}
    print(f"tof.transpose, {N_PUSHES} pushes, {N_TOF} TOF bins (best time per frame; peers timed alongside)")
    for nnz in SIZES:
        assert len({r[nnz][3] for r in runs.values()}) == 1, "result depends on the worker count"
        print(f" nnz {nnz:>9,}:")
        for label, r in runs.items():
            tn, ta, ts, _ = r[nnz]
            print(f"   {label:12s} native {tn * 1e3:7.3f} ms | argsort {ta * 1e3:8.3f} ms ({ta / tn:5.1f}x)"
                  f" | scipy tocsc {ts * 1e3:7.3f} ms ({ts / tn:4.2f}x)")
    print(" identical results at every worker count")


if __name__ == "__main__":
    if "--child" in sys.argv:
        child()
    else:
        main()
