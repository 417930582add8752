"""Submodule `fragment_evidence`: input checks, reappearing peaks, top fragments, scan-coherent counts,
density-corrected matches and count ranks."""
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy import stats

from quorvane.native._lib import fragment_evidence as fe

from conftest import raises_with_note

NAN = math.nan
INF = math.inf
f32 = lambda *v: np.array(v, np.float32)  # noqa: E731
f64 = lambda *v: np.array(v, np.float64)  # noqa: E731
i64 = lambda *v: np.array(v, np.int64)  # noqa: E731
i32 = lambda *v: np.array(v, np.int32)  # noqa: E731
NOT_CONTIGUOUS = "^The given array is not contiguous or is misaligned.$"


def test_registration():
    assert fe.__all__ == ["select_reappearing_peaks", "select_top_fragment_mzs", "score_density_corrected_matches",
                          "score_scan_coherent_counts", "score_count_ranks"]
    assert fe.__name__ == "quorvane.native._lib.fragment_evidence"
    assert fe.select_top_fragment_mzs.__text_signature__ == (
        "(fragment_mzs, fragment_intensities, fragment_indptr, top_k=12)")
    assert fe.score_scan_coherent_counts.__text_signature__ == (
        "(precursor_mzs, fragment_mzs, window_lower_mzs, window_upper_mzs, window_peak_indptr, peak_mzs, "
        "peak_scan_indices, ms1_tolerance_ppm, ms2_tolerance_ppm)")
    assert fe.score_density_corrected_matches.__text_signature__ == (
        "(precursor_mzs, fragment_mzs, window_lower_mzs, window_upper_mzs, window_peak_indptr, peak_mzs, "
        "bin_edges, densities, ms1_tolerance_ppm, ms2_tolerance_ppm)")
    firsts = {
        "select_reappearing_peaks": "Select strong peaks that have a ppm-compatible observation in an adjacent scan.",
        "select_top_fragment_mzs": "Select the highest predicted-intensity valid fragment m/z values per row.",
        "score_scan_coherent_counts": "Return the largest number of theoretical fragments supported in one exact scan.",
        "score_density_corrected_matches": (
            "Return adjacent-scan one-to-one match counts and background-density-corrected scores."),
        "score_count_ranks": "Convert pooled target-decoy count keys to source-local percentile ranks.",
    }
    for name, line in firsts.items():
        assert getattr(fe, name).__doc__.splitlines()[0] == line


def key32(x):
    k = np.asarray(x, np.float32).view(np.int32)
    return k ^ ((k >> 31) & np.int32(0x7FFFFFFF))


# ---------------------------------------------------------------------------
# Shared checks, through every function that runs them

@pytest.mark.parametrize("indptr, count, message", [
    ([], 0, "fragment_indptr must start at zero and contain at least one value"),
    ([1, 2], 2, "fragment_indptr must start at zero and contain at least one value"),
    ([0, 3, 2, 4], 4, "fragment_indptr must be monotonically nondecreasing"),
    ([0, 5, 4], 7, "fragment_indptr must be monotonically nondecreasing"),
    ([0], 3, "the final fragment_indptr value must equal the flattened value count"),
    ([0, 2], 3, "the final fragment_indptr value must equal the flattened value count"),
    ([0, 2, 2, 5], 5, None),
    ([0], 0, None),
])
def test_validate_indptr_messages(indptr, count, message):
    args = (np.ones(count), np.ones(count), np.array(indptr, np.int64))
    if message is None:
        assert fe.select_top_fragment_mzs(*args).shape == (len(indptr) - 1, 12)
    else:
        with pytest.raises(ValueError, match=f"^{message}$"):
            fe.select_top_fragment_mzs(*args)


WINDOWS_BAD = "fragment-evidence windows must be finite, valid, and sorted by upper m/z"
INCONSISTENT = "inconsistent fragment-evidence windows"


@pytest.mark.parametrize("lower, upper, indptr, n_peaks, message", [
    ([500, 400], [510, 520], [0, 1, 2], 2, None),
    ([500, 400], [510, 510], [0, 1, 2], 2, None),
    ([500], [500], [0, 2], 2, None),
    ([500, 400], [520, 510], [0, 1, 2], 2, WINDOWS_BAD),
    ([501], [500], [0, 2], 2, WINDOWS_BAD),
    ([NAN], [500], [0, 2], 2, WINDOWS_BAD),
    ([400], [INF], [0, 2], 2, WINDOWS_BAD),
    ([-INF], [400], [0, 2], 2, WINDOWS_BAD),
    ([], [], [], 0, INCONSISTENT),
    ([], [], [0], 0, INCONSISTENT),
    ([1, 2], [3, 4], [0, 2], 2, INCONSISTENT),
    ([1, 2], [3], [0, 1, 2], 2, INCONSISTENT),
    ([1, 2], [3, 4], [0, 3, 2], 3, "window_peak_indptr must be monotonically nondecreasing"),
    ([1, 2], [3, 4], [0, 2, 6], 5, "the final window_peak_indptr value must equal the flattened value count"),
    ([1, 2], [3, 4], [1, 2, 6], 5, "window_peak_indptr must start at zero and contain at least one value"),
])
def test_validate_windows_through_both_scores(lower, upper, indptr, n_peaks, message):
    lower, upper, indptr = f64(*lower), f64(*upper), i64(*indptr)
    peaks = np.full(n_peaks, 450, np.float32)
    frag = np.zeros((1, 2))
    calls = [
        lambda: fe.score_scan_coherent_counts(f64(450), frag, lower, upper, indptr, peaks, np.zeros(n_peaks, np.int32),
                                              10.0, 10.0),
        lambda: fe.score_density_corrected_matches(f64(450), frag, lower, upper, indptr, peaks, f64(0, 1000),
                                                   np.zeros((len(lower), 1)), 10.0, 10.0),
    ]
    for call in calls:
        if message is None:
            call()
        else:
            with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
                call()


