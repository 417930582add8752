"""Submodule `scores`: half-maximum widths, retention shift and profile features."""
import math

import numpy as np
import pytest

from quorvane.native._lib import scores

f32 = np.float32
NAN = math.nan


def a32(*rows):
    return np.array(rows, np.float32)


# ---------------------------------------------------------------------------
# Independent float32 oracles (sequential sums via np.cumsum, which never
# reassociates)


def seqsum(values, dtype=np.float32):
    values = np.asarray(values, dtype)
    return dtype(0) if values.size == 0 else np.cumsum(values, dtype=dtype)[-1]


def fwhm_oracle(row, width):
    row = np.asarray(row, np.float32)
    if row.size == 0:
        return NAN
    finite = row[~np.isnan(row)]
    m = float(finite.max()) if finite.size else -math.inf
    k = int(np.count_nonzero(row.astype(np.float64) > m * 0.5))
    return width * (k / row.size)


def weighted_fwhm_oracle(profile, importance, width, intensity):
    total = f32(0)
    for i in range(profile.shape[0]):
        obs = f32(0)
        for j in range(profile.shape[1]):
            obs = f32(obs + f32(f32(fwhm_oracle(profile[i, j], width)) * importance[j]))
        total = f32(total + f32(obs * intensity[i]))
    return float(total)


def apex(row):
    best = 0
    for k in range(1, len(row)):
        if row[k] > row[best]:
            best = k
    return best


def rt_shift_oracle(profile, importance, n_obs):
    centre = math.floor(profile.shape[2] * 0.5)
    shift = 0.0
    for i in range(n_obs):
        med = float(np.median([apex(profile[f, i]) for f in range(profile.shape[0])]))
        shift += float(importance[i]) * (float(f32(med)) - centre)
    return shift


def centre(row):
    n = f32(len(row))
    mean = f32(seqsum(row) / n)
    c = (row - mean).astype(np.float32)
    return c, f32(np.sqrt(f32(seqsum(c * c) / n)))


def corr(a, sa, b, sb):
    return f32(f32(seqsum(a * b) / f32(len(a))) / f32(f32(sb * sa) + f32(1e-12)))


def profile_oracle(intensity, types, importance, frame, template, rt_width):
    n, n_obs, n_frames = frame.shape
    order = list(np.argsort(intensity[:n], kind="stable"))[::-1]
    W = np.zeros((n, n), np.float32)
    v = np.zeros(n, np.float32)
    use_template = len(importance) == n_obs and template.shape[1] == n_frames
    with np.errstate(invalid="ignore", divide="ignore"):
        for j in range(n_obs):
            rows = [centre(frame[a, j]) for a in range(n)]
            for a in range(n):
                for b in range(n):
                    W[a, b] = f32(corr(rows[a][0], rows[a][1], rows[b][0], rows[b][1]) * importance[j]) + W[a, b]
            if use_template:
                t, st = centre(template[j])
                for a in range(n):
                    v[a] = f32(corr(rows[a][0], rows[a][1], t, st) * importance[j]) + v[a]
        wfc = np.array([seqsum(W[a] * intensity[:n]) for a in range(n)], np.float32)
        mean = float(f32(seqsum(wfc) / f32(n)))
        top = order[:3]
        top3 = float(f32(seqsum([W[a, b] for a in top for b in top]) / f32(len(top) ** 2)))
    series = []
    for code in (0, 1):
        idx = [i for i in order if types[i] == code]
        if idx:
            c = sum(float(wfc[i]) for i in idx[:3]) / min(len(idx), 3)
            series += [float(f32(c)), float(len(idx))]
        else:
            series += [0.0, 0.0]
    tc = float(seqsum(v * intensity[:n])) if use_template else 0.0
    rt_fwhm = weighted_fwhm_oracle(frame, importance, rt_width, intensity)
    return (mean, top3, tc), tuple(series), rt_fwhm, rt_shift_oracle(frame, importance, len(importance)), wfc


def profile_call(intensity, types, importance, frame, template, rt_width=3.0, *, mobilities=None, scan=None,
                 has_mobility=False, scan_start=0, scan_stop=1):
    if mobilities is None:
        mobilities = np.zeros(1, np.float32)
    if scan is None:
        scan = np.zeros((0, 0, 0), np.float32)
    return scores.profile_features(mobilities, has_mobility, intensity, types, importance, scan, frame, template,
                                   scan_start, scan_stop, rt_width)


# ---------------------------------------------------------------------------
# Registration


