"""Submodule peakgroup: separable 2-D Gaussian kernels."""
import math

import numpy as np
import pytest

from quorvane.native._lib import peakgroup

NORM = 0.3989422804014327


def weight(a, b, sigma_rt, sigma_mobility):
    norm = NORM / math.sqrt(sigma_rt * sigma_mobility)
    return (math.exp((a * a * -0.5) / sigma_rt) * math.exp((b * b * -0.5) / sigma_mobility)) * norm


def test_registration_and_docstrings():
    assert peakgroup.__all__ == ["gaussian_kernel_2d", "build_gaussian_kernel"]
    for fn in (peakgroup.gaussian_kernel_2d, peakgroup.build_gaussian_kernel):
        assert "Parameters" in fn.__doc__ and "Returns" in fn.__doc__
        assert "Standard deviation in the RT dimension" in fn.__doc__
    assert peakgroup.build_gaussian_kernel.__text_signature__ == "(kernel_height, kernel_width, sigma_rt, sigma_mobility)"


def test_gaussian_kernel_2d_examples():
    np.testing.assert_array_equal(peakgroup.gaussian_kernel_2d(np.zeros((1, 2)), 1.0, 1.0), [NORM])
    assert peakgroup.gaussian_kernel_2d(np.array([[1.0, 0.0]]), 4.0, 1.0)[0] == math.exp(-0.125) * NORM / 2
    out = peakgroup.gaussian_kernel_2d(np.zeros((0, 2)), 1.0, 1.0)
    assert out.dtype == np.float64 and out.shape == (0,)


def test_gaussian_kernel_2d_matches_math_exp(rng):
    x = rng.normal(0, 3, (200, 2))
    sr, sm = 2.5, 0.3
    expected = [weight(a, b, sr, sm) for a, b in x]
    np.testing.assert_array_equal(peakgroup.gaussian_kernel_2d(x, sr, sm), expected)
    wide = np.zeros((200, 5))
    wide[:, 1], wide[:, 3] = x[:, 0], x[:, 1]
    np.testing.assert_array_equal(peakgroup.gaussian_kernel_2d(wide[:, 1::2], sr, sm), expected)
    np.testing.assert_array_equal(peakgroup.gaussian_kernel_2d(np.asfortranarray(x), sr, sm), expected)


def test_gaussian_kernel_2d_errors_and_unvalidated_sigmas():
    with pytest.raises(ValueError, match=r"x must have shape \(N, 2\)"):
        peakgroup.gaussian_kernel_2d(np.zeros((3, 3)), 1.0, 1.0)
    with pytest.raises(TypeError):
        peakgroup.gaussian_kernel_2d(np.zeros((3, 2), np.float32), 1.0, 1.0)
    assert np.isnan(peakgroup.gaussian_kernel_2d(np.zeros((1, 2)), -1.0, 1.0)[0])


@pytest.mark.parametrize("h, w", [(3, 3), (2, 4), (5, 1), (4, 7), (1, 1)])
def test_build_gaussian_kernel_grid(h, w):
    sr, sm = 1.7, 0.9
    got = peakgroup.build_gaussian_kernel(h, w, sr, sm)
    assert got.dtype == np.float32 and got.shape == (h, w) and got.flags.c_contiguous
    expected = np.array([[np.float32(weight(k - w // 2, i - h // 2, sr, sm)) for k in range(w)] for i in range(h)],
                        np.float32).reshape(h, w)
    np.testing.assert_array_equal(got, expected)


def test_build_gaussian_kernel_examples():
    k = peakgroup.build_gaussian_kernel(3, 3, 1.0, 1.0)
    assert k[1, 1] == np.float32(NORM) and k.max() == k[1, 1]
    assert k[0, 0] == np.float32(math.exp(-1.0) * NORM)
    k = peakgroup.build_gaussian_kernel(2, 4, 1.0, 1.0)
    assert k[1, 2] == np.float32(NORM)
    assert k[0, 0] == np.float32(weight(-2, -1, 1.0, 1.0)) and k[0, 3] == np.float32(weight(1, -1, 1.0, 1.0))


def test_build_gaussian_kernel_sizes(analysis_panic):
    assert peakgroup.build_gaussian_kernel(0, 5, 1.0, 1.0).shape == (0, 5)
    assert peakgroup.build_gaussian_kernel(4, 0, 1.0, 1.0).shape == (4, 0)
    for h, w in [(-1, 3), (3, -1)]:
        with pytest.raises(ValueError, match="kernel_height and kernel_width must be non-negative"):
            peakgroup.build_gaussian_kernel(h, w, 1.0, 1.0)
    with pytest.raises(ValueError, match="overflows"):
        peakgroup.build_gaussian_kernel(2**40, 2**40, 1.0, 1.0)
    with pytest.raises(analysis_panic, match="capacity overflow"):
        peakgroup.build_gaussian_kernel(2**31, 2**30, 1.0, 1.0)
    with pytest.raises(OverflowError):
        peakgroup.build_gaussian_kernel(2**63, 1, 1.0, 1.0)


def test_build_gaussian_kernel_empty_grid_of_huge_height_returns_at_once(in_child):
    # Width 0 used to walk every one of the rows under the interpreter lock.
    out = in_child("""
from quorvane.native._lib import peakgroup
k = peakgroup.build_gaussian_kernel(2**61 - 1, 0, 1.0, 2.0)
print(k.shape, k.dtype)
try:
    peakgroup.build_gaussian_kernel(2**63 - 1, 0, 1.0, 2.0)
except ValueError as e:  # NumPy's own limit on the product of the non-zero sides
    print("ValueError", e)
""", timeout=30)
    assert out.splitlines() == [f"({2**61 - 1}, 0) float32",
                                "ValueError array is too big; `arr.size * arr.dtype.itemsize` is larger than the "
                                "maximum possible size."]
