"""Submodule raw: merging of peaks that collide once narrowed to float32."""
import numpy as np
import pytest

import ostrel.native._lib as rawdata
from _frame_builders import panic_type
from conftest import raises_with_note

dedup = rawdata.raw.deduplicate_coarsened


def reference(mzs, ints):
    """Narrow both columns, keep the first of each run of equal neighbours, sum in float32."""
    m, it = np.asarray(mzs, np.float64).astype(np.float32), np.asarray(ints, np.float64).astype(np.float32)
    out_m, out_i = [], []
    for k in range(len(m)):
        if out_m and m[k] == out_m[-1]:
            out_i[-1] = np.float32(it[k] + out_i[-1])
        else:
            out_m.append(m[k])
            out_i.append(it[k])
    return np.array(out_m, np.float32), np.array(out_i, np.float32)


def test_registration():
    assert rawdata.raw.__all__ == ["deduplicate_coarsened"]
    assert dedup.__text_signature__ == "(mzs, ints)"
    assert dedup.__doc__.splitlines()[0] == "Narrow a float64 spectrum to float32 and merge peaks that collide."
    assert "Returns\n-------\n" in dedup.__doc__


@pytest.mark.parametrize("mzs, ints, exp_m, exp_i", [
    ([], [], [], []),
    ([100.1], [2.5], [np.float32(100.1)], [2.5]),
    # Two float64 values that narrow to one float32 value merge.
    ([500.0, 500.0 + 1e-6, 600.0], [1.0, 2.0, 4.0], [500.0, 600.0], [3.0, 4.0]),
    ([1.0, 2.0, 1.0], [1.0, 2.0, 3.0], [1.0, 2.0, 1.0], [1.0, 2.0, 3.0]),  # only neighbours merge
    ([1e39, 2e39, 5.0], [1.0, 2.0, 3.0], [np.inf, 5.0], [3.0, 3.0]),     # beyond float32: infinities merge
])
def test_dedup_cases(mzs, ints, exp_m, exp_i):
    m, it = dedup(np.array(mzs, np.float64), np.array(ints, np.float64))
    assert m.dtype == it.dtype == np.float32
    assert m.tolist() == np.array(exp_m, np.float32).tolist() and it.tolist() == exp_i


def test_dedup_nan_never_merges():
    m, it = dedup(np.array([np.nan, np.nan, 3.0]), np.array([1.0, 2.0, 3.0]))
    assert np.isnan(m[:2]).all() and m[2] == 3.0 and it.tolist() == [1.0, 2.0, 3.0]


def test_dedup_sums_left_to_right_in_float32():
    # 2^24 then two ones: each addition rounds back; the ones first would give 2^24 + 2.
    m, it = dedup(np.full(3, 7.0), np.array([2.0**24, 1.0, 1.0]))
    assert m.tolist() == [7.0] and it[0] == 2.0**24
    _, it = dedup(np.full(3, 7.0), np.array([1.0, 1.0, 2.0**24]))
    assert it[0] == 2.0**24 + 2


def test_dedup_matches_reference(rng):
    for _ in range(20):
        n = int(rng.integers(0, 400))
        mzs = np.sort(rng.uniform(400, 401, n) if rng.random() < 0.5 else rng.uniform(100, 2000, n))
        mzs[rng.random(n) < 0.05] = np.nan
        ints = rng.uniform(0, 1e7, n)
        m, it = dedup(mzs, ints)
        e_m, e_i = reference(mzs, ints)
        np.testing.assert_array_equal(m, e_m)
        np.testing.assert_array_equal(it, e_i)


def test_dedup_unequal_lengths():
    m, it = dedup(np.empty(0), np.array([1.5, 2.5]))  # empty m/z: all intensities, narrowed
    assert m.tolist() == [] and it.tolist() == [1.5, 2.5]
    m, it = dedup(np.array([1.0, 2.0]), np.array([1.0, 2.0, 3.0]))  # surplus intensities ignored
    assert m.tolist() == [1.0, 2.0] and it.tolist() == [1.0, 2.0]
    m, it = dedup(np.array([1.0]), np.empty(0))  # one peak without an intensity: cut to the intensities
    assert m.tolist() == [1.0] and it.tolist() == []
    with pytest.raises(panic_type()):
        dedup(np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0]))


def test_dedup_argument_errors():
    with pytest.raises(TypeError) as e:
        dedup(np.zeros(2, np.float32), np.zeros(2))
    assert raises_with_note(e, "while processing 'mzs'")
    with pytest.raises(TypeError) as e:
        dedup(np.zeros(2), [1.0, 2.0])
    assert raises_with_note(e, "while processing 'ints'")
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        dedup(np.zeros(2), np.zeros(4)[::2])
    # The same array for both arguments is fine: both borrows are read-only.
    a = np.array([1.0, 1.0])
    assert dedup(a, a)[1].tolist() == [2.0]