def test_registration_order_and_signatures():
    assert scores.__all__ == ["get_peak_fwhm", "get_mobility_fwhm", "get_rt_fwhm", "get_rt_shift",
                              "profile_features"]
    assert scores.__name__ == "quorvane.native._lib.scores"
    assert scores.get_rt_shift.__text_signature__ == "(fragments_frame_profile, observation_importance, n_observations)"
    assert scores.profile_features.__text_signature__ == (
        "(mobilities, has_mobility, fragment_intensity, fragment_type, observation_importance, "
        "fragments_scan_profile, fragments_frame_profile, template_frame_profile, scan_start, scan_stop, rt_width)")
    for name in scores.__all__:
        assert getattr(scores, name).__doc__.endswith(f"Port of `scores.{name}`.")


# ---------------------------------------------------------------------------
# Half-maximum widths


@pytest.mark.parametrize("values, width, expected", [
    ([1, 2, 3, 4], 10.0, 5.0),
    ([1, 2, 2, 4], 10.0, 2.5),        # values equal to half do not count
    ([], 10.0, NAN),
    ([NAN, NAN], 10.0, 0.0),          # max is -inf, nothing above it counts
    ([NAN, 4, 1, 3], 8.0, 4.0),       # NaN counts in the length only
    ([-1, -2], 1.0, 0.0),             # half of a negative max lies above every value
])
def test_get_peak_fwhm_table(values, width, expected):
    got = scores.get_peak_fwhm(np.array(values, np.float32), width)
    assert got == expected or (math.isnan(expected) and math.isnan(got))


def test_get_peak_fwhm_random_against_oracle(rng):
    for trial in range(40):
        row = rng.normal(size=rng.integers(1, 40)).astype(np.float32)
        row[rng.random(row.size) < 0.2] = NAN
        if trial % 4 == 0:
            row = -np.abs(row)  # a negative maximum
        assert scores.get_peak_fwhm(row, 7.5) == fwhm_oracle(row, 7.5)
    tiny = np.array([1e-45, 0, 0, 0, 0, 0, 0, 0, 1e-45, 0], np.float32)  # half of the maximum is not a float32
    assert scores.get_peak_fwhm(tiny, 1.0) == fwhm_oracle(tiny, 1.0) == 0.2
    signed_zero = np.array([-0.0] * 9 + [0.0], np.float32)
    assert scores.get_peak_fwhm(signed_zero, 1.0) == 0.0


def test_width_cores_against_oracle_on_strided_views(rng):
    base = rng.random((9, 4, 5), dtype=np.float32)
    profile = base.transpose(2, 1, 0)[:, ::-1, ::2]  # (5, 4, 5), negative and step strides
    importance = rng.random(4, dtype=np.float32)
    intensity = rng.random(6, dtype=np.float32)  # one extra entry, ignored
    assert scores.get_rt_fwhm(profile, importance, 2.5, intensity) == weighted_fwhm_oracle(
        profile, importance, 2.5, intensity)
    mobilities = np.linspace(1.2, 0.6, 8, dtype=np.float32)
    width = float(f32(mobilities[1] - mobilities[5]))
    assert scores.get_mobility_fwhm(mobilities, profile, importance, 1, 6, intensity) == weighted_fwhm_oracle(
        profile, importance, width, intensity)


def test_width_edge_cases():
    one = a32([[1, 2, 3, 4]])  # (1, 1, 4)
    w = np.ones(1, np.float32)
    assert scores.get_rt_fwhm(np.zeros((0, 2, 3), np.float32), np.zeros(0, np.float32), 4.0,
                              np.zeros(0, np.float32)) == 0.0
    assert scores.get_rt_fwhm(one, w, 10.0, w) == 5.0
    no_obs = np.zeros((2, 0, 3), np.float32)
    assert scores.get_rt_fwhm(no_obs, np.zeros(0, np.float32), 1.0, a32(1, 2)) == 0.0
    assert math.isnan(scores.get_rt_fwhm(no_obs, np.zeros(0, np.float32), 1.0, a32(1, math.inf)))
    assert math.isnan(scores.get_rt_fwhm(np.zeros((1, 1, 0), np.float32), w, 1.0, w))
    mob = a32(1.0, 0.75, 0.5, 0.25)
    assert scores.get_mobility_fwhm(mob, one[:, :, :3], w, 0, 3, w) == float(f32(0.5 * (2 / 3)))


