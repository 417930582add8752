"""n-d results sized from caller counts: a shape whose element count overflows
the address range, also with an empty axis, is the shape-overflow panic and
never an overflowing stride product."""
import numpy as np
import pytest

from quorvane.native._lib import extraction, numeric, quadrupole

SHAPE_OVERFLOW = "ndarray: shape too large, the number of elements overflows the address range"
RANGES = np.array([[400, 425], [425, 450], [450, 475], [475, 500]], np.float32)


def f32(*v):
    return np.array(v, np.float32)


def i64(*v):
    return np.array(v, np.int64)


def template_weights(observations, n_scans, isotope_mzs, dense_shape):
    n_iso = len(isotope_mzs)
    return extraction.build_template_and_observation_weights(
        RANGES, observations, n_scans, isotope_mzs, np.ones(dense_shape, np.float32), np.ones(n_iso, np.float32))


# Each call yields an empty result whose non-zero axes fit at the first count
# and overflow at the second.
CASES = {
    # no observation: template (0, n_scans, 3)
    "template_without_observations":
        lambda n: template_weights(i64(), n, f32(430, 430), (2, 2, 1, 1, 3)),
    # no observation in the transfer: template (0, n, n)
    "quadrupole_template_without_observations":
        lambda n: quadrupole.calculate_template_single(np.broadcast_to(np.ones((1, 1, 1)), (1, 0, n)),
                                                       np.broadcast_to(np.ones((1,) * 5, np.float32), (1, 1, 1, 1, n)),
                                                       f32(1)),
    # no isotope: transfer (0, 3, n_scans)
    "transfer_function_without_isotopes":
        lambda n: quadrupole.get_quadrupole_transfer_function(RANGES, i64(0, 0, 0), n, f32()),
    # no line to resample: (0, 2, 2, n) float32
    "resample_without_lines":
        lambda n: numeric.resample_interp(np.zeros((0, 2, 2, 3), np.float32), n),
}
FITTING = {
    "template_without_observations": (2**58, [(2, 0, 2**58), (1, 0, 2**58, 1), (0, 2**58, 3), (0,)]),
    "quadrupole_template_without_observations": (2**20, (0, 2**20, 2**20)),
    "transfer_function_without_isotopes": (2**58, (0, 3, 2**58)),
    "resample_without_lines": (2**58, (0, 2, 2, 2**58)),
}
OVERFLOWING = {
    "template_without_observations": 2**62,
    "quadrupole_template_without_observations": 2**40,
    "transfer_function_without_isotopes": 2**59,
    "resample_without_lines": 2**59,
}


def shapes(result):
    return [a.shape for a in result] if isinstance(result, tuple) else result.shape


@pytest.mark.parametrize("case", CASES)
def test_empty_result_with_fitting_axes_is_returned(case):
    n, expected = FITTING[case]
    assert shapes(CASES[case](n)) == expected


@pytest.mark.parametrize("case", CASES)
def test_empty_result_with_overflowing_axes_is_the_shape_overflow_panic(analysis_panic, case):
    with pytest.raises(analysis_panic) as e:
        CASES[case](OVERFLOWING[case])
    assert str(e.value) == SHAPE_OVERFLOW
