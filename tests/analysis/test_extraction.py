"""Submodule `extraction`: fragment filters, observation choice and filter, template weights,
fragment features, correlations, mobility correlation and the candidate feature vector."""
import math

import numpy as np
import pytest

from quorvane.native._lib import extraction as ex
from quorvane.native._lib import features, scores

from _extraction_builders import MZ_RANGES, fragment_id, make_candidate

F32, F64 = np.float32, np.float64
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
KERNELS = [
    "centered_window_radius", "fragment_filter_by_cardinality", "fragment_filter_top_k", "fragment_apply_mask",
    "filter_fragments", "build_aligned_fragment_intensity_norm", "is_observation_importance_uninformative",
    "compute_fragment_correlations", "score_observations_by_fragment_set", "select_quant_observation_index",
    "build_template_and_observation_weights", "filter_fragments_by_observation", "fragment_features",
    "calculate_mobility_correlation", "extract_candidate_features",
]


def seq_sum(values, start=0.0, dtype=F32):
    """Sequential sum in one accumulator of the given width."""
    acc = dtype(start)
    for v in np.asarray(values).ravel():
        acc = dtype(acc + dtype(v))
    return acc


def index_fault(length, index):
    return f"index out of bounds: the len is {length} but the index is {index}"


def columns(n, rng):
    theo = rng.uniform(100, 1000, n)
    return (theo, theo + 0.001, rng.uniform(0, 1, n).astype(F32),
            rng.integers(-2**31, 2**31, n).astype(np.int32), rng.integers(0, 4, n).astype(np.uint8))


def assert_columns(got, cols, rows):
    dtypes = (F64, F64, F32, np.int32, np.uint8)
    assert len(got) == 5
    for g, c, dt in zip(got, cols, dtypes):
        assert g.dtype == dt and g.ndim == 1
        np.testing.assert_array_equal(g, c[np.asarray(rows, np.intp)])


def test_registration_and_signatures():
    assert ex.__all__[:15] == KERNELS
    assert ex.__name__ == "quorvane.native._lib.extraction"
    assert ex.fragment_features.__text_signature__.startswith("(dense_intensites, dense_mzs,")
    assert ex.select_quant_observation_index.__text_signature__.endswith("fixed_observation_index=...)")
    assert ex.filter_fragments.__doc__.splitlines()[0] == (
        "Filter fragments by cardinality (optional) then top-k intensity; report validity.")
    assert ex.centered_window_radius.__doc__ == "Largest centered radius that stays within the frame profile."
    assert ex.fragment_filter_top_k.__doc__.splitlines()[0] == (
        "Keep the `top_k` most intense fragments (descending by intensity).")
    assert ex.fragment_filter_by_cardinality.__doc__.splitlines()[0] == (
        "Keep fragments with `cardinality <= max_cardinality`.")
    assert len(ex.extract_candidate_features.__text_signature__.split(",")) == 28


# ---------------------------------------------------------------------------
# Fragment columns and filters


@pytest.mark.parametrize("top_k", [-1, 0, 1, 5, 12, 40])
def test_top_k_matches_reversed_stable_argsort(rng, top_k):
    cols = list(columns(12, rng))
    cols[2] = rng.choice(np.array([0.0, -0.0, 0.5, 1.0, 2.0], F32), 12)  # many ties, signed zeros
    got = ex.fragment_filter_top_k(*cols, top_k)
    rows = np.argsort(cols[2], kind="stable")[::-1][:max(top_k, 0)]
    assert_columns(got, cols, rows)


@pytest.mark.parametrize("ints, top_k, rows", [
    ([5.0, 7.0, 5.0], 2, [1, 2]),
    ([0.0, -0.0], 2, [1, 0]),
    ([math.nan], 3, [0]),
    ([], 3, []),
])
def test_top_k_edge_cases(rng, ints, top_k, rows):
    cols = list(columns(len(ints), rng))
    cols[2] = np.array(ints, F32)
    assert_columns(ex.fragment_filter_top_k(*cols, top_k), cols, rows)


def test_nan_intensity_in_a_comparison_panics(rng, analysis_panic):
    cols = list(columns(2, rng))
    cols[2] = np.array([1.0, math.nan], F32)
    with pytest.raises(analysis_panic, match="NaN intensity in fragment filter"):
        ex.fragment_filter_top_k(*cols, 1)
    with pytest.raises(analysis_panic, match="NaN intensity in fragment filter"):
        ex.filter_fragments(*cols, False, 2)
    # The cardinality step drops the NaN before any comparison.
    cols[4] = np.array([0, 2], np.uint8)
    valid, *kept = ex.filter_fragments(*cols, True, 2, min_fragments=0)
    assert valid and kept[2].tolist() == [1.0]


@pytest.mark.parametrize("max_card", [-1, 0, 1, 2, 255, 2**40])
def test_cardinality_filter(rng, max_card):
    cols = columns(20, rng)
    got = ex.fragment_filter_by_cardinality(*cols, max_card)
    assert_columns(got, cols, np.flatnonzero(cols[4].astype(np.int64) <= max_card))


@pytest.mark.parametrize("ints, mask, expect", [
    ([1.0, 2.0, 3.0], [True, False, True], [0.25, 0.75]),
    ([4.0, 2.0], [True, False], [1.0]),
    ([0.0, 0.0, 1.0], [True, True, False], [math.nan, math.nan]),
    ([1.0, 2.0], [False, False], []),
    ([1.0, 2.0, 3.0], [False, True], [1.0]),  # a shorter mask drops the rest
])
def test_apply_mask_rescales_kept_intensities(rng, ints, mask, expect):
    cols = list(columns(len(ints), rng))
    cols[2] = np.array(ints, F32)
    got = ex.fragment_apply_mask(*cols, np.array(mask, bool))
    rows = np.flatnonzero(mask)
    for g, c in zip(got[:2] + got[3:], cols[:2] + cols[3:]):
        np.testing.assert_array_equal(g, c[rows])
    assert got[2].dtype == F32
    np.testing.assert_array_equal(got[2], np.array(expect, F32))


def test_apply_mask_matches_f32_division(rng):
    cols = columns(30, rng)
    mask = rng.random(30) < 0.5
    got = ex.fragment_apply_mask(*cols, mask)
    kept = cols[2][mask]
    np.testing.assert_array_equal(got[2], kept / seq_sum(kept, -0.0))


@pytest.mark.parametrize("exclude, cards, min_fragments, valid, n_rows", [
    (True, [0, 1, 2, 1], 3, False, 3),
    (False, [0, 1, 2, 1], 3, True, 4),
    (True, [0, 1, 2, 1], 2, True, 3),
    (False, [], 0, False, 0),
    (False, [], -1, True, 0),
])
def test_filter_fragments_validity(rng, exclude, cards, min_fragments, valid, n_rows):
    cols = list(columns(len(cards), rng))
    cols[4] = np.array(cards, np.uint8)
    got = ex.filter_fragments(*cols, exclude, 12, min_fragments)
    assert got[0] is valid
    kept = np.flatnonzero(cols[4] <= 1) if exclude else np.arange(len(cards))
    rows = kept[np.argsort(cols[2][kept], kind="stable")[::-1]]
    assert_columns(got[1:], cols, rows)


def test_filters_return_new_arrays_and_leave_inputs(rng):
    cols = columns(6, rng)
    before = [c.copy() for c in cols]
    outs = [ex.fragment_filter_by_cardinality(*cols, 255), ex.fragment_apply_mask(*cols, np.ones(6, bool)),
            ex.fragment_filter_top_k(*cols, 6), ex.filter_fragments(*cols, False, 6)[1:]]
    for out in outs:
        assert all(o is not c and not np.shares_memory(o, c) for o, c in zip(out, cols))
    for c, b in zip(cols, before):
        np.testing.assert_array_equal(c, b)


def test_short_column_faults_in_the_gather(rng, analysis_panic):
    theo, mzs, ints, ids, cards = columns(5, rng)
    with pytest.raises(analysis_panic, match=index_fault(3, 3)):
        ex.fragment_filter_by_cardinality(theo, mzs, ints, ids[:3], cards, 255)
    with pytest.raises(analysis_panic, match=index_fault(2, 2)):
        ex.fragment_apply_mask(theo[:2], mzs, ints, ids[:3], cards, np.ones(5, bool))


