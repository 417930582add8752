"""Overhead of one native call with several array arguments.

Peers, in the same run: np.add(a, b, out=c) for calls that write in place and
return None, np.add(a, b) for calls that return a new array (it allocates its
result too). The native calls use one-element (or empty) arrays so that the
kernel costs next to nothing and the time is the binding layer's: argument
binding, typed-array conversions with borrows in the shared table, and the
result. Every call is timed as written (a timeit statement calling the
function directly: no wrapper, no *args), ours and the peer alternating;
reported in ns per call, min and median of the repeats.

The batch path: a one-candidate parallel_extract borrows every per-precursor
cell of its PrecursorBatch (6 per precursor), so its fixed cost grows with the
library. Timed on batches of 20,000 and 170,000 precursors (about 10^6 cells,
each cell its own array) against the same call on a 10-precursor batch; the
difference over the cell count is the cost per borrowed cell. The memory the
first call on a batch takes (peak RSS during the call minus RSS before it, in a
child process) over the cell count gives the bookkeeping bytes per borrowed
cell; what stays after the call is reported too.
Usage: python bench/bench_call_overhead.py [--batch-only] [--rss N_PRECURSORS]
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import statistics
import subprocess
import sys
import timeit

import numpy as np
from _table import alternate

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


def tiny_index():
    """1 MS1 + 1 MS2 window over 4 cycles of 2 peaks: next to no extraction work."""
    from quorvane.native._lib import xic_loader
    rts = np.arange(4, dtype=np.float32)
    mzs = np.tile(np.array([500.0, 501.0], np.float32), 4)
    last = np.arange(1, 5, dtype=np.int64) * 2
    return xic_loader.build_csr_spectra_index([(rts, mzs, np.ones(8, np.float32), last)] * 2)


def library(n):
    """A PrecursorBatch of n precursors, 3 isotopes and 6 fragments each, every cell its own array."""
    from quorvane.native._lib import precursor_batch
    iso = np.array([1.0, 0.5, 0.2], np.float32)
    frag = np.linspace(200.0, 700.0, 6)
    cells = [[iso.copy() for _ in range(n)], [np.ones(6, np.uint8) for _ in range(n)],
             [frag.copy() for _ in range(n)], [frag.copy() for _ in range(n)],
             [np.ones(6, np.float32) for _ in range(n)], [np.arange(6, dtype=np.int32) for _ in range(n)]]
    return precursor_batch.create_precursor_batch(
        np.full(n, 2, np.int32), np.zeros(n, np.float32), np.zeros(n, np.float32), np.full(n, 500.5),
        np.arange(n, dtype=np.uint32), np.full(n, 10, np.int64), np.full(n, -1, np.int64), np.zeros(n, np.int64),
        np.zeros(n, np.int64), *cells)


def one_candidate_call(index, batch):
    """A parallel_extract of one candidate (precursor 0) over the batch."""
    from quorvane.native._lib import candidate_batch, extraction
    cb = candidate_batch.CandidateBatch(1)
    cb.scores[:] = 1.0
    cb.rt_starts[:], cb.rt_stops[:], cb.rt_centers[:] = 0.0, 3.0, 1.5
    cb.scan_stops[:] = 1
    cb.precursor_row_indices[:] = 0
    kw = dict(spectra=index, rts=np.sort(np.tile(np.arange(4, dtype=np.float32), 2)), has_ms1=True,
              mz_ranges=np.array([[-2.0, -1.0], [400.0, 600.0]], np.float32),
              window_precursor_indices=np.arange(2, dtype=np.int64), window_indices=np.arange(2, dtype=np.int64),
              scan_indices=np.zeros(0, np.int32), mobilities=np.zeros(1, np.float32), cycle=None, top_k_isotopes=3,
              top_k_fragments=6, fragment_mz_tolerance=15.0, precursor_mz_tolerance=15.0, maximum_window_size=5,
              use_all_fragments=False, exclude_shared_ions=False, delta_mz=0.5, precursors=batch, candidate=cb,
              valid_indices=np.zeros(1, np.int64), n_features=64, glyco=False, ms2_detection_floor=1.0)
    return lambda: extraction.parallel_extract(**kw)


def batch_path():
    index = tiny_index()
    tiny = one_candidate_call(index, library(10))
    mid = one_candidate_call(index, library(20_000))
    big_n = 170_000
    big = one_candidate_call(index, library(big_n))
    for f in (tiny, mid, big):
        f()
    (t_min, t_med), (m_min, m_med), (b_min, b_med) = alternate([tiny, mid, big], 15)
    print(f"parallel_extract, one candidate\n    10 precursors      {t_min * 1e3:7.3f} ms (median {t_med * 1e3:7.3f})"
          f"\n    20,000 precursors  {m_min * 1e3:7.3f} ms (median {m_med * 1e3:7.3f})   goal < 1.5 ms"
          f"\n    170,000 precursors {b_min * 1e3:7.3f} ms (median {b_med * 1e3:7.3f})")
    cells = 6 * (big_n - 10)
    print(f"    per borrowed cell (170,000 - 10 precursors, {cells} cells): {(b_min - t_min) / cells * 1e9:5.2f} ns "
          f"(median {(b_med - t_med) / cells * 1e9:5.2f})   goal <= 10 ns")


RSS_CHILD = """
import sys
sys.path[:0] = {path!r}
import bench_call_overhead as b

def rss_kib(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1])

index = b.tiny_index()
b.one_candidate_call(index, b.library(10))()  # module state, pool and borrow table in place
call = b.one_candidate_call(index, b.library({n}))
before = rss_kib("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")  # resets the peak
call()
print(rss_kib("VmHWM:") - before, rss_kib("VmRSS:") - before)
"""


def call_memory(n):
    """Bytes the one-candidate call takes per borrowed cell, on an n-precursor batch (child process)."""
    here = [p for p in sys.path if p] + [__file__.rsplit("/", 1)[0]]
    out = subprocess.run([sys.executable, "-c", RSS_CHILD.format(path=here, n=n)], capture_output=True, text=True,
                         check=True)
    peak, kept = (int(v) for v in out.stdout.split()[-2:])
    print(f"parallel_extract memory, first one-candidate call on {n} precursors ({6 * n} cells): peak RSS "
          f"+{peak / 1024:.1f} MiB during the call ({peak * 1024 / (6 * n):.1f} bytes per borrowed cell), "
          f"+{kept / 1024:.1f} MiB kept after it")


def main():
    if "--rss" in sys.argv:
        call_memory(int(sys.argv[sys.argv.index("--rss") + 1]))
        return
    batch_path()
    if "--batch-only" in sys.argv:
        return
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
