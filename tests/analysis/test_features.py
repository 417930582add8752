"""Submodule `features`: envelopes, centres, precursor and additional features, correlation helpers,
mobility correlation and detectable fragment features."""
import math
import os

import numpy as np
import pytest
from scipy import stats

from quorvane.native._lib import features, numeric

f32 = np.float32
NAN = math.nan
INF = math.inf
EMPTY_HYPERSCORE = -36.841361487904734
needs_throwing_allocator = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator does not throw bad_alloc")


def a32(*values):
    return np.array(values, np.float32)


def seqsum(values, dtype=np.float32):
    values = np.asarray(values, dtype)
    return dtype(0) if values.size == 0 else np.cumsum(values, dtype=dtype)[-1]


def test_registration_order_and_signatures():
    assert features.__all__ == [
        "or_envelope_1d", "or_envelope_2d", "center_envelope_1d", "get_pearson_correlation", "tile",
        "weighted_mean_a1", "cosine_similarity_a1", "weighted_center_of_mass_1d", "weighted_center_mean_2d",
        "precursor_features", "fragment_mobility_correlation", "calculate_additional_features",
        "detectable_fragment_features"]
    assert features.__name__ == "quorvane.native._lib.features"
    for name in ("get_pearson_correlation", "cosine_similarity_a1", "tile", "weighted_mean_a1",
                 "calculate_additional_features"):
        assert getattr(features, name).__doc__ == f"Port of `features.{name}`."
    assert features.tile.__text_signature__ == "(a, n)"
    assert features.detectable_fragment_features.__text_signature__ == (
        "(fragment_xics, predicted_fragment_intensities, ms2_detection_floor, apex_search_start, apex_search_stop)")
    assert features.calculate_additional_features.__text_signature__ == (
        "(xic_matrix, mz_matrix, fragment_mz_library, fragment_intensity_library, fragment_types, fragment_numbers)")


# ---------------------------------------------------------------------------
# Envelopes


def or_envelope_numpy(x):
    out = x.copy()
    if x.shape[-1] >= 3:
        left, mid, right = x[..., :-2], x[..., 1:-1], x[..., 2:]
        out[..., 1:-1] = np.where((left > mid) | (right > mid), (left + right) * f32(0.5), mid)
    return out


def capmin(cap, v):
    if math.isnan(v):
        return cap
    if math.isnan(cap):
        return v
    return v if v <= cap else cap


def center_envelope_loop(row):
    x = [f32(v) for v in row]
    n = len(x)
    if n < 2:
        return x
    c = n // 2
    half = f32(0.5)
    if n % 2 == 0:
        cap = x[c - 1]
        for k in range(c - 2, -1, -1):
            x[k] = capmin(cap, x[k])
            cap = f32(x[k] + x[k + 1]) * half
        cap = x[c]
        for k in range(c + 1, n):
            x[k] = capmin(cap, x[k])
            cap = f32(x[k] + x[k - 1]) * half
    else:
        s = f32(x[c - 1] + x[c])
        for k in range(c - 1, -1, -1):
            x[k] = capmin(s * half, x[k])
            s = f32(x[k] + x[k + 1])
        s = f32(x[c] + x[c + 1])
        for k in range(c + 1, n):
            x[k] = capmin(s * half, x[k])
            s = f32(x[k] + x[k - 1])
    return x


@pytest.mark.parametrize("row, expected", [
    ([1, 3, 2, 5, 4], [1, 3, 4, 5, 4]),
    ([1, 2, 4, 8], [1, 2.5, 5, 8]),      # slope points use the input neighbours
    ([2, 2, 2], [2, 2, 2]),
    ([1, 2], [1, 2]),
    ([3, NAN, 1], [3, NAN, 1]),          # a NaN point stays
    ([1, 0, NAN], [1, NAN, NAN]),        # the mean with a NaN neighbour is NaN
    ([NAN, 0, NAN], [NAN, 0, NAN]),      # a NaN neighbour alone triggers nothing
])
def test_or_envelope_examples(row, expected):
    np.testing.assert_array_equal(features.or_envelope_1d(a32(row)), a32(expected))


def test_or_envelope_matches_numpy_bit_exact(rng):
    base = rng.normal(size=(6, 5, 11)).astype(np.float32)
    base[0, 0, 3] = NAN
    views = [base[0], base[:, 2, ::-1], base[::2, 1, 1::3], np.asfortranarray(base[1]), base[0, :0],
             base[0, :, :2]]
    for v in views:
        got = features.or_envelope_1d(v)
        np.testing.assert_array_equal(got, or_envelope_numpy(v))
        assert got.dtype == np.float32 and got.shape == v.shape
    assert features.or_envelope_1d(views[3]).flags.f_contiguous  # a contiguous input keeps its memory order
    for v in (base, base[::-1, ::2, ::-2], base.transpose(2, 1, 0), base[:, :0]):
        np.testing.assert_array_equal(features.or_envelope_2d(v), or_envelope_numpy(v))
    before = base.copy()
    features.or_envelope_2d(base)
    np.testing.assert_array_equal(base, before)


@pytest.mark.parametrize("row, expected", [
    ([9, 2, 3, 9], [2, 2, 3, 3]),
    ([5, 1, 4, 1, 5], [2.5, 1, 4, 1, 2.5]),
    ([4, 1, 6], [2.5, 1, 3.5]),
    ([1, 2], [1, 2]),
    ([7], [7]),
    ([5, 1, 4, NAN], [1, 1, 4, 4]),
    ([1, NAN, 5, 2], [1, NAN, 5, 2]),
])
def test_center_envelope_examples(row, expected):
    x = a32(*row)[None, :]
    assert features.center_envelope_1d(x) is None
    np.testing.assert_array_equal(x[0], a32(*expected))