def test_filter_contiguity(rng):
    theo, mzs, ints, ids, cards = columns(8, rng)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        ex.fragment_filter_top_k(theo, mzs, ints[::2], ids, cards, 2)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        ex.fragment_apply_mask(theo, mzs, ints, ids, cards, np.ones(8, bool)[::2])
    empty = [c[:0:2] for c in (theo, mzs, ints, ids, cards)]
    assert all(len(c) == 0 for c in ex.fragment_filter_top_k(*empty, 3))
    with pytest.raises(TypeError):
        ex.fragment_filter_top_k(theo.astype(F32), mzs, ints, ids, cards, 2)
    with pytest.raises(TypeError):
        ex.filter_fragments(theo, mzs, ints, ids, cards, 1, 2)  # an int is not a bool


# ---------------------------------------------------------------------------
# Quantification observation choice


@pytest.mark.parametrize("n, w, r", [
    (0, 3, 0), (1, 3, 0), (2, 3, 0), (3, 3, 1), (4, 3, 1), (5, 3, 2), (6, 3, 2), (7, 3, 3), (50, 3, 3),
    (50, 0, 0), (50, -2, 0), (-4, 3, 0), (2**62, 2**61, 2**61 - 1), (2**63 - 1, 2**63 - 1, 2**62 - 1),
])
def test_centered_window_radius(n, w, r):
    assert ex.centered_window_radius(n, w) == r


@pytest.mark.parametrize("template, importance, threshold, expect", [
    (np.zeros((2, 2)), [], 0.5, True),
    (np.zeros((2, 2)), [0.5], 0.5, True),
    (np.zeros(0), [0.2, 0.9], math.nan, True),
    (np.ones(1), [0.5], 0.0, False),
    (np.ones(1), [0.25, 0.75], 0.5, True),
    (np.ones(1), [0.25, 0.75], 0.49, False),
    (np.ones(1), [0.2, 0.2, 0.2], 0.0, True),
    (np.ones(1), [math.nan, math.nan], 1e300, True),
    (np.ones(1), [math.nan, math.nan], math.nan, False),
    (np.ones(1), [0.25, math.nan, 0.75], 0.5, True),
    (np.ones(1), [0.25, math.nan, 0.75], 0.49, False),
    (np.full((2, 3), 1e-7), [0.1, 0.9], 0.0, True),  # sum 6e-7 <= 1e-6
    (np.array([-1.0]), [0.1, 0.9], 0.0, True),
    (np.array([math.nan]), [0.1, 0.9], 0.0, False),
])
def test_uninformative_rule(template, importance, threshold, expect):
    got = ex.is_observation_importance_uninformative(np.asarray(template, F32), np.array(importance, F32), threshold)
    assert got is expect


def test_uninformative_contiguity():
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        ex.is_observation_importance_uninformative(np.ones(2, F32), np.ones(4, F32)[::2], 0.1)


def select(importance, profile=None, fallback=False, threshold=0.0, template=None, norm=None, w=3, frame_rt=None,
           **kw):
    n_obs = max(len(importance), 1)
    profile = np.zeros((1, n_obs, 5), F32) if profile is None else profile
    frame_rt = np.arange(profile.shape[2], dtype=F32) if frame_rt is None else frame_rt
    template = np.ones((1, 1, 1), F32) if template is None else template
    norm = np.ones(profile.shape[0], F32) if norm is None else norm
    return ex.select_quant_observation_index(profile, frame_rt, np.array(importance, F32), template, norm, w,
                                             fallback, threshold, **kw)


@pytest.mark.parametrize("importance, kw, expect", [
    ([], {}, -1),
    ([], {"fixed_observation_index": 0}, -1),
    ([0.1, 0.2, 0.1, 0.2, 0.9], {"fixed_observation_index": 2, "fallback": True}, 2),
    ([0.1, 0.2, 0.1, 0.2, 0.9], {"fixed_observation_index": 5}, 4),
    ([0.1, 0.2, 0.1, 0.2, 0.9], {"fixed_observation_index": -3}, 4),
    ([0.1, 0.7, 0.7], {}, 1),
    ([math.nan, 0.9], {}, 0),
    ([0.3, 0.3], {"fallback": True}, 0),  # scoring yields zeros: the importance maximum stays
])
def test_select_quant_observation(importance, kw, expect):
    assert select(importance, **kw) == expect


def test_select_fixed_index_none_is_refused():
    with pytest.raises(TypeError):
        select([0.5], fixed_observation_index=None)


def test_select_fallback_off_ignores_profile_but_checks_contiguity():
    a = select([0.2, 0.8], profile=np.random.default_rng(0).random((3, 2, 9)).astype(F32))
    assert a == 1
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        select([0.2, 0.8], frame_rt=np.arange(10, dtype=F32)[::2])


def test_fallback_chooses_the_best_scored_observation():
    profile = np.zeros((2, 3, 7), F32)
    profile[:, 2] = [[0, 1, 3, 5, 3, 1, 0], [0, 1, 2, 3, 2, 1, 0]]
    profile[:, 0] = profile[:, 2] * 0.5
    assert select([0.3, 0.3, 0.3], profile=profile, fallback=True) == 2
    # an informative importance wins over the scoring
    assert select([0.1, 0.3, 0.6001], profile=profile, fallback=True, threshold=0.5) == 2
    assert select([0.7, 0.3, 0.2], profile=profile, fallback=True, threshold=0.4) == 0
    # the scoring ranges over the profile's observations, also past the importance's end
    assert select([0.3, 0.3], profile=profile, fallback=True) == 2


@pytest.mark.parametrize("w, score", [(3, F32(8 / (1 + 1e-6))), (1, F32(3 / (1 + 1e-6))), (0, F32(0))])
def test_score_trace_example(w, score):
    got = ex.score_observations_by_fragment_set(np.array([[[0, 1, 2, 1, 0]]], F32), np.arange(5, dtype=F32),
                                                np.ones(1, F32), w)
    assert got.dtype == F32 and got.tolist() == [score]


def score_oracle(profile, frame_rt, norm, w):
    """Fragment-set scores re-derived with NumPy scalars of the stated widths."""
    F, O, T = profile.shape
    out = np.zeros(O, F32)
    c = min(len(frame_rt), T)
    if c < 3 or w <= 0:
        return out
    h = c // 2
    r = min(w, h, c - 1 - h)
    lo = h - r
    wn = F64(np.sqrt(seq_sum(norm * norm, -0.0)))
    for m in range(O):
        x = np.ascontiguousarray(profile[:, m, :c])
        features.center_envelope_1d(x)
        areas = []
        for i in range(F):
            s = 0.0
            for j in range(2 * r):
                a = F32(F32(frame_rt[lo + j + 1] - frame_rt[lo + j]) * F32(x[i, lo + j + 1] + x[i, lo + j]))
                s += 0.5 * F64(a)
            areas.append(s * r)
        if F == 0:
            continue
        d = seq_sum(areas, -0.0, F64)
        if d <= 0:
            continue
        p = [a / d for a in areas]
        pn = math.sqrt(seq_sum([v * v for v in p], -0.0, F64))
        dot = seq_sum([F64(norm[i]) * p[i] for i in range(min(F, len(norm)))], -0.0, F64)
        cos = dot / (pn * wn + 1e-6)
        cos = 0.0 if cos < 0 else cos
        coverage = seq_sum([F64(norm[i]) for i in range(F) if areas[i] > 0], 0.0, F64)
        out[m] = F32((d * cos) * coverage)
    return out


@pytest.mark.parametrize("shape, n_rt, w", [((4, 3, 11), 11, 3), ((5, 2, 9), 7, 2), ((3, 2, 8), 8, 10),
                                            ((2, 1, 4), 2, 3)])
def test_scores_match_oracle(rng, shape, n_rt, w):
    profile = (rng.random(shape) * (rng.random(shape) > 0.2)).astype(F32)
    profile[0, 0] = -profile[0, 0]  # a negative area keeps its share
    frame_rt = np.cumsum(rng.uniform(0.5, 1.5, n_rt)).astype(F32)
    norm = rng.random(shape[0]).astype(F32)
    norm /= seq_sum(norm)
    before = profile.copy()
    got = ex.score_observations_by_fragment_set(profile, frame_rt, norm, w)
    np.testing.assert_array_equal(got, score_oracle(profile, frame_rt, norm, w))
    np.testing.assert_array_equal(profile, before)
    # strided profile views read in logical order
    flipped = profile[:, ::-1, ::-1].copy()
    np.testing.assert_array_equal(ex.score_observations_by_fragment_set(flipped[:, ::-1, ::-1], frame_rt, norm, w),
                                  got)


