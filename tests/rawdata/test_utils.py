"""utils: gap_cluster, merge_clusters, threshold_mask, search_range, get_closest_index."""
import inspect

import numpy as np
import pytest
from scipy import ndimage

import ostrel.native._lib as rawdata

import _query_builders as sb
from conftest import raises_with_note

U = rawdata.utils
F32, F64 = np.float32, np.float64
nan, inf = float("nan"), float("inf")
DUAL_DTYPE = "expected a 1-D array of dtype float32 or float64"


@pytest.mark.parametrize(
    "fn, signature, summary",
    [
        (U.gap_cluster, "(array, gap)", "Cluster labels for a sorted array, split wherever the gap between neighbours\nexceeds `gap`."),
        (U.merge_clusters, "(labels, threshold)", "Merge consecutive clusters until each merged group would exceed `threshold`."),
        (U.threshold_mask, "(vals, threshold=0.0)", "Mask of values above `threshold`, dilated by one element on each side."),
        (U.search_range, "(indices, min_index, max_index)", "Half-open index range `[start, end)` covering `[min_index, max_index]`."),
        (U.get_closest_index, "(array, value, index)", "Index of the array element closest to `value`."),
    ],
)
def test_signatures_and_docstrings(fn, signature, summary):
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "utils"
    assert fn.__doc__.startswith(summary + "\n\n")
    assert "Parameters\n----------\n" in fn.__doc__ and "Returns\n-------\n" in fn.__doc__


def test_registration_order():
    assert U.__all__ == ["gap_cluster", "merge_clusters", "threshold_mask", "search_range", "get_closest_index"]


# ---------------------------------------------------------------------------
# Sorted search (through search_range, which compares in float64)

SEARCH_CASES = [
    # values, min_index, max_index, (start, end)
    ([], nan, nan, (0, 0)),
    ([], 1.0, 2.0, (0, 0)),
    ([1.0, 2.0, 3.0], nan, nan, (3, 3)),
    ([nan, nan, nan], 1.0, 1.0, (0, 0)),
    ([nan, nan, nan], nan, nan, (0, 3)),
    ([1.0, 2.0, nan, nan], nan, nan, (2, 4)),
    ([1.0, 2.0, nan, nan], 1.0, nan, (0, 4)),
    ([1.0, 2.0, 2.0, 2.0, 3.0], 2.0, 2.0, (1, 4)),
    ([1.0, 2.0, nan], inf, inf, (2, 2)),
    ([-inf, -inf, 1.0], -inf, -inf, (0, 2)),
    ([-0.0, 0.0, 1.0], 0.0, 0.0, (0, 2)),
    ([1.0, 2.0, 2.0, 3.0], 2.5, 10.0, (3, 4)),
    ([1.0, 2.0, 2.0, 3.0], 3.0, 1.0, (3, 1)),
    ([1.0, nan, 2.0, 3.0], nan, nan, (4, 4)),  # unsorted: the loop's answer, not NumPy's
]


@pytest.mark.parametrize("dtype", [F32, F64])
@pytest.mark.parametrize("values, lo, hi, expected", SEARCH_CASES)
def test_search_range_cases(values, lo, hi, expected, dtype):
    assert U.search_range(np.array(values, dtype), lo, hi) == expected


def test_search_range_compares_float32_elements_in_float64():
    # float32(0.1) > 0.1 is counted; float32(0.2) > 0.2 is not.
    assert U.search_range(np.array([0.1, 0.2], F32), 0.1, 0.2) == (0, 1)
    assert U.search_range(np.array([F32(0.1)], F32), 0.1, 0.1) == (0, 0)
    assert U.search_range(np.array([F32(0.1)], F32), float(F32(0.1)), float(F32(0.1))) == (0, 1)


@pytest.mark.parametrize("dtype", [F32, F64])
def test_search_range_matches_searchsorted(rng, dtype):
    for n in [1, 2, 3, 7, 64, 1000]:
        a = np.sort(rng.integers(0, 50, n).astype(dtype))
        a[rng.random(n) < 0.1] = np.nan
        a = np.sort(a)
        a64 = a.astype(F64)
        bounds = np.r_[rng.integers(-2, 53, 20).astype(F64), rng.uniform(-2, 53, 20), nan, inf, -inf]
        for lo in bounds:
            hi = rng.choice(bounds)
            expected = (int(np.searchsorted(a64, lo, "left")), int(np.searchsorted(a64, hi, "right")))
            assert U.search_range(a, lo, hi) == expected