# ---------------------------------------------------------------------------
# Reappearing peaks

def py_reappearing(mzs_by_scan, ints_by_scan, fraction, tol):
    strong = []
    for mz, it in zip(mzs_by_scan, ints_by_scan):
        n = len(it)
        if n == 0:
            strong.append(np.zeros(0, np.float32))
            continue
        r = math.ceil((n - 1) * (1.0 - fraction))
        t = it[np.argsort(key32(it), kind="stable")][r]
        take = mz[it >= t]
        strong.append(take[np.argsort(key32(take), kind="stable")])
    tol32 = np.float32(tol)
    pairs = []
    for b, lst in enumerate(strong):
        for g in lst:
            t = (np.abs(g) * tol32) / np.float32(1000000)
            lo, hi = g - t, g + t
            assert lo.dtype == np.float32 and hi.dtype == np.float32

            def hit(other):
                return bool(np.any((other >= lo) & (other <= hi)))
            if (b >= 1 and hit(strong[b - 1])) or (b + 1 < len(strong) and hit(strong[b + 1])):
                pairs.append((g, b))
    m = np.array([p[0] for p in pairs], np.float32)
    s = np.array([p[1] for p in pairs], np.int32)
    order = np.argsort(key32(m), kind="stable")
    return m[order], s[order]


def reappearing(mzs, ints, fraction, tol=10.0):
    return fe.select_reappearing_peaks([np.asarray(m, np.float32) for m in mzs],
                                       [np.asarray(i, np.float32) for i in ints], fraction, tol)


def test_reappearing_random(rng):
    for _ in range(30):
        n_scans = int(rng.integers(0, 12))
        base = rng.uniform(400, 410, 40).astype(np.float32)
        mzs, ints = [], []
        for _b in range(n_scans):
            k = int(rng.integers(0, 25))
            m = rng.choice(base, k) * (1 + rng.normal(0, 4e-6, k)).astype(np.float32)
            it = np.round(rng.uniform(0, 10, k), 0).astype(np.float32)
            if k and rng.random() < 0.2:
                it[0] = NAN
            mzs.append(m.astype(np.float32))
            ints.append(it)
        fraction = float(rng.choice([0.1, 0.25, 0.5, 0.7, 1.0]))
        got = fe.select_reappearing_peaks(mzs, ints, fraction, 8.0)
        want = py_reappearing(mzs, ints, fraction, 8.0)
        assert got[0].dtype == np.float32 and got[1].dtype == np.int32
        assert np.array_equal(got[0].view(np.uint32), want[0].view(np.uint32))
        assert np.array_equal(got[1], want[1])


@pytest.mark.parametrize("n, fraction, strong", [
    (10, 0.25, 3),   # r = ceil(6.75) = 7
    (4, 0.5, 2),
    (1, 0.3, 1),
    (11, 0.7, 7),    # 10 * 0.30000000000000004 rounds up to 4
    (6, 1.0, 6),
    (6, 5e-324, 1),  # a subnormal fraction passes: r = n - 1
])
def test_threshold_positions(n, fraction, strong):
    # scan 1 repeats every peak of scan 0, so scan 0's selection shows its strong peaks
    mz = np.arange(n, dtype=np.float32) * 10 + 100
    it = np.arange(n, dtype=np.float32) + 1
    m, s = reappearing([mz, mz], [it, np.ones(n)], fraction)
    assert int(np.sum(s == 0)) == strong
    assert np.array_equal(m[s == 0], mz[n - strong:])


def test_threshold_ties_and_nans():
    # intensities [5, 5, 5, 1] at 0.25: r = 3, T = 5, all three ties strong
    m, s = reappearing([[1, 2, 3, 4], [1, 2, 3, 4]], [[5, 5, 5, 1], [1, 1, 1, 1]], 0.25)
    assert m[s == 0].tolist() == [1, 2, 3]
    # [1, 2, NaN] at 0.25: T = NaN -> nothing; at 0.5: T = 2 -> one peak
    m, s = reappearing([[1, 2, 3], [1, 2, 3]], [[1, 2, NAN], [1, 1, 1]], 0.25)
    assert m[s == 0].tolist() == []
    m, s = reappearing([[1, 2, 3], [1, 2, 3]], [[1, 2, NAN], [1, 1, 1]], 0.5)
    assert m[s == 0].tolist() == [2]
    # fraction 1: every non-NaN peak, unless a negative NaN is the minimum
    m, s = reappearing([[1, 2, 3], [1, 2, 3]], [[1, NAN, 3], [1, 1, 1]], 1.0)
    assert m[s == 0].tolist() == [1, 3]
    m, s = reappearing([[1, 2, 3], [1, 2, 3]], [[1, -NAN, 3], [1, 1, 1]], 1.0)
    assert m[s == 0].tolist() == []