def test_score_short_norm_faults_only_on_positive_area(analysis_panic):
    profile = np.zeros((3, 1, 5), F32)
    profile[0, 0] = [0, 1, 2, 1, 0]
    rt = np.arange(5, dtype=F32)
    assert ex.score_observations_by_fragment_set(profile, rt, np.ones(1, F32), 3)[0] > 0
    profile[2, 0] = [0, 1, 2, 1, 0]
    with pytest.raises(analysis_panic, match=index_fault(1, 2)):
        ex.score_observations_by_fragment_set(profile, rt, np.ones(1, F32), 3)


# ---------------------------------------------------------------------------
# Fragment correlations, intensity alignment


def pearson(x, y):
    x, y = np.asarray(x, F64), np.asarray(y, F64)
    dx, dy = x - x.sum() / len(x), y - y.sum() / len(y)
    sxx, syy = seq_sum(dx * dx, 0.0, F64), seq_sum(dy * dy, 0.0, F64)
    p = sxx * syy
    return seq_sum(dx * dy, 0.0, F64) / math.sqrt(p) if p > 1e-6 else 0.0


def test_fragment_correlations_match_pearson(rng):
    n = 9
    area, norm, height = (rng.random(n).astype(F32) * 10 for _ in range(3))
    hmask = rng.random(n) < 0.5
    hmask[0] = True
    mask = rng.random(n) < 0.7
    mask[:2] = True
    ca, ch = ex.compute_fragment_correlations(area, norm, height, hmask, mask)
    sel = np.flatnonzero(mask)
    ints = norm[sel] / seq_sum(norm[sel], -0.0)
    assert ca == pearson(area[sel], ints) and ch == pearson(height[sel], ints)
    assert ca == pytest.approx(np.corrcoef(area[sel], norm[sel])[0, 1], rel=1e-6)


@pytest.mark.parametrize("area, norm, height, hmask, mask, expect", [
    ([1, 2], [1, 2], [1, 2], [], [], (0.0, 0.0)),
    ([1, 2, 3], [1, 2, 3], [1, 2, 3], [True, True, True], [True, False, False], (0.0, 0.0)),
    ([1, 2, 3], [1, 2, 3], [1, 2, 3], [False, False, True], [True, True, False], (0.0, 0.0)),
    ([2, 4, 6], [1, 2, 3], [5, 5, 5], [True, False, False], [True, True, True], (1.0, 0.0)),
    ([1e-4, 2e-4], [1, 3], [1, 2], [True, True], [True, True], (0.0, 1.0)),  # areas: Sxx*Syy <= 1e-6
    ([1, 2, 4], [-1, 0.5, 0.25], [3, 1, 2], [True, True, True], [True, True, True], None),  # sum <= 0: raw
])
def test_fragment_correlation_cases(area, norm, height, hmask, mask, expect):
    args = [np.array(v, F32) for v in (area, norm, height)] + [np.array(v, bool) for v in (hmask, mask)]
    got = ex.compute_fragment_correlations(*args)
    if expect is None:
        expect = (pearson(area, np.array(norm, F32)), pearson(height, np.array(norm, F32)))
    assert got == pytest.approx(expect, abs=1e-12)


def test_fragment_correlation_faults(analysis_panic):
    a = np.ones(3, F32)
    with pytest.raises(analysis_panic, match=index_fault(2, 2)):
        ex.compute_fragment_correlations(a, a, a, np.ones(2, bool), np.ones(3, bool))
    with pytest.raises(analysis_panic, match=index_fault(2, 2)):
        ex.compute_fragment_correlations(a, a[:2], a, np.ones(3, bool), np.ones(3, bool))
    with pytest.raises(analysis_panic, match=index_fault(1, 1)):
        ex.compute_fragment_correlations(a, a, a[:1], np.ones(3, bool), np.ones(3, bool))
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        ex.compute_fragment_correlations(a, a, a, np.ones(6, bool)[::2], np.ones(3, bool))


def test_aligned_intensity_norm(rng):
    lib_ids = np.array([fragment_id(0, 3), fragment_id(1, 4), fragment_id(9, 1), fragment_id(0, 3), 0], np.int32)
    lib_ints = np.array([0.5, 0.25, 1.0, 9.0, 4.0], F32)
    filtered = np.array([0, lib_ids[2], lib_ids[0], 12345, lib_ids[0]], np.int32).view(np.uint32)
    got = ex.build_aligned_fragment_intensity_norm(filtered, lib_ids, lib_ints)
    first = {}
    for i, v in zip(lib_ids.view(np.uint32).tolist(), lib_ints):
        first.setdefault(i, v)
    raw = np.array([0 if f == 0 else first.get(f, 0) for f in filtered.tolist()], F32)
    assert got.dtype == F32
    np.testing.assert_array_equal(got, raw / seq_sum(raw, -0.0))
    assert ex.build_aligned_fragment_intensity_norm(filtered[:0], lib_ids, lib_ints).shape == (0,)
    np.testing.assert_array_equal(
        ex.build_aligned_fragment_intensity_norm(np.array([7], np.uint32), lib_ids, lib_ints), [0.0])


def test_aligned_norm_short_intensities(analysis_panic):
    ids = np.array([5, 6, 7], np.int32)
    ints = np.array([1.0, 3.0], F32)
    np.testing.assert_array_equal(
        ex.build_aligned_fragment_intensity_norm(np.array([6, 5], np.uint32), ids, ints), [0.75, 0.25])
    with pytest.raises(analysis_panic, match=index_fault(2, 2)):
        ex.build_aligned_fragment_intensity_norm(np.array([7], np.uint32), ids, ints)


# ---------------------------------------------------------------------------
# Fragment filter by observation


def observation_filter_oracle(mask, dense, cols, min_fragments):
    _, F, O, S, T = dense.shape
    m = mask[0, :, :, 0]
    weights = np.array([[m[0 if m.shape[0] == 1 else o, 0 if m.shape[1] == 1 else s] for s in range(S)]
                        for o in range(O)], F64).reshape(O, S)
    w = (dense[0].astype(F64) * weights[None, :, :, None]).astype(F32)
    sums = np.cumsum(w.reshape(F, -1), axis=1, dtype=F32)[:, -1] if w.size else np.zeros(F, F32)
    keep = sums > 0
    if keep.sum() < min_fragments:
        return False, np.zeros((0,) * 4, F32), np.zeros((0,) * 4, F32), None, keep
    return True, w[keep], dense[1][keep], ex.fragment_apply_mask(*cols, keep), keep


@pytest.mark.parametrize("mask_shape", [(1, 1, 1, 1), (1, 3, 1, 1), (1, 3, 2, 1), (2, 4, 5, 3), (1, 1, 2, 1)])
def test_observation_filter_matches_oracle(rng, mask_shape):
    dense = (rng.random((2, 6, 3, 2, 5)) * (rng.random((2, 6, 3, 2, 5)) > 0.5)).astype(F32)
    dense[0, 1] = 0.0  # no signal
    dense[0, 2] = -dense[0, 2]  # negative signal
    mask = rng.uniform(-0.2, 1.0, mask_shape)
    cols = columns(6, rng)
    got = ex.filter_fragments_by_observation(mask, dense, *cols, min_fragments=2)
    acc, w, second, kept, keep = observation_filter_oracle(mask, dense, cols, 2)
    assert got[0] is acc
    np.testing.assert_array_equal(got[8], keep)
    assert got[8].dtype == bool
    np.testing.assert_array_equal(got[1], w)
    np.testing.assert_array_equal(got[2], second)
    for g, k in zip(got[3:8], kept):
        np.testing.assert_array_equal(g, k)
    # any strides, negative ones included
    flipped = np.ascontiguousarray(dense[:, ::-1, ::-1, :, ::-1])[:, ::-1, ::-1, :, ::-1]
    again = ex.filter_fragments_by_observation(np.asfortranarray(mask), flipped, *cols)
    for g, h in zip(got, again):
        np.testing.assert_array_equal(g, h)


