"""Submodule numeric: symmetric limits, correlations, distances, connected traces, resampling, wrapping."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse
import scipy.sparse.csgraph
import scipy.stats

from quorvane.native._lib import numeric

F32 = np.float32


def test_registration_order_and_docstrings():
    assert numeric.__all__ == [
        "calculate_distance", "create_distance_matrix", "check_connected_traces", "resample_interp", "wrap0",
        "wrap1", "symmetric_limits_1d", "symmetric_limits_2d", "symmetric_limits_2d_f32", "fragment_correlation",
        "fragment_correlation_different", "save_corrcoeff",
    ]
    assert numeric.fragment_correlation.__doc__ == "Port of `numeric.fragment_correlation`."
    assert numeric.fragment_correlation_different.__doc__ == "Port of `numeric.fragment_correlation_different`."
    assert numeric.save_corrcoeff.__doc__ == "Port of `numeric.save_corrcoeff`."
    assert numeric.calculate_distance.__doc__.startswith("Distance between two sample arrays under the given metric.")
    assert numeric.create_distance_matrix.__doc__.startswith(
        "Upper-triangular pairwise distance matrix between sample rows.")
    assert numeric.check_connected_traces.__doc__.startswith(
        "Depth-first mark of traces connected to `trace_index` in a distance matrix.")
    assert numeric.symmetric_limits_1d.__doc__ is None and numeric.wrap0.__doc__ is None
    assert numeric.symmetric_limits_1d.__text_signature__ == (
        "(array_1d, center, f=0.95, center_fraction=0.01, min_size=1, max_size=10)")
    sig = ("(a, scan_center, dia_cycle_center, f_mobility=0.95, f_rt=0.95, center_fraction=0.01, "
           "min_size_mobility=3, max_size_mobility=20, min_size_rt=1, max_size_rt=10)")
    assert numeric.symmetric_limits_2d.__text_signature__ == sig
    assert numeric.symmetric_limits_2d_f32.__text_signature__ == sig
    assert "float32" in numeric.symmetric_limits_2d_f32.__doc__
    assert "wrap0" in numeric.wrap1.__doc__ and "float32" in numeric.resample_interp.__doc__


# --- symmetric limits ---------------------------------------------------------

def ref_expand(p, c, f, cf, min_size, max_size, f32=False):
    """Symmetric expansion on a profile (floats of the profile's width)."""
    n = len(p)
    if c < 0 or c >= n:
        return [c, c]
    vc = float(p[c])
    floor, last, w = cf * vc, vc, min_size
    j = min_size + 1
    while j < max_size:
        left, right = max(c - j, 0), min(c + j, n - 1)
        edge = (F32(p[left]) + F32(p[right])) if f32 else (p[left] + p[right])
        m = float(edge) * 0.5
        if not (f * last > m and m > floor):
            break
        w, last = j, m
        j += 1
    return [max(c - w, 0), min(c + w + 1, n)]


def ref_limits_2d(a, sc, cc, fm, fr, cf, mins_m, maxs_m, mins_r, maxs_r, f32=False):
    n_s, n_c = a.shape
    zero = F32(0) if f32 else 0.0

    def window(c, k, n):
        start, stop = min(max(c - k, 0), n), min(c + k, n)
        return (start, stop) if c + k >= 0 and start < stop else (0, 0)

    t0, t1 = window(cc, mins_r, n_c)
    mob = []
    for s in range(n_s):
        acc = zero
        for t in range(t0, t1):
            acc = acc + a[s, t]
        mob.append(acc)
    s0, s1 = window(sc, mins_m, n_s)
    rt = []
    for t in range(n_c):
        acc = zero
        for s in range(s0, s1):
            acc = acc + a[s, t]
        rt.append(acc)
    return (ref_expand(mob, sc, fm, cf, mins_m, maxs_m, f32), ref_expand(rt, cc, fr, cf, mins_r, maxs_r, f32))


@pytest.mark.parametrize("profile, center, kwargs, expected", [
    ([0, 1, 2, 4, 8, 10, 8, 4, 2, 1, 0], 5, {}, [1, 10]),
    ([10, 9, 8], 0, {}, [0, 3]),
    ([0] * 7, 3, {}, [2, 5]),
    ([0, 1, 2, 4, 8, 10, 8, 4, 2, 1, 0], 5, {"max_size": 3}, [3, 8]),
    ([0, 1, 2, 4, 8, 10, 8, 4, 2, 1, 0], 5, {"min_size": 2, "max_size": 3}, [3, 8]),
    ([1, 2, 3], 3, {}, [3, 3]),
    ([1, 2, 3], -1, {}, [-1, -1]),
    ([1, 2, 3], 2**40 + 7, {}, [7, 7]),  # the low 32 bits
    ([5.0, np.nan, 5.0], 1, {}, [0, 3]),  # NaN centre: NaN floor rejects the first step -> w = 1
    ([4, 3, np.nan, 9, np.nan, 3, 4], 3, {"min_size": 0}, [3, 4]),
])
def test_symmetric_limits_1d_cases(profile, center, kwargs, expected):
    got = numeric.symmetric_limits_1d(np.array(profile, np.float64), center, **kwargs)
    assert got.dtype == np.int32 and got.shape == (2,)
    np.testing.assert_array_equal(got, expected)


def test_symmetric_limits_1d_oracle(rng):
    for _ in range(300):
        n = int(rng.integers(1, 30))
        p = np.round(rng.gamma(2.0, 3.0, n), 1)
        c = int(rng.integers(-2, n + 2))
        args = (c, float(rng.uniform(0.5, 1.2)), float(rng.uniform(0, 0.5)), int(rng.integers(0, 4)),
                int(rng.integers(0, 15)))
        np.testing.assert_array_equal(numeric.symmetric_limits_1d(p, *args), ref_expand(list(p), *args))


def test_symmetric_limits_1d_never_reaches_max_size_and_stops_on_flat_ends():
    # f > 1 on a flat profile accepts every step: w = max_size - 1, computed without walking there.
    np.testing.assert_array_equal(numeric.symmetric_limits_1d(np.ones(3), 1, 2.0, 0.0, 0, 2**62), [0, 3])
    np.testing.assert_array_equal(numeric.symmetric_limits_1d(np.ones(50), 25, 2.0, 0.0, 0, 12), [14, 37])


def test_symmetric_limits_1d_needs_unit_stride(analysis_panic):
    with pytest.raises(analysis_panic, match="C-contiguous f64 array"):
        numeric.symmetric_limits_1d(np.arange(6.0)[::-1], 2)
    with pytest.raises(analysis_panic, match="C-contiguous f64 array"):
        numeric.symmetric_limits_1d(np.arange(6.0)[::2], 1)
    np.testing.assert_array_equal(numeric.symmetric_limits_1d(np.arange(6.0)[::7], 0), [0, 1])
    with pytest.raises(TypeError):
        numeric.symmetric_limits_1d(np.arange(6.0)[::2], 1.5)


def test_symmetric_limits_2d_oracle_both_instances(rng):
    for _ in range(120):
        n_s, n_c = int(rng.integers(1, 14)), int(rng.integers(1, 20))
        a = np.round(rng.gamma(2.0, 2.0, (n_s, n_c)), 2)
        sc, cc = int(rng.integers(-1, n_s + 1)), int(rng.integers(-1, n_c + 1))
        params = (float(rng.uniform(0.6, 1.1)), float(rng.uniform(0.6, 1.1)), float(rng.uniform(0, 0.3)),
                  int(rng.integers(0, 4)), int(rng.integers(0, 12)), int(rng.integers(0, 4)), int(rng.integers(0, 12)))
        exp64 = ref_limits_2d(a, sc, cc, *params)
        a32 = a.astype(np.float32)
        exp32 = ref_limits_2d(a32, sc, cc, *params, f32=True)
        for view in (a, np.asfortranarray(a)):
            got = numeric.symmetric_limits_2d(view, sc, cc, *params)
            assert got[0].dtype == np.int32
            assert [got[0].tolist(), got[1].tolist()] == list(exp64)
        got = numeric.symmetric_limits_2d_f32(a32[::-1][::-1], sc, cc, *params)
        assert [got[0].tolist(), got[1].tolist()] == list(exp32)


def test_symmetric_limits_2d_f32_rounds_the_edge_sum_in_f32():
    # 1 + 3 * 2**-24 rounds up to 1 + 2**-22 in f32: the halved edge sum then equals
    # f * last = 0.5 + 2**-23 and the step is rejected, while f64 accepts it.
    row = np.array([[1.0, 0.5 + 2.0**-23, 3 * 2.0**-24]])
    kw = dict(f_rt=1.0, min_size_mobility=1, min_size_rt=0)
    assert numeric.symmetric_limits_2d(row, 0, 1, **kw)[1].tolist() == [0, 3]
    assert numeric.symmetric_limits_2d_f32(row.astype(F32), 0, 1, **kw)[1].tolist() == [1, 2]
    assert ref_limits_2d(row.astype(F32), 0, 1, 0.95, 1.0, 0.01, 1, 20, 0, 10, f32=True)[1] == [1, 2]
    # Profile sums accumulate in f32 as well: 1 + 2**-24 + 2**-24 stays 1.
    col = np.array([[2.0**-24], [1.0], [2.0**-24], [0.0], [0.0]])
    a = np.tile(col, (1, 3))
    for arr, f32 in ((a, False), (a.astype(F32), True)):
        fn = numeric.symmetric_limits_2d_f32 if f32 else numeric.symmetric_limits_2d
        got = fn(arr, 1, 1, min_size_mobility=2)
        assert [g.tolist() for g in got] == list(ref_limits_2d(arr, 1, 1, 0.95, 0.95, 0.01, 2, 20, 1, 10, f32))


def test_symmetric_limits_2d_windows():
    a = np.zeros((9, 9))
    a[:, 4] = [0, 1, 2, 4, 8, 4, 2, 1, 0]  # only cycle 4 carries signal
    # min_size_rt = 1 sums cycles 3 and 4; centre cycle 5 sums 4 and 5; centre 6 misses it.
    assert numeric.symmetric_limits_2d(a, 4, 4, min_size_mobility=1)[0].tolist() == [1, 8]
    assert numeric.symmetric_limits_2d(a, 4, 5, min_size_mobility=1)[0].tolist() == [1, 8]
    assert numeric.symmetric_limits_2d(a, 4, 6, min_size_mobility=1)[0].tolist() == [3, 6]
    # min_size_rt = 0: empty window, the scan range is the centre +- min_size_mobility, clipped.
    assert numeric.symmetric_limits_2d(a, 1, 4, min_size_rt=0)[0].tolist() == [0, 5]
    assert numeric.symmetric_limits_2d(a, 9, -1)[0].tolist() == [9, 9]
    assert numeric.symmetric_limits_2d(a, 4, -1)[1].tolist() == [-1, -1]
    assert [x.tolist() for x in numeric.symmetric_limits_2d(np.zeros((0, 0)), 0, 0)] == [[0, 0], [0, 0]]
    with pytest.raises(TypeError):
        numeric.symmetric_limits_2d(a.astype(F32), 4, 4)
    with pytest.raises(TypeError):
        numeric.symmetric_limits_2d_f32(a, 4, 4)
    with pytest.raises(OverflowError):
        numeric.symmetric_limits_2d(a, 2**63, 4)


# --- fragment correlations ------------------------------------------------------

def seq(values):
    return np.cumsum(np.concatenate([[0.0], values]))[-1]


def ref_center(rows):
    n = rows.shape[1]
    centred = np.array([r - seq(r) / n for r in rows]).reshape(rows.shape)
    dev = np.array([math.sqrt(seq(c * c) / n) for c in centred])
    return centred, dev


def ref_correlation(x, y):
    n_obs, n = x.shape[1], x.shape[2]
    out = np.zeros((n_obs, x.shape[0], y.shape[0]), np.float32)
    for k in range(n_obs):
        cx, dx = ref_center(x[:, k, :])
        cy, dy = ref_center(y[:, k, :n])
        for i in range(x.shape[0]):
            for j in range(y.shape[0]):
                out[k, i, j] = np.float32((seq(cx[i] * cy[j]) / n) / (dx[i] * dy[j] + 1e-12))
    return out


def test_fragment_correlation_example():
    got = numeric.fragment_correlation(np.array([[[1.0, 2, 3]], [[3.0, 2, 1]]]))
    assert got.dtype == np.float32 and got.shape == (1, 2, 2)
    v = np.float32((2 / 3) / ((2 / 3) + 1e-12))
    np.testing.assert_array_equal(got[0], [[v, -v], [-v, v]])


def test_fragment_correlation_matches_float64_reference(rng):
    for shape in [(5, 3, 17), (12, 3, 128), (1, 2, 4), (7, 1, 2), (37, 2, 9)]:
        cube = rng.normal(0, 1, shape) * rng.uniform(0.1, 100, (shape[0], 1, 1))
        got = numeric.fragment_correlation(cube)
        np.testing.assert_array_equal(got, ref_correlation(cube, cube))
        np.testing.assert_array_equal(got, got.transpose(0, 2, 1))
        for k in range(shape[1]):
            np.testing.assert_allclose(got[k], np.corrcoef(cube[:, k, :]), rtol=1e-5, atol=1e-6)
    cube = rng.normal(0, 1, (6, 4, 9))
    strided = np.swapaxes(np.swapaxes(cube, 0, 2).copy(), 0, 2)[::-1]
    np.testing.assert_array_equal(numeric.fragment_correlation(strided), ref_correlation(cube[::-1], cube[::-1]))


def test_fragment_correlation_degenerate_profiles():
    cube = np.array([[[2.0, 2, 2]], [[1.0, 2, 4]]])
    got = numeric.fragment_correlation(cube)
    assert got[0, 0].tolist() == [0.0, 0.0] and got[0, 1, 0] == 0.0 and 0.99 < got[0, 1, 1] <= 1.0
    np.testing.assert_array_equal(numeric.fragment_correlation(np.ones((3, 2, 1))), np.zeros((2, 3, 3)))
    assert numeric.fragment_correlation(np.zeros((0, 2, 4))).shape == (2, 0, 0)
    with pytest.raises(ValueError, match="n_data_points is zero"):
        numeric.fragment_correlation(np.zeros((3, 2, 0)))


def test_fragment_correlation_different(rng):
    x, y = rng.normal(0, 1, (2, 3, 5)), rng.normal(0, 1, (4, 3, 5))
    got = numeric.fragment_correlation_different(x, y)
    assert got.shape == (3, 2, 4) and got.dtype == np.float32
    np.testing.assert_array_equal(got, ref_correlation(x, y))
    for k in range(3):
        for i in range(2):
            for j in range(4):
                r = scipy.stats.pearsonr(x[i, k], y[j, k]).statistic
                assert abs(got[k, i, j] - r) < 1e-5
    np.testing.assert_array_equal(numeric.fragment_correlation_different(x, x), numeric.fragment_correlation(x))
    big = rng.normal(0, 1, (7, 3, 11))
    np.testing.assert_array_equal(numeric.fragment_correlation_different(big[:5], np.asfortranarray(big)),
                                  ref_correlation(big[:5], big))
    wide = rng.normal(0, 1, (21, 2, 6))
    np.testing.assert_array_equal(numeric.fragment_correlation_different(wide[:3], wide), ref_correlation(wide[:3], wide))
    np.testing.assert_array_equal(numeric.fragment_correlation_different(wide, wide[:3]), ref_correlation(wide, wide[:3]))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit an address-space limit")
def test_fragment_correlation_without_observations_allocates_nothing_per_row():
    # Many rows but no observations: an empty result, computed under an
    # address-space limit far below one float64 per row.
    script = """
import resource
import numpy as np
from quorvane.native._lib import numeric
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
x = np.empty((1 << 29, 0, 3))
print(numeric.fragment_correlation(x).shape, numeric.fragment_correlation_different(x[:2], x).shape)
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["(0,", "536870912,", "536870912)", "(0,", "2,", "536870912)"]


def test_fragment_correlation_on_a_huge_broadcast_cube_fails_cleanly(analysis_panic):
    # The centring buffer of padded rows x points does not fit any address space.
    x = np.broadcast_to(np.zeros((1, 1, 1)), (1, 1, 1 << 59))
    with pytest.raises(analysis_panic, match="capacity overflow"):
        numeric.fragment_correlation(x)
    with pytest.raises(analysis_panic, match="capacity overflow"):
        numeric.fragment_correlation_different(x, x)


@pytest.mark.parametrize("x_shape, y_shape, message", [
    ((2, 3, 5), (4, 3, 6), "x and y do not have the same shape"),
    ((2, 3, 5), (4, 2, 5), "x and y do not have the same shape"),
    ((2, 3, 0), (4, 3, 0), "n_data_points is zero"),
])
def test_fragment_correlation_different_errors(x_shape, y_shape, message):
    with pytest.raises(ValueError, match=message):
        numeric.fragment_correlation_different(np.zeros(x_shape), np.zeros(y_shape))


# --- save_corrcoeff --------------------------------------------------------------

def test_save_corrcoeff(rng):
    assert numeric.save_corrcoeff(np.array([1.0, 2, 3]), np.array([2.0, 4, 6])) == 4 / (4 + 1e-12)
    assert numeric.save_corrcoeff(np.array([1.0, 1, 1]), np.array([1.0, 2, 3])) == 0.0
    assert numeric.save_corrcoeff(np.array([5.0]), np.array([1.0])) == 0.0
    x, y = rng.normal(0, 1, 50), rng.normal(0, 1, 50)
    assert abs(numeric.save_corrcoeff(x, y) - np.corrcoef(x, y)[0, 1]) < 1e-12
    with pytest.raises(ValueError, match="x is empty"):
        numeric.save_corrcoeff(np.zeros(0), np.zeros(0))
    with pytest.raises(ValueError, match="x and y do not have the same shape"):
        numeric.save_corrcoeff(np.zeros(3), np.zeros(2))
    with pytest.raises(TypeError, match="not contiguous"):
        numeric.save_corrcoeff(np.zeros(6)[::2], np.zeros(0))
    with pytest.raises(TypeError, match="not contiguous"):
        numeric.save_corrcoeff(np.zeros(0), np.zeros(6)[::2])


# --- distances -----------------------------------------------------------------

def ref_distance(metric, a, b):
    d = a - b
    f = d[~np.isnan(d)]
    if f.size == 0:
        return math.inf
    with np.errstate(invalid="ignore"):
        r = {"median": np.median, "variance": lambda v: np.var(v), "overlap": lambda v: float(v.size)}[metric](f)
    return math.inf if math.isnan(r) else float(r)


@pytest.mark.parametrize("metric, a, b, expected", [
    ("median", [1, 2, np.nan, 10], [0, 0, 0, 0], 2.0),
    ("variance", [1, 2, np.nan, 10], [0, 0, 0, 0], np.var([1.0, 2, 10])),
    ("overlap", [1, 2, np.nan, 10], [0, 0, 0, 0], 3.0),
    ("median", [4, 1, 3, 2], [0, 0, 0, 0], 2.5),
    ("median", [7], [2], 5.0),
    ("median", [np.inf, 1], [np.inf, 2], -1.0),  # inf - inf is NaN and dropped
    ("median", [-np.inf, np.inf], [0, 0], math.inf),  # NaN median -> inf
    ("variance", [np.inf, 1.0], [0, 0], math.inf),
    ("overlap", [np.nan, 1], [1, np.nan], math.inf),
    ("overlap", [], [], math.inf),
    ("variance", [], [], math.inf),
])
def test_calculate_distance_cases(metric, a, b, expected):
    assert numeric.calculate_distance(metric, np.array(a, float), np.array(b, float)) == expected


def test_calculate_distance_matches_nan_reductions(rng):
    for _ in range(100):
        n = int(rng.integers(0, 20))
        a, b = rng.normal(0, 3, n), rng.normal(0, 3, n)
        a[rng.random(n) < 0.3] = np.nan
        for metric in ("median", "variance", "overlap"):
            got = numeric.calculate_distance(metric, a, b)
            expected = ref_distance(metric, a, b)
            assert got == pytest.approx(expected, rel=1e-12, abs=1e-12)
        if n and not np.all(np.isnan(a - b)):
            with np.errstate(invalid="ignore"):
                assert numeric.calculate_distance("median", a, b) == np.nanmedian(a - b)
                assert numeric.calculate_distance("variance", a, b) == pytest.approx(np.nanvar(a - b), rel=1e-12)


def test_calculate_distance_errors():
    with pytest.raises(NotImplementedError) as e:
        numeric.calculate_distance("Median", np.zeros(2), np.zeros(2))
    assert str(e.value) == "distance metric Median not implemented"
    with pytest.raises(ValueError, match="samples_1 and samples_2 must have the same length"):
        numeric.calculate_distance("bogus", np.zeros(2), np.zeros(3))
    with pytest.raises(TypeError, match="not contiguous"):
        numeric.calculate_distance("bogus", np.zeros(4), np.zeros(8)[::2])
    with pytest.raises(TypeError):
        numeric.calculate_distance(b"median", np.zeros(2), np.zeros(2))


def test_create_distance_matrix(rng):
    s = rng.normal(0, 1, (3, 6))
    got = numeric.create_distance_matrix(s, "median")
    assert got.dtype == np.float64 and got.shape == (3, 3)
    expected = np.full((3, 3), np.inf)
    for i, j in [(0, 1), (0, 2), (1, 2)]:
        expected[i, j] = numeric.calculate_distance("median", s[i], s[j])
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(numeric.create_distance_matrix(np.asfortranarray(s), "median"), expected)
    assert numeric.create_distance_matrix(np.zeros((0, 4)), "overlap").shape == (0, 0)
    np.testing.assert_array_equal(numeric.create_distance_matrix(np.zeros((3, 0)), "variance"), np.full((3, 3), np.inf))
    # The metric is checked before the layout.
    with pytest.raises(NotImplementedError, match="distance metric Overlap not implemented"):
        numeric.create_distance_matrix(s[:, ::2], "Overlap")
    with pytest.raises(TypeError, match="not contiguous"):
        numeric.create_distance_matrix(s[:, ::2], "overlap")


# --- connected traces ------------------------------------------------------------

def chain_matrix():
    m = np.full((3, 3), np.inf)
    m[0, 1] = m[1, 2] = 1.0
    return m


@pytest.mark.parametrize("start, visited, expected", [
    (0, [False, False, False], [False, True, True]),
    (2, [False, False, False], [False, False, False]),
    (0, [False, True, False], [False, True, False]),
])
def test_check_connected_traces_cases(start, visited, expected):
    v = np.array(visited)
    assert numeric.check_connected_traces(chain_matrix(), start, v) is None
    np.testing.assert_array_equal(v, expected)


def test_check_connected_traces_marks_the_start_only_when_reached_and_nan_connects():
    m = np.full((3, 3), np.inf)
    m[0, 2] = np.nan
    m[2, 0] = -np.inf
    v = np.zeros(3, bool)
    numeric.check_connected_traces(m, 0, v)
    np.testing.assert_array_equal(v, [True, False, True])
    v = np.zeros(3, bool)
    numeric.check_connected_traces(np.asfortranarray(chain_matrix()), 1, v)
    np.testing.assert_array_equal(v, [False, False, True])


def test_check_connected_traces_matches_csgraph(rng):
    for _ in range(50):
        n = int(rng.integers(1, 15))
        m = np.where(rng.random((n, n)) < 0.15, rng.normal(0, 1, (n, n)), np.inf)
        start = int(rng.integers(0, n))
        v = np.zeros(n, bool)
        numeric.check_connected_traces(m, start, v)
        graph = scipy.sparse.csr_matrix(np.where(np.isinf(m), 0.0, 1.0))
        reach = scipy.sparse.csgraph.depth_first_order(graph, start, directed=True, return_predecessors=False)
        expected = np.zeros(n, bool)
        expected[[r for r in reach if r != start]] = True
        expected[start] = bool(np.any(~np.isinf(m[reach, start])))
        np.testing.assert_array_equal(v, expected)


@pytest.mark.parametrize("matrix, index, visited, error, message", [
    (np.zeros((2, 3)), 0, np.zeros(2, bool), ValueError, "matrix must be square"),
    (np.zeros((4, 4))[::2, ::2], 0, np.zeros(2, bool), TypeError, "not contiguous"),
    (np.zeros((2, 2)), 0, np.zeros(4, bool)[::2], TypeError, "not contiguous"),
    (np.zeros((2, 2)), 0, np.zeros(3, bool), ValueError, "visited length must equal matrix dimension"),
    (np.zeros((2, 2)), 2, np.zeros(2, bool), ValueError, "trace_index out of range"),
    (np.zeros((2, 2)), -1, np.zeros(2, bool), ValueError, "trace_index out of range"),
    (np.zeros((0, 0)), 0, np.zeros(0, bool), ValueError, "trace_index out of range"),
])
def test_check_connected_traces_errors_leave_visited_untouched(matrix, index, visited, error, message):
    before = visited.copy()
    with pytest.raises(error, match=message):
        numeric.check_connected_traces(matrix, index, visited)
    np.testing.assert_array_equal(visited, before)


# --- resampling -------------------------------------------------------------------

def ref_resample(d, T):
    n = d.shape[-1]
    if T == 1:
        x = np.zeros(1, np.float32)
    else:
        step = np.float64(n - 1) / np.float64(T - 1)
        x = (np.arange(T, dtype=np.float64) * step).astype(np.float32)
        x[-1] = np.float32(n - 1)
    k = x.astype(np.int64)
    i1 = np.where(k + 1 < n, k + 1, n - 1)
    i0 = np.where(k + 1 < n, k, n - 1)
    w = x - i0.astype(np.float32)
    with np.errstate(invalid="ignore"):
        return w * d[..., i1] + (np.float32(1) - w) * d[..., i0]


@pytest.mark.parametrize("n, T", [(5, 3), (4, 3), (3, 5), (7, 1), (1, 4), (256, 97), (97, 256), (1000, 999),
                                  (12345, 4567)])
def test_resample_interp_matches_float32_formula(n, T, rng):
    d = rng.normal(0, 10, (2, 3, 2, n)).astype(np.float32)
    got = numeric.resample_interp(d, T)
    assert got.dtype == np.float32 and got.shape == (2, 3, 2, T) and got.flags.c_contiguous
    np.testing.assert_array_equal(got, ref_resample(d, T))
    np.testing.assert_array_equal(numeric.resample_interp(np.asfortranarray(d)[..., ::-1], T),
                                  ref_resample(d[..., ::-1], T))


def test_resample_interp_examples():
    d = np.array([3.0, 5.0, 7.0, 11.0, 13.0], np.float32).reshape(1, 1, 1, 5)
    np.testing.assert_array_equal(numeric.resample_interp(d, 3)[0, 0, 0], [3.0, 7.0, 13.0])
    d4 = d[..., :4]
    assert numeric.resample_interp(d4, 3)[0, 0, 0, 1] == np.float32(0.5) * d4[0, 0, 0, 2] + np.float32(0.5) * d4[0, 0, 0, 1]
    d3 = d[..., :3]
    assert numeric.resample_interp(d3, 5)[0, 0, 0, 2] == d3[0, 0, 0, 1]
    assert numeric.resample_interp(d, 1)[0, 0, 0].tolist() == [3.0]
    poisoned = d.copy()
    poisoned[..., 1] = np.inf
    assert np.isnan(numeric.resample_interp(poisoned, 1)[0, 0, 0, 0])


def test_resample_interp_equal_length_copies_keep_the_layout(rng):
    d = rng.normal(0, 1, (2, 3, 4, 5)).astype(np.float32)
    for view in (d, np.asfortranarray(d), d.transpose(3, 1, 0, 2).copy().transpose(2, 1, 3, 0), d[::-1, :, ::-1]):
        got = numeric.resample_interp(view, 5)
        np.testing.assert_array_equal(got, view)
        assert got.strides == view.strides
        got[...] = 0
        assert np.any(view != 0)
    strided = d[:, ::2]
    got = numeric.resample_interp(strided, 5)
    np.testing.assert_array_equal(got, strided)
    assert got.flags.c_contiguous


def test_resample_interp_faults(analysis_panic):
    with pytest.raises(analysis_panic, match="index out of bounds"):
        numeric.resample_interp(np.zeros((0, 1, 1, 4), np.float32), 0)
    assert numeric.resample_interp(np.zeros((0, 1, 1, 0), np.float32), 0).shape == (0, 1, 1, 0)
    assert numeric.resample_interp(np.zeros((2, 0, 1, 0), np.float32), 3).shape == (2, 0, 1, 3)
    with pytest.raises(analysis_panic, match="index out of bounds"):
        numeric.resample_interp(np.zeros((1, 1, 1, 0), np.float32), 3)
    with pytest.raises(OverflowError):
        numeric.resample_interp(np.zeros((1, 1, 1, 2), np.float32), -1)
    with pytest.raises(TypeError):
        numeric.resample_interp(np.zeros((1, 1, 2), np.float32), 2)


def test_resample_interp_without_lines_returns_at_once(in_child):
    # With no line to resample, the positions of a huge target used to be computed anyway.
    out = in_child("""
import numpy as np
from quorvane.native._lib import numeric
print(numeric.resample_interp(np.zeros((1, 0, 1, 2), np.float32), 2**58).shape)
""", timeout=30)
    assert out.strip() == f"(1, 0, 1, {2**58})"


# --- wrapping -----------------------------------------------------------------------

@pytest.mark.parametrize("value, limit, expected", [(-3, 10, 0), (12, 10, 10), (7, 10, 7), (5, -1, -1), (-5, -1, 0),
                                                    (2**63 - 1, 2**63 - 1, 2**63 - 1)])
def test_wrap0(value, limit, expected):
    assert numeric.wrap0(value, limit) == expected


def test_wrap1():
    values = np.array([-3, 12, 7, 0, 10, 11], np.int64)
    for view in (values, values[::-1], values[::2]):
        got = numeric.wrap1(view, 10)
        assert got.dtype == np.int64 and got.flags.c_contiguous
        np.testing.assert_array_equal(got, np.clip(view, 0, 10))
    assert values.tolist() == [-3, 12, 7, 0, 10, 11]
    assert numeric.wrap1(np.zeros(0, np.int64), 3).shape == (0,)
    with pytest.raises(OverflowError):
        numeric.wrap1(values, 2**63)
    with pytest.raises(OverflowError):
        numeric.wrap0(-2**63 - 1, 0)