def test_center_envelope_matches_loop_on_strided_views(rng):
    base = rng.gamma(2.0, size=(7, 13)).astype(np.float32)
    base[2, 5] = NAN
    base[4, 6] = NAN
    for view in (lambda b: b, lambda b: b[::2, ::-1], lambda b: b.T[:, 1:6], lambda b: b[:, :10]):
        work = base.copy()
        v = view(work)
        expected = np.array([center_envelope_loop(r) for r in v], np.float32).reshape(v.shape)
        outside = work.copy()
        features.center_envelope_1d(v)
        np.testing.assert_array_equal(v, expected)
        mask = np.ones(work.shape, bool)
        view(mask)[...] = False
        np.testing.assert_array_equal(work[mask], outside[mask])  # only the view is written


@pytest.mark.parametrize("shape", [(19, 6), (19, 7), (9, 140), (8, 41)])
def test_center_envelope_matches_loop_on_many_rows(rng, shape):
    # rows beyond a vector's width, odd and even lengths, long rows; NaN, inf and -0.0 among the values
    x = rng.gamma(2.0, size=shape).astype(np.float32)
    flat = x.reshape(-1)
    picks = rng.choice(flat.size, 12, replace=False)
    flat[picks[:4]] = NAN
    flat[picks[4:7]] = np.inf
    flat[picks[7:]] = -0.0
    expected = np.array([center_envelope_loop(r) for r in x], np.float32)
    features.center_envelope_1d(x)
    np.testing.assert_array_equal(x.view(np.uint32), expected.view(np.uint32))


def test_envelope_argument_errors(analysis_panic):
    with pytest.raises(TypeError):
        features.or_envelope_1d(np.zeros((2, 3)))
    with pytest.raises(TypeError):
        features.or_envelope_2d(np.zeros((2, 3), np.float32))
    ro = np.ones((1, 4), np.float32)
    ro.flags.writeable = False
    with pytest.raises(analysis_panic):
        features.center_envelope_1d(ro)
    np.testing.assert_array_equal(ro, np.ones((1, 4)))


# ---------------------------------------------------------------------------
# Centres


def center_of_mass_loop(plane):
    w = ss = sf = 0.0
    for s in range(plane.shape[0]):
        for f in range(plane.shape[1]):
            v = float(plane[s, f])
            if v > 0:
                w += v
                ss += v * s
                sf += v * f
    return (float(f32(ss / w)), float(f32(sf / w))) if w > 0 else (0.0, 0.0)


def center_mean_loop(plane, cs, cf):
    total = acc = 0.0
    for s in range(plane.shape[0]):
        for f in range(plane.shape[1]):
            v = float(plane[s, f])
            if v > 0:
                w = math.exp(math.sqrt((f - cf) ** 2 + (s - cs) ** 2) * -0.1)
                acc += v * w
                total += w
    return acc / total if total > 0 else 0.0


def test_weighted_center_of_mass(rng):
    scan, frame = features.weighted_center_of_mass_1d(a32([[0, 1], [3, 0]]))
    assert (scan.tolist(), frame.tolist()) == ([0.75], [0.25]) and scan.dtype == np.float32
    planes = rng.normal(size=(5, 4, 6)).astype(np.float32)
    planes[1] = -1
    planes[2] = NAN
    planes[3, 0, 0] = NAN
    for v in (planes, planes[:, ::-1, ::2]):
        scan, frame = features.weighted_center_of_mass_1d(v)
        assert list(zip(scan.tolist(), frame.tolist())) == [center_of_mass_loop(p) for p in v]
    assert [len(a) for a in features.weighted_center_of_mass_1d(np.zeros((0, 3, 3), np.float32))] == [0, 0]
    assert [a.tolist() for a in features.weighted_center_of_mass_1d(np.zeros((2, 0, 3), np.float32))] == [[0, 0]] * 2


def test_weighted_center_mean(rng, analysis_panic):
    got = features.weighted_center_mean_2d(a32(2, 4).reshape(1, 1, 1, 2), np.zeros((1, 1), np.float32),
                                           np.zeros((1, 1), np.float32))
    e = math.exp(-0.1)
    assert got.dtype == np.float64 and got.shape == (1, 1)
    assert got[0, 0] == pytest.approx((2 + 4 * e) / (1 + e), rel=1e-15) and round(got[0, 0], 6) == 2.950042
    dense = rng.normal(size=(2, 3, 4, 5)).astype(np.float32)
    sc = (rng.random((3, 4)) * 4).astype(np.float32)  # larger than (2, 3): only the leading block is read
    fc = (rng.random((2, 3)) * 6 - 1).astype(np.float32)
    fc[1, 2] = NAN
    got = features.weighted_center_mean_2d(dense[:, :, ::-1], sc[::-1], fc)
    ref = [[center_mean_loop(dense[i, j, ::-1], float(sc[::-1][i, j]), float(fc[i, j])) for j in range(3)]
           for i in range(2)]
    np.testing.assert_allclose(got, ref, rtol=4e-16, atol=0)
    assert got[1, 2] == 0.0  # a NaN centre
    assert features.weighted_center_mean_2d(np.zeros((2, 1, 0, 3), np.float32), sc, fc).tolist() == [[0], [0]]
    for small in (sc[:1], sc[:, :2]):
        with pytest.raises(analysis_panic):
            features.weighted_center_mean_2d(dense, small, fc)
        with pytest.raises(analysis_panic):  # whatever the plane size
            features.weighted_center_mean_2d(dense[:, :, :0], sc, small)
    assert features.weighted_center_mean_2d(np.zeros((0, 3, 1, 1), np.float32), sc[:0], fc[:0]).shape == (0, 3)