def test_neighbour_rules():
    # single scan, empty sequences
    m, s = fe.select_reappearing_peaks([], [], 0.5, 10.0)
    assert m.dtype == np.float32 and s.dtype == np.int32 and len(m) == 0
    assert len(reappearing([[400]], [[1]], 1.0)[0]) == 0
    # only strong peaks are neighbours: 500 in scan 1 is weak there
    m, s = reappearing([[500], [500, 600]], [[1], [1, 9]], 0.5)
    assert m.tolist() == [] and s.tolist() == []
    # scans 0 and 2 match but scan 1 has nothing near
    assert len(reappearing([[500], [700], [500]], [[1], [1], [1]], 1.0)[0]) == 0
    # three scans at 400: ties in m/z stay in scan order
    m, s = reappearing([[400], [400], [400]], [[1], [1], [1]], 1.0)
    assert m.tolist() == [400, 400, 400] and s.tolist() == [0, 1, 2]
    # -0.0 before +0.0
    m, s = reappearing([[0.0, -0.0], [-0.0, 0.0]], [[1, 1], [1, 1]], 1.0)
    assert np.signbit(m).tolist() == [True, True, False, False]
    # a NaN m/z is never selected
    m, s = reappearing([[NAN, 300], [NAN, 300]], [[1, 1], [1, 1]], 1.0)
    assert m.tolist() == [300, 300]


def test_tolerance_bounds_inclusive():
    g = np.float32(500)
    t = (np.abs(g) * np.float32(10)) / np.float32(1000000)
    edge = g + t
    m, s = reappearing([[g], [edge]], [[1], [1]], 1.0)
    assert s.tolist()[:1] == [0] and m[0] == g
    above = np.nextafter(edge, np.float32(INF))
    m, s = reappearing([[g], [above]], [[1], [1]], 1.0)
    assert 0 not in s.tolist()


def test_reappearing_errors():
    one = [f32(1)]
    cases = [
        (([f32(1)], [f32(1), f32(2)], 0.5, 10), ValueError,
         "mzs_by_scan and intensities_by_scan must have the same number of scans"),
        ((one, one, -0.5, 10), ValueError, r"fraction must be finite and in the interval \(0, 1\]"),
        ((one, one, 0.0, 10), ValueError, r"fraction must be finite and in the interval \(0, 1\]"),
        ((one, one, 1.5, 10), ValueError, r"fraction must be finite and in the interval \(0, 1\]"),
        ((one, one, NAN, 10), ValueError, r"fraction must be finite and in the interval \(0, 1\]"),
        ((one, one, 0.5, 0.0), ValueError, "tolerance_ppm must be positive and finite"),
        ((one, one, 0.5, INF), ValueError, "tolerance_ppm must be positive and finite"),
        (([f32(1, 2, 3)], [f32(1, 2, 3, 4)], 0.5, 10), ValueError,
         "each scan's m/z and intensity arrays must have the same length"),
        (([np.zeros(4, np.float32)[::2]], [f32(1)], 0.5, 10), ValueError, NOT_CONTIGUOUS[1:-1]),
        # m/z arrays are checked before the intensity arrays (and before lengths)
        (([f32(1, 2, 3)], [np.zeros(4, np.float32)[::2]], 0.5, 10), ValueError, NOT_CONTIGUOUS[1:-1]),
    ]
    for args, exc, message in cases:
        with pytest.raises(exc, match=f"^{message}$"):
            fe.select_reappearing_peaks(*args)
    assert len(fe.select_reappearing_peaks([np.zeros(0, np.float32)[::-1]], [f32()], 5e-324, 5e-324)[0]) == 0
    for args, name in (((f32(1), one, 0.5, 1), "mzs_by_scan"), (("ab", one, 0.5, 1), "mzs_by_scan"),
                       ((one, [f64(1)], 0.5, 1), "intensities_by_scan"), ((one, one, "x", 1), "fraction"),
                       ((one, one, 0.5, None), "tolerance_ppm")):
        with pytest.raises(TypeError) as ei:
            fe.select_reappearing_peaks(*args)
        assert raises_with_note(ei, f"while processing '{name}'")
    # the scan-count check comes before the value checks
    with pytest.raises(ValueError, match="same number of scans"):
        fe.select_reappearing_peaks([f32(1)] * 2, [f32(1)] * 3, NAN, -1)


# ---------------------------------------------------------------------------
# Top fragment m/z per row

def py_top(mzs, ints, indptr, top_k):
    out = np.full((len(indptr) - 1, top_k), np.nan)
    for r in range(len(indptr) - 1):
        pos = np.arange(indptr[r], indptr[r + 1])
        ok = pos[np.isfinite(mzs[pos]) & np.isfinite(ints[pos]) & (ints[pos] > 0)]
        ok = ok[np.lexsort((ok, -ints[ok]))][:top_k]
        out[r, :len(ok)] = mzs[ok]
    return out


def test_top_fragments_random(rng):
    n_rows = 300
    lens = rng.integers(0, 30, n_rows)
    indptr = np.concatenate([[0], np.cumsum(lens)]).astype(np.int64)
    n = int(indptr[-1])
    mzs = rng.uniform(100, 1000, n)
    ints = np.round(rng.uniform(-1, 5, n), 1)
    specials = np.array([0.0, -0.0, -1.0, INF, NAN, 5e-324])
    ints[rng.integers(0, n, 60)] = rng.choice(specials, 60)
    mzs[rng.integers(0, n, 30)] = rng.choice(np.array([NAN, INF, -INF, 0.0, -5.0]), 30)
    for top_k in (1, 5, 12, 64):
        got = fe.select_top_fragment_mzs(mzs, ints, indptr, top_k)
        assert got.shape == (n_rows, top_k) and got.dtype == np.float64 and got.flags.c_contiguous
        np.testing.assert_array_equal(got, py_top(mzs, ints, indptr, top_k))
        # padding is the default quiet NaN
        pad = got[np.isnan(got)]
        assert (pad.view(np.uint64) == np.uint64(0x7FF8000000000000)).all()


