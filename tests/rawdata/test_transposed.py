"""transposed: fill_xic_row, get_xic, get_xics over peaks grouped by m/z bin."""
import hashlib
import inspect
import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

import ostrel.native._lib as rawdata

import _query_builders as sb
from conftest import raises_with_note

T = rawdata.transposed
F32, F64, I32 = np.float32, np.float64, np.int32
nan, inf = float("nan"), float("inf")
NOT_CONTIGUOUS = "^The given array is not contiguous or is misaligned.$"
BIN_INDPTR = "^bin_indptr must have length n_bins \\+ 1 \\(>= 1\\)$"
RANGE_ORDER = "^rt_end_index must not be smaller than rt_start_index$"


@pytest.fixture(scope="module")
def panic():
    e = np.zeros(0, F32)
    return sb.panic_type(lambda: T.get_xics(e, e, np.zeros(0, I32), e, np.zeros(1, I32), np.zeros((1, 1)), 0, 0))


@pytest.fixture
def layout(rng):
    return sb.transposed_spectra(rng, n_scans=30, n_bins=25, n_peaks=2000, grid=6, nan_mz=0.01, nan_int=0.01)


def assert_same(a, b):
    np.testing.assert_array_equal(a, b)
    assert a.dtype == b.dtype


@pytest.mark.parametrize(
    "fn, signature",
    [
        (T.fill_xic_row, "(bin_edges, mzs, scan_indices, ints, bin_indptr, mz_lo, mz_hi, rt_start_index, "
                         "rt_end_index, out_xic_row, out_max_mzs_row)"),
        (T.get_xic, "(bin_edges, mzs, scan_indices, ints, bin_indptr, mz, tolerance, rt_start_index, rt_end_index)"),
        (T.get_xics, "(bin_edges, mzs, scan_indices, ints, bin_indptr, mz_ranges, rt_start_index, rt_end_index)"),
    ],
)
def test_signatures_and_docstrings(fn, signature):
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "transposed"
    assert "\n\nParameters\n----------\n" in fn.__doc__
    assert ("Returns\n-------\n" in fn.__doc__) == (fn is not T.fill_xic_row)
    assert T.__all__ == ["fill_xic_row", "get_xic", "get_xics"]


def random_ranges(rng, n):
    c = rng.uniform(90, 1110, n)
    w = rng.uniform(0, 60, n)
    extra = [[-inf, inf], [500.0, nan], [nan, 500.0], [nan, nan], [700.0, 600.0], [400.0, 400.0]]
    return np.concatenate([np.stack([c - w, c + w], axis=1), extra])


@pytest.mark.parametrize("rt_start, rt_end", [(0, 30), (5, 17), (-4, 8), (25, 40), (9, 9)])
def test_get_xics_matches_reference(layout, rng, rt_start, rt_end):
    ranges = random_ranges(rng, 40)
    max_mzs, xics = T.get_xics(*layout, ranges, rt_start, rt_end)
    exp_mzs, exp_xics = sb.transposed_xics_reference(layout, ranges, rt_start, rt_end)
    assert_same(xics, exp_xics)
    assert_same(max_mzs, exp_mzs)
    assert xics.shape == (len(ranges), rt_end - rt_start) and xics.flags.c_contiguous
    untouched = xics == 0
    assert (max_mzs.view(np.uint32)[untouched] == 0x7FC00000).all()


def test_bounds_next_to_float32_values(rng):
    # Bounds one float64 step either side of a peak's m/z, and bounds beyond the float32 range.
    layout = sb.transposed_spectra(rng, n_scans=10, n_bins=8, n_peaks=400, lo=100.0, hi=108.0)
    mzs = layout[1]
    picks = mzs[rng.integers(0, len(mzs), 30)].astype(F64)
    rows = []
    for m in picks:
        below, above = np.nextafter(m, -inf), np.nextafter(m, inf)
        rows += [[m, m], [above, m + 0.5], [m - 0.5, below], [below, above], [above, below]]
    rows += [[-1e300, 1e300], [-1e300, -1e300], [1e300, 1e300], [-inf, 104.0], [104.0, inf], [3.5e38, inf]]
    ranges = np.array(rows)
    got = T.get_xics(*layout, ranges, 0, 10)
    for g, e in zip(got, sb.transposed_xics_reference(layout, ranges, 0, 10)):
        assert_same(g, e)
    # An infinite m/z is inside exactly the ranges that reach infinity in float64.
    one = (np.array([-inf, inf], F32), np.array([inf, -inf], F32), np.zeros(2, I32), np.array([2.0, 1.0], F32),
           np.array([0, 2], I32))
    _, xics = T.get_xics(*one, np.array([[1e300, inf], [3.5e38, 1e300], [-inf, -1e300], [-1e300, 0.0]]), 0, 1)
    assert xics[:, 0].tolist() == [2.0, 0.0, 1.0, 0.0]