# ---------------------------------------------------------------------------
# Precursor features


def precursor_oracle(mz, lib, dense, imp):
    n, B, n_scans = dense.shape[1], dense.shape[2], dense.shape[3]
    X = np.zeros((n, B), np.float32)
    for i in range(n):
        for j in range(B):
            X[i, j] = seqsum([seqsum(dense[0, i, j, s]) for s in range(n_scans)])
    P = [seqsum([f32(imp[j] * X[i, 0 if B == 1 else j]) for j in range(len(imp))]) for i in range(n)]
    t = 0
    for k in range(1, n):
        if lib[k] > lib[t]:
            t = k
    A = [center_mean_loop(dense[0, i, 0], float(f32(n_scans)), float(f32(B))) for i in range(n)]
    Z = [center_mean_loop(dense[1, i, 0], float(f32(n_scans)), float(f32(B))) for i in range(n)]
    e = 0.0
    for i in range(n):
        if Z[i] > 0:
            e += float(lib[i]) * ((Z[i] - float(mz[i])) / float(mz[i]) * 1e6)
    e = float(f32(e))

    def corr(y, lv):
        my, ml = sum(y) / n, sum(lv) / n
        num = sum((b - ml) * (a - my) for a, b in zip(y, lv))
        sll = sum((b - ml) ** 2 for b in lv)
        syy = sum((a - my) ** 2 for a in y)
        return num / (math.sqrt(sll * syy) + 1e-12)

    T = [float(seqsum(X[i])) for i in range(n)]
    L = [float(v) for v in lib]
    return ((float(P[0]), float(P[t]), float(seqsum(P)), float(seqsum([f32(p * l) for p, l in zip(P, lib)]))),
            ((1e-6 * e) * float(mz[0])) + float(mz[0]), (e, abs(e)),
            (A[0], A[t], sum(A), sum(float(lv) * a for lv, a in zip(lib, A))), (corr(T, L), corr(A, L)))


def flat(result):
    out = []
    for x in result:
        out += list(x) if isinstance(x, tuple) else [x]
    return out


def test_precursor_features_worked_example():
    dense = np.zeros((2, 2, 1, 1, 1), np.float32)
    dense[0, :, 0, 0, 0] = (10, 5)
    dense[1, :, 0, 0, 0] = (500 + 1 / 64, 500.5)
    got = features.precursor_features(a32(500.0, 500.5), a32(1.0, 0.5), dense, a32(1.0))
    r = 1.25 / (1.25 + 1e-12)
    assert got == ((10.0, 10.0, 15.0, 12.5), 500 + 1 / 64, (31.25, 31.25), (10.0, 10.0, 15.0, 12.5), (r, r))


def test_precursor_features_random_against_oracle(rng):
    for n, B, w in ((3, 1, 2), (3, 3, 2), (4, 2, 2), (1, 2, 0)):
        dense = np.abs(rng.normal(size=(2, n, B, 3, 4))).astype(np.float32)
        dense[1] = 400 + dense[1]
        dense[1, :, 0, 0, :] = 0  # some m/z cells missing
        dense[0, 0, -1, 1, 1] = NAN
        mz = np.linspace(400, 401.5, n + 1).astype(np.float32)
        lib = rng.random(n).astype(np.float32)
        imp = rng.random(w).astype(np.float32)
        view = np.ascontiguousarray(dense[:, :, :, ::-1])[:, :, :, ::-1]  # negative strides
        got = flat(features.precursor_features(mz, lib, view, imp))
        ref = flat(precursor_oracle(mz.astype(np.float64), lib, dense, imp))
        np.testing.assert_allclose(got, ref, rtol=1e-13, atol=1e-12, equal_nan=True)


def test_precursor_features_edges():
    dense = np.zeros((2, 3, 1, 2, 2), np.float32)
    got = features.precursor_features(a32(500, 500.5, 501), a32(0.5, 0.9, 0.9), dense, a32(1))
    assert got == ((0.0,) * 4, 500.0, (0.0, 0.0), (0.0,) * 4, (0.0, 0.0))
    dense[0, :, 0] = a32([1, 2], [3, 4])
    dense[1, 2, 0] = NAN  # isotope 2 has no observed m/z: isotope_mz may end before it
    dense[1, :2, 0] = 500
    got = features.precursor_features(a32(500, 500), a32(0.5, 0.9, 0.9), dense, a32(0.5, 0.25))
    assert got[0][1] == got[0][0] and got[0][0] == float(f32(f32(0.5 * 10) + f32(0.25 * 10)))  # t = 1
    one = features.precursor_features(a32(500), a32(1), dense[:, :1], a32(1))
    assert one[4] == (0.0, 0.0) and one[0][0] == one[0][1]
    # an empty weight list zeroes group 1 only
    got = features.precursor_features(a32(500, 500), a32(0.5, 0.9, 0.9), dense, np.zeros(0, np.float32))
    assert got[0] == (0.0,) * 4 and got[3][0] > 0


def test_precursor_features_later_observations_feed_totals_only(rng):
    dense = np.abs(rng.normal(size=(2, 3, 3, 2, 2))).astype(np.float32) + 1
    dense[1] += 500
    base = features.precursor_features(a32(500, 501, 502), a32(1, 0.5, 0.2), dense, a32(1, 1))
    dense[0, :, 2] *= a32(1, 5, 9)[:, None, None]
    moved = features.precursor_features(a32(500, 501, 502), a32(1, 0.5, 0.2), dense, a32(1, 1))
    assert moved[:4] == base[:4] and moved[4][1] == base[4][1] and moved[4][0] != base[4][0]