def test_top_fragments_cases():
    got = fe.select_top_fragment_mzs(f64(100, 200, 300, 400), f64(0.5, 2.0, 2.0, 1.0), i64(0, 4), 3)
    assert got.tolist() == [[200, 300, 400]]
    got = fe.select_top_fragment_mzs(f64(1, 2, 3, 4, 5), f64(0.0, -0.0, -1.0, INF, 5e-324), i64(0, 5), top_k=2)
    np.testing.assert_array_equal(got, [[5, NAN]])
    got = fe.select_top_fragment_mzs(f64(NAN, INF, 0, -5), f64(1, 1, 1, 2), i64(0, 4))
    assert got.shape == (1, 12)
    np.testing.assert_array_equal(got[0, :3], [-5, 0, NAN])
    assert fe.select_top_fragment_mzs(f64(), f64(), i64(0)).shape == (0, 12)
    assert fe.select_top_fragment_mzs(f64(), f64(), i64(0), 64).shape == (0, 64)
    assert np.isnan(fe.select_top_fragment_mzs(f64(1), f64(1), i64(0, 0, 1), 2)[0]).all()


def test_top_fragments_errors():
    a = f64(1, 2, 3)
    for top_k in (0, 65):
        with pytest.raises(ValueError, match=r"^top_k must be in 1\.\.=64$"):
            fe.select_top_fragment_mzs(a, a, i64(0, 3), top_k)
    with pytest.raises(ValueError, match="^fragment_mzs and fragment_intensities must have the same length$"):
        fe.select_top_fragment_mzs(a, f64(1, 2, 3, 4), i64(0, 3), 0)
    with pytest.raises(ValueError, match="^fragment_indptr must be monotonically nondecreasing$"):
        fe.select_top_fragment_mzs(a, a, i64(0, 2, 1, 3))
    with pytest.raises(OverflowError) as ei:
        fe.select_top_fragment_mzs(a, a, i64(0, 3), -1)
    assert raises_with_note(ei, "while processing 'top_k'")
    with pytest.raises(TypeError) as ei:
        fe.select_top_fragment_mzs(a, a, i64(0, 3), 2.0)
    assert raises_with_note(ei, "while processing 'top_k'")
    for args in ((np.zeros(6)[::2], a, i64(0, 3)), (a, np.zeros(6)[::2], i64(0, 3)),
                 (a, a, i64(0, 0, 3, 3)[::2])):
        with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
            fe.select_top_fragment_mzs(*args, 0)   # layout comes before top_k
    assert fe.select_top_fragment_mzs(np.zeros(0)[::-1], f64(), i64(0)).shape == (0, 12)


# ---------------------------------------------------------------------------
# Window fixtures for the two per-precursor scores

def random_windows(rng, n_windows=6, max_peaks=60, n_scans=5):
    centres = np.sort(rng.uniform(400, 800, n_windows))
    half = rng.uniform(5, 60, n_windows)
    upper = centres + half
    order = np.argsort(upper, kind="stable")
    upper, lower = upper[order], (centres - half)[order]
    lens = rng.integers(0, max_peaks, n_windows)
    indptr = np.concatenate([[0], np.cumsum(lens)]).astype(np.int64)
    fragment_pool = np.round(rng.uniform(150, 1200, 120), 3)
    peaks, scans = [], []
    for k in range(n_windows):
        p = rng.choice(fragment_pool, lens[k]) * (1 + rng.normal(0, 5e-6, lens[k]))
        peaks.append(np.sort(p.astype(np.float32)))
        scans.append(rng.integers(0, n_scans, lens[k]).astype(np.int32))
    return (lower, upper, indptr, np.concatenate(peaks).astype(np.float32), np.concatenate(scans),
            fragment_pool)


def random_precursors(rng, lower, upper, pool, n=80, c=10):
    mzs = rng.uniform(lower.min() - 20, upper.max() + 20, n)
    mzs[:3] = [NAN, lower[0], upper[-1]]
    frag = rng.choice(pool, (n, c))
    frag[rng.random((n, c)) < 0.2] = rng.choice(np.array([NAN, INF, -INF]))
    frag[rng.random((n, c)) < 0.2] = rng.uniform(150, 1200)  # unmatched values
    return mzs, frag


def overlapping(lower, upper, m, ppm):
    t1 = (abs(m) * ppm) / 1e6
    lo, hi = m - t1, m + t1
    return [k for k in range(len(lower)) if lower[k] <= hi and upper[k] >= lo]


def py_scan_coherent(mzs, frag, lower, upper, indptr, peaks, scans, ppm1, ppm2):
    out = np.zeros(len(mzs), np.int64)
    peaks = peaks.astype(np.float64)
    for p, m in enumerate(mzs):
        best = 0
        for k in overlapping(lower, upper, m, ppm1):
            s, e = indptr[k], indptr[k + 1]
            cols = {}
            for j, f in enumerate(frag[p]):
                if not np.isfinite(f):
                    continue
                t2 = (abs(f) * ppm2) / 1e6
                hit = (peaks[s:e] >= f - t2) & (peaks[s:e] <= f + t2)
                for x in scans[s:e][hit]:
                    cols.setdefault(int(x), set()).add(j)
            best = max([best] + [len(v) for v in cols.values()])
        out[p] = best
    return out


def scan_coherent(mzs, frag, lower, upper, indptr, peaks, scans, ppm1=10.0, ppm2=10.0):
    return fe.score_scan_coherent_counts(np.asarray(mzs, np.float64), np.asarray(frag, np.float64),
                                         np.asarray(lower, np.float64), np.asarray(upper, np.float64),
                                         np.asarray(indptr, np.int64), np.asarray(peaks, np.float32),
                                         np.asarray(scans, np.int32), ppm1, ppm2)