def test_numpy_peer_agrees_on_a_nan_free_layout(rng):
    # The benchmark's peer must itself be right.
    layout = sb.transposed_spectra(rng, n_scans=40, n_bins=50, n_peaks=5000, grid=8)
    ranges = random_ranges(rng, 30)[:30]
    for got, exp in zip(T.get_xics(*layout, ranges, 3, 35), sb.transposed_xics_numpy(layout, ranges, 3, 35)):
        assert_same(got, exp)


def test_get_xics_reads_strided_and_wide_ranges(layout, rng):
    ranges = random_ranges(rng, 10)
    expected = T.get_xics(*layout, ranges, 0, 30)
    wide = np.c_[ranges, np.full(len(ranges), 123.0)]
    for r in [wide, np.asfortranarray(ranges), np.ascontiguousarray(ranges[:, ::-1])[:, ::-1]]:
        for got, exp in zip(T.get_xics(*layout, r, 0, 30), expected):
            assert_same(got, exp)


def test_get_xic_rounds_its_window(layout, rng):
    for mz, tol in [(500.0, 3.0), (250.0, 0.0), (600.0, 1000.0), (nan, 1.0), (800.0, -1.0)]:
        row = np.zeros(30, F32)
        sb.fill_xic_row_reference(layout, float(F32(mz - tol)), float(F32(mz + tol)), 0, 30, row, [])
        assert_same(T.get_xic(*layout, mz, tol, 0, 30), row)
    # A peak just above mz + tol in float64 but equal to the rounded edge counts in get_xic only.
    peak = F32(500.0) + np.spacing(F32(500.0))
    one = (np.array([0.0, 1000.0], F32), np.array([peak], F32), np.zeros(1, I32), np.array([3.0], F32),
           np.array([0, 1], I32))
    tol = float(peak) - 499.0 - 1e-9
    assert T.get_xic(*one, 499.0, tol, 0, 1).tolist() == [3.0]
    assert T.get_xics(*one, np.array([[499.0 - tol, 499.0 + tol]]), 0, 1)[1].tolist() == [[0.0]]
    # tolerance 0: only peaks equal to float32(mz).
    assert T.get_xic(*one, float(peak), 0.0, 0, 1).tolist() == [3.0]


def test_fill_xic_row_rules():
    edges = np.array([100.0, 200.0, 300.0], F32)
    mzs = np.array([150.0, 160.0, nan, 90.0, 250.0, 250.0], F32)  # 90.0 lies outside its bin's edges
    scans = np.array([0, 0, 1, 2, 0, 3], I32)
    ints = np.array([5.0, 5.0, 8.0, 4.0, 3.0, nan], F32)
    layout = (edges, mzs, scans, ints, np.array([0, 4, 6], I32))
    xic, mzr = np.array([0.0, 0.0, 0.0, 0.0], F32), np.full(4, -1.0, F32)
    T.fill_xic_row(*layout, 0.0, 1000.0, 0, 4, xic, mzr)
    # Scan 0: of equal intensities the first visited keeps the m/z; the lower 3.0 later changes nothing.
    # Scan 1: a NaN m/z peak competes and writes NaN. Scan 2: the m/z test decides, not the bin.
    # Scan 3: a NaN intensity never enters.
    assert_same(xic, np.array([5.0, 8.0, 4.0, 0.0], F32))
    assert_same(mzr, np.array([150.0, nan, 90.0, -1.0], F32))
    # A NaN cell stays NaN; an empty m/z row tracks nothing; cells only grow.
    xic = np.array([nan, 100.0, 0.0, 0.0], F32)
    T.fill_xic_row(*layout, 0.0, 1000.0, 0, 4, xic, np.zeros(0, F32))
    assert_same(xic, np.array([nan, 100.0, 4.0, 0.0], F32))
    # An inverted scan range writes nothing and raises nothing.
    xic = np.zeros(4, F32)
    T.fill_xic_row(*layout, 0.0, 1000.0, 3, 1, xic, np.zeros(4, F32))
    assert (xic == 0).all()
    # A NaN lower bound visits no bin; a NaN upper bound visits from the lower bound's bin on.
    T.fill_xic_row(*layout, nan, 1000.0, 0, 4, xic, np.zeros(4, F32))
    assert (xic == 0).all()
    T.fill_xic_row(*layout, 155.0, nan, 0, 4, xic, mzr)
    assert_same(xic, np.array([5.0, 8.0, 0.0, 0.0], F32))
    assert_same(mzr[:2], np.array([160.0, nan], F32))
    # No bins at all.
    T.fill_xic_row(edges, mzs, scans, ints, np.array([0], I32), 0.0, 1000.0, 0, 4, xic, np.zeros(4, F32))


