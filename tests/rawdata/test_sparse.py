"""sparse: update_max and update_max_with_mask over uint16 CSR patches."""
import inspect

import numpy as np
import pytest

import ostrel.native._lib as rawdata

import _query_builders as sb
from conftest import raises_with_note

S = rawdata.sparse
F32, U16 = np.float32, np.uint16
nan = float("nan")
NOT_CONTIGUOUS = "^The given array is not contiguous or is misaligned.$"


@pytest.fixture(scope="module")
def panic():
    return sb.panic_type(lambda: S.update_max(np.zeros(0, F32), np.array([0, 1], U16), np.zeros(1, F32)))


def rows_of(ints, ptr, n_rows):
    return [ints[ptr[i]:ptr[i + 1]] if ptr[i] < ptr[i + 1] else [] for i in range(n_rows)]


@pytest.mark.parametrize(
    "fn, signature",
    [
        (S.update_max, "(ints, rt_indptr, max_ints)"),
        (S.update_max_with_mask, "(ints, rt_indptr, mzs, mz_indices, mz, tolerance, max_ints)"),
    ],
)
def test_signatures_and_docstrings(fn, signature):
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "sparse"
    assert "\n\nParameters\n----------\n" in fn.__doc__
    assert S.__all__ == ["update_max", "update_max_with_mask"]


@pytest.mark.parametrize("n_max", [5, 12, 20])
def test_update_max_matches_oracle(rng, n_max):
    ints, ptr, _, _ = sb.sparse_patch(rng, 12, 30, nan_int=0.03)
    max_ints = rng.uniform(0, 100, n_max).astype(F32)
    max_ints[3] = np.nan
    expected = sb.row_max_update(max_ints, rows_of(ints, ptr, min(n_max, 12)))
    assert S.update_max(ints, ptr, max_ints) is None
    np.testing.assert_array_equal(max_ints, expected)


@pytest.mark.parametrize(
    "ints, ptr, max_ints, expected",
    [
        # rows start at rt_indptr[0]; a row with start >= end is empty
        (np.arange(12, dtype=F32), [5, 8, 8, 10], [0.0, 0.0, 0.0], [7.0, 0.0, 9.0]),
        ([1.0, nan, 9.0], [0, 3], [0.0], [0.0]),  # a NaN in the row leaves the entry unchanged
        ([1.0, 9.0], [0, 2], [nan], [nan]),  # a NaN entry never changes
        ([4.0, 4.0], [0, 2], [4.0], [4.0]),
        ([1.0, 2.0], [], [0.0], [0.0]),
        ([1.0, 2.0], [0], [0.0], [0.0]),
        ([3.0, 5.0], [0, 1, 2], [0.0], [3.0]),  # only len(max_ints) rows are processed
        ([3.0], [0, 1], [0.0, -1.0], [3.0, -1.0]),  # a longer max_ints keeps its tail
        ([3.0, 5.0], [2, 0, 2], [0.0, 0.0], [0.0, 5.0]),  # decreasing pointers: empty row
    ],
)
def test_update_max_cases(ints, ptr, max_ints, expected):
    out = np.array(max_ints, F32)
    S.update_max(np.array(ints, F32), np.array(ptr, U16), out)
    np.testing.assert_array_equal(out, np.array(expected, F32))


def masked_oracle(ints, ptr, mzs, idx, mz, tol, max_ints):
    lo, hi = F32(mz - tol), F32(mz + tol)
    c0 = np.searchsorted(mzs, lo, "left")
    c1 = np.searchsorted(mzs, hi, "right")
    n_rows = min(len(max_ints), max(len(ptr) - 1, 0))
    rows = []
    for i in range(n_rows):
        j = np.arange(ptr[i], ptr[i + 1]) if ptr[i] < ptr[i + 1] else np.zeros(0, int)
        keep = (idx[j] >= c0) & (idx[j] < c1)
        rows.append(ints[j[keep]])
    return sb.row_max_update(max_ints, rows)


def test_update_max_with_mask_matches_oracle(rng):
    ints, ptr, mzs, idx = sb.sparse_patch(rng, 20, 40, nan_int=0.02)
    for mz, tol in [(float(mzs[10]), 0.05), (float(mzs[20]), 0.0), (float(mzs[0]), 100.0), (450.0, -1.0)]:
        max_ints = rng.uniform(0, 60, 20).astype(F32)
        expected = masked_oracle(ints, ptr, mzs, idx, mz, tol, max_ints)
        S.update_max_with_mask(ints, ptr, mzs, idx, mz, tol, max_ints)
        np.testing.assert_array_equal(max_ints, expected)