def test_precursor_features_faults(analysis_panic):
    ok = dict(isotope_mz=a32(500, 501), isotope_intensity=a32(1, 0.5),
              dense_precursors=np.ones((2, 2, 2, 1, 1), np.float32), observation_importance=a32(1, 1))
    bad = [dict(isotope_intensity=np.zeros(0, np.float32)), dict(dense_precursors=np.ones((1, 2, 2, 1, 1), np.float32)),
           dict(dense_precursors=np.ones((2, 3, 2, 1, 1), np.float32)),
           dict(dense_precursors=np.ones((2, 1, 2, 1, 1), np.float32)),
           dict(dense_precursors=np.ones((2, 2, 0, 1, 1), np.float32)), dict(observation_importance=a32(1, 1, 1)),
           dict(isotope_mz=np.zeros(0, np.float32)), dict(isotope_mz=a32(500))]
    for b in bad:
        with pytest.raises(analysis_panic):
            features.precursor_features(**{**ok, **b})
    # a single observation takes any number of weights
    assert features.precursor_features(**{**ok, "dense_precursors": np.ones((2, 2, 1, 1, 1), np.float32),
                                          "observation_importance": a32(0.5, 0.25, 1)})[0][0] == 1.75
    with pytest.raises(TypeError, match="not contiguous"):
        features.precursor_features(**{**ok, "observation_importance": a32(1, 0, 1, 0)[::2]})
    with pytest.raises(TypeError):
        features.precursor_features(**{**ok, "isotope_mz": np.array([500.0, 501.0])})


# ---------------------------------------------------------------------------
# Additional features


def log_factorial_ref(n):
    if n < 2:
        return 0.0
    if n <= 19:
        return math.lgamma(n + 1)
    return (math.log(n) * n - n) + math.log(n * 6.283185307179586) * 0.5


def hyperscore_ref(types, values):
    n0 = sum(1 for t in types if t == 0)
    n1 = sum(1 for t in types if t == 1)
    s0 = sum(float(v) for t, v in zip(types, values) if t == 0)
    s1 = sum(float(v) for t, v in zip(types, values) if t == 1)
    return log_factorial_ref(n0) + log_factorial_ref(n1) + math.log(s0 + 1e-8) + math.log(s1 + 1e-8)


def ladder_ref(types, numbers, code):
    got = sorted(int(n) for t, n in zip(types, numbers) if t == code)
    best = run = 1 if got else 0
    for a, b in zip(got, got[1:]):
        run = run + 1 if b == a + 1 else 1
        best = max(best, run)
    return best


def additional_oracle(xic, mzm, mz_lib, int_lib, types, numbers):
    n = xic.shape[0]
    R = xic.reshape(n, -1).astype(np.float32)
    M = mzm[:, :xic.shape[1], :xic.shape[2], :xic.shape[3]].reshape(n, -1)
    q = np.array([seqsum(r * r) for r in R], np.float32)
    U = np.zeros_like(R)
    for k in range(n):
        if q[k] > 0:
            U[k] = R[k] / np.sqrt(q[k])
    P = np.median(U, axis=0).astype(np.float32)
    c = []
    for k in range(n):
        with np.errstate(all="ignore"):
            ok = np.var(P.astype(np.float64)) * np.var(U[k].astype(np.float64)) * R.shape[1] ** 2 > 1e-6
        c.append(float(f32(stats.pearsonr(P.astype(np.float64), U[k].astype(np.float64))[0])) if ok else 0.0)
    v = [x for x in c if not math.isnan(x)]
    std = float(np.std(v, ddof=1)) if len(v) > 1 else 0.0
    first = (float(np.mean(v)), float(np.median(v)), std) if v else (0, 0, 0)
    counts = tuple(float(sum(x > th for x in v)) for th in (0.95, 0.9, 0.8, 0.5, 0.0))
    s = [seqsum(r) for r in R]
    sel = [k for k in range(n) if s[k] > 0]
    e = {}
    for k in sel:
        obs = sum(float(a) * float(b) for a, b in zip(R[k], M[k])) / float(s[k])
        e[k] = float(f32((obs - mz_lib[k]) / mz_lib[k] * 1e6)) if math.isfinite(obs) and mz_lib[k] > 0 else 0.0
    st = [int(types[k]) for k in sel]
    weighted = [float(s[k]) * (1.0 / (abs(e[k]) + 1.0)) for k in sel]
    hs = (hyperscore_ref(st, [s[k] for k in sel]), hyperscore_ref(st, [int_lib[k] for k in sel]),
          hyperscore_ref(st, weighted))
    if sel:
        logs = tuple(math.log10(sum(float(s[k]) for k in sel if types[k] == code) + 1e-6) for code in (0, 1))
    else:
        logs = (-6.0, -6.0)
    ladders = tuple(ladder_ref(st, [numbers[k] for k in sel], code) for code in (0, 1))
    return first, counts, hs, logs, ladders


def additional(xic, mzm=None, mz_lib=None, int_lib=None, types=None, numbers=None):
    n = xic.shape[0]
    return features.calculate_additional_features(
        xic, np.full_like(xic, 500) if mzm is None else mzm,
        np.full(n, 500.0) if mz_lib is None else mz_lib, np.ones(n, np.float32) if int_lib is None else int_lib,
        np.zeros(n, np.int32) if types is None else types,
        np.arange(1, n + 1, dtype=np.int32) if numbers is None else numbers)


def trace(*rows):
    return np.array(rows, np.float32)[:, :, None, None]


