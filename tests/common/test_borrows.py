"""The shared borrow table and the panic exception, seen through both modules."""
import numpy as np
import pytest

import ostrel.native._lib as rawdata
import quorvane.native._lib as analysis

F32, I32 = np.float32, np.int32


def multiarray():
    major = int(np.__version__.split(".")[0])
    if major >= 2:
        from numpy._core import multiarray as m
    else:
        from numpy.core import multiarray as m
    return m


def fill_row(layout_ints, out_xic, out_mz):
    """transposed.fill_xic_row: five read-only arrays and two written in place."""
    edges = np.array([100.0, 200.0], F32)
    mzs = np.array([150.0, 160.0], F32)
    scans = np.array([0, 1], I32)
    rawdata.transposed.fill_xic_row(edges, mzs, scans, layout_ints, np.array([0, 2], I32), 0.0, 1000.0, 0, 2,
                                    out_xic, out_mz)


def panic_type():
    buf = np.zeros(2, F32)
    try:
        fill_row(buf, buf, np.zeros(2, F32))
    except BaseException as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("no panic")


def test_one_capsule_serves_both_modules():
    cells = [np.zeros(2, np.float32)]
    scal = [np.zeros(1, d) for d in (np.int32, np.float32, np.float32, np.float64, np.uint32,
                                    np.int64, np.int64, np.int64, np.int64)]
    empty = lambda d: [np.zeros(0, d)]  # noqa: E731
    analysis.precursor_batch.create_precursor_batch(
        *scal, cells, empty(np.uint8), empty(np.float64), empty(np.float64), empty(np.float32), empty(np.int32))
    capsule = multiarray()._native_array_borrows
    fill_row(np.ones(2, F32), np.zeros(2, F32), np.zeros(2, F32))
    assert multiarray()._native_array_borrows is capsule
    assert type(capsule).__name__ == "PyCapsule"


def test_panic_is_a_base_exception_only():
    panic = panic_type()
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    assert panic.__name__ == "PanicException"
    assert panic is not type(pytest.raises(BaseException, analysis.psm_output.create_psm_output, 0, 2**63, 1).value)
    buf = np.zeros(2, F32)
    caught_by_exception = False
    try:
        try:
            fill_row(buf, buf, np.zeros(2, F32))
        except Exception:  # noqa: BLE001 - must not catch the panic
            caught_by_exception = True
    except BaseException as e:  # noqa: BLE001
        assert "already borrowed" in str(e)
    assert not caught_by_exception


@pytest.mark.parametrize("case, conflict", [
    ("same array in and out", True),
    ("overlapping views of one buffer", True),
    ("disjoint views of one buffer", False),
    ("the two outputs overlap", True),
    ("input read twice", False),
])
def test_conflicts(case, conflict):
    buf = np.arange(8, dtype=F32)
    out_mz = np.zeros(2, F32)
    if case == "same array in and out":
        ints, out = buf[:2], buf[:2]
    elif case == "overlapping views of one buffer":
        ints, out = buf[0:2], buf[1:3]
    elif case == "disjoint views of one buffer":
        ints, out = buf[0:2], buf[2:4]
    elif case == "the two outputs overlap":
        ints, out, out_mz = np.ones(2, F32), buf[0:2], buf[1:3]
    else:
        ints, out = buf[:2], np.zeros(2, F32)
    before = buf.copy()
    if conflict:
        with pytest.raises(panic_type(), match="already borrowed"):
            fill_row(ints, out, out_mz)
        np.testing.assert_array_equal(buf, before)  # nothing written
    else:
        fill_row(ints, out, out_mz)


def test_read_only_output_is_refused_before_writing():
    out = np.zeros(2, F32)
    out.flags.writeable = False
    with pytest.raises(panic_type(), match="not writeable"):
        fill_row(np.ones(2, F32), out, np.zeros(2, F32))
    assert not out.any()


def test_borrows_are_released_after_errors():
    buf = np.zeros(2, F32)
    with pytest.raises(BaseException):
        fill_row(buf, buf, np.zeros(2, F32))
    with pytest.raises(TypeError):
        fill_row(np.ones(2, F32), np.zeros(2, np.float64), np.zeros(2, F32))
    fill_row(np.ones(2, F32), buf, np.zeros(2, F32))  # the earlier borrows are gone