@pytest.mark.parametrize("dtype", [F32, F64])
def test_search_range_strided_and_reversed_views(rng, dtype):
    base = np.sort(rng.uniform(0, 10, 101)).astype(dtype)
    for view in [base[::3], base[::-1][::-1][1::2], base[::-1]]:
        copy = np.ascontiguousarray(view)
        for lo, hi in [(2.0, 7.0), (nan, nan), (-1.0, 11.0), (5.0, 5.0)]:
            assert U.search_range(view, lo, hi) == U.search_range(copy, lo, hi)


# ---------------------------------------------------------------------------
# get_closest_index


@pytest.mark.parametrize(
    "values, value, index, expected",
    [
        ([], 1.0, 0, 0),
        ([], 1.0, -5, 0),
        ([], 1.0, 1, -1),
        ([1.0, 2.0, 3.0], 0.0, -(2**63), 0),
        ([1.0, 2.0, 3.0], 2.4, 2, 1),
        ([1.0, 2.0, 3.0], 2.5, 2, 2),
        ([1.0, 2.0, 3.0], 9.0, 3, 2),
        ([1.0, 2.0, 3.0], 9.0, 2**63 - 1, 2),
        ([1.0, 2.0], nan, 1, 1),
        ([1.0, nan], 1.2, 1, 1),
    ],
)
@pytest.mark.parametrize("dtype", [F32, F64])
def test_get_closest_index_cases(values, value, index, expected, dtype):
    assert U.get_closest_index(np.array(values, dtype), value, index) == expected


def test_get_closest_index_distances_in_float64():
    # In float64, float32(0.2) is farther from 0.1 than 0.0 is.
    assert U.get_closest_index(np.array([0.0, 0.2], F32), 0.1, 1) == 0
    assert U.get_closest_index(np.array([0.0, 0.2], F64), 0.1, 1) == 1


@pytest.mark.parametrize("dtype", [F32, F64])
def test_get_closest_index_matches_oracle_on_views(rng, dtype):
    base = np.sort(rng.uniform(0, 100, 200)).astype(dtype)
    view = base[::-2]  # descending, read through its negative stride
    vals = view.astype(F64)
    for _ in range(200):
        value = float(rng.uniform(-5, 105))
        i = int(rng.integers(-2, len(view) + 3))
        if i <= 0:
            expected = 0
        elif i >= len(view):
            expected = len(view) - 1
        else:
            expected = i - 1 if abs(vals[i] - value) > abs(vals[i - 1] - value) else i
        assert U.get_closest_index(view, value, i) == expected


# ---------------------------------------------------------------------------
# gap_cluster


@pytest.mark.parametrize(
    "values, gap, expected",
    [
        ([], 1.0, []),
        ([3.0], 1.0, [0]),
        ([1.0, 1.5, 3.0], 1.0, [0, 0, 1]),
        ([0.0, 1.0], 1.0, [0, 0]),
        ([0.0, 0.1], 0.1, [0, 1]),  # the float32 step is above the float64 0.1
        ([2.0, 2.0, 2.0], -1.0, [0, 1, 2]),
        ([1.0, nan, 5.0], 1.0, [0, 0, 0]),
        ([1.0, 5.0, 9.0], nan, [0, 0, 0]),
        ([-3e38, 3e38], 1e300, [0, 1]),  # the float32 step overflows to +inf
        ([5.0, 1.0, 9.0], 0.0, [0, 0, 1]),  # a negative step never splits
    ],
)
def test_gap_cluster_cases(values, gap, expected):
    out = U.gap_cluster(np.array(values, F32), gap)
    assert out.dtype == np.uint64
    assert out.tolist() == expected


def test_gap_cluster_matches_numpy(rng):
    a = np.sort(rng.uniform(0, 100, 5000)).astype(F32)
    for gap in [0.0, 0.01, 0.05, 0.5]:
        expected = np.r_[0, np.cumsum(np.diff(a).astype(F64) > gap)].astype(np.uint64)
        np.testing.assert_array_equal(U.gap_cluster(a, gap), expected)


def test_gap_cluster_refusals():
    with pytest.raises(TypeError) as e:
        U.gap_cluster(np.zeros(3, F64), 1.0)
    assert raises_with_note(e, "while processing 'array'")
    with pytest.raises(TypeError):
        U.gap_cluster(np.zeros((2, 2), F32), 1.0)
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        U.gap_cluster(sb.stepped(np.arange(4, dtype=F32)), 1.0)
    # NumPy marks empty and one-element stepped views contiguous.
    assert U.gap_cluster(np.zeros(4, F32)[::4], 1.0).tolist() == [0]
    assert U.gap_cluster(np.zeros(0, F32)[::2], 1.0).tolist() == []


# ---------------------------------------------------------------------------
# merge_clusters


def merge_reference(labels, threshold):
    runs, group, total, out = [], 0, 0, []
    for j, v in enumerate(labels):
        if j == 0 or v != labels[j - 1]:
            runs.append(0)
        runs[-1] += 1
    for s in runs:
        total += s
        if total > threshold:
            group, total = group + 1, s
        out += [group] * s
    return out