def test_negative_rt_start_addresses_cells_by_offset(layout):
    a = T.get_xic(*layout, 600.0, 500.0, -3, 30)
    b = T.get_xic(*layout, 600.0, 500.0, 0, 30)
    assert a[:3].tolist() == [0.0, 0.0, 0.0]
    assert_same(a[3:], b)


def test_validation_order(layout):
    edges, mzs, scans, ints, indptr = layout
    with pytest.raises(ValueError, match=BIN_INDPTR):  # before any contiguity test
        T.get_xics(edges, sb.stepped(mzs), scans, ints, np.zeros(0, I32), np.zeros((1, 2)), 5, 0)
    for call in [lambda: T.get_xic(*layout, 500.0, 1.0, 5, 4), lambda: T.get_xics(*layout, np.zeros((1, 2)), 5, 4)]:
        with pytest.raises(ValueError, match=RANGE_ORDER):
            call()
    with pytest.raises(ValueError, match=BIN_INDPTR):
        T.fill_xic_row(edges, mzs, scans, ints, np.zeros(0, I32), 0.0, 1.0, 0, 1, np.zeros(1, F32), np.zeros(1, F32))
    with pytest.raises(TypeError) as e:
        T.get_xic(edges, mzs, scans.astype(np.int64), ints, indptr, 1.0, 1.0, 0, 1)
    assert raises_with_note(e, "while processing 'scan_indices'")
    with pytest.raises(OverflowError) as e:
        T.get_xic(*layout, 1.0, 1.0, 0, 2**63)
    assert raises_with_note(e, "while processing 'rt_end_index'")


@pytest.mark.parametrize("which", [0, 1, 2, 3, 4])
def test_stepped_layout_arrays_are_refused(layout, which):
    arrays = list(layout)
    arrays[which] = sb.stepped(arrays[which])
    ranges = np.zeros((1, 2))
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        T.get_xics(*arrays, ranges, 0, 1)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        T.get_xic(*arrays, 1.0, 1.0, 0, 1)


def test_fill_xic_row_out_rows(layout, panic):
    xic = np.zeros(60, F32)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        T.fill_xic_row(*layout, 0.0, 2000.0, 0, 30, xic[::2], np.zeros(30, F32))
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        T.fill_xic_row(*layout, 0.0, 2000.0, 0, 30, np.zeros(30, F32), xic[::2])
    assert (xic == 0).all()
    T.fill_xic_row(*layout, 0.0, 2000.0, 0, 30, np.zeros(30, F32), np.zeros(0, F32)[::3])  # empty passes
    ro = np.zeros(30, F32)
    ro.flags.writeable = False
    same = np.zeros(30, F32)
    for out in [(ro, np.zeros(30, F32)), (same, same), (layout[3][:30], np.zeros(30, F32))]:
        try:
            T.fill_xic_row(*layout, 0.0, 2000.0, 0, 30, *out)
        except Exception:  # noqa: BLE001 - the panic must not be an ordinary exception
            pytest.fail("raised as an Exception")
        except panic:
            pass
        else:
            pytest.fail("no panic")
    assert (ro == 0).all() and (same == 0).all()


def test_layout_faults_panic(layout, panic):
    edges, mzs, scans, ints, indptr = layout
    bad_ptr = indptr.copy()
    bad_ptr[-1] = len(mzs) + 1
    neg_ptr = indptr.copy()
    neg_ptr[3] = -1
    full = (0.0, 2000.0, 0, 30)
    cases = [
        (edges, mzs, scans, ints, bad_ptr),
        (edges, mzs, scans, ints, neg_ptr),
        (edges, mzs, scans[:-5], ints, indptr),
        (edges, mzs, scans, ints[:-5], indptr),
    ]
    for case in cases:
        with pytest.raises(panic):
            T.get_xics(*case, np.array([[0.0, 2000.0]]), 0, 30)
        with pytest.raises(panic):
            T.fill_xic_row(*case, *full, np.zeros(30, F32), np.zeros(30, F32))
    with pytest.raises(panic):  # out row shorter than the scan range
        T.fill_xic_row(*layout, *full, np.zeros(10, F32), np.zeros(0, F32))
    xic = np.zeros(30, F32)
    with pytest.raises(panic):  # the m/z row too short: the XIC cell is already written
        T.fill_xic_row(*layout, *full, xic, np.zeros(1, F32))
    assert (xic != 0).sum() >= 1
    # A decreasing pointer pair is an empty bin, not an error.
    dec = indptr.copy()
    dec[5] = dec[7]
    T.get_xics(edges, mzs, scans, ints, dec, np.array([[0.0, 2000.0]]), 0, 30)
    # mz_ranges needs two columns, even when there are no scans.
    with pytest.raises(panic):
        T.get_xics(*layout, np.zeros((2, 1)), 4, 4)