@pytest.mark.parametrize(
    "mz, tol, expected",
    [
        (nan, 1.0, [50.0]),  # NaN window: only the NaN columns at the end count
        (200.0, nan, [50.0]),
        (100.0, 0.0, [10.0]),  # tolerance 0: the column equal to float32(mz)
        (100.0, 1.0, [30.0]),  # 99 .. 101 inclusive
        (300.0, 1.0, [0.0]),  # no column in the window
    ],
)
def test_update_max_with_mask_windows(mz, tol, expected):
    mzs = np.array([99.0, 100.0, 101.0, 150.0, nan], F32)
    idx = np.array([0, 1, 2, 3, 4, 9], U16)  # column 9 does not exist and never counts
    ints = np.array([20.0, 10.0, 30.0, 40.0, 50.0, 1e9], F32)
    out = np.zeros(1, F32)
    S.update_max_with_mask(ints, np.array([0, 6], U16), mzs, idx, mz, tol, out)
    assert out.tolist() == expected


def test_update_max_with_mask_rounds_the_window_to_float32():
    column = F32(500.0) + np.spacing(F32(500.0))
    mz, tol = 499.0, float(column) - 499.0 - 1e-9  # mz + tol is below the column but rounds onto it
    out = np.zeros(1, F32)
    S.update_max_with_mask(np.array([7.0], F32), np.array([0, 1], U16), np.array([column], F32),
                           np.array([0], U16), mz, tol, out)
    assert out.tolist() == [7.0]


def test_out_of_range_pointers_panic_after_earlier_rows(panic):
    out = np.zeros(2, F32)
    with pytest.raises(panic):
        S.update_max(np.array([1.0, 2.0], F32), np.array([0, 1, 3], U16), out)
    assert out.tolist() == [1.0, 0.0]
    out = np.zeros(2, F32)
    mzs = np.array([1.0], F32)
    with pytest.raises(panic):  # mz_indices shorter than the row
        S.update_max_with_mask(np.ones(3, F32), np.array([0, 1, 3], U16), mzs, np.zeros(2, U16), 1.0, 0.5, out)
    assert out.tolist() == [1.0, 0.0]
    with pytest.raises(panic):  # ints shorter than a kept position
        S.update_max_with_mask(np.ones(1, F32), np.array([0, 2], U16), mzs, np.zeros(2, U16), 1.0, 0.5, out)


def test_max_ints_borrow_rules(panic):
    ints = np.array([5.0, 6.0], F32)
    ro = np.zeros(1, F32)
    ro.flags.writeable = False
    for max_ints, inputs in [(ro, ints), (ints[:1], ints)]:
        try:
            S.update_max(inputs, np.array([0, 2], U16), max_ints)
        except Exception:  # noqa: BLE001 - the panic must not be an ordinary exception
            pytest.fail("raised as an Exception")
        except panic:
            pass
        else:
            pytest.fail("no panic")
    assert ro.tolist() == [0.0] and ints.tolist() == [5.0, 6.0]


@pytest.mark.parametrize("which", ["ints", "rt_indptr", "mzs", "mz_indices", "max_ints"])
def test_stepped_views_are_refused_before_writing(which):
    args = {
        "ints": np.array([5.0, 6.0], F32),
        "rt_indptr": np.array([0, 2], U16),
        "mzs": np.array([1.0, 2.0], F32),
        "mz_indices": np.array([0, 1], U16),
        "max_ints": np.zeros(2, F32),
    }
    args[which] = sb.stepped(args[which])
    out = args["max_ints"]
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        S.update_max_with_mask(args["ints"], args["rt_indptr"], args["mzs"], args["mz_indices"], 1.5, 1.0, out)
    if which not in ("mzs", "mz_indices"):
        with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
            S.update_max(args["ints"], args["rt_indptr"], out)
    assert out.tolist() == [0.0, 0.0]


def test_wrong_dtype_names_the_argument():
    with pytest.raises(TypeError) as e:
        S.update_max(np.zeros(1, F32), np.zeros(2, np.int32), np.zeros(1, F32))
    assert raises_with_note(e, "while processing 'rt_indptr'")