@pytest.mark.parametrize(
    "labels, threshold, expected",
    [
        ([1, 1, 1, 2, 2, 3], 3, [0, 0, 0, 1, 1, 1]),
        ([5, 5, 7, 7, 7, 5], 5, [0, 0, 0, 0, 0, 1]),
        ([], 0, []),
        ([9], 1, [0]),
        ([1, 2, 3, 4], 2, [0, 0, 1, 1]),
    ],
)
def test_merge_clusters_cases(labels, threshold, expected):
    out = U.merge_clusters(np.array(labels, np.uint32), threshold)
    assert out.dtype == np.uint64
    assert out.tolist() == expected


@pytest.mark.parametrize("labels, threshold", [([4, 4, 4], 2), ([1], 0), ([], -1), ([1, 2], -(2**63))])
def test_merge_clusters_refuses_oversized_cluster(labels, threshold):
    with pytest.raises(ValueError, match="^One or more clusters are already larger than the size threshold.$"):
        U.merge_clusters(np.array(labels, np.uint32), threshold)


def test_merge_clusters_matches_reference(rng):
    labels = np.repeat(rng.integers(0, 4, 300), rng.integers(1, 6, 300)).astype(np.uint32)
    largest = max(len(r) for r in np.split(labels, np.flatnonzero(np.diff(labels)) + 1))
    for threshold in [largest, largest + 1, 2 * largest + 1, 50, 10**6]:
        assert U.merge_clusters(labels, threshold).tolist() == merge_reference(labels.tolist(), threshold)


def test_merge_clusters_threshold_conversion():
    with pytest.raises(OverflowError) as e:
        U.merge_clusters(np.zeros(1, np.uint32), 2**63)
    assert raises_with_note(e, "while processing 'threshold'")
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        U.merge_clusters(sb.stepped(np.arange(3, dtype=np.uint32)), 10)


# ---------------------------------------------------------------------------
# threshold_mask


@pytest.mark.parametrize(
    "values, kwargs, expected",
    [
        ([0, 0, 1, 0, 0, 0, 2], {}, [False, True, True, True, False, True, True]),
        ([], {}, []),
        ([0.5], {}, [True]),
        ([-0.5], {}, [False]),
        ([1.0, 2.0, 3.0], {"threshold": nan}, [False, False, False]),
        ([nan, 1.0, nan, nan], {}, [True, True, True, False]),
        ([F32(0.1)], {"threshold": 0.1}, [True]),  # not rounded to float32
        ([0, 5, 0], {"threshold": 5}, [False, False, False]),
    ],
)
@pytest.mark.parametrize("dtype", [F32, F64])
def test_threshold_mask_cases(values, kwargs, expected, dtype):
    if dtype is F64 and values == [F32(0.1)]:
        values = [float(F32(0.1))]
    out = U.threshold_mask(np.array(values, dtype), **kwargs)
    assert out.dtype == np.bool_
    assert out.tolist() == expected


@pytest.mark.parametrize("dtype", [F32, F64])
def test_threshold_mask_is_one_element_dilation(rng, dtype):
    base = rng.normal(0, 1, 2001).astype(dtype)
    base[rng.random(len(base)) < 0.05] = np.nan
    for view in [base, base[::3], base[::-1], base[5:-7:2]]:
        for thr in [0.0, 1.5, -1.0]:
            expected = ndimage.binary_dilation(view.astype(F64) > thr)
            np.testing.assert_array_equal(U.threshold_mask(view, thr), expected)


def test_dual_dtype_refusals():
    calls = [
        lambda bad: U.threshold_mask(bad),
        lambda bad: U.search_range(bad, 0.0, 1.0),
        lambda bad: U.get_closest_index(bad, 0.0, 1),
    ]
    for bad in [np.zeros(3, np.int64), np.zeros((2, 2), F64), [1.0, 2.0], np.zeros(3, np.float16)]:
        for call in calls:
            with pytest.raises(TypeError) as e:
                call(bad)
            assert e.value.args == (DUAL_DTYPE,)


def test_scalars_are_converted_before_the_array():
    bad = np.zeros(3, np.int64)
    with pytest.raises(TypeError) as e:
        U.threshold_mask(bad, threshold=None)
    assert raises_with_note(e, "while processing 'threshold'")
    with pytest.raises(TypeError) as e:
        U.search_range(bad, 0.0, "x")
    assert raises_with_note(e, "while processing 'max_index'")
    with pytest.raises(OverflowError) as e:
        U.get_closest_index(bad, 0.0, 2**64)
    assert raises_with_note(e, "while processing 'index'")