def test_scan_coherent_random(rng):
    for _ in range(5):
        lower, upper, indptr, peaks, scans, pool = random_windows(rng)
        mzs, frag = random_precursors(rng, lower, upper, pool)
        want = py_scan_coherent(mzs, frag, lower, upper, indptr, peaks, scans, 2000.0, 10.0)
        got = scan_coherent(mzs, frag, lower, upper, indptr, peaks, scans, 2000.0, 10.0)
        assert got.dtype == np.int64 and np.array_equal(got, want) and want.max() >= 2
        # column-major fragment grid, read by logical index
        got_f = scan_coherent(mzs, np.asfortranarray(frag), lower, upper, indptr, peaks, scans, 2000.0, 10.0)
        assert np.array_equal(got_f, want)


def test_scan_labels_are_only_compared():
    # a label near 2**31 costs nothing more than a small one: counts depend on label equality only
    lower, upper, indptr = f64(490, 495), f64(510, 515), i64(0, 4, 6)
    peaks = f32(200, 300, 300, 400, 200, 300)
    frag = np.array([[200, 300, 400, NAN]])
    small = i32(0, 0, 1, 1, 0, 0)
    huge = i32(2**31 - 1, 2**31 - 1, 7, 7, 2**31 - 1, 2**31 - 1)
    for labels in (small, huge):
        assert scan_coherent([500], frag, lower, upper, indptr, peaks, labels).tolist() == [2]
    # labels shared across windows are never combined
    labels = i32(5, 9, 9, 9, 5, 5)
    assert scan_coherent([500], frag, lower, upper, indptr, peaks, labels).tolist() == [2]
    labels = i32(5, 5, 5, 5, 5, 5)
    assert scan_coherent([500], frag, lower, upper, indptr, peaks, labels).tolist() == [3]


def test_scan_coherent_cases():
    lower, upper, indptr = f64(490), f64(510), i64(0, 3)
    peaks, scans = f32(200, 200.0001, 200.0002), i32(0, 0, 0)
    # one column matching three peaks of one scan counts 1; two equal columns count 2
    assert scan_coherent([500], [[200.0001]], lower, upper, indptr, peaks, scans, 10, 10).tolist() == [1]
    assert scan_coherent([500], [[200.0001, 200.0001]], lower, upper, indptr, peaks, scans, 10, 10).tolist() == [2]
    # closed intervals: a band ending on the window bound, a peak exactly at f + t2
    m = 510 / (1 + 10 / 1e6)
    assert scan_coherent([m * 1.0000000001], [[200]], lower, upper, indptr, peaks, scans, 10, 10).tolist() == [1]
    # band touching no window, only non-finite cells, c = 0, NaN precursor, n = 0
    assert scan_coherent([700], [[200]], lower, upper, indptr, peaks, scans).tolist() == [0]
    assert scan_coherent([500], [[NAN, -INF]], lower, upper, indptr, peaks, scans).tolist() == [0]
    assert scan_coherent([500], np.zeros((1, 0)), lower, upper, indptr, peaks, scans).tolist() == [0]
    assert scan_coherent([NAN], [[200]], lower, upper, indptr, peaks, scans).tolist() == [0]
    assert scan_coherent([], np.zeros((0, 3)), lower, upper, indptr, peaks, scans).tolist() == []


def test_closed_fragment_interval_exact():
    # the peak is the float32 value at f + t2 exactly (t2 computed from a float32-representable f)
    f = float(np.float32(250.0))
    t2 = (abs(f) * 8.0) / 1e6
    edge = np.float32(f + t2)
    f_at = float(edge) - t2     # so that f_at + t2 lands on the peak value
    hit = scan_coherent([500], [[f_at]], f64(490), f64(510), i64(0, 1), [edge], [0], 10, 8)
    want = py_scan_coherent(f64(500), np.array([[f_at]]), f64(490), f64(510), i64(0, 1), f32(edge), i32(0), 10, 8)
    assert hit.tolist() == want.tolist()


def test_scan_coherent_errors():
    lower, upper, indptr = f64(490), f64(510), i64(0, 2)
    peaks, scans = f32(1, 2), i32(0, 1)
    base = [f64(500), np.zeros((1, 2)), lower, upper, indptr, peaks, scans, 10.0, 10.0]

    def call(**change):
        args = list(base)
        for pos, value in change.items():
            args[int(pos[1:])] = value
        return fe.score_scan_coherent_counts(*args)

    grid = "fragment_mzs must have one row per precursor and at most 64 columns"
    for change, message in [
        ({"a1": np.zeros((1, 65))}, grid),
        ({"a1": np.zeros((2, 2))}, grid),
        ({"a6": i32(0)}, "inconsistent scan-coherent fragment-evidence windows"),
        ({"a7": 0.0}, "tolerances must be positive and finite"),
        ({"a8": NAN}, "tolerances must be positive and finite"),
        ({"a6": i32(0, -1)}, "peak_scan_indices must be non-negative"),
        ({"a6": i32(0, -1), "a7": 0.0}, "tolerances must be positive and finite"),
        ({"a1": np.zeros((2, 65)), "a6": i32(0)}, grid),
    ]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            call(**change)
    strided = [np.zeros(4)[::2], np.zeros((2, 4))[:1, ::2], np.zeros(4)[::2], np.zeros(4)[::2],
               i64(0, 0, 2, 2)[::2], np.zeros(4, np.float32)[::2], np.zeros(4, np.int32)[::2]]
    for pos, bad in enumerate(strided):
        with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
            call(**{f"a{pos}": bad, "a7": -1.0})
    with pytest.raises(TypeError) as ei:
        call(a6=scans.astype(np.int64))
    assert raises_with_note(ei, "while processing 'peak_scan_indices'")
    assert call(a7=True, a8=1).tolist() == [0]   # tolerances convert from bool and int


# ---------------------------------------------------------------------------
# Density-corrected matches

