"""Arrays NumPy flags as not aligned: strided arguments read and write them
through an aligned copy with the same results; contiguous-only arguments
still refuse them."""
import numpy as np
import pytest

from ostrel.native._lib import sparse
from quorvane.native._lib import ms

NOT_CONTIGUOUS = "^The given array is not contiguous or is misaligned.$"


def misaligned(a, order="C"):
    """A copy of a whose data pointer is one byte off its element alignment."""
    buf = np.zeros(a.nbytes + a.itemsize + 1, np.uint8)
    m = np.ndarray(a.shape, a.dtype, buf.data, offset=1, order=order)
    m[...] = a
    assert not m.flags.aligned
    return m


def odd_stride_field(a):
    """A view of a whose byte stride (itemsize + 1) is no multiple of its itemsize."""
    rec = np.zeros(a.shape, [("pad", "u1"), ("x", a.dtype)])
    rec["x"] = a
    view = rec["x"]
    assert view.strides[-1] % a.itemsize != 0 and not view.flags.aligned
    return view


VIEWS = {
    "c_order": lambda a: misaligned(a),
    "f_order": lambda a: misaligned(a, "F"),
    "reversed": lambda a: misaligned(a)[::-1, ::-1],
    "every_other_column": lambda a: misaligned(np.repeat(a, 2, axis=1))[:, ::2],
    "broadcast_rows": lambda a: np.broadcast_to(misaligned(a[:1]), a.shape),
    "odd_stride_field": odd_stride_field,
}


@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_strided_reads_of_misaligned_arrays(rng, view):
    a = rng.standard_normal((5, 7))
    m = view(a)
    assert not m.flags.aligned
    expected = np.asarray(m, order="C").mean(axis=1)  # an aligned copy, NumPy's mean
    np.testing.assert_allclose(ms.amean1(m), expected, rtol=1e-15)
    assert np.array_equal(ms.amean1(m), ms.amean1(np.ascontiguousarray(m)))


@pytest.mark.parametrize("order", ["C", "F"])
def test_misaligned_outputs_are_written_back(order):
    scan = np.array([[0, 10], [5, 20], [40, 41]], np.int32)
    cycle = np.array([[0, 10], [2, 12], [0, 1]], np.int32)
    s, c = misaligned(scan, order), misaligned(cycle, order)
    keep = ms.join_overlapping_candidates(s, c)
    np.testing.assert_array_equal(keep, [True, False, True])
    np.testing.assert_array_equal(s, [[0, 20], [5, 20], [40, 41]])
    np.testing.assert_array_equal(c, [[0, 12], [2, 12], [0, 1]])
    assert not s.flags.aligned and s.base is not None


def test_contiguous_arguments_still_refuse_misaligned_arrays():
    ints = misaligned(np.ones(4, np.float32))
    indptr = np.array([0, 2, 4], np.uint16)
    out = np.zeros(2, np.float32)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        sparse.update_max(ints, indptr, out)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        sparse.update_max(np.ones(4, np.float32), indptr, misaligned(out))
    sparse.update_max(np.ones(4, np.float32), indptr, out)
    np.testing.assert_array_equal(out, [1, 1])


def test_misaligned_fft_kernel(rng):
    from quorvane.native._lib import fft
    dense = rng.standard_normal((1, 3, 2, 16)).astype(np.float32)
    kernel = np.array([0.25, 0.5, 0.25], np.float32)
    expected = fft.smooth_and_resample_dense_1d_4d(dense, kernel, 16)
    got = fft.smooth_and_resample_dense_1d_4d(dense, misaligned(kernel), 16)
    assert np.array_equal(got, expected)
    got = fft.smooth_and_resample_dense_1d_4d(misaligned(dense)[:, ::-1], kernel, 16)
    assert np.array_equal(got, fft.smooth_and_resample_dense_1d_4d(np.ascontiguousarray(dense[:, ::-1]), kernel, 16))