def test_width_index_faults(analysis_panic):
    prof = np.ones((2, 2, 3), np.float32)
    w2, w1 = np.ones(2, np.float32), np.ones(1, np.float32)
    mob = np.ones(3, np.float32)
    faults = [
        lambda: scores.get_mobility_fwhm(mob, prof, w2, 0, 0, w2),  # scan_stop - 1 on 0
        lambda: scores.get_mobility_fwhm(mob, prof, w2, 3, 3, w2),
        lambda: scores.get_mobility_fwhm(mob, prof, w2, 0, 4, w2),
        lambda: scores.get_mobility_fwhm(mob, np.zeros((0, 1, 1), np.float32), w2, 0, 0, w2),
        lambda: scores.get_rt_fwhm(prof, w2, 1.0, w1),  # fragment_intensity short
        lambda: scores.get_rt_fwhm(prof, w1, 1.0, w2),  # observation_importance short
    ]
    for call in faults:
        with pytest.raises(analysis_panic):
            call()


def test_width_argument_errors():
    prof = np.ones((1, 1, 3), np.float32)
    w = np.ones(1, np.float32)
    with pytest.raises(TypeError, match="not contiguous"):
        scores.get_rt_fwhm(prof, np.ones(4, np.float32)[::2], 1.0, w)
    with pytest.raises(TypeError, match="not contiguous"):
        scores.get_peak_fwhm(np.ones(6, np.float32)[::2], 1.0)
    with pytest.raises(TypeError):
        scores.get_rt_fwhm(prof.astype(np.float64), w, 1.0, w)
    with pytest.raises(OverflowError):
        scores.get_mobility_fwhm(w, prof, w, -1, 1, w)
    # empty strided arrays pass the contiguity check
    assert scores.get_rt_fwhm(np.zeros((0, 1, 3), np.float32), w, 1.0, np.zeros(4, np.float32)[::2][:0]) == 0.0


# ---------------------------------------------------------------------------
# Retention shift


def profile_with_apexes(apexes, n_frames):
    p = np.zeros((len(apexes), 1, n_frames), np.float32)
    for f, k in enumerate(apexes):
        p[f, 0, k] = 1.0
    return p


@pytest.mark.parametrize("apexes, expected", [([1, 4], -1.0), ([5, 1, 4], 2.0)])
def test_get_rt_shift_examples(apexes, expected):
    assert scores.get_rt_shift(profile_with_apexes(apexes, 6), a32(2.0), 1) == expected


@pytest.mark.parametrize("row, shift", [
    ([5, 5, 1], -1.0),          # first maximum wins: apex 0, centre 1
    ([1, 5, 5], 0.0),
    ([NAN, 5, 1], -1.0),        # NaN in frame 0 keeps the apex at 0
    ([1, NAN, 3], 1.0),         # a NaN never becomes the apex
])
def test_get_rt_shift_apex_rules(row, shift):
    assert scores.get_rt_shift(a32([[*row]]), a32(1.0), 1) == shift


def test_get_rt_shift_edges_and_oracle(rng, analysis_panic):
    assert scores.get_rt_shift(np.ones((3, 2, 1), np.float32), a32(1, 2), 2) == 0.0
    assert scores.get_rt_shift(np.zeros((0, 0, 0), np.float32), np.zeros(0, np.float32), 0) == 0.0
    prof = rng.random((5, 3, 8), dtype=np.float32)
    imp = rng.random(3, dtype=np.float32)
    assert scores.get_rt_shift(prof, imp, 2) == rt_shift_oracle(prof, imp, 2)
    # n_observations is the argument, not the observation axis
    assert scores.get_rt_shift(prof, imp, 3) == rt_shift_oracle(prof, imp, 3)
    for call in (lambda: scores.get_rt_shift(np.zeros((0, 1, 4), np.float32), a32(1), 1),
                 lambda: scores.get_rt_shift(prof, imp, 4),
                 lambda: scores.get_rt_shift(prof, imp[:1], 2)):
        with pytest.raises(analysis_panic):
            call()
    # with fewer than two frames the profile rows are not read, nor anything allocated per fragment
    assert scores.get_rt_shift(np.ones((2, 1, 1), np.float32), a32(1, 1, 1), 3) == 0.0
    assert scores.get_rt_shift(np.zeros((2**40, 1, 0), np.float32), a32(1), 1) == 0.0


