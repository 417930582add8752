"""Overhead of one native call with several array arguments.

Peers, in the same run: np.add(a, b, out=c) for calls that write in place and
return None, np.add(a, b) for calls that return a new array (it allocates its
result too). The native calls use one-element (or empty) arrays so that the
kernel costs next to nothing and the time is the binding layer's: argument
binding, typed-array conversions with borrows in the shared table, and the
result. Every call is timed as written (a timeit statement calling the
function directly: no wrapper, no *args), ours and the peer alternating;
reported in ns per call, min and median of the repeats.
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import statistics
import timeit

import numpy as np

import ostrel.native._lib as rawdata
import quorvane.native._lib as analysis

NUMBER = 100_000
REPEAT = 9


def f32(*v):
    return np.array(v, np.float32)


def setup_namespace():
    a, b, c = (np.ones(1) for _ in range(3))
    return {
        "np": np, "a": a, "b": b, "c": c,
        "fill_xic_row": rawdata.transposed.fill_xic_row, "get_xic": rawdata.transposed.get_xic,
        "get_closest": rawdata.canonical.get_closest, "CandidateBatch": analysis.candidate_batch.CandidateBatch,
        "amean1": analysis.ms.amean1,
        "edges": f32(100.0, 101.0), "mzs": f32(100.5), "scans": np.zeros(1, np.int32), "ints": f32(1.0),
        "indptr": np.array([0, 1], np.int32), "out_xic": np.zeros(1, np.float32), "out_mz": np.zeros(1, np.float32),
        "q_rt": f32(1.0), "q_mz": f32(100.0), "rts": f32(1.0), "last": np.array([1], np.int64),
        "c_mzs": f32(100.0), "c_ints": f32(5.0), "row": np.ones((1, 1)),
    }


# (label, our statement, peer label)
CALLS = [
    ("transposed.fill_xic_row: 5 arrays in, 2 written, returns None",
     "fill_xic_row(edges, mzs, scans, ints, indptr, 100.4, 100.6, 0, 1, out_xic, out_mz)", "add_out"),
    ("transposed.get_xic: 5 arrays, 4 scalars, returns a new array",
     "get_xic(edges, mzs, scans, ints, indptr, 100.5, 10.0, 0, 1)", "add_new"),
    ("ms.amean1: 1 array, returns a new array", "amean1(row)", "add_new"),
    ("canonical.get_closest: 6 arrays, returns a new array",
     "get_closest(q_rt, q_mz, rts, last, c_mzs, c_ints)", "add_new"),
    ("CandidateBatch(0): constructor, 11 result arrays", "CandidateBatch(0)", "add_new"),
]
PEERS = {"add_out": ("np.add(a, b, out=c)", "np.add(a, b, out=c)"), "add_new": ("np.add(a, b)", "np.add(a, b)")}


def main():
    ns = setup_namespace()
    for label, stmt, peer in CALLS:
        peer_label, peer_stmt = PEERS[peer]
        ours_t, peer_t = [], []
        for _ in range(REPEAT):  # alternate, so drifts of the machine hit both alike
            ours_t.append(timeit.timeit(stmt, globals=ns, number=NUMBER) / NUMBER * 1e9)
            peer_t.append(timeit.timeit(peer_stmt, globals=ns, number=NUMBER) / NUMBER * 1e9)
        o_min, o_med = min(ours_t), statistics.median(ours_t)
        p_min, p_med = min(peer_t), statistics.median(peer_t)
        print(f"{label}\n    ours {o_min:6.1f} ns (median {o_med:6.1f})   {peer_label:20s} {p_min:6.1f} ns "
              f"(median {p_med:6.1f})   ratio min {o_min / p_min:4.2f}, median {o_med / p_med:4.2f}")


if __name__ == "__main__":
    main()