def py_density(mzs, frag, lower, upper, indptr, peaks, edges, dens, ppm1, ppm2):
    """Float port of the task: greedy intervals, density window, Poisson-binomial tail."""
    peaks = peaks.astype(np.float64)
    counts, scores = [], []
    c = frag.shape[1]
    for p, m in enumerate(mzs):
        best = 0
        for k in overlapping(lower, upper, m, ppm1):
            s, e = int(indptr[k]), int(indptr[k + 1])
            iv = []
            for f in frag[p]:
                if not math.isfinite(f):
                    continue
                t2 = (abs(f) * ppm2) / 1e6
                iv.append((s + int(np.searchsorted(peaks[s:e], f + t2, "right")),
                           s + int(np.searchsorted(peaks[s:e], f - t2, "left"))))
            iv.sort()
            cursor, count = s, 0
            for end, start in iv:
                pos = max(start, cursor)
                if pos < end:
                    count, cursor = count + 1, pos + 1
            best = max(best, count)
        if best < 1:
            counts.append(0)
            scores.append(0.0)
            continue
        inside = [k for k in range(len(lower)) if lower[k] <= m <= upper[k]]
        if inside:
            w = inside[0]
        else:
            d = [abs(((lower[k] + upper[k]) * -0.5) + m) for k in range(len(lower))]
            w = int(np.argmin(d))
        P = [1.0] + [0.0] * 64
        for j in range(c):
            f = float(frag[p, j])
            pj = 0.0
            if math.isfinite(f):
                u = int(np.searchsorted(edges, f, "right"))
                b = min(max(u - 1, 0), len(edges) - 2)
                x = 2.0 * abs(f)
                x = x * ppm2
                x = x / -1000000.0
                x = x * float(dens[w, b])
                v = 1.0 - math.exp(x)
                v = 0.0 if 0.0 > v else v
                pj = 0.999999999999 if 0.999999999999 < v else v
            q = 1.0 - pj
            for k in range(j + 1, 0, -1):
                P[k] = P[k] * q + P[k - 1] * pj
            P[0] = P[0] * q
        tail = 0.0
        for k in range(best, c + 1):
            tail = tail + P[k]
        t = 1e-300 if 1e-300 > tail else tail
        t = 1.0 if 1.0 < t else t
        counts.append(best)
        scores.append(-math.log10(t) if not math.isnan(t) else NAN)
    return np.array(counts, np.int64), np.array(scores, np.float64)


def density(mzs, frag, lower, upper, indptr, peaks, edges, dens, ppm1=10.0, ppm2=10.0):
    return fe.score_density_corrected_matches(
        np.asarray(mzs, np.float64), np.asarray(frag, np.float64), np.asarray(lower, np.float64),
        np.asarray(upper, np.float64), np.asarray(indptr, np.int64), np.asarray(peaks, np.float32),
        np.asarray(edges, np.float64), np.asarray(dens, np.float64), ppm1, ppm2)


def test_density_random_bit_exact(rng):
    for _ in range(5):
        lower, upper, indptr, peaks, _scans, pool = random_windows(rng)
        mzs, frag = random_precursors(rng, lower, upper, pool)
        edges = np.sort(rng.uniform(200, 1100, 9))
        dens = rng.uniform(0, 30, (len(lower), 8))
        dens[0, 0] = 0.0
        want = py_density(mzs, frag, lower, upper, indptr, peaks, edges, dens, 2000.0, 10.0)
        got = density(mzs, frag, lower, upper, indptr, peaks, edges, dens, 2000.0, 10.0)
        assert got[0].dtype == np.int64 and got[1].dtype == np.float64
        assert np.array_equal(got[0], want[0]) and want[0].max() >= 2
        assert np.array_equal(got[1].view(np.uint64), want[1].view(np.uint64))
        got_f = density(mzs, np.asfortranarray(frag), lower, upper, indptr, peaks, edges, np.asfortranarray(dens),
                        2000.0, 10.0)
        assert np.array_equal(got_f[1].view(np.uint64), want[1].view(np.uint64))


def test_density_score_against_convolution():
    # an independent Poisson-binomial tail: multiply the per-fragment polynomials
    rng = np.random.default_rng(3)
    frag = np.round(rng.uniform(200, 900, 12), 3)
    peaks = np.sort(frag[:7]).astype(np.float32)
    dens = rng.uniform(5, 50, (1, 3))
    edges = f64(0, 400, 700, 2000)
    counts, scores = density([500], frag[None, :], f64(490), f64(510), i64(0, 7), peaks, edges, dens, 10, 10)
    assert counts.tolist() == [7]
    p = 1 - np.exp(-2 * frag * 10e-6 * dens[0, np.searchsorted(edges, frag, "right") - 1])
    poly = np.array([1.0])
    for pj in p:
        poly = np.convolve(poly, [1 - pj, pj])
    np.testing.assert_allclose(scores[0], -np.log10(poly[7:].sum()), rtol=1e-12)