def test_additional_features_empty():
    z = np.zeros((0, 0, 0, 0), np.float32)
    got = features.calculate_additional_features(z, z, np.zeros(0), np.zeros(0, np.float32), np.zeros(0, np.int32),
                                                 np.zeros(0, np.int32))
    assert got == ((0.0, 0.0, 0.0), (0.0,) * 5, (EMPTY_HYPERSCORE,) * 3, (-6.0, -6.0), (0, 0))


HUGE = 2**40


@pytest.mark.parametrize("call, shapes", [
    ("calculate_additional_features(z, z, e, e.astype(f4), e.astype(i4), e.astype(i4))",
     [(0, 1, 1, HUGE), (0, 1, 1, 3)]),
    ("weighted_center_of_mass_1d(z)", [(1, HUGE, 0), (1, 3, 0)]),
    ("weighted_center_mean_2d(z, np.ones((1, 1), f4), np.ones((1, 1), f4))", [(1, 1, HUGE, 0), (1, 1, 3, 0)]),
    ("fragment_mobility_correlation(z, np.zeros((0, 0), f4), e.astype(f4), e.astype(f4))",
     [(HUGE, 0, 3), (1, HUGE, 0), (3, 0, 3)]),
], ids=["additional_features", "center_of_mass_1d", "center_mean_2d", "mobility_correlation"])
def test_empty_blocks_with_a_huge_axis_return_at_once(in_child, call, shapes):
    # Loops over the long axis with nothing to visit inside used to run to the end
    # (minutes in a build that keeps them); the result is that of a short axis.
    out = in_child(f"""
import numpy as np
from quorvane.native._lib import features
f4, i4, e = np.float32, np.int32, np.zeros(0)
for shape in {shapes!r}:
    z = np.zeros(shape, f4)
    try:
        print(repr(features.{call}))
    except BaseException as x:
        print(type(x).__name__, x)
""", timeout=30)
    lines = out.splitlines()
    assert len(lines) == len(shapes) and len(set(lines)) == 1, lines


@pytest.mark.parametrize("rows, first, counts", [
    ([[1, 2, 3, 4]], (1.0, 1.0, 0.0), (1.0,) * 5),
    ([[100, 101]], (0.0, 0.0, 0.0), (0.0,) * 5),                   # spp * suu below the guard
    ([[1, 2, 3, 4], [4, 3, 2, 1]], (0.0, 0.0, 0.0), (0.0,) * 5),   # mirrored: a flat profile
    ([[1], [2], [3]], (0.0, 0.0, 0.0), (0.0,) * 5),                # one point per fragment
    ([[1, 2, 3, 4], [0, 0, 0, 0]], None, (1.0,) * 5),               # a zero row counts 0 in the statistics
])
def test_additional_correlation_table(rows, first, counts):
    got = additional(trace(*rows))
    if first is not None:
        assert got[0] == first
    assert got[1] == counts


def test_additional_features_random_against_oracle(rng):
    for n, shape in ((5, (2, 3, 4)), (4, (1, 1, 7)), (2, (3, 1, 2)), (6, (1, 2, 3))):
        xic = rng.gamma(1.5, size=(n, *shape)).astype(np.float32)
        xic[0] = 0
        if n > 4:
            xic[3, 0, 0, 0] = NAN  # zero normalised row, never selected
        mzm = (500 + rng.normal(scale=0.01, size=(n, shape[0] + 1, shape[1], shape[2] + 2))).astype(np.float32)
        mz_lib = np.linspace(499.99, 500.01, n)
        mz_lib[1] = 0.0
        int_lib = rng.random(n).astype(np.float32)
        types = rng.integers(0, 3, size=n).astype(np.int32)
        numbers = rng.integers(1, 5, size=n).astype(np.int32)
        xv = xic.transpose(0, 3, 2, 1).copy().transpose(0, 3, 2, 1)  # F-like strides per fragment
        got = features.calculate_additional_features(xv, mzm, mz_lib, int_lib, types, numbers)
        ref = additional_oracle(xic, mzm, mz_lib, int_lib, types, numbers)
        np.testing.assert_allclose(got[0], ref[0], atol=2e-7)
        assert got[1] == ref[1] and got[4] == ref[4]
        np.testing.assert_allclose(got[2] + got[3], ref[2] + ref[3], rtol=1e-13)


def pearson_f64(x, y):
    """The guarded Pearson correlation, sums in index order in float64."""
    x, y = [float(v) for v in x], [float(v) for v in y]
    n = len(x)
    if n < 2:
        return 0.0
    mx, my = sum(x) / n, sum(y) / n
    cov = sxx = syy = 0.0
    for a, b in zip(x, y):
        cov += (a - mx) * (b - my)
        sxx += (a - mx) ** 2
        syy += (b - my) ** 2
    p = syy * sxx
    return cov / math.sqrt(p) if p > 1e-6 else 0.0


@pytest.mark.parametrize("n", [2, 3, 5, 12, 17, 70])
def test_median_profile_correlations_exact(rng, n):
    xic = rng.gamma(1.0, size=(n, 2, 1, 9)).astype(np.float32)
    xic[rng.random(xic.shape) < 0.3] = 0  # ties at zero
    xic[0, 0, 0, :3] = -0.0
    R = xic.reshape(n, -1)
    U = np.zeros_like(R)
    for k in range(n):
        q = seqsum(R[k] * R[k], np.float32)
        if q > 0:
            U[k] = R[k] / np.sqrt(q)
    P = np.median(U, axis=0).astype(np.float32)
    c = [float(f32(pearson_f64(P, U[k]))) for k in range(n)]
    got = additional(xic)
    assert got[0][0] == sum(c) / n and got[0][1] == float(np.median(c))