def test_get_rt_shift_oracle_many_fragments(rng):
    # more fragments than a vector holds, repeated maxima, NaN at frame 0 and inside, a strided view
    prof = np.round(rng.random((19, 2, 23)) * 4).astype(np.float32)
    prof[3, 0, 0] = NAN
    prof[5, 1, 7] = NAN
    prof[11, :, :] = NAN
    imp = a32(0.7, 0.3)
    assert scores.get_rt_shift(prof, imp, 2) == rt_shift_oracle(prof, imp, 2)
    view = prof[::-2, :, 1::2]
    assert scores.get_rt_shift(view, imp, 2) == rt_shift_oracle(view, imp, 2)


# ---------------------------------------------------------------------------
# Profile features


def check_profile(result, expected):
    (corrs, series, widths, shift, wfc) = result
    e_corrs, e_series, e_rt_fwhm, e_shift, e_wfc = expected
    np.testing.assert_array_equal(np.array(corrs), np.array(e_corrs))
    assert series == e_series
    assert widths[0] == float(f32(e_rt_fwhm)) or (math.isnan(widths[0]) and math.isnan(e_rt_fwhm))
    assert shift == e_shift
    assert wfc.dtype == np.float32
    np.testing.assert_array_equal(wfc, e_wfc)


def test_profile_features_random_against_f32_oracle(rng):
    for trial in range(6):
        n, n_obs, n_frames = int(rng.integers(1, 7)), int(rng.integers(1, 4)), int(rng.integers(2, 12))
        frame = rng.gamma(2.0, size=(n_frames, n_obs, n)).astype(np.float32).transpose(2, 1, 0)  # strided
        if trial % 2:
            frame = np.ascontiguousarray(frame)
        intensity = rng.choice(a32(0.5, 1, 2, 3), size=n).astype(np.float32)  # ties
        types = rng.integers(0, 3, size=n).astype(np.uint8)
        importance = rng.random(n_obs, dtype=np.float32)
        template = rng.random((n_obs + trial % 2, n_frames), dtype=np.float32)
        got = profile_call(intensity, types, importance, frame, template, 2.5)
        check_profile(got, profile_oracle(intensity, types, importance, frame, template, 2.5))
        assert got[2][1] == 0.0  # no mobility


def test_profile_correlations_cross_check_with_corrcoef(rng):
    frame = rng.random((3, 1, 20), dtype=np.float32)
    intensity = a32(1, 0, 0)
    _, _, _, _, wfc = profile_call(intensity, np.zeros(3, np.uint8), a32(1), frame, np.zeros((1, 20), np.float32))
    # W[a, 0] * intensity[0]: the correlation of each fragment with fragment 0
    ref = np.corrcoef(frame[:, 0, :].astype(np.float64))[:, 0]
    np.testing.assert_allclose(wfc, ref, rtol=1e-5)


def test_profile_single_fragment_and_ion_series():
    frame = a32([1, 3, 2, 5])[None]  # (1, 1, 4)
    res = profile_call(a32(2), np.zeros(1, np.uint8), a32(0.5), frame, np.zeros((1, 4), np.float32))
    w00 = res[0][1]
    assert abs(w00 - 0.5) < 1e-6  # variance / (variance + 1e-12) times the weight
    assert res[4][0] == f32(w00 * 2)
    assert res[1] == (res[4][0], 1.0, 0.0, 0.0)
    # an all-zero profile correlates 0 with itself
    res = profile_call(a32(2), np.ones(1, np.uint8), a32(1), np.zeros((1, 1, 4), np.float32),
                       np.zeros((1, 4), np.float32))
    assert res[0][:2] == (0.0, 0.0) and res[1] == (0.0, 0.0, 0.0, 1.0)


def test_profile_ion_series_uses_three_most_intense(rng):
    n = 6
    frame = rng.random((n, 2, 9), dtype=np.float32)
    intensity = a32(1, 1, 2, 3, 1, 5)  # equal ones: the higher index counts as more intense
    types = np.array([0, 0, 0, 0, 0, 7], np.uint8)
    imp = a32(0.25, 0.75)
    (_, (b_corr, b_count, y_corr, y_count), _, _, wfc) = profile_call(intensity, types, imp, frame,
                                                                      np.zeros((2, 9), np.float32))
    # b order: 3, 2, 4, 1, 0 -> first three 3, 2, 4
    assert b_count == 5.0 and (y_corr, y_count) == (0.0, 0.0)
    assert b_corr == float(f32((float(wfc[3]) + float(wfc[2]) + float(wfc[4])) / 3))