def test_density_cases():
    w = (f64(490), f64(510), i64(0, 4))
    peaks = f32(200, 300, 400, 500)
    edges, dens = f64(0, 1000), np.full((1, 1), 10.0)
    # the cursor never moves back: at 3e6 ppm fragment 10 holds only position 2 ([-20, 40]) and
    # fragment 20 positions 0 to 3 ([-40, 80]); greedy by end takes 2, then 3, then nothing
    odd = f32(-30, -25, 0, 50)
    got = density([500], [[20, 10, 20]], *w, odd, edges, dens, 10, 3e6)
    assert got[0].tolist() == [2]
    assert py_density(f64(500), np.array([[20.0, 10, 20]]), *w, odd, edges, dens, 10, 3e6)[0].tolist() == [2]
    # two fragments over one peak give 1; two equal fragments over two equal peaks give 2
    assert density([500], [[200, 200]], *w, peaks, edges, dens)[0].tolist() == [1]
    assert density([500], [[200, 200]], f64(490), f64(510), i64(0, 2), f32(200, 200), edges, dens)[0].tolist() == [2]
    # no window, only non-finite, c = 0, n = 0
    for m, fr in (([700], [[200]]), ([500], [[NAN, INF]]), ([500], np.zeros((1, 0)))):
        c, s = density(m, fr, *w, peaks, edges, dens)
        assert c.tolist() == [0] and s.tolist() == [0.0] and not np.signbit(s[0])
    c, s = density([], np.zeros((0, 2)), *w, peaks, edges, dens)
    assert c.shape == s.shape == (0,)
    # zero density: tail 0, floored at 1e-300 -> 300; infinite density, one match of two: tail
    # 1 - 1e-24 rounds to 1 -> -0.0
    c, s = density([500], [[200, 300]], *w, peaks, edges, np.zeros((1, 1)))
    assert c[0] == 2 and s[0] == 300.0
    c, s = density([500], [[200, 900]], *w, peaks, edges, np.full((1, 1), INF))
    assert c[0] == 1 and s[0] == 0.0 and np.signbit(s[0])
    c, s = density([500], [[200]], *w, peaks, edges, np.full((1, 1), NAN))
    assert c[0] == 1 and np.isnan(s[0])


def test_density_window_choice_and_bins():
    # matches come from window 0 (wide band); m lies in no window -> nearest centre (window 1)
    lower, upper, indptr = f64(400, 560), f64(450, 600), i64(0, 1, 1)
    peaks = f32(200)
    dens = np.array([[0.0, 0.0], [40.0, 80.0]])
    edges = f64(250, 500, 900)
    c, s = density([520], [[200]], lower, upper, indptr, peaks, edges, dens, 200000, 10)
    want = py_density(f64(520), np.array([[200.0]]), lower, upper, indptr, peaks, edges, dens, 200000, 10)
    assert c.tolist() == [1] and s[0] > 0 and s.tolist() == want[1].tolist()
    # a fragment below the first edge reads bin 0, above the last bin b - 1
    for f, b in ((200.0, 0), (950.0, 1)):
        p = 1 - math.exp(2 * f * 10 / -1e6 * dens[1, b])
        c, s = density([520], [[f]], lower, upper, i64(0, 1, 1), f32(f), edges, dens, 200000, 10)
        assert s[0] == pytest.approx(-math.log10(p), rel=1e-13)


def test_density_errors():
    w = [f64(490), f64(510), i64(0, 1), f32(200)]
    base = [f64(500), np.zeros((1, 2))] + w + [f64(0, 1000), np.ones((1, 1)), 10.0, 10.0]

    def call(**change):
        args = list(base)
        for pos, value in change.items():
            args[int(pos[1:])] = value
        return fe.score_density_corrected_matches(*args)

    shape = r"densities must have shape \(windows, bins\)"
    for change, message in [
        ({"a6": f64(0)}, shape),
        ({"a7": np.ones((2, 1))}, shape),
        ({"a7": np.ones((1, 2))}, shape),
        ({"a6": f64(0), "a8": 0.0}, shape),
        ({"a8": INF}, "tolerances must be positive and finite"),
        ({"a9": -1.0}, "tolerances must be positive and finite"),
        ({"a1": np.zeros((1, 65)), "a6": f64(0)}, "fragment_mzs must have one row per precursor and at most 64 columns"),
        ({"a3": f64(480), "a6": f64(0)}, "fragment-evidence windows must be finite, valid, and sorted by upper m/z"),
    ]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            call(**change)
    strided = [np.zeros(4)[::2], np.zeros((2, 4))[:1, ::2], np.zeros(4)[::2], np.zeros(4)[::2],
               i64(0, 0, 1, 1)[::2], np.zeros(4, np.float32)[::2], np.zeros(4)[::2], np.ones((1, 4))[:, ::2]]
    for pos, bad in enumerate(strided):
        with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
            call(**{f"a{pos}": bad})
    with pytest.raises(TypeError) as ei:
        call(a7=np.ones(1))
    assert raises_with_note(ei, "while processing 'densities'")


# ---------------------------------------------------------------------------
# Count ranks

def test_count_ranks_against_rankdata(rng):
    n = 5000
    ts, ds = np.round(rng.uniform(0, 300, n), 0), np.round(rng.uniform(0, 300, n), 0)
    tc, dc = rng.integers(0, 12, n), rng.integers(0, 12, n)
    ts[:3] = [INF, -INF, 0.0]
    ds[:2] = [-0.0, INF]
    got_t, got_d = fe.score_count_ranks(ts, ds, tc, dc)
    keys = np.concatenate([ts * 0.000001 + tc, ds * 0.000001 + dc])
    want = stats.rankdata(keys, "average") / (2 * n)
    assert np.array_equal(got_t, want[:n]) and np.array_equal(got_d, want[n:])


@pytest.mark.parametrize("ts, ds, tc, dc, want_t, want_d", [
    ([0.0], [1.0], [1], [1], [0.5], [1.0]),
    ([1.0], [1.0], [1], [1], [0.75], [0.75]),
    ([0.0, 0.0], [0.0, 0.0], [2, 2], [2, 2], [5 / 8] * 2, [5 / 8] * 2),
    ([0.0], [500.0], [3], [2], [1.0], [0.5]),        # counts decide before scores
    ([NAN, 1.0], [1.0, 2.0], [1, 1], [1, 1], [NAN, NAN], [NAN, NAN]),
])
def test_count_ranks_cases(ts, ds, tc, dc, want_t, want_d):
    got_t, got_d = fe.score_count_ranks(f64(*ts), f64(*ds), i64(*tc), i64(*dc))
    np.testing.assert_array_equal(got_t, want_t)
    np.testing.assert_array_equal(got_d, want_d)