def test_hyperscore_log_factorial_and_ladders():
    base = additional(trace([1, 2]), types=np.array([9], np.int32))  # only other type codes selected
    assert base[2] == (EMPTY_HYPERSCORE,) * 3 and base[3] == (-6.0, -6.0) and base[4] == (0, 0)
    ones = lambda k: trace(*[[1, 0]] * k)  # noqa: E731 - every fragment sums to 1
    for k in (19, 20):
        got = additional(ones(k))[2][0]
        lf = got - math.log(k + 1e-8) - math.log(1e-8)
        assert lf == pytest.approx(log_factorial_ref(k), rel=1e-14)
    assert log_factorial_ref(19) == pytest.approx(math.lgamma(20), rel=1e-15)
    assert round(log_factorial_ref(20), 2) == 42.33 and round(math.lgamma(21), 2) == 42.34
    got = additional(trace([1, 0], [2, 0], [4, 0]), types=np.array([0, 0, 1], np.int32))[2][0]
    assert got == pytest.approx(math.log(2) + math.log(3 + 1e-8) + math.log(4 + 1e-8), rel=1e-15)
    for numbers, ladder in (([1, 2, 3, 5, 6], 3), ([2, 2, 3], 2), ([7], 1)):
        got = additional(trace(*[[1, 0]] * len(numbers)), types=np.full(len(numbers), 1, np.int32),
                         numbers=np.array(numbers, np.int32))
        assert got[4] == (0, ladder)


def test_mass_weighted_hyperscore_uses_mass_error():
    xic = trace([1, 1], [2, 2])
    mzm = trace([500.01, 500.01], [400, 400])
    got = additional(xic, mzm, mz_lib=np.array([500.0, -1.0]))
    e_obs = float(f32(500.01))
    e = float(f32((e_obs - 500.0) / 500.0 * 1e6))
    w = 2.0 / (abs(e) + 1.0) + 4.0  # the second fragment's library m/z is invalid: weight 1
    assert got[2][2] == pytest.approx(math.log(2) + math.log(w + 1e-8) + math.log(1e-8), rel=1e-14)


def test_additional_faults(analysis_panic):
    for rows in ([[1, 2, 3], [3, INF, 1]], [[1] * 9, [2] * 4 + [INF] + [1] * 4], [[1] * 9, [2] * 8 + [INF]]):
        with pytest.raises(analysis_panic, match="NaN in median column"):
            additional(trace(*rows))
    assert additional(trace([1, INF, 2]))[1] == (0.0,) * 5  # a lone fragment's NaN median is kept
    ok = trace([1, 2, 3], [3, 2, 2])
    faults = [dict(mzm=ok[:, :2]), dict(mz_lib=np.full(1, 500.0)), dict(types=np.zeros(1, np.int32)),
              dict(int_lib=np.ones(1, np.float32)), dict(numbers=np.zeros(1, np.int32))]
    for f in faults:
        with pytest.raises(analysis_panic):
            additional(ok, **f)
    with pytest.raises(analysis_panic):  # no fragments but points: median of an empty column
        additional(np.zeros((0, 2, 1, 1), np.float32), mzm=np.zeros((0, 2, 1, 1), np.float32))
    # unselected fragments need no column entries
    assert additional(trace([1, 2], [0, 0]), mz_lib=np.full(1, 500.0), types=np.zeros(1, np.int32),
                      int_lib=np.ones(1, np.float32), numbers=np.ones(1, np.int32))[4] == (1, 0)
    with pytest.raises(TypeError, match="not contiguous"):
        additional(ok, types=np.zeros(4, np.int32)[::2])
    with pytest.raises(TypeError):
        additional(ok, types=np.zeros(2, np.int64))


# ---------------------------------------------------------------------------
# Correlation and array helpers


@pytest.mark.parametrize("x, y, expected", [
    ([], [], 0.0), ([5], [], 0.0), ([3, 3, 3], [1, 2, 3], 0.0), ([0, 0.001], [0, 0.001], 0.0),
    ([1, 2, 3], [2, 4, 6, 100], 1.0), ([1, 2, 3], [3, 2, 1], -1.0),
])
def test_pearson_table(x, y, expected):
    assert features.get_pearson_correlation(np.array(x, np.float32), np.array(y, np.float32)) == expected


def test_pearson_against_scipy_and_faults(rng, analysis_panic):
    x, y = rng.random(30, dtype=np.float32), rng.random(35, dtype=np.float32)
    ref = stats.pearsonr(x.astype(np.float64), y[:30].astype(np.float64))[0]
    assert features.get_pearson_correlation(x, y) == pytest.approx(ref, rel=1e-12)
    with pytest.raises(analysis_panic):
        features.get_pearson_correlation(x, y[:29])
    with pytest.raises(TypeError, match="not contiguous"):
        features.get_pearson_correlation(x[::2], y)