def test_profile_empty_frames_and_template_rules(rng):
    frame = np.zeros((2, 1, 0), np.float32)
    (corrs, series, widths, shift, wfc) = profile_call(a32(1, 2), np.array([0, 1], np.uint8), a32(1), frame,
                                                       np.zeros((1, 0), np.float32))
    assert all(math.isnan(c) for c in corrs) and math.isnan(series[0]) and math.isnan(series[2])
    assert math.isnan(widths[0]) and shift == 0.0 and np.isnan(wfc).all()
    frame = rng.random((3, 2, 5), dtype=np.float32)
    args = (a32(1, 2, 3), np.zeros(3, np.uint8), a32(0.5, 0.5), frame)
    assert profile_call(*args, np.ones((2, 4), np.float32))[0][2] == 0.0  # template columns differ
    tmpl = rng.random((2, 5), dtype=np.float32)
    assert profile_call(*args, tmpl)[0][2] != 0.0
    # identical profiles with weights summing to 1: W about 1 everywhere
    same = np.repeat(rng.random((1, 2, 5), dtype=np.float32), 2, axis=0)
    (c, _, _, _, wfc) = profile_call(a32(1, 2), np.zeros(2, np.uint8), a32(0.5, 0.5), same, same[0])
    assert abs(c[1] - 1) < 1e-5 and abs(c[2] - 3) < 1e-5
    np.testing.assert_allclose(wfc, [3, 3], rtol=1e-5)


def test_profile_mobility_width():
    rng = np.random.default_rng(5)
    frame = rng.random((2, 1, 4), dtype=np.float32)
    scan = rng.random((2, 1, 6), dtype=np.float32)
    mob = np.linspace(1.0, 0.5, 6, dtype=np.float32)
    res = profile_call(a32(1, 2), np.zeros(2, np.uint8), a32(1), frame, np.zeros((1, 4), np.float32),
                       mobilities=mob, scan=scan, has_mobility=True, scan_start=1, scan_stop=5)
    assert res[2][1] == scores.get_mobility_fwhm(mob, scan, a32(1), 1, 5, a32(1, 2))
    # without mobility nothing of the mobility inputs is read
    res = profile_call(a32(1, 2), np.zeros(2, np.uint8), a32(1), frame, np.zeros((1, 4), np.float32),
                       mobilities=np.zeros(0, np.float32), scan_start=9, scan_stop=0)
    assert res[2][1] == 0.0


def test_profile_faults(analysis_panic):
    frame = np.ones((2, 2, 3), np.float32)
    ok = dict(intensity=a32(1, 2), types=np.zeros(2, np.uint8), importance=a32(1, 1), frame=frame,
              template=np.ones((2, 3), np.float32))
    with pytest.raises(analysis_panic, match="NaN in fragment_intensity"):
        profile_call(**{**ok, "intensity": a32(1, NAN)})
    for bad in ({"intensity": a32(1)}, {"types": np.zeros(1, np.uint8)}, {"importance": a32(1)},
                {"importance": a32(1, 1, 1)}, {"template": np.ones((1, 3), np.float32)},
                {"frame": np.zeros((0, 2, 3), np.float32)}):
        with pytest.raises(analysis_panic):
            profile_call(**{**ok, **bad})
    with pytest.raises(analysis_panic):  # the mobility width's own checks
        profile_call(**ok, mobilities=np.ones(3, np.float32), scan=frame, has_mobility=True, scan_stop=0)
    # a lone NaN intensity is never compared
    assert len(profile_call(a32(NAN), np.zeros(1, np.uint8), a32(1, 1), frame[:1], ok["template"])) == 5
    # no fragments and no weights is fine
    res = profile_call(np.zeros(0, np.float32), np.zeros(0, np.uint8), np.zeros(0, np.float32),
                       np.zeros((0, 0, 3), np.float32), np.zeros((0, 3), np.float32))
    assert math.isnan(res[0][0]) and res[4].shape == (0,)


def test_profile_argument_errors():
    frame = np.ones((2, 1, 3), np.float32)
    with pytest.raises(TypeError, match="not contiguous"):
        profile_call(a32(1, 0, 2)[::2], np.zeros(2, np.uint8), a32(1), frame, np.ones((1, 3), np.float32))
    with pytest.raises(TypeError, match="not contiguous"):  # also the unused mobilities
        profile_call(a32(1, 2), np.zeros(2, np.uint8), a32(1), frame, np.ones((1, 3), np.float32),
                     mobilities=np.ones(4, np.float32)[::2])
    with pytest.raises(TypeError):
        profile_call(a32(1, 2), np.zeros(2, np.int8), a32(1), frame, np.ones((1, 3), np.float32))