def test_observation_filter_examples(rng):
    cols = columns(2, rng)
    dense = np.ones((2, 2, 2, 1, 2), F32)
    mask = np.zeros((1, 2, 1, 1))
    mask[0, 0, 0, 0] = 1.0
    acc, w, second, *kept, keep = ex.filter_fragments_by_observation(mask, dense, *cols)
    assert acc and keep.tolist() == [True, True]
    np.testing.assert_array_equal(w[0], [[[1.0, 1.0]], [[0.0, 0.0]]])
    np.testing.assert_array_equal(kept[2], cols[2] / seq_sum(cols[2], -0.0))
    half = ex.filter_fragments_by_observation(np.full((1, 1, 1, 1), 0.5), dense, *cols)
    np.testing.assert_array_equal(half[1], np.full((2, 2, 1, 2), 0.5, F32))
    # one kept fragment: rejected, with the 9-tuple layout
    dense[0, 1] = 0.0
    got = ex.filter_fragments_by_observation(np.ones((1, 1, 1, 1)), dense, *cols)
    assert got[0] is False and got[1].shape == (0, 0, 0, 0) and got[2].shape == (0, 0, 0, 0)
    assert [len(c) for c in got[3:8]] == [0] * 5 and [c.dtype for c in got[3:8]] == [
        F64, F64, F32, np.int32, np.uint8]
    assert got[8].tolist() == [True, False]
    # min_fragments 0 accepts a candidate with nothing kept
    got = ex.filter_fragments_by_observation(np.zeros((1, 1, 1, 1)), dense, *cols, min_fragments=0)
    assert got[0] is True and got[1].shape == (0, 2, 1, 2) and len(got[5]) == 0


def test_observation_filter_faults(rng, analysis_panic):
    cols = columns(3, rng)
    dense = np.ones((2, 3, 3, 2, 4), F32)
    for shape in [(1, 2, 1, 1), (1, 1, 1, 0), (0, 1, 1, 1), (1, 3, 1, 1)]:
        mask = np.ones(shape)
        if shape == (1, 3, 1, 1):
            ex.filter_fragments_by_observation(mask, dense, *cols)  # length 1 or >= O works
            continue
        with pytest.raises(analysis_panic):
            ex.filter_fragments_by_observation(mask, dense, *cols)
    with pytest.raises(analysis_panic):  # an empty frame axis still applies the shape rules
        ex.filter_fragments_by_observation(np.ones((1, 2, 1, 1)), dense[..., :0], *cols)
    # one channel: fine while nothing is kept, a fault once something is
    ex.filter_fragments_by_observation(np.zeros((1, 1, 1, 1)), dense[:1], *cols)
    with pytest.raises(analysis_panic):
        ex.filter_fragments_by_observation(np.ones((1, 1, 1, 1)), dense[:1], *cols)
    with pytest.raises(analysis_panic, match=index_fault(2, 2)):
        ex.filter_fragments_by_observation(np.ones((1, 1, 1, 1)), dense, cols[0][:2], *cols[1:])
    # empty fragment, observation or scan axes: nothing kept, no shape rule applies
    for sl in [np.s_[:, :0], np.s_[:, :, :0], np.s_[:, :, :, :0]]:
        got = ex.filter_fragments_by_observation(np.ones((0, 0, 0, 0)), dense[sl], *cols)
        assert got[0] is False and not got[8].any()


# ---------------------------------------------------------------------------
# Template and observation weights


def edge(x, b):
    t = F64(F32(F32(x) - F32(b))) / -0.2
    return 1.0 / (math.exp(t) + 1.0)


def template_oracle(qtf, dense, ints):
    I, O, S = qtf.shape
    St = max(S, dense.shape[3])
    out = np.zeros((O, St, dense.shape[4]), F32)
    for o in range(O):
        for s in range(St):
            for f in range(dense.shape[4]):
                acc = 0.0
                for i in range(I):
                    d = dense[0, i, 0 if dense.shape[2] == 1 else o, 0 if dense.shape[3] == 1 else s, f]
                    acc += F64(F32(d * ints[i])) * qtf[i, o, 0 if S == 1 else s]
                out[o, s, f] = F32(acc)
    return out


@pytest.mark.parametrize("n_iso, obs, n_scans, dense_scans", [(3, [1, 2], 1, 1), (2, [2, 0, 1], 3, 3),
                                                              (3, [1], 1, 4), (0, [1, 2], 1, 1)])
def test_template_and_weights_match_oracle(rng, n_iso, obs, n_scans, dense_scans):
    iso = (np.array([424.5, 425.0, 425.5][:n_iso], F32))
    dense = rng.random((2, n_iso, len(obs), dense_scans, 5)).astype(F32)
    ints = rng.random(n_iso).astype(F32)
    qtf, qmean, tmpl, w = ex.build_template_and_observation_weights(
        MZ_RANGES, np.array(obs, np.int64), n_scans, iso, dense, ints)
    expect_qtf = np.array([[[edge(x, MZ_RANGES[r, 0]) - edge(x, MZ_RANGES[r, 1])] * n_scans for r in obs]
                           for x in iso], F64).reshape(n_iso, len(obs), n_scans)
    np.testing.assert_array_equal(qtf, expect_qtf)
    with np.errstate(invalid="ignore"):
        expect_mean = (np.cumsum(expect_qtf, axis=0)[-1] if n_iso else np.zeros((len(obs), n_scans))) / n_iso
    assert qmean.shape == (1, len(obs), n_scans, 1)
    np.testing.assert_array_equal(qmean[0, :, :, 0], expect_mean)
    expect_t = template_oracle(expect_qtf, dense, ints)
    np.testing.assert_array_equal(tmpl, expect_t)
    raw = np.array([seq_sum([seq_sum(expect_t[o, s]) for s in range(n_scans)]) for o in range(len(obs))], F32)
    total = seq_sum(raw, -0.0)
    expect_w = raw / total if total != 0 else np.full(len(obs), F32(1) / F32(len(obs)), F32)
    assert w.dtype == F32
    np.testing.assert_array_equal(w, expect_w)


def test_template_weights_degenerate_cases(rng, analysis_panic):
    obs = np.array([1, 2], np.int64)
    got = ex.build_template_and_observation_weights(MZ_RANGES, obs[:0], 1, np.ones(2, F32) * 430,
                                                    np.ones((2, 2, 1, 1, 3), F32), np.ones(2, F32))
    assert got[1].shape == (1, 0, 1, 1) and got[2].shape[0] == 0 and got[3].shape == (0,)
    for dense in (np.ones((2, 1, 2, 1, 0), F32), np.ones((2, 1, 2, 0, 3), F32)):  # no frames; no scans
        w = ex.build_template_and_observation_weights(MZ_RANGES, obs, dense.shape[3], np.array([430.0], F32), dense,
                                                      np.ones(1, F32))[3]
        np.testing.assert_array_equal(w, [0.5, 0.5])
    dense = np.full((2, 1, 2, 1, 3), np.nan, F32)
    w = ex.build_template_and_observation_weights(MZ_RANGES, obs, 1, np.array([430.0], F32), dense,
                                                  np.ones(1, F32))[3]
    assert np.isnan(w).all()
    with pytest.raises(analysis_panic):  # a window row past the table
        ex.build_template_and_observation_weights(MZ_RANGES, np.array([4], np.int64), 1, np.ones(1, F32),
                                                  np.ones((2, 1, 1, 1, 3), F32), np.ones(1, F32))
    with pytest.raises(OverflowError):
        ex.build_template_and_observation_weights(MZ_RANGES, obs, -1, np.ones(1, F32),
                                                  np.ones((2, 1, 1, 1, 3), F32), np.ones(1, F32))


# ---------------------------------------------------------------------------
# Fragment features


def row_mean_oracle(values, weights):
    out = np.zeros(values.shape[0], F64)
    for i in range(values.shape[0]):
        num = den = 0.0
        for j in range(values.shape[1]):
            w = weights[i, j]
            if w > 0:
                num += values[i, j] * w
                den += w
        out[i] = num / den if den > 0 else 0.0
    return out