def test_cosine_similarity(rng, analysis_panic):
    t = a32(1, 2, 3)
    F = np.array([[1, 2, 3], [0, 0, 0], [3, 2, 1]], np.float32)
    got = features.cosine_similarity_a1(t, F)
    assert got.dtype == np.float64 and got[1] == 0.0 and 0.9999 < got[0] < 1.0
    assert features.cosine_similarity_a1(np.zeros(3, np.float32), F).tolist() == [0.0] * 3
    assert features.cosine_similarity_a1(a32(1, 2, 3, 4), F)[0] < got[0]  # extra template entries lower it
    Fr = rng.random((4, 6), dtype=np.float32)[:, ::-2]
    tr = rng.random(3, dtype=np.float32)
    nt = np.sqrt(seqsum(tr * tr))
    ref = [float(seqsum(r * tr)) / (float(f32(np.sqrt(seqsum(r * r)) * nt)) + 1e-4) for r in Fr]
    assert features.cosine_similarity_a1(tr, Fr).tolist() == ref
    assert features.cosine_similarity_a1(t, np.zeros((2, 0), np.float32)).tolist() == [0.0, 0.0]
    assert math.isnan(features.cosine_similarity_a1(a32(INF), np.zeros((1, 0), np.float32))[0])
    with pytest.raises(analysis_panic):
        features.cosine_similarity_a1(t[:2], F)
    assert features.cosine_similarity_a1(t[:2], F[:0]).shape == (0,)


def test_tile(analysis_panic):
    for a, n in (([1, 2], 3), ([1, 2], 0), ([], 5), ([7, -1, 3], 1)):
        got = features.tile(np.array(a, np.int64), n)
        np.testing.assert_array_equal(got, np.tile(np.array(a, np.int64), n))
        assert got.dtype == np.int64
    for a, n in ((np.ones(2, np.int64), 2**63), (np.ones(1, np.int64), 2**60), (np.ones(4, np.int64), 2**62)):
        with pytest.raises(analysis_panic, match="capacity overflow"):
            features.tile(a, n)
    with pytest.raises(OverflowError):
        features.tile(np.ones(1, np.int64), -1)
    with pytest.raises(TypeError):
        features.tile(np.ones(1, np.int64), 1.5)
    with pytest.raises(TypeError, match="not contiguous"):
        features.tile(np.ones(4, np.int64)[::2], 1)


@needs_throwing_allocator
def test_unallocatable_sizes_raise_memory_error():
    with pytest.raises(MemoryError):
        features.tile(np.ones(1, np.int64), 2**60 - 1)
    with pytest.raises(MemoryError):  # an empty block whose result cannot be had
        features.weighted_center_of_mass_1d(np.zeros((2**59, 0, 0), np.float32))
    with pytest.raises(MemoryError):
        features.cosine_similarity_a1(np.zeros(0, np.float32), np.zeros((2**58, 0), np.float32))


def test_huge_empty_axes_allocate_nothing(analysis_panic):
    with pytest.raises(analysis_panic, match="index out of bounds"):  # the first median, not the profile
        additional(np.zeros((0, 2**40, 1, 1), np.float32), mzm=np.zeros((0, 2**40, 1, 1), np.float32))
    assert features.or_envelope_2d(np.zeros((2**40, 0, 2**20), np.float32)).shape == (2**40, 0, 2**20)
    assert features.or_envelope_1d(np.zeros((2**40, 0), np.float32)).shape == (2**40, 0)
    assert features.center_envelope_1d(np.zeros((2**40, 0), np.float32)) is None
    c = np.zeros((1, 1), np.float32)
    assert features.weighted_center_mean_2d(np.zeros((2**40, 0, 3, 3), np.float32), c, c).shape == (2**40, 0)


def test_weighted_mean(rng, analysis_panic):
    arr = np.array([[2, 4], [1, 1], [5, 6]], np.float32)
    w = np.array([[1, 3], [0, -1], [NAN, 2]], np.float32)
    got = features.weighted_mean_a1(arr, w)
    assert got.dtype == np.float32 and got.tolist() == [3.5, 0.0, 6.0]
    assert features.weighted_mean_a1(np.zeros((3, 0), np.float32), np.zeros((0, 0), np.float32)).tolist() == [0] * 3
    a, ww = rng.random((4, 5), dtype=np.float32), rng.normal(size=(5, 6)).astype(np.float32)
    ref = []
    for i in range(4):
        m = ww[i, :5] > 0
        num = sum(float(f32(x * y)) for x, y in zip(a[i][m], ww[i, :5][m]))
        den = sum(float(y) for y in ww[i, :5][m])
        ref.append(float(f32(num / den)) if den > 0 else 0.0)
    assert features.weighted_mean_a1(a, ww).tolist() == ref
    for small in (ww[:3], ww[:, :4]):
        with pytest.raises(analysis_panic):
            features.weighted_mean_a1(a, small)


# ---------------------------------------------------------------------------
# Fragment mobility correlation


def mobility_oracle(profile, template, importance, intensity):
    kept = [f for f in range(profile.shape[0]) if (profile[f] > 0).any()]
    K = len(kept)
    if K < 3:
        return (0.0, 0.0)
    n_obs, n_scans = profile.shape[1], profile.shape[2]
    S = seqsum(intensity[kept])
    norm = (intensity[kept] / S).astype(np.float32).astype(np.float64)
    P = profile[kept].astype(np.float64)
    C = numeric.fragment_correlation(P)
    w = importance[:n_obs].astype(np.float64)
    R = np.zeros((K, K))
    for o in range(n_obs):
        R = R + C[o].astype(np.float64) * w[o]
    row = np.cumsum(norm[None, :] * R, axis=1)[:, -1]
    fsc = np.cumsum(row)[-1] / K
    D = numeric.fragment_correlation_different(P, template[None, :n_obs, :n_scans].astype(np.float64))
    t = np.zeros(K)
    for o in range(n_obs):
        t = t + D[o, :, 0].astype(np.float64) * w[o]
    return (float(fsc), float(np.cumsum(norm * t)[-1]))