def test_count_ranks_errors():
    a, c = f64(1, 2), i64(1, 2)
    with pytest.raises(ValueError, match="^count-rank arrays must have equal lengths$"):
        fe.score_count_ranks(a, a, c, i64(1, 2, 3))
    with pytest.raises(ValueError, match="^count-rank arrays must have equal lengths$"):
        fe.score_count_ranks(f64(), a, c, c)
    with pytest.raises(ValueError, match="^count-rank arrays cannot be empty$"):
        fe.score_count_ranks(f64(), f64(), i64(), i64())
    for pos in range(4):
        args = [a, a, c, c]
        args[pos] = np.repeat(args[pos], 2)[::2]
        with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
            fe.score_count_ranks(*args[:2], *args[2:])
    with pytest.raises(TypeError) as ei:
        fe.score_count_ranks(a, a, c, c.astype(np.int32))
    assert raises_with_note(ei, "while processing 'decoy_counts'")


def test_results_do_not_depend_on_worker_count():
    code = (
        "import hashlib, numpy as np\n"
        "from quorvane.native._lib import fragment_evidence as fe\n"
        "r = np.random.default_rng(9)\n"
        "w = 40; lens = r.integers(0, 400, w); ip = np.concatenate([[0], np.cumsum(lens)]).astype(np.int64)\n"
        "up = np.sort(r.uniform(400, 900, w)); lo = up - 25\n"
        "pk = np.concatenate([np.sort(r.uniform(150, 1200, k)).astype(np.float32) for k in lens])\n"
        "sc = r.integers(0, 2**31 - 1, len(pk)).astype(np.int32) % 7 * 300000000\n"
        "pm = r.uniform(400, 900, 3000); fr = np.round(r.uniform(150, 1200, (3000, 24)), 1)\n"
        "h = hashlib.sha1()\n"
        "h.update(fe.score_scan_coherent_counts(pm, fr, lo, up, ip, pk, sc, 20.0, 200.0).tobytes())\n"
        "for a in fe.score_density_corrected_matches(pm, fr, lo, up, ip, pk, np.linspace(100, 1300, 9),\n"
        "                                             r.uniform(0, 5, (w, 8)), 20.0, 200.0):\n"
        "    h.update(a.tobytes())\n"
        "ms = [np.round(r.uniform(400, 402, 50), 3).astype(np.float32) for _ in range(300)]\n"
        "it = [r.uniform(0, 1, 50).astype(np.float32) for _ in range(300)]\n"
        "for a in fe.select_reappearing_peaks(ms, it, 0.3, 5.0):\n"
        "    h.update(a.tobytes())\n"
        "h.update(fe.select_top_fragment_mzs(fr.ravel(), fr.ravel() % 7, np.arange(0, 72001, 24)).tobytes())\n"
        "print(h.hexdigest())\n")
    outs = set()
    for threads in ("1", "3", "8"):
        env = dict(os.environ, QUORVANE_NUM_THREADS=threads)
        outs.add(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                check=True).stdout)
    assert len(outs) == 1


SCAN_ARGS = ["precursor_mzs", "fragment_mzs", "window_lower_mzs", "window_upper_mzs", "window_peak_indptr",
             "peak_mzs", "peak_scan_indices", "ms1_tolerance_ppm", "ms2_tolerance_ppm"]
DENSITY_ARGS = SCAN_ARGS[:6] + ["bin_edges", "densities", "ms1_tolerance_ppm", "ms2_tolerance_ppm"]


@pytest.mark.parametrize("fn, names, good", [
    (fe.score_scan_coherent_counts, SCAN_ARGS,
     [f64(500), np.zeros((1, 2)), f64(490), f64(510), i64(0, 1), f32(200), i32(0), 10.0, 10.0]),
    (fe.score_density_corrected_matches, DENSITY_ARGS,
     [f64(500), np.zeros((1, 2)), f64(490), f64(510), i64(0, 1), f32(200), f64(0, 1000), np.ones((1, 1)), 10.0,
      10.0]),
    (fe.score_count_ranks, ["target_density_scores", "decoy_density_scores", "target_counts", "decoy_counts"],
     [f64(1), f64(1), i64(1), i64(1)]),
    (fe.select_top_fragment_mzs, ["fragment_mzs", "fragment_intensities", "fragment_indptr", "top_k"],
     [f64(1), f64(1), i64(0, 1), 3]),
])
def test_argument_type_errors_name_the_argument(fn, names, good):
    fn(*good)
    fn(**dict(zip(names, good)))
    for pos, name in enumerate(names):
        bad = list(good)
        v = good[pos]
        # wrong dtype for arrays (or wrong number of dimensions), a string for scalars
        bad[pos] = (v.astype(np.float32) if v.dtype != np.float32 else v.astype(np.float64)) if isinstance(
            v, np.ndarray) else "x"
        with pytest.raises(TypeError) as ei:
            fn(*bad)
        assert raises_with_note(ei, f"while processing '{name}'")
        if isinstance(v, np.ndarray):
            bad[pos] = v[None] if v.ndim == 1 else v[0]
            with pytest.raises(TypeError) as ei:
                fn(*bad)
            assert raises_with_note(ei, f"while processing '{name}'")
    required = 3 if fn is fe.select_top_fragment_mzs else len(names)
    with pytest.raises(TypeError):
        fn(*good[:required - 1])