def fragment_features_oracle(dint, dmz, prof, frame_rt, imp, tmpl, mzs, ints, ids, n_aas, thr, rt_scale,
                             w=3, use_all=False, fallback=False, fixed=-1):
    """The fragment features re-derived step by step with NumPy scalars of the stated widths; the
    scoring-feature surfaces give the template centres, centre means and cosines."""
    N, O = dint.shape[0], len(imp)
    norm = (ints / seq_sum(ints, -0.0)).astype(F32)
    sc, fc = features.weighted_center_of_mass_1d(tmpl)
    sgrid = np.tile(sc[:O], (N, 1)).astype(F32)
    fgrid = np.tile((fc[:O] * F32(rt_scale)).astype(F32), (N, 1))
    if use_all:
        p = np.array([[seq_sum(prof[i, :O, f]) for f in range(prof.shape[2])] for i in range(N)], F32)
    else:
        q = ex.select_quant_observation_index(prof, frame_rt, imp, tmpl, norm, w, fallback, thr,
                                              fixed_observation_index=fixed)
        p = np.ascontiguousarray(prof[:N, q])
    p = p.reshape(N, prof.shape[2])
    features.center_envelope_1d(p)
    F = p.shape[1]
    c = F // 2
    r = 0 if F < 1 or w < 1 else max(0, min(c, F - 1 - c, w))
    lo = c - r
    wsum = np.array([seq_sum(p[i, lo:c + r + 1]) for i in range(N)], F32)
    areas = np.array([sum(0.5 * F64(F32(F32(p[i, f + 1] + p[i, f]) * F32(frame_rt[f + 1] - frame_rt[f])))
                          for f in range(lo, c + r)) * r if r else 0.0 for i in range(N)], F64)
    mz_c = features.weighted_center_mean_2d(dmz, sgrid, fgrid)
    int_c = features.weighted_center_mean_2d(dint, sgrid, fgrid)
    taken = np.where(int_c > 0, imp[None, :], F32(0)).astype(F32)
    weights = np.array([taken[i].astype(F64) / (F64(seq_sum(taken[i])) + 1e-6) for i in range(N)]).reshape(N, O)
    hmask = (int_c > 0).any(axis=1) if O else np.zeros(N, bool)
    mz_obs = row_mean_oracle(mz_c, weights)
    heights = row_mean_oracle(int_c, weights).astype(F32)
    if N >= 2 and hmask.any():
        sel = norm[:N] / seq_sum(norm[:N], -0.0) if seq_sum(norm[:N], -0.0) > 0 else norm[:N]
        corr = (pearson(areas.astype(F32), sel), pearson(heights, sel))
    else:
        corr = (0.0, 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        fractions = (np.sum(wsum > 0) / F64(N), np.sum(heights > 0) / F64(N),
                     F64(seq_sum(norm[:N][wsum > 0])), F64(seq_sum(norm[:N][heights > 0])))
    errors = ((mz_obs - mzs[:N]) / mzs[:N]) * 1e6
    t = np.array([seq_sum([seq_sum(tmpl[j, s]) for s in range(tmpl.shape[1])]) for j in range(O)], F32)
    rows = [np.array([seq_sum([seq_sum(dint[i, j, s]) for s in range(dint.shape[2])]) for j in range(O)], F32)
            for i in range(N) if wsum[i] > 0]
    cosine = seq_sum(features.cosine_similarity_a1(t, np.array(rows, F32)), -0.0, F64) / len(rows) if rows else 0.0
    order = np.argsort(ints[:N], kind="stable")[::-1]
    k = min(3, N)
    with np.errstate(invalid="ignore", divide="ignore"):
        top3 = seq_sum(errors[order[:k]], -0.0, F64) / F64(k)
        mean = seq_sum(errors, -0.0, F64) / F64(N)
    types = (ids[:N].view(np.uint32) >> 28).astype(np.int64)
    numbers = ((ids[:N].view(np.uint32) >> 16) & 0xFFF).astype(np.int64)
    b, y = seq_sum(wsum[types == 0]), seq_sum(wsum[types == 1])
    log_b = math.log(F64(b) + 1.0) if (types == 0).any() else 0.0
    log_y = math.log(F64(y) + 1.0) if (types == 1).any() else 0.0
    overlap = (0.0, 0.0, 0.0)
    if (types == 0).any() and (types == 1).any():
        pos32 = np.where(types == 0, numbers - 1, (n_aas & 0xFFFFFFFF) - numbers - 1) & 0xFFFFFFFF
        pos = pos32.astype(np.uint32).view(np.int32).astype(F32)
        ymin, bmax = pos[types == 1].min(), pos[types == 0].max()
        ov = ((types == 0) & (pos > ymin)) | ((types == 1) & (pos < bmax))
        m = int(ov.sum())
        overlap = (0.0, 0.0, 15.0) if m == 0 else (
            F64(m), seq_sum(areas[ov], 0.0, F64) / m, seq_sum(errors[ov], 0.0, F64) / m)
    return (O, corr, fractions, cosine, (top3, mean), overlap, (log_b, log_y, log_b - log_y),
            (mz_obs, errors, heights, areas))


def assert_same_features(got, expect):
    assert got[0] == expect[0]
    for g, e in zip(got[1:7], expect[1:7]):
        np.testing.assert_array_equal(np.array(g, F64), np.array(e, F64))
    for g, e, dt in zip(got[7], expect[7], (F64, F64, F32, F64)):
        assert g.dtype == dt
        np.testing.assert_array_equal(g, e)


def fragment_block(rng, n=3, n_obs=2, n_scans=1, n_frames=9, silent=()):
    t = np.arange(n_frames)
    prof = np.exp(-0.5 * ((t - n_frames / 2) / 2.0) ** 2)
    dint = (rng.uniform(0.5, 1.5, (n, n_obs, n_scans, n_frames)) * prof * 1000).astype(F32)
    dint[list(silent)] = 0.0
    dint[0, 1 % n_obs] *= 0.3
    mzs = np.round(rng.uniform(200, 900, n) * 64) / 64
    dmz = np.where(dint > 0, mzs[:, None, None, None] * (1 + 4e-6 * rng.standard_normal(dint.shape)), 0).astype(F32)
    frame_profile = np.cumsum(dint, axis=2, dtype=F32)[:, :, -1]
    tmpl = (rng.uniform(0.5, 1.5, (n_obs, n_scans, n_frames)) * prof * 5e4).astype(F32)
    imp = rng.random(n_obs).astype(F32)
    imp /= seq_sum(imp)
    ints = rng.uniform(0.1, 1.0, n).astype(F32)
    ids = np.array([fragment_id(i % 2, 2 + i) for i in range(n)], np.int32)
    return dict(dense_intensites=dint, dense_mzs=dmz, fragments_frame_profile=frame_profile,
                frame_rt=np.cumsum(rng.uniform(0.8, 1.2, n_frames)).astype(F32), observation_importance=imp,
                template=tmpl, fragment_mzs=mzs, fragment_intensities=ints, fragment_ids=ids, precursor_n_aas=7,
                observation_importance_flatness_threshold=0.05, rt_scale=1.0)


@pytest.mark.parametrize("kw, block", [
    ({}, {}),
    ({"use_all_fragments": True}, {}),
    ({"maximum_window_size": 1, "use_ms2_observation_fallback": True}, {"n_obs": 3}),
    ({"fixed_observation_index": 1}, {"n": 6, "n_scans": 3, "silent": (4,)}),
    ({"maximum_window_size": 0}, {"n": 4}),
])
def test_fragment_features_match_oracle(rng, kw, block):
    args = fragment_block(rng, **block)
    args["rt_scale"] = 0.8
    got = ex.fragment_features(**args, **kw)
    expect = fragment_features_oracle(
        *args.values(), w=kw.get("maximum_window_size", 3), use_all=kw.get("use_all_fragments", False),
        fallback=kw.get("use_ms2_observation_fallback", False), fixed=kw.get("fixed_observation_index", -1))
    assert_same_features(got, expect)


def test_fragment_features_without_fragments(rng):
    args = fragment_block(rng)
    for k in ("dense_intensites", "dense_mzs", "fragments_frame_profile"):
        args[k] = args[k][:0]
    got = ex.fragment_features(**args)
    assert got[0] == 2 and got[1] == (0.0, 0.0) and got[3] == 0.0
    assert np.isnan(got[2][0]) and np.isnan(got[2][1]) and got[2][2:] == (0.0, 0.0)
    assert all(np.isnan(v) for v in got[4]) and got[5] == (0.0, 0.0, 0.0) and got[6] == (0.0, 0.0, 0.0)
    assert [a.shape for a in got[7]] == [(0,)] * 4


def test_top3_ties_take_higher_positions(rng):
    args = fragment_block(rng, n=4)
    args["fragment_intensities"] = np.full(4, 5.0, F32)
    got = ex.fragment_features(**args)
    errors = got[7][1]
    assert got[4][0] == seq_sum(errors[[3, 2, 1]], -0.0, F64) / 3
    # a single fragment never compares, so a NaN intensity does not fault
    one = fragment_block(rng, n=1, n_obs=1)
    one["fragment_intensities"] = np.array([np.nan], F32)
    got = ex.fragment_features(**one)
    assert got[4][0] == got[7][1][0] and got[1] == (0.0, 0.0)


def test_overlap_and_balance_examples(rng):
    args = fragment_block(rng, n=4, n_obs=1)
    args["fragment_ids"] = np.array([fragment_id(0, 2), fragment_id(0, 3), fragment_id(1, 3), fragment_id(1, 4)],
                                    np.int32)
    args["precursor_n_aas"] = 6
    got = ex.fragment_features(**args)
    areas, errors = got[7][3], got[7][1]
    assert got[5] == (2.0, (areas[1] + areas[3]) / 2, (errors[1] + errors[3]) / 2)
    args["fragment_ids"] = np.array([fragment_id(0, 2), fragment_id(0, 3), fragment_id(1, 2), fragment_id(1, 3)],
                                    np.int32)
    assert ex.fragment_features(**args)[5] == (0.0, 0.0, 15.0)
    args["fragment_ids"] = np.array([fragment_id(0, n) for n in (2, 3, 4, 5)], np.int32)
    got = ex.fragment_features(**args)
    assert got[5] == (0.0, 0.0, 0.0) and got[6][1] == 0.0 and got[6][0] > 0
    # positions wrap in 32 bits: n = -2**31 + 3 puts y2 at -2**31 and y3 at 2**31 - 1
    args["fragment_ids"][2:] = [fragment_id(1, 2), fragment_id(1, 3)]
    args["precursor_n_aas"] = 2**31 + 3
    got = ex.fragment_features(**args)
    assert got[5][0] == 3.0
    assert_same_features(got, fragment_features_oracle(*args.values()))


@pytest.mark.parametrize("n_frames, w, area, wsum", [(4, 3, 2.0, 3.0), (5, 3, 8.0, 5.0), (1, 3, 0.0, 1.0),
                                                     (5, 0, 0.0, 1.0)])
def test_window_examples(n_frames, w, area, wsum):
    dint = np.ones((1, 1, 1, n_frames), F32)
    got = ex.fragment_features(dint, dint, np.ones((1, 1, n_frames), F32), np.arange(n_frames, dtype=F32),
                               np.ones(1, F32), np.ones((1, 1, n_frames), F32), np.ones(1), np.ones(1, F32),
                               np.array([fragment_id(0, 2)], np.int32), 5, 0.0, 1.0, maximum_window_size=w)
    assert got[7][3].tolist() == [area]
    assert got[6][0] == math.log(wsum + 1.0)


def test_fragment_features_faults(rng, analysis_panic):
    args = fragment_block(rng, n=3)
    with pytest.raises(analysis_panic, match="range end index 8 out of range for slice of length 5"):
        ex.fragment_features(**{**args, "frame_rt": args["frame_rt"][:5]})
    with pytest.raises(analysis_panic, match="NaN in fragment_intensities"):
        ex.fragment_features(**{**args, "fragment_intensities": np.array([1, np.nan, 2], F32)})
    with pytest.raises(analysis_panic):  # no observation chosen for the profile
        ex.fragment_features(**{**args, "observation_importance": np.zeros(0, F32)})
    got = ex.fragment_features(**{**args, "observation_importance": np.zeros(0, F32), "dense_intensites":
                                  args["dense_intensites"][:, :0], "dense_mzs": args["dense_mzs"][:, :0]},
                               use_all_fragments=True)
    assert got[0] == 0 and got[7][3].tolist() == [0.0] * 3  # an all-zero profile
    with pytest.raises(analysis_panic, match=index_fault(2, 2)):
        ex.fragment_features(**{**args, "fragment_ids": args["fragment_ids"][:2]})
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        ex.fragment_features(**{**args, "fragment_mzs": np.repeat(args["fragment_mzs"], 2)[::2]})
    with pytest.raises(TypeError):
        ex.fragment_features(**args, fixed_observation_index=None)
    # strided blocks read in logical order
    flipped = {k: (np.ascontiguousarray(v[..., ::-1])[..., ::-1] if k in ("dense_intensites", "template") else v)
               for k, v in args.items()}
    assert_same_features(ex.fragment_features(**flipped), ex.fragment_features(**args))


# ---------------------------------------------------------------------------
# Mobility correlation


def mobility_oracle(dense, tmpl, imp, ints):
    O = dense.shape[1]
    scan = np.cumsum(dense, axis=3, dtype=F32)[..., -1] if dense.shape[3] else np.zeros(dense.shape[:3], F32)
    env = features.or_envelope_2d(np.ascontiguousarray(scan))
    if tmpl.shape[2]:
        tp = np.cumsum(tmpl[:O], axis=2, dtype=F32)[..., -1]
    else:
        tp = np.zeros((O, tmpl.shape[1]), F32)
    cff, cft = features.fragment_mobility_correlation(env, features.or_envelope_1d(np.ascontiguousarray(tp)), imp,
                                                      ints)
    return cff, cft, env


@pytest.mark.parametrize("shape, tmpl_extra", [((5, 2, 7, 6), (0, 0)), ((4, 1, 9, 3), (1, 2)),
                                               ((6, 3, 5, 0), (0, 0)), ((2, 2, 5, 4), (0, 0))])
def test_mobility_correlation_matches_composition(rng, shape, tmpl_extra):
    F, O, S, T = shape
    scan_prof = np.exp(-0.5 * ((np.arange(S) - S / 2) / 1.5) ** 2)
    dense = (rng.uniform(0.2, 1.0, shape) * scan_prof[None, None, :, None] * 100).astype(F32)
    dense[0, 0, S // 2] = 0.0  # a dip the envelope fills
    tmpl = rng.random((O + tmpl_extra[0], S + tmpl_extra[1], T + 1)).astype(F32)
    imp = rng.random(O).astype(F32)
    ints = rng.random(F).astype(F32)
    got = ex.calculate_mobility_correlation(True, dense, tmpl, imp, ints, np.zeros((F, O, 3), F32))
    cff, cft, env = mobility_oracle(dense, tmpl, imp, ints)
    assert got[:2] == (cff, cft)
    assert got[2].dtype == F32
    np.testing.assert_array_equal(got[2], env)
    if T == 0 or F < 3:
        assert got[:2] == (0.0, 0.0)


def test_mobility_correlation_without_mobility(rng, analysis_panic):
    got = ex.calculate_mobility_correlation(False, np.full((2, 2, 2, 2), np.nan, F32), np.zeros((0, 0, 0), F32),
                                            np.zeros(0, F32), np.zeros(0, F32), np.zeros((7, 1, 2), F32))
    assert got[:2] == (0.0, 0.0) and got[2].shape == (7, 1, 1) and not got[2].any()
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        ex.calculate_mobility_correlation(False, np.zeros((1, 1, 1, 1), F32), np.zeros((1, 1, 1), F32),
                                          np.zeros(4, F32)[::2], np.zeros(0, F32), np.zeros((1, 1, 1), F32))
    with pytest.raises(analysis_panic):  # fewer template observations than the block has
        ex.calculate_mobility_correlation(True, np.ones((3, 2, 4, 2), F32), np.ones((1, 4, 2), F32),
                                          np.ones(2, F32), np.ones(3, F32), np.zeros((3, 2, 2), F32))


# ---------------------------------------------------------------------------
# Candidate feature vector


def edge64(x, b):
    return 1.0 / (math.exp((F64(x) - F64(F32(b))) / -0.2) + 1.0)


def extract_oracle(a):
    """The candidate row composed from NumPy and the landed kernel surfaces, in the order of the assembler."""
    from quorvane.native._lib import quadrupole

    dp, df = a["dense_precursors"], a["dense_fragments"]
    _, F, O, S, T = df.shape
    if F < 2 or T == 0:
        return None
    start, stop = a["scan_start"], a["scan_stop"]
    ess = max(stop, start + 1)
    n_scans = ess - start
    Tp = dp.shape[4]
    rt_scale = F32(T / Tp) if Tp else F32(1.0)
    iso_mzs, iso_ints, mzr = a["isotope_mzs"], a["isotope_ints"], a["mz_ranges"]
    fpi = a["frag_precursor_index"]
    qtf = np.array([[[edge64(x, mzr[r, 0]) - edge64(x, mzr[r, 1])] * n_scans for r in fpi] for x in iso_mzs],
                   F64).reshape(len(iso_mzs), len(fpi), n_scans)
    qtf_mean = (np.cumsum(qtf, axis=0)[-1] / len(iso_mzs))[None, :, :, None]
    tmpl = quadrupole.calculate_template_single(qtf, dp, iso_ints)
    raw = np.array([seq_sum([seq_sum(tmpl[o, s]) for s in range(n_scans)]) for o in range(len(fpi))], F32)
    total = seq_sum(raw, -0.0)
    imp = (raw / total if total != 0 else np.full(len(fpi), F32(1) / F32(len(fpi)))).astype(F32)
    det = np.zeros(3, F32)
    w = a["maximum_window_size"]
    if F == len(a["frag_ints"]):
        fmp = np.fmax.reduce(np.fmax.reduce(df[0], axis=2, initial=0.0), axis=1, initial=0.0).astype(F32)
        c = T // 2
        r = ex.centered_window_radius(T, w)
        det = features.detectable_fragment_features(np.ascontiguousarray(fmp), a["frag_ints"],
                                                    a["ms2_detection_floor"], c - r, min(c + r + 1, T))
    cols = [a[k] for k in ("frag_theoretical_mzs", "frag_mzs", "frag_ints", "frag_ids", "frag_cards")]
    ok, masked, second, theo, mzs, ints, ids, cards, keep = ex.filter_fragments_by_observation(qtf_mean, df, *cols)
    if not ok or not seq_sum(a["frag_ints"][:F][keep], -0.0) > 0:
        return None
    n = masked.shape[0]
    ffp = np.cumsum(masked, axis=2, dtype=F32)[:, :, -1] if S else np.zeros((n, O, T), F32)
    tfp = features.or_envelope_1d(np.ascontiguousarray(np.cumsum(tmpl, axis=1, dtype=F32)[:, -1]))
    rts = a["rts"]
    lo, hi = np.searchsorted(rts, F32(a["rt_start"])), np.searchsorted(rts, F32(a["rt_stop"]))
    frame_rt = rts[lo:max(hi, lo):max(len(mzr), 1)].copy()
    pf = features.precursor_features(iso_mzs.astype(F32), iso_ints, dp, imp)
    thr = a["observation_importance_flatness_threshold"]
    q, qwi = -1, -1
    if not a["use_all_fragments"] and seq_sum(ints, -0.0) > 0:
        norm = (ints / seq_sum(ints, -0.0)).astype(F32)
        hits = np.flatnonzero(fpi == a["quant_window_index"]) if a["quant_window_index"] >= 0 else []
        fixed = int(hits[0]) if len(hits) else -1
        q = ex.select_quant_observation_index(ffp, frame_rt, imp, tmpl, norm, w, True, thr,
                                              fixed_observation_index=fixed)
        qwi = int(fpi[q]) if 0 <= q < len(fpi) else -1
    ff = ex.fragment_features(masked, second, ffp, frame_rt, imp, tmpl, mzs, ints, ids, a["n_aas"], thr, rt_scale,
                              w, a["use_all_fragments"], True, q)
    cff, cft, scan_prof = ex.calculate_mobility_correlation(a["has_mobility"], masked, tmpl, imp, ints, ffp)
    types = (ids.view(np.uint32) >> 28)
    numbers = (ids.view(np.uint32) >> 16) & 0xFFF
    if 0 <= q < O:  # the quantification traces, centred after the fragment features
        traces = np.ascontiguousarray(ffp[:, q, :])
        features.center_envelope_1d(traces)
        ffp[:, q, :] = traces
    rt_width = F64(F32(F32(a["rt_stop"]) - F32(a["rt_start"])))
    prof = scores.profile_features(a["mobilities"], a["has_mobility"], ints, types.astype(np.uint8), imp, scan_prof,
                                   ffp, tfp, start, ess, rt_width)
    add = features.calculate_additional_features(masked, second, theo, ints, types.astype(np.int32),
                                                 numbers.astype(np.int32))
    mob = a["mobilities"]
    columns_ = [
        mob[start] - mob[ess - 1], F32(a["rt_stop"]) - F32(a["rt_start"]), a["rt_observed"], mob[a["scan_center"]],
        *pf[0], *pf[2], pf[1], *pf[3], *pf[4],
        ff[0], *ff[1], *ff[2], ff[3], F32(keep.sum()) / F32(F), cff, cft,
        *prof[0], *prof[1], *prof[2], prof[3],
        *ff[4], *ff[5], *ff[6],
        *add[0], *add[1], *add[2], *add[3], *add[4],
    ]
    assert len(columns_) == 61
    nf = a["n_features"]
    feats = np.zeros(nf, F32)
    feats[:61] = np.array(columns_, F64).astype(F32)
    if nf >= 64:
        feats[61:64] = det
    frag = (np.full(n, a["precursor_index"], np.uint32), theo, mzs, ff[7][0], ff[7][2], ff[7][3].astype(F32),
            ff[7][1].astype(F32), ids.view(np.uint32), prof[4])
    return (True, feats, qwi, *frag)


RESULT_DTYPES = [np.uint32, F64, F64, F64, F32, F32, F32, np.uint32, F32]


def assert_same_row(got, expect):
    assert got[0] is expect[0] and got[2] == expect[2]
    assert got[1].dtype == F32
    np.testing.assert_array_equal(got[1], expect[1])
    for g, e, dt in zip(got[3:], expect[3:], RESULT_DTYPES):
        assert g.dtype == dt
        np.testing.assert_array_equal(g, e)


CANDIDATES = [
    ({}, {}),
    ({"n_scans": 5}, {}),
    ({"n_scans": 4, "obs": (2, 1, 3)}, {"quant_window_index": 3}),
    ({}, {"use_all_fragments": True, "n_features": 72}),
    ({"n_frag": 12, "silent": (1, 4, 7)}, {"maximum_window_size": 5, "quant_window_index": 2}),
    ({"obs": (1,), "n_frames": 17}, {"maximum_window_size": 0, "ms2_detection_floor": 1e9}),
    ({"n_frag": 6}, {"frag_ints_extra": True}),
    ({"precursor_mz": 430.0, "obs": (1, 2)}, {"scan_stop": 0, "n_features": 61}),
    ({}, {"no_precursor_frames": True}),  # rt_scale 1.0
]


@pytest.mark.parametrize("build, override", CANDIDATES)
def test_candidate_row_composes_the_kernels(build, override):
    rng = np.random.default_rng(5 + len(CANDIDATES))
    a = make_candidate(rng, **build)
    override = dict(override)
    if override.pop("no_precursor_frames", False):
        a["dense_precursors"] = a["dense_precursors"][..., :0]
    if override.pop("frag_ints_extra", False):  # longer library columns: no detectability
        for k in ("frag_theoretical_mzs", "frag_mzs", "frag_ints", "frag_ids", "frag_cards"):
            a[k] = np.concatenate([a[k], a[k][:2]])
    a.update(override)
    if a["dense_precursors"].shape[4] > 3:  # a precursor block of another frame count
        a["dense_precursors"] = np.ascontiguousarray(a["dense_precursors"][..., 1:])
    got = ex.extract_candidate_features(**a)
    expect = extract_oracle(a)
    assert expect is not None
    assert_same_row(got, expect)
    assert len(got[3]) >= 2
    if a.get("frag_ints_extra") or len(a["frag_ints"]) != a["dense_fragments"].shape[1]:
        assert got[1][61:64].tolist() == [0, 0, 0]
    # negative strides read in logical order
    b = dict(a)
    for k in ("dense_precursors", "dense_fragments"):
        b[k] = np.ascontiguousarray(a[k][..., ::-1])[..., ::-1]
    assert_same_row(ex.extract_candidate_features(**b), got)


def assert_rejected(got, n_features):
    assert got[0] is False and got[2] == -1
    assert got[1].dtype == F32 and got[1].shape == (n_features,) and not got[1].any()
    assert [(g.dtype, g.shape) for g in got[3:]] == [(dt, (0,)) for dt in RESULT_DTYPES]


@pytest.mark.parametrize("mutate", [
    lambda a: a.update(dense_fragments=a["dense_fragments"][:, :1]),  # one fragment
    lambda a: a.update(dense_fragments=a["dense_fragments"][..., :0]),  # no frame
    lambda a: a.update(dense_fragments=a["dense_fragments"][:, :, :0]),  # no observation
    lambda a: a.update(dense_fragments=a["dense_fragments"][:, :, :, :0]),  # no scan
    lambda a: a["dense_fragments"][0, 1:].fill(0.0),  # one fragment with signal
])
def test_rejected_candidates(rng, mutate):
    a = make_candidate(rng)
    mutate(a)
    assert_rejected(ex.extract_candidate_features(**a), 64)


def test_two_kept_fragments_are_accepted_in_library_order(rng):
    a = make_candidate(rng, n_frag=5, silent=(0, 2, 4))
    got = ex.extract_candidate_features(**a)
    assert got[0] is True and len(got[3]) == 2
    np.testing.assert_array_equal(got[4], a["frag_theoretical_mzs"][[1, 3]])
    np.testing.assert_array_equal(got[10], a["frag_ids"][[1, 3]].view(np.uint32))
    assert got[1][25] == F32(2) / F32(5)


def test_observed_fraction_counts_offered_fragments(rng):
    a = make_candidate(rng, n_frag=10, silent=(0, 1, 3, 5, 6, 8))
    assert ex.extract_candidate_features(**a)[1][25] == F32(0.4)


def test_zero_library_intensities_reject_the_candidate(rng):
    # the kept fragments' library intensities sum to 0: every rescaled intensity would be NaN
    a = make_candidate(rng, n_frag=4, silent=(2, 3))
    a["frag_ints"] = np.array([0.0, 0.0, 0.7, 0.3], F32)
    assert_rejected(ex.extract_candidate_features(**a), 64)
    kept = ex.fragment_apply_mask(a["frag_theoretical_mzs"], a["frag_mzs"], a["frag_ints"], a["frag_ids"],
                                  a["frag_cards"], np.array([True, True, False, False]))
    assert np.isnan(kept[2]).all()
    a["frag_ints"] = np.array([0.0, 0.5, 0.0, 0.0], F32)  # one kept intensity suffices
    assert ex.extract_candidate_features(**a)[0] is True
    a["frag_ints"] = np.array([np.nan, 0.5, 0.0, 0.0], F32)  # a NaN sum is not above 0 either
    a["ms2_detection_floor"] = 1e30
    assert_rejected(ex.extract_candidate_features(**a), 64)


@pytest.mark.parametrize("n_features", [61, 62, 63, 64, 72])
def test_feature_vector_width(n_features):
    a = make_candidate(np.random.default_rng(3))
    full = ex.extract_candidate_features(**a)[1]
    assert full[61:64].any()
    a["n_features"] = n_features
    got = ex.extract_candidate_features(**a)[1]
    assert got.shape == (n_features,)
    np.testing.assert_array_equal(got[:61], full[:61])
    if n_features >= 64:
        np.testing.assert_array_equal(got[61:64], full[61:64])
        assert not got[64:].any()
    else:
        assert not got[61:].any()


@pytest.mark.parametrize("n_features", [60, 1, 0])
def test_short_feature_vector_faults_after_the_kernels(rng, analysis_panic, n_features):
    a = make_candidate(rng)
    a["n_features"] = n_features
    with pytest.raises(analysis_panic, match=index_fault(n_features, n_features)):
        ex.extract_candidate_features(**a)
    a["dense_fragments"] = a["dense_fragments"][:, :1]
    assert_rejected(ex.extract_candidate_features(**a), n_features)


@pytest.mark.parametrize("scans, fault", [
    ((0, 1, 3), index_fault(3, 3)),  # scan_center first
    ((3, 4, 0), index_fault(3, 3)),
    ((1, 2**40, 0), index_fault(3, 2**40 - 1)),  # checked before anything is sized from the range
    ((2, 0, 0), None),  # one scan wide: column 0 is 0.0
])
def test_mobility_indices(rng, analysis_panic, scans, fault):
    a = make_candidate(rng)
    a["mobilities"] = np.array([1.2, 1.1, 1.0], F32)
    a["scan_start"], a["scan_stop"], a["scan_center"] = scans
    if fault is None:
        got = ex.extract_candidate_features(**a)
        assert got[1][0] == 0.0 and got[1][3] == F32(1.2)
        return
    with pytest.raises(analysis_panic, match=fault):
        ex.extract_candidate_features(**a)


def test_fixed_quantification_window_is_the_first_match(rng):
    a = make_candidate(rng, obs=(5, 3, 3), precursor_mz=480.0)
    a["mz_ranges"] = np.array([[400 + 25 * r, 425 + 25 * r] for r in range(6)], F32)
    a["frag_precursor_index"] = np.array([5, 3, 3], np.int64)
    a["rts"] = np.repeat(np.arange(100, dtype=F32), 6)
    a["quant_window_index"] = 3
    got = ex.extract_candidate_features(**a)
    assert got[2] == 3
    assert_same_row(got, extract_oracle(a))
    a["use_all_fragments"] = True
    assert ex.extract_candidate_features(**a)[2] == -1


def test_frame_window_outside_the_grid_faults(rng, analysis_panic):
    a = make_candidate(rng)
    a["rt_start"], a["rt_stop"] = 500.0, 520.0  # frame_rt is empty
    with pytest.raises(analysis_panic, match="range end index 14 out of range for slice of length 0"):
        ex.extract_candidate_features(**a)


def test_extract_argument_checks(rng):
    a = make_candidate(rng)
    for key, value, exc in [("precursor_index", 2**32, OverflowError), ("scan_start", -1, OverflowError),
                            ("n_features", -1, OverflowError), ("frag_ids", a["frag_ids"].view(np.uint32), TypeError),
                            ("has_mobility", 1, TypeError), ("dense_fragments", a["dense_fragments"][0], TypeError)]:
        with pytest.raises(exc):
            ex.extract_candidate_features(**{**a, key: value})
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        ex.extract_candidate_features(**{**a, "rts": np.repeat(a["rts"], 2)[::2]})
    b = {**a, "rts": a["rts"][:0:2]}  # an empty strided array passes
    with pytest.raises(BaseException, match="range end index"):
        ex.extract_candidate_features(**b)


def test_fragment_features_block_shape_faults(rng, analysis_panic):
    args = fragment_block(rng, n=3, n_obs=2)
    with pytest.raises(analysis_panic):  # intensity block with more observations than the importance
        ex.fragment_features(**{**args, "dense_intensites": np.concatenate([args["dense_intensites"]] * 2, 1)})
    with pytest.raises(analysis_panic):  # m/z block with more fragments than the intensity block
        ex.fragment_features(**{**args, "dense_mzs": np.concatenate([args["dense_mzs"]] * 2, 0)})
    with pytest.raises(analysis_panic, match=index_fault(2, 2)):  # fewer m/z rows: met at the mass errors
        ex.fragment_features(**{**args, "dense_mzs": args["dense_mzs"][:2]})
    with pytest.raises(analysis_panic, match=index_fault(1, 1)):  # a template with fewer observations
        ex.fragment_features(**{**args, "template": args["template"][:1]})
    with pytest.raises(analysis_panic, match="ndarray: index out of bounds"):  # a profile without frames
        ex.fragment_features(**{**args, "fragments_frame_profile": args["fragments_frame_profile"][:, :, :0]})
    # fewer m/z observations: the observed m/z averages over the ones there are
    got = ex.fragment_features(**{**args, "dense_mzs": np.ascontiguousarray(args["dense_mzs"][:, :1])})
    assert got[7][0].shape == (3,)


def test_fragment_block_without_channels(rng, analysis_panic):
    a = make_candidate(rng)
    a["dense_fragments"] = a["dense_fragments"][:0]
    with pytest.raises(analysis_panic, match="assertion failed: index < dim"):
        ex.extract_candidate_features(**a)
    a["frag_ints"] = np.concatenate([a["frag_ints"], [1.0]]).astype(F32)  # no detectability step
    with pytest.raises(analysis_panic) as info:
        ex.extract_candidate_features(**a)
    assert "index < dim" not in str(info.value)
