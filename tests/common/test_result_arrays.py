"""Result arrays: a writeable ndarray over native memory whose base is the
holder that frees it, whatever the result was built from (a vector kept in the
holder, a zeroed buffer, or an owner given to the holder)."""
import gc
import weakref

import numpy as np
import pytest

from ostrel.native._lib import transposed
from quorvane.native._lib import ms, numeric, psm_output, tof


def f32(*v):
    return np.array(v, np.float32)


RESULTS = {
    "vector": (lambda: ms.amean1(np.arange(12.0).reshape(3, 4)), np.array([1.5, 5.5, 9.5])),
    "vector_of_get_xic": (lambda: transposed.get_xic(f32(100, 101), f32(100.5), np.zeros(1, np.int32), f32(7),
                                                     np.array([0, 1], np.int32), 100.5, 1.0, 0, 2),
                          np.array([7, 0], np.float32)),
    "buffer": (lambda: tof.transpose(np.array([1, 0], np.uint32), np.array([0, 2], np.int64), 2,
                                     np.array([5, 6], np.uint16))[1], np.array([0, 1, 2])),
    "owner_given_to_holder": (lambda: numeric.resample_interp(np.ones((1, 1, 1, 2), np.float32), 3),
                              np.ones((1, 1, 1, 3), np.float32)),
    "zeros": (lambda: psm_output.create_psm_output(2, 1, 1).features, np.zeros((2, 1), np.float32)),
}


@pytest.mark.parametrize("make, expected", RESULTS.values(), ids=RESULTS.keys())
def test_result_arrays_own_their_memory_through_the_holder(make, expected):
    out = make()
    assert type(out) is np.ndarray and type(out.base).__name__ == "NativeBuffer"
    assert out.flags.writeable and out.flags.c_contiguous and not out.flags.owndata
    np.testing.assert_array_equal(out, expected)
    holder = weakref.ref(out.base)
    junk = [np.full(64, 9.0) for _ in range(100)]  # reuse of freed memory would show here
    np.testing.assert_array_equal(out, expected)
    out[...] = 3
    assert np.all(out == 3)
    del out, junk
    gc.collect()
    assert holder() is None


def test_empty_results_have_a_holder_too():
    out = ms.amean1(np.zeros((0, 4)))
    assert out.shape == (0,) and type(out.base).__name__ == "NativeBuffer"