def test_empty_shapes(layout):
    max_mzs, xics = T.get_xics(*layout, np.zeros((0, 2)), 0, 30)
    assert max_mzs.shape == xics.shape == (0, 30)
    max_mzs, xics = T.get_xics(*layout, np.zeros((5, 2)), 7, 7)
    assert max_mzs.shape == xics.shape == (5, 0) and xics.dtype == F32
    assert T.get_xic(*layout, 500.0, 10.0, 7, 7).shape == (0,)
    # A NaN centre with n_bins + 1 edges visits no bin.
    assert (T.get_xic(*layout, nan, 10.0, 0, 30) == 0).all()


def test_result_sizes_are_checked(layout):
    with pytest.raises(OverflowError):
        T.get_xics(*layout, np.zeros((4, 2)), 0, 2**62)
    with pytest.raises(OverflowError):
        T.get_xic(*layout, 1.0, 1.0, -(2**63), 2**63 - 1)
    with pytest.raises(OverflowError):
        T.get_xics(*layout, np.zeros((0, 2)), -(2**63), 2**63 - 1)


@sb.needs_real_allocator
def test_unallocatable_results_raise_memory_error(layout):
    with pytest.raises(MemoryError):
        T.get_xic(*layout, 1.0, 1.0, 0, 2**50)
    with pytest.raises(MemoryError):
        T.get_xics(*layout, np.zeros((2**12, 2)), 0, 2**40)


# ---------------------------------------------------------------------------
# Worker pool


WORKER_SCRIPT = """
import hashlib, sys
import numpy as np
sys.path.insert(0, {here!r})
import _query_builders as sb
import ostrel.native._lib as rawdata
rng = np.random.default_rng(7)
layout = sb.transposed_spectra(rng, n_scans=200, n_bins=400, n_peaks=200000, grid=5, nan_mz=0.001)
c = rng.uniform(100, 1100, 3000)
ranges = np.stack([c - 2.0, c + 2.0], axis=1)
max_mzs, xics = rawdata.transposed.get_xics(*layout, ranges, 10, 190)
print(hashlib.sha256(max_mzs.tobytes() + xics.tobytes()).hexdigest())
"""


def test_get_xics_is_identical_for_any_worker_count():
    script = WORKER_SCRIPT.format(here=str(pathlib.Path(__file__).parent))
    digests = set()
    for workers in ["1", "2", "5"]:
        env = dict(os.environ, OSTREL_NUM_THREADS=workers)
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        digests.add(out.stdout.strip())
    assert len(digests) == 1


def test_two_threads_call_get_xics_at_once(rng):
    layout = sb.transposed_spectra(rng, n_scans=100, n_bins=300, n_peaks=300000)
    c = rng.uniform(100, 1100, 4000)
    ranges = np.stack([c - 1.0, c + 1.0], axis=1)
    expected = T.get_xics(*layout, ranges, 0, 100)
    results, errors = [None, None], []
    barrier = threading.Barrier(2)

    def run(k):
        try:
            barrier.wait()
            for _ in range(3):
                results[k] = T.get_xics(*layout, ranges, 0, 100)
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for r in results:
        for got, exp in zip(r, expected):
            assert_same(got, exp)


def test_fault_in_a_task_is_raised_and_nothing_returned(layout, panic):
    edges, mzs, scans, ints, indptr = layout
    # Only the rows that reach the last bin see the short ints column.
    ranges = np.array([[100.0, 110.0]] * 50 + [[1090.0, 1100.0]] + [[100.0, 110.0]] * 50)
    short = ints[: indptr[-2] + 1]
    with pytest.raises(panic):
        T.get_xics(edges, mzs, scans, short, indptr, ranges, 0, 30)
