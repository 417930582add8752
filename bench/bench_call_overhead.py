"""Overhead of one native call with several read-only array arguments.

Peer: np.add(a, b, out=c) on one-element arrays, in the same run. The native
calls use one-element (or empty) arrays so that the kernel costs next to nothing
and the time is the binding layer's: argument binding, five or six typed-array
conversions with read-only borrows in the shared table, and the result.
"""
import timeit

import numpy as np

import ostrel.native._lib as rawdata
import quorvane.native._lib as analysis


def best(fn, number=200_000, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e9


def main():
    a, b, c = (np.ones(1) for _ in range(3))
    peer = best(lambda: np.add(a, b, out=c))
    print(f"np.add(a, b, out=c), 1 element: {peer:7.1f} ns")

    calls = {}
    f32 = lambda *v: np.array(v, np.float32)  # noqa: E731
    if hasattr(rawdata.transposed, "fill_xic_row"):
        # Five read-only arrays and two outputs written in place, like np.add(out=...).
        row_args = (f32(100.0, 101.0), f32(100.5), np.zeros(1, np.int32), f32(1.0), np.array([0, 1], np.int32))
        out_xic, out_mz = np.zeros(1, np.float32), np.zeros(1, np.float32)
        calls["transposed.fill_xic_row (5 arrays in, 2 out, returns None)"] = lambda: rawdata.transposed.fill_xic_row(
            *row_args, 100.4, 100.6, 0, 1, out_xic, out_mz)
    if hasattr(rawdata.transposed, "get_xic"):
        xic_args = (f32(100.0, 101.0), f32(100.5), np.zeros(1, np.int32), f32(1.0), np.array([0, 1], np.int32))
        calls["transposed.get_xic (5 arrays, 4 scalars)"] = lambda: rawdata.transposed.get_xic(
            *xic_args, 100.5, 10.0, 0, 1)
    if hasattr(rawdata.canonical, "get_closest"):
        closest_args = (f32(1.0), f32(100.0), f32(1.0), np.array([1], np.int64), f32(100.0), f32(5.0))
        calls["canonical.get_closest (6 arrays)"] = lambda: rawdata.canonical.get_closest(*closest_args)
    candidate = analysis.candidate_batch.CandidateBatch
    calls["CandidateBatch(0) (constructor, 1 scalar, 11 result arrays)"] = lambda: candidate(0)
    for name, fn in calls.items():
        t = best(fn, number=100_000)
        print(f"{name:60s} {t:7.1f} ns   ratio to np.add: {t / peer:5.2f}")


if __name__ == "__main__":
    main()