def test_mobility_correlation_matches_composition(rng):
    for n, n_obs, n_scans in ((5, 2, 7), (4, 1, 5), (8, 3, 4)):
        prof = rng.normal(size=(n, n_obs, n_scans)).astype(np.float32)
        prof[1] = -np.abs(prof[1])  # dropped
        tmpl = rng.random((n_obs + 1, n_scans + 2), dtype=np.float32)
        imp = rng.random(n_obs + 1, dtype=np.float32)
        inten = rng.random(n, dtype=np.float32)
        view = prof[:, ::-1, :]
        got = features.fragment_mobility_correlation(view, tmpl[::-1], imp, inten)
        assert got == mobility_oracle(view, tmpl[::-1], imp, inten)


def test_mobility_correlation_edges(rng, analysis_panic):
    prof = np.zeros((4, 1, 5), np.float32)
    prof[:2, 0] = rng.random((2, 5))
    short = np.zeros(0, np.float32)
    assert features.fragment_mobility_correlation(prof, np.zeros((0, 0), np.float32), short, short) == (0.0, 0.0)
    same = np.repeat(a32(1, 3, 2, 5, 4)[None, None], 3, axis=0)
    got = features.fragment_mobility_correlation(same, same[0], a32(1), a32(2, 2, 2))
    assert got[0] == pytest.approx(1.0, abs=1e-6) and got[1] == pytest.approx(1.0, abs=1e-6)
    assert features.fragment_mobility_correlation(np.ones((3, 0, 4), np.float32), same[0], a32(1), a32(1, 1, 1)) == (
        0.0, 0.0)
    # an unguarded zero intensity sum gives NaN
    assert all(math.isnan(v) for v in features.fragment_mobility_correlation(same, same[0], a32(1), a32(0, 0, 0)))
    # a dropped fragment's intensity entry is never read
    four = np.concatenate([same, -same[:1]])
    four = four[[3, 0, 1, 2]]
    assert features.fragment_mobility_correlation(four, same[0], a32(1), a32(NAN, 2, 2, 2)) == got
    for args in ((same, same[0], a32(1), a32(2, 2)), (same, same[0], short, a32(2, 2, 2)),
                 (same, same[0][:, :4], a32(1), a32(2, 2, 2)), (same, same[0][:0], a32(1), a32(2, 2, 2))):
        with pytest.raises(analysis_panic):
            features.fragment_mobility_correlation(*args)
    with pytest.raises(TypeError, match="not contiguous"):
        features.fragment_mobility_correlation(same, same[0], a32(1, 0, 1, 0)[::2], a32(2, 2, 2))


# ---------------------------------------------------------------------------
# Detectable fragment features

XICS = np.array([[0, 1, 4, 1, 0], [0, 2, 8, 2, 0], [0, 0, 0, 0, 0]], np.float32)
PRED = a32(1, 2, 0.5)


@pytest.mark.parametrize("xics, pred, floor, start, stop, expected", [
    (XICS, PRED, 0.1, 0, 5, [math.log10(9), f32(2 / 3), f32(10 / math.sqrt(105))]),
    (XICS, PRED, 3.0, 0, 5, [math.log10(9), 1.0, 1.0]),
    (XICS, PRED, 0.1, 2, 2, [0, 0, 0]),
    (XICS, PRED, 0.1, 0, 6, [0, 0, 0]),
    (XICS, a32(0, -1, NAN), 0.1, 0, 5, [0, 0, 0]),
    (XICS[:0], PRED[:0], 0.1, 0, 5, [0, 0, 0]),
    (XICS, a32(0, 0, 1), 0.1, 0, 5, [0, 0, 0]),                 # no positive peak with a prediction
    (XICS[:1], a32(2), 0.1, 0, 5, [math.log10(5), 1.0, 0.0]),  # a single ratio 4 / 1
    (np.array([[3, 0, 0, 3, 8]], np.float32), a32(1), 0.1, 0, 4, [math.log10(4), 1.0, 0.0]),  # earlier tie wins
])
def test_detectable_table(xics, pred, floor, start, stop, expected):
    got = features.detectable_fragment_features(xics, pred, floor, start, stop)
    assert got.dtype == np.float32
    np.testing.assert_array_max_ulp(got, np.array(expected, np.float32), maxulp=2)  # log10f: a few ulp


def test_detectable_apex_window_clips_to_the_xic():
    x = np.array([[9, 1, 0, 0, 5], [0, 0, 0, 7, 2]], np.float32)
    # apex 0: window frames 0-1, peaks [9, 0]; apex 4 (last): window 3-4, peaks [5, 7]
    got = features.detectable_fragment_features(x, a32(1, 1), 0.1, 0, 1)
    np.testing.assert_array_max_ulp(got[0], f32(math.log10(10)), maxulp=2)
    got = features.detectable_fragment_features(x, a32(1, 1), 0.1, 4, 5)
    np.testing.assert_array_max_ulp(got[0], f32(math.log10(7)), maxulp=2)  # median of 5 and 7 is 6
    assert got[1] == 1.0


def test_detectable_errors(analysis_panic):
    with pytest.raises(ValueError, match="fragment_xics rows must match predicted_fragment_intensities"):
        features.detectable_fragment_features(XICS, PRED[:2], 0.1, 0, 5)
    with pytest.raises(TypeError, match="not contiguous"):
        features.detectable_fragment_features(XICS, a32(1, 0, 2, 0, 1, 0)[::2], 0.1, 0, 5)
    with pytest.raises(OverflowError):
        features.detectable_fragment_features(XICS, PRED, 0.1, -1, 5)
    with pytest.raises(TypeError):
        features.detectable_fragment_features(XICS, PRED, "x", 0, 5)
    # any strides for the XICs
    got = features.detectable_fragment_features(np.asfortranarray(XICS)[:, ::-1], PRED, 0.1, 0, 5)
    assert got[1] == f32(2 / 3)
