"""Submodule selection: setup, score maps, candidate container and run_selection."""
import ctypes
import ctypes.util
import math

import numpy as np
import pytest

from quorvane.native._lib import fft, ms, numeric, selection

DELTA = 1.0033548378
GRID = np.arange(0, 1000, 10, dtype=np.float32)  # 100 points, 0 .. 990
MOBILITIES = (np.arange(10, 0, -1) / 10).astype(np.float32)  # 1.0, 0.9, ..., 0.1

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]


def test_registration_order_and_signatures():
    assert selection.__all__ == [
        "compute_scores", "get_rt_range", "setup_selection_parameters", "update_candidate_container",
        "update_candidate_container_f32", "score_and_store", "run_selection", "get_frame_limits",
        "setup_selection_parameters_tims",
    ]
    sig = selection.run_selection.__text_signature__
    assert sig.startswith("(spectra, kernel, has_ms1, mz_ranges,") and sig.endswith("n_cycles=None, tims_kernel_size=None)")
    assert selection.run_selection.__doc__.splitlines()[0] == "The single candidate-selection entry point."
    assert "float32 is" in selection.update_candidate_container_f32.__doc__


# ---------------------------------------------------------------------------
# Retention-time range and frame limits: independent ports in Python integers

def rt_range_oracle(center, tol, rts, min_n, align_m, per_cycle):
    r = rts.astype(np.float64)
    n = len(r)
    start = int(np.searchsorted(r, center - tol, "left"))
    stop = int(np.searchsorted(r, center + tol, "left"))
    found = stop - start
    target = max(min_n * per_cycle, found)
    align = align_m * per_cycle
    total = math.ceil(target / align) * align if align else 0  # a saturated block count times 0
    add = total - found
    if add <= 0:
        stop = min(stop, n - 1)
    else:
        start = max(start - add // 2, 0)
        stop = start + total
        if stop > n - 1:
            stop = n - 1
            if stop - start < total:
                start = max(stop - total, 0)
    return float(rts[start]), float(rts[stop])


@pytest.mark.parametrize("center, tol, min_n, align, per, expected", [
    (500, 50, 3, 2, 4, (420, 580)),    # worked example
    (20, 15, 3, 2, 4, (0, 160)),       # left edge: the window moves right
    (985, 15, 3, 2, 4, (830, 990)),    # right edge: stop cut, start moves left
    (500, 50, 3, 0, 4, (450, 550)),    # zero alignment: the plain window
    (500, 50, 3, 2, 0, (450, 550)),    # zero cycle length
    (500, 55, 11, 4, 1, (450, 570)),   # found 11, target 11, align 4: total 12, grows by one on the right
    (500, 50, 1, 5, 2, (450, 550)),    # total equals found: only the stop is cut
    (2000, 15, 3, 2, 4, (830, 990)),   # beyond the run with growth: the last 17 points
    (math.nan, 15, 3, 2, 4, (0, 160)),  # NaN centre counts no grid value
])
def test_get_rt_range_table(center, tol, min_n, align, per, expected):
    got = selection.get_rt_range(center, tol, GRID, min_n, align, per)
    assert got == expected
    if not math.isnan(center):
        assert got == rt_range_oracle(center, tol, GRID, min_n, align, per)


def test_get_rt_range_random_against_oracle(rng):
    rts = np.sort(rng.uniform(0, 100, 300)).astype(np.float32)
    for _ in range(300):
        args = (float(rng.uniform(-10, 110)), float(rng.uniform(0, 20)), int(rng.integers(1, 10)),
                int(rng.integers(1, 6)), int(rng.integers(1, 5)))
        assert selection.get_rt_range(args[0], args[1], rts, *args[2:]) == rt_range_oracle(args[0], args[1], rts, *args[2:])


def test_get_rt_range_faults(analysis_panic):
    with pytest.raises(analysis_panic):  # empty grid
        selection.get_rt_range(500.0, 50.0, np.zeros(0, np.float32), 3, 2, 4)
    with pytest.raises(analysis_panic):  # window past the run without growth
        selection.get_rt_range(2000.0, 15.0, GRID, 0, 2, 4)
    with pytest.raises(TypeError, match="not contiguous"):
        selection.get_rt_range(500.0, 50.0, np.repeat(GRID, 2)[::2], 3, 2, 4)


def frame_limits_oracle(rt, tol, rts, n_cycles, opt, min_size):
    lo, hi = np.float32(np.float64(np.float32(rt)) - tol), np.float32(tol + np.float64(np.float32(rt)))
    n = len(rts)
    first = int(np.searchsorted(rts, lo, "left")) + 1 if n else 1
    last = int(np.searchsorted(rts, hi, "left")) + 1 if n else 1
    div = lambda a, b: int(a / b)  # noqa: E731 - truncation toward zero
    max_cycle, c0, c1 = div(n - 1, n_cycles), div(first, n_cycles), div(last, n_cycles)
    size = math.ceil(max(c1 - c0, min_size) / opt) * opt
    end = c0 + size
    stop = min(end, max_cycle)
    start = c0 if end <= max_cycle else (max_cycle - size if max_cycle - size >= 0 else max_cycle & 1)
    return n_cycles * start + 1, n_cycles * stop + 1


@pytest.mark.parametrize("rt, tol, rts, n_cycles, opt, min_size, expected", [
    (500, 50, GRID, 10, 2, 3, (41, 81)),
    (950, 50, GRID, 10, 2, 3, (51, 91)),                 # moved left to end on the last cycle
    (500, 50, GRID[:40], 10, 2, 3, (11, 31)),            # longer than the run: starts at cycle max_cycle & 1
    (500, 50, np.zeros(0, np.float32), 10, 2, 3, (1, 1)),
    (500, 50, np.zeros(0, np.float32), 1, 2, 3, (2, 0)),  # (n - 1) / 1 = -1, start cycle -1 & 1
])
def test_get_frame_limits_table(rt, tol, rts, n_cycles, opt, min_size, expected):
    assert selection.get_frame_limits(rt, tol, rts, n_cycles, opt, min_size) == expected
    assert frame_limits_oracle(rt, tol, rts, n_cycles, opt, min_size) == expected


def test_get_frame_limits_random_and_divide_by_zero(rng, analysis_panic):
    rts = np.sort(rng.uniform(0, 100, 400)).astype(np.float32)
    for _ in range(300):
        args = (float(rng.uniform(-10, 110)), float(rng.uniform(0, 20)), rts, int(rng.integers(1, 20)),
                int(rng.integers(1, 6)), int(rng.integers(0, 8)))
        start, stop = selection.get_frame_limits(*args)
        assert (start, stop) == frame_limits_oracle(*args)
        assert (start - 1) % args[3] == 0 and (stop - 1) % args[3] == 0
    with pytest.raises(analysis_panic, match="attempt to divide by zero"):
        selection.get_frame_limits(500.0, 50.0, GRID, 0, 2, 3)
    empty_strided = np.zeros(4, np.float32)[::2][:0]
    assert selection.get_frame_limits(500.0, 50.0, empty_strided, 10, 2, 3) == (1, 1)


# ---------------------------------------------------------------------------
# Selection parameters

def setup(**kw):
    args = dict(reference_rts=GRID, mobilities=MOBILITIES, charge=2, rt=500.0, mobility=0.5, mz=500.25,
                isotopes=np.ones(3, np.float32), fragment_cardinality=np.zeros(6, np.uint8),
                fragment_mzs=np.arange(100, 106, dtype=np.float32), optimize_size=4, rt_tolerance=50.0,
                mobility_tolerance=0.25, top_k_precursors=3, exclude_shared_ions=False, kernel_size=3, cycle_len=4,
                delta_c12_c13=DELTA)
    args.update(kw)
    return selection.setup_selection_parameters(**args)


def setup_tims(**kw):
    args = dict(reference_rts=GRID, mobilities=MOBILITIES, charge=2, rt=500.0, mobility=0.5, mz=500.25,
                isotopes=np.ones(3, np.float32), fragment_cardinality=np.zeros(6, np.uint8),
                fragment_mzs=np.arange(100, 106, dtype=np.float32), n_cycles=10, optimize_size=2, rt_tolerance=50.0,
                mobility_tolerance=0.25, top_k_precursors=3, exclude_shared_ions=False, kernel_size=3,
                delta_c12_c13=DELTA)
    args.update(kw)
    return selection.setup_selection_parameters_tims(**args)


def test_setup_worked_examples():
    iso, frag, rt_start, rt_stop, scan_start, scan_stop, scan_max = setup(optimize_size=2)
    # isotope ladder (i * delta) / z + mz on the float32-rounded m/z
    assert iso.dtype == np.float64 and list(iso) == [500.25, DELTA / 2 + 500.25, (2 * DELTA) / 2 + 500.25]
    np.testing.assert_array_equal(iso, ms.construct_isotope_mzs(float(np.float32(500.25)), 2, 3, DELTA))
    assert frag.dtype == np.float32 and list(frag) == list(range(100, 106))
    assert (rt_start, rt_stop) == (420.0, 580.0)
    # mobility window example: (2, 6) with optimize_size 4, here checked against ms.get_scan_indices
    assert setup()[4:] == (2, 6, 9)
    assert (scan_start, scan_stop, scan_max) == ms.get_scan_indices(0.25 + np.float64(np.float32(0.5)),
                                                                     np.float64(np.float32(0.5)) - 0.25,
                                                                     MOBILITIES, 9, 2) + (9,)
    assert setup(rt=20.0, rt_tolerance=15.0, optimize_size=2)[2:4] == (0.0, 160.0)
    assert setup(rt=985.0, rt_tolerance=15.0, optimize_size=2)[2:4] == (830.0, 990.0)
    assert setup(cycle_len=0)[2:4] == (450.0, 550.0)


def test_setup_fragment_filter_and_isotopes():
    card = np.array([0, 1, 2, 1, 5, 0], np.uint8)
    assert list(setup(fragment_cardinality=card, exclude_shared_ions=True)[1]) == [100, 101, 103, 105]
    assert setup(fragment_cardinality=card[:4], exclude_shared_ions=True) is None  # past the shorter list: dropped
    assert setup(fragment_cardinality=np.zeros(0, np.uint8))[1].size == 6          # not read without the filter
    assert setup(fragment_mzs=np.arange(100, 103, dtype=np.float32)) is None       # 3 kept
    assert setup(fragment_mzs=np.arange(100, 103, dtype=np.float32), reference_rts=np.zeros(0, np.float32)) is None
    assert setup(top_k_precursors=0)[0].size == 0 and setup(isotopes=np.zeros(0, np.float32))[0].size == 0
    assert setup(top_k_precursors=-1, isotopes=np.ones(5, np.float32))[0].size == 5  # negative: keep all
    iso = setup(charge=0)[0]
    assert math.isnan(iso[0]) and np.isinf(iso[1:]).all()


def test_setup_float32_rounding_and_edges(analysis_panic):
    assert setup(mz=500.1)[0][0] == float(np.float32(500.1)) != 500.1
    assert setup(mobilities=np.zeros(0, np.float32))[4:] == (-1, 0, -1)
    assert setup(mobility=math.nan)[4:6] == (9, 9)
    assert setup(rt=math.nan, optimize_size=2)[2:4] == (0.0, 160.0)
    with pytest.raises(analysis_panic):
        setup(reference_rts=np.zeros(0, np.float32))
    with pytest.raises(TypeError, match="not contiguous"):
        setup(fragment_mzs=np.arange(100, 112, dtype=np.float32)[::2])
    assert setup(fragment_mzs=np.arange(100, 112, dtype=np.float32)[::2][:0]) is None
    with pytest.raises(TypeError) as e:
        setup(isotopes=np.ones(3, np.float64))
    assert "while processing 'isotopes'" in e.value.__notes__


def test_setup_tims():
    iso, frag, f0, f1, s0, s1, fmax, smax = setup_tims()
    assert (f0, f1, fmax, smax) == (41, 81, 99, 9)
    assert (s0, s1) == setup(optimize_size=2)[4:6]
    assert (f0, f1) == selection.get_frame_limits(500.0, 50.0, GRID, 10, 2, 3)
    assert setup_tims(rt=950.0)[2:4] == (51, 91)
    np.testing.assert_array_equal(iso, setup()[0])
    assert setup_tims(reference_rts=np.zeros(0, np.float32))[2:7:4] == (1, -1)


def test_setup_tims_zero_cycles(analysis_panic):
    assert setup_tims(n_cycles=0, fragment_mzs=np.arange(100, 103, dtype=np.float32)) is None
    with pytest.raises(analysis_panic, match="attempt to divide by zero"):
        setup_tims(n_cycles=0)


# ---------------------------------------------------------------------------
# Score maps

def scores_oracle(block):
    """Sequential float32 sum of glibc logf(x + 1) over the feature axis."""
    out = np.zeros(block.shape[2:], np.float32)
    one = np.float32(1)
    for idx in np.ndindex(*out.shape):
        acc = np.float32(0)
        for f in range(block.shape[1]):
            acc = np.float32(acc + np.float32(_libm.logf(float(np.float32(block[(0, f) + idx] + one)))))
        out[idx] = acc
    return out


def test_compute_scores_matches_logf_loop(rng):
    pre = rng.gamma(1.0, 50.0, (2, 3, 4, 9)).astype(np.float32)
    frag = rng.gamma(1.0, 50.0, (1, 7, 4, 9)).astype(np.float32)
    got = selection.compute_scores(pre, frag)
    assert got.dtype == np.float32 and got.shape == (4, 9)
    np.testing.assert_array_equal(got, scores_oracle(frag) + scores_oracle(pre))
    # strided views, channel 1 is never read
    pre2 = np.zeros((2, 3, 4, 18), np.float32)
    pre2[..., ::2] = pre
    pre2[1] = 7.0
    np.testing.assert_array_equal(selection.compute_scores(pre2[..., ::2], frag), got)
    # broadcast of a single-row fragment map
    np.testing.assert_array_equal(selection.compute_scores(pre, frag[:, :, :1]),
                                  scores_oracle(frag[:, :, :1]) + scores_oracle(pre))


def test_compute_scores_edges(analysis_panic):
    z = np.zeros((1, 3, 4, 5), np.float32)
    np.testing.assert_array_equal(selection.compute_scores(z, z), np.zeros((4, 5), np.float32))
    empty = np.zeros((0, 0, 4, 5), np.float32)
    np.testing.assert_array_equal(selection.compute_scores(empty, empty), np.zeros((4, 5), np.float32))
    with pytest.raises(analysis_panic):  # no channel 0 to read
        selection.compute_scores(np.zeros((0, 2, 4, 5), np.float32), z)
    with pytest.raises(analysis_panic):  # (4, 5) and (3, 5) do not broadcast
        selection.compute_scores(z, np.zeros((1, 3, 3, 5), np.float32))


# ---------------------------------------------------------------------------
# Candidate container: the composition of the ms and numeric surfaces

SETTINGS = dict(f_mobility=0.95, f_rt=0.9, center_fraction=0.05, min_size_mobility=1, min_size_rt=2,
                max_size_mobility=6, max_size_rt=12, join_close_candidates=True,
                join_close_candidates_scan_threshold=0.3, join_close_candidates_cycle_threshold=0.3)


def container_oracle(scores, precursor_index, scan_start, scan_max, count, rt_start, rt_stop, s, f32):
    wide = scores.astype(np.float64)
    find = ms.find_peaks_2d if scores.shape[0] >= 3 else ms.find_peaks_1d
    scans, cycles, peak_scores = find(wide, count)
    keep = ms.join_close_peaks(scans, cycles, peak_scores, 3, 3)
    scans, cycles, peak_scores = scans[keep], cycles[keep], peak_scores[keep]
    limits = numeric.symmetric_limits_2d_f32 if f32 else numeric.symmetric_limits_2d
    sl = np.zeros((len(scans), 2), np.int32)
    cl = np.zeros((len(scans), 2), np.int32)
    for k, (sc, cy) in enumerate(zip(scans, cycles)):
        a, b = limits(scores, int(sc), int(cy), s["f_mobility"], s["f_rt"], s["center_fraction"],
                      s["min_size_mobility"], s["max_size_mobility"], s["min_size_rt"], s["max_size_rt"])
        sl[k], cl[k] = a, b
    if s["join_close_candidates"]:
        keep = ms.join_overlapping_candidates(sl, cl, s["join_close_candidates_scan_threshold"],
                                              s["join_close_candidates_cycle_threshold"])
        scans, cycles, peak_scores, sl, cl = scans[keep], cycles[keep], peak_scores[keep], sl[keep], cl[keep]
    n_cols = scores.shape[1]
    span = np.float64(np.float32(np.float32(rt_stop) - np.float32(rt_start)))

    def rt(i):
        return np.float32(np.float64(i) / np.float64(n_cols) * span + np.float64(np.float32(rt_start)))

    clamp = lambda v: np.uint32(max(0, min(int(v) + scan_start, scan_max)))  # noqa: E731
    n = len(scans)
    return (np.full(n, precursor_index, np.uint32), (np.arange(n) % 256).astype(np.uint8),
            peak_scores.astype(np.float32), *[np.array([clamp(v) for v in col], np.uint32) for col in
                                              (scans, sl[:, 0], sl[:, 1])],
            *[np.array([rt(v) for v in col], np.float32) for col in (cycles, cl[:, 0], cl[:, 1])])


def smooth_map(rng, rows, cols, n_peaks):
    y = np.zeros((rows, cols))
    r, c = np.mgrid[:rows, :cols]
    for _ in range(n_peaks):
        y += rng.uniform(1, 10) * np.exp(-((r - rng.uniform(0, rows)) ** 2 / 4 + (c - rng.uniform(0, cols)) ** 2 / 20))
    return y + rng.uniform(0, 0.01, y.shape)


DTYPES = [
    (selection.update_candidate_container, np.float64, False),
    (selection.update_candidate_container_f32, np.float32, True),
]


@pytest.mark.parametrize("fn, dtype, f32", DTYPES)
@pytest.mark.parametrize("rows, join", [(1, True), (2, False), (12, True), (16, False)])
def test_container_matches_composition(rng, fn, dtype, f32, rows, join):
    s = dict(SETTINGS, join_close_candidates=join)
    for trial in range(3):
        scores = smooth_map(rng, rows, 60, 8).astype(dtype)
        args = (scores, 7 + trial, -2 + 3 * trial, 12, 6, 10.0, 70.0)
        got = fn(*args, **s)
        expected = container_oracle(*args, s, f32)
        assert [g.dtype for g in got] == [e.dtype for e in expected]
        for g, e in zip(got, expected):
            np.testing.assert_array_equal(g, e)


@pytest.mark.parametrize("fn, dtype, f32", DTYPES)
def test_container_edges(fn, dtype, f32):
    types = [np.uint32, np.uint8, np.float32, np.uint32, np.uint32, np.uint32, np.float32, np.float32, np.float32]
    peaky = np.tile(np.array([0, 1, 3, 1], dtype), 12)[None, :] * np.arange(1, 49, dtype=dtype)
    for scores, count in [(np.zeros((1, 30), dtype), 3), (peaky, 0), (np.tile(peaky, (4, 1)), 3),
                          (peaky[:, :4], 3)]:
        out = fn(scores, 1, 0, 10, count, 0.0, 1.0, **SETTINGS)
        assert [o.dtype for o in out] == types and all(o.size == 0 for o in out)
    # a negative count reads as a huge one: every peak that survives the joins is kept
    out = fn(peaky, 1, 0, 10, -1, 0.0, 1.0, **dict(SETTINGS, join_close_candidates=False))
    assert out[0].size == 11 and list(out[2]) == sorted(out[2], reverse=True)
    # the rt of column c is c / n_cols of the span (the division is by the column count)
    out = fn(peaky, 1, -5, 10, 3, 1.0, 6.0, **dict(SETTINGS, join_close_candidates=False))
    assert list(out[6]) == [np.float32(c / 48 * 5.0 + 1.0) for c in (42, 38, 34)]
    assert list(out[3]) == [0, 0, 0]  # negative scan start clamps at 0
    # an empty mobility grid (scan_max_index -1): the floor comes after the minimum, so scan 0, not 2**32 - 1
    out = fn(peaky, 1, 4, -1, 3, 1.0, 6.0, **dict(SETTINGS, join_close_candidates=False))
    assert out[0].size == 3 and not out[3].any() and not out[4].any() and not out[5].any()


def test_container_ranks_wrap_and_second_row_never_centre():
    vals = np.tile(np.array([0, 1, 3, 1], np.float32), 300) * np.linspace(1, 2, 1200, dtype=np.float32)
    out = selection.update_candidate_container_f32(vals[None, :], 0, 0, 5, 400, 0.0, 100.0,
                                                   **dict(SETTINGS, join_close_candidates=False))
    assert out[0].size == 299 and out[1][256] == 0 and out[1][298] == 42
    two = np.stack([np.zeros(1200, np.float32), vals * 5])
    assert selection.update_candidate_container_f32(two, 0, 0, 5, 3, 0.0, 1.0, **SETTINGS)[0].size == 0


def test_container_conversion_errors():
    m = np.zeros((1, 10))
    with pytest.raises(OverflowError):
        selection.update_candidate_container(m, -1, 0, 0, 1, 0.0, 1.0, **SETTINGS)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        selection.update_candidate_container(m, 2**32, 0, 0, 1, 0.0, 1.0, **SETTINGS)
    with pytest.raises(TypeError):
        selection.update_candidate_container(m.astype(np.float32), 0, 0, 0, 1, 0.0, 1.0, **SETTINGS)


# ---------------------------------------------------------------------------
# The selection tail

TAIL = dict(f_mobility=0.95, f_rt=0.9, center_fraction=0.05, min_size_mobility=1, min_size_rt=2,
            max_size_mobility=2, max_size_rt=10, join_close_candidates=False,
            join_close_candidates_scan_threshold=0.3, join_close_candidates_cycle_threshold=0.3)
NO_COHERENCE = dict(coherence_floor=1.0, coherence_half_window=4, coherence_max_fragments=0)
T60 = np.arange(60)


def gauss(c, s=2.0, t=T60):
    return np.exp(-(t - c) ** 2 / (2 * s * s))


def tail(pre, frag, kernel, count=3, rt=(0.0, 60.0), coherence=NO_COHERENCE, **kw):
    return selection.score_and_store(pre, frag, kernel, False, 9, rt[0], rt[1], 4, 40, count,
                                     **dict(TAIL, **kw), **coherence)


def coherence_blocks():
    """Peak A at 20: six co-eluting fragments. Peak B at 45: a little stronger, but its fragments
    alternate between two apexes 6 points apart, so their traces anti-correlate."""
    frag = np.zeros((1, 6, 1, 2, 60), np.float32)
    pre = np.zeros((1, 2, 1, 2, 60), np.float32)
    for i in range(6):
        frag[0, i, 0, :] = 100 * gauss(20) + 500 * gauss(45 + (3 if i % 2 else -3), 1.5)
    pre[0, :, 0, :] = 50 * gauss(20) + 50 * gauss(45)
    return pre, frag


def test_score_and_store_apex_and_columns():
    pre = np.zeros((1, 3, 1, 2, 60), np.float32)
    frag = np.zeros((2, 8, 3, 2, 60), np.float32)  # three maps, summed away; channel 1 unused
    pre[0, :, 0] = 30 * gauss(37)
    frag[0, :, :] = 20 * gauss(37) + 2 * gauss(12)
    frag[1] = 999.0
    kernel = np.ones((2, 5), np.float32) / 10
    out = tail(pre, frag, kernel, rt=(100.0, 160.0))
    assert [o.dtype for o in out] == [np.uint32, np.uint8, np.float32] + [np.uint32] * 3 + [np.float32] * 3
    assert list(out[0]) == [9, 9] and list(out[1]) == [0, 1]
    assert abs(out[6][0] - 137.0) <= 2.0 and out[7][0] < out[6][0] < out[8][0]
    assert list(out[3]) == [4, 4]  # the pair axis: row 0 plus mobility_start_index
    assert out[2][0] > out[2][1]


def test_score_and_store_size_check_and_kernel_sums():
    pre, frag = coherence_blocks()
    for p, f, k in [(pre, frag, np.ones((3, 3), np.float32)), (pre, frag, np.ones((1, 61), np.float32)),
                    (pre[:0], frag, np.ones((1, 3), np.float32)), (pre, frag[:0], np.ones((1, 3), np.float32))]:
        out = tail(p, f, k)
        assert all(o.size == 0 for o in out) and out[2].dtype == np.float32
    a = tail(pre, frag, np.array([[1, 2, 1], [0, 0, 0]], np.float32))
    b = tail(pre, frag, np.array([[0.5, 1, 0.5], [0.5, 1, 0.5]], np.float32))
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def test_score_and_store_resamples_the_longer_axis():
    t40, t30 = np.arange(40), np.arange(30)
    pre = np.zeros((1, 2, 1, 2, 40), np.float32)
    frag = np.zeros((1, 6, 1, 2, 30), np.float32)
    pre[0, :, 0] = 40 * gauss(20, 3.0, t40)
    frag[0, :, 0] = 40 * gauss(15, 2.0, t30)
    out = tail(pre, frag, np.ones((1, 3), np.float32), rt=(0.0, 3.0))
    cols = out[6] / np.float32(3.0) * 30  # rt(c) = c / 30 of the span
    assert out[6].size >= 1 and np.allclose(cols, np.round(cols), atol=1e-4) and abs(cols[0] - 15) <= 2


def test_coherence_reranks_equal_peaks():
    pre, frag = coherence_blocks()
    kernel = np.ones((2, 3), np.float32) / 6
    plain = tail(pre, frag, kernel, count=2)
    assert list(plain[6]) == [44.0, 19.0] and plain[2][0] > plain[2][1]
    ranked = tail(pre, frag, kernel, count=2,
                  coherence=dict(coherence_floor=0.05, coherence_half_window=4, coherence_max_fragments=12))
    assert list(ranked[6]) == [19.0, 44.0]
    assert list(ranked[2]) == list(plain[2][::-1])  # scores carry the unweighted peak score
    one = tail(pre, frag[:, :1], kernel, count=2,
               coherence=dict(coherence_floor=0.5, coherence_half_window=4, coherence_max_fragments=12))
    assert one[2][0] >= one[2][1]  # one fragment: coherence 0, the order follows the score


# ---------------------------------------------------------------------------
# run_selection on the retention-time road

import hashlib  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402

from _selection_builders import DELTA as RUN_DELTA, selection_args, synthetic_run  # noqa: E402

from quorvane.native._lib import precursor_batch  # noqa: E402

COLUMNS = ["precursor_indices", "ranks", "scores", "scan_centers", "scan_starts", "scan_stops", "rt_centers",
           "rt_starts", "rt_stops"]


@pytest.fixture(scope="module")
def run():
    return synthetic_run(np.random.default_rng(7))


@pytest.fixture(scope="module")
def batch_csr(run):
    return selection.run_selection(**selection_args(run, run.csr(), run.batch()))


def test_best_candidate_sits_at_the_apex(run, batch_csr):
    cc = 3
    n = len(run.apex_rts)
    assert len(batch_csr.scores) == n * cc
    best = batch_csr.rt_centers.reshape(n, cc)[:, 0]
    assert np.all(np.abs(best - run.apex_rts) <= 2.5), (best, run.apex_rts)
    assert list(batch_csr.precursor_indices.reshape(n, cc)[:, 0]) == list(run.library["indices"])
    ranks = batch_csr.ranks.reshape(n, cc)
    scores = batch_csr.scores.reshape(n, cc)
    filled = scores > 0
    assert np.all(ranks[filled] == np.broadcast_to(np.arange(cc), (n, cc))[filled])
    assert np.all(np.diff(np.where(filled, scores, -1), axis=1) <= 0)
    assert batch_csr.rt_center_indices is None and batch_csr.rt_start_indices is None
    assert not batch_csr.precursor_row_indices.any() and not batch_csr.output_indices.any()
    assert batch_csr.scan_centers.dtype == np.int64 and batch_csr.rt_centers.dtype == np.float32


def test_csr_and_csc_give_identical_batches(run, batch_csr):
    csc = selection.run_selection(**selection_args(run, run.csc(), run.batch()))
    for name in COLUMNS:
        np.testing.assert_array_equal(getattr(csc, name), getattr(batch_csr, name), err_msg=name)


def dense5(index, maps, bounds, rt_start, rt_stop):
    d = index.get_dense(np.asarray(maps, np.int64), np.asarray(bounds, np.float32), rt_start, rt_stop, False)
    return np.ascontiguousarray(np.repeat(d[:, :, :, None, :], 2, axis=3))


def test_each_row_equals_score_and_store_on_get_dense_blocks(run):
    """The task's blocks rebuilt in Python (isotope ladder in f64, ppm factors rounded to float32,
    routing by isolation range) and handed to score_and_store give the row's slots."""
    lib = dict(run.library, fragment_ints=[np.ones(len(f), np.float32) for f in run.library["fragment_mzs"]])
    unit = type(run)(**{**run.__dict__, "library": lib})
    index = unit.csr()
    args = selection_args(unit, index, unit.batch())
    batch = selection.run_selection(**args)
    lo32, hi32 = np.float32(1 - 15.0 / 1e6), np.float32(1 + 15.0 / 1e6)
    for r in range(len(lib["charges"])):
        iso = (np.arange(3) * RUN_DELTA) / 2.0 + lib["mzs"][r]
        frag = lib["fragment_mzs"][r].astype(np.float32)
        rt_start, rt_stop = selection.get_rt_range(float(lib["rts"][r]), 30.0, unit.reference_rts, 5, 16, 4)
        rows = [w for w, (a, b) in zip(unit.window_precursor_indices, unit.mz_ranges)
                if np.float64(b) >= iso[0] and iso[-1] >= np.float64(a)]
        pre = dense5(index, [0], np.stack([iso * np.float64(lo32), iso * np.float64(hi32)], 1), rt_start, rt_stop)
        fra = dense5(index, rows, np.stack([frag * lo32, frag * hi32], 1), rt_start, rt_stop)
        cols = selection.score_and_store(pre, fra, args["kernel"], False, int(lib["indices"][r]), rt_start, rt_stop,
                                         0, 0, 3, **{k: args[k] for k in TAIL}, coherence_floor=0.2,
                                         coherence_half_window=4, coherence_max_fragments=12)
        for name, col in zip(COLUMNS, cols):
            got = getattr(batch, name)[3 * r:3 * r + 3]
            np.testing.assert_array_equal(got[:len(col)], col, err_msg=f"row {r} {name}")
            assert not got[len(col):].any()


@pytest.mark.parametrize("n_rt", [9, 16, 31, 64, 97, 509, 1031])
def test_one_smoothing_call_equals_one_per_block(rng, n_rt):
    """The retention-time task smooths its precursor and fragment rows in one call: each row pair
    must come out as a call on its own block gives it, whatever the row counts around it."""
    kernel = np.hanning(11)[1:-1].astype(np.float32)
    for n_pre, n_frag in [(1, 4), (3, 12), (5, 7), (2, 20)]:
        blocks = [np.repeat(rng.exponential(100, (1, n, 1, n_rt)).astype(np.float32)
                            * (rng.random((1, n, 1, n_rt)) < 0.5), 2, 2) for n in (n_pre, n_frag)]
        joined = fft.smooth_and_resample_dense_1d_4d(np.concatenate(blocks, 1), kernel, n_rt)
        apart = [fft.smooth_and_resample_dense_1d_4d(b, kernel, n_rt) for b in blocks]
        assert joined.tobytes() == np.concatenate(apart, 1).tobytes()


def test_rows_without_a_query_stay_zero(run):
    lib = run.library
    short = dict(lib, fragment_mzs=[f[:3] if i % 2 else f for i, f in enumerate(lib["fragment_mzs"])],
                 fragment_ints=[f[:3] if i % 2 else f for i, f in enumerate(lib["fragment_ints"])],
                 cardinality=[f[:3] if i % 2 else f for i, f in enumerate(lib["cardinality"])])
    run2 = type(run)(**{**run.__dict__, "library": short})
    b = selection.run_selection(**selection_args(run2, run2.csr(), run2.batch()))
    for name in COLUMNS:
        assert not getattr(b, name).reshape(-1, 3)[1::2].any()
    assert (b.scores.reshape(-1, 3)[::2, 0] > 0).all()
    # top_k_precursors 0: no isotope query, nothing is gathered, so has_ms1 False raises nothing
    b = selection.run_selection(**selection_args(run, run.csr(), run.batch(), top_k_precursors=0, has_ms1=False))
    assert len(b.scores) == 3 * len(lib["charges"]) and not b.scores.any()
    # exclude_shared_ions with every fragment shared: no row has a query
    shared = dict(lib, cardinality=[np.full(len(f), 2, np.uint8) for f in lib["fragment_mzs"]])
    run3 = type(run)(**{**run.__dict__, "library": shared})
    b = selection.run_selection(**selection_args(run3, run3.csr(), run3.batch(), exclude_shared_ions=True))
    assert not b.scores.any()


def test_counts_and_empty_batches(run):
    b = selection.run_selection(**selection_args(run, run.csr(), run.batch(), candidate_count=0))
    assert len(b.scores) == 0
    with pytest.raises(ValueError, match="^No MS1 spectra$"):  # the tasks still run
        selection.run_selection(**selection_args(run, run.csr(), run.batch(), candidate_count=0, has_ms1=False))
    b = selection.run_selection(**selection_args(run, run.csr(), run.batch([])))
    assert len(b.scores) == 0
    one = selection.run_selection(**selection_args(run, run.csr(), run.batch(), candidate_count=1))
    full = selection.run_selection(**selection_args(run, run.csr(), run.batch()))
    np.testing.assert_array_equal(one.rt_centers, full.rt_centers[::3])
    # tims_kernel_size without n_cycles is ignored
    ign = selection.run_selection(**selection_args(run, run.csr(), run.batch(), tims_kernel_size=5))
    np.testing.assert_array_equal(ign.scores, full.scores)


def _digest_script(threads):
    return f"""
import sys, hashlib
sys.path.insert(0, {os.path.dirname(__file__)!r})
import numpy as np
from _selection_builders import synthetic_run, selection_args
from quorvane.native._lib import selection
run = synthetic_run(np.random.default_rng(11), n_precursors=40)
b = selection.run_selection(**selection_args(run, run.csr(), run.batch()))
h = hashlib.sha256()
for name in {COLUMNS!r}:
    h.update(getattr(b, name).tobytes())
print(h.hexdigest())
"""


def test_results_do_not_depend_on_the_worker_count():
    digests = set()
    for threads in ("1", "4"):
        env = dict(os.environ, QUORVANE_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", _digest_script(threads)], env=env, capture_output=True,
                             text=True, check=True)
        digests.add(out.stdout.strip())
    assert len(digests) == 1


def test_a_kernel_taller_than_every_block_returns_at_once(in_child):
    """A zero-stride kernel of 2**59 rows fits no block, so there are no candidates; its rows used to
    be summed before the size check, which never ended."""
    out = in_child(f"""
import sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
import numpy as np
from _selection_builders import synthetic_run, selection_args
from quorvane.native._lib import selection
huge = np.lib.stride_tricks.as_strided(np.ones(3, np.float32), shape=(2**59, 3), strides=(0, 4))
pre, frag = np.ones((1, 2, 1, 2, 60), np.float32), np.ones((1, 6, 1, 2, 60), np.float32)
cols = selection.score_and_store(pre, frag, huge, False, 9, 0.0, 60.0, 4, 40, 3, **{TAIL!r}, **{NO_COHERENCE!r})
print([c.size for c in cols])
run = synthetic_run(np.random.default_rng(7))
got, tall = (selection.run_selection(**selection_args(run, run.csr(), run.batch(), kernel=k))
             for k in (huge, np.ones((3, 3), np.float32)))
print(len(got.scores), all(np.array_equal(getattr(got, c), getattr(tall, c)) for c in {COLUMNS!r}))
print(np.count_nonzero(got.scores))
""", timeout=60)
    assert out.splitlines() == [str([0] * 9), f"{3 * len(synthetic_run(np.random.default_rng(7)).apex_rts)} True",
                                "0"]


def test_a_task_fault_outranks_error_records(run, analysis_panic):
    """A row far past the run with a kernel of no columns reads past the grid (an internal fault); it
    wins over the "No MS1 spectra" records of the rows before it."""
    lib = dict(run.library, rts=run.library["rts"].copy())
    lib["rts"][5] = 1e6
    far = type(run)(**{**run.__dict__, "library": lib})
    kernel = np.zeros((2, 0), np.float32)
    with pytest.raises(analysis_panic, match="index out of bounds"):
        selection.run_selection(**selection_args(far, far.csr(), far.batch(), kernel=kernel, has_ms1=False))


STRIDED_I64 = np.arange(6, dtype=np.int64)[::2]


def bad_input_cases(run):
    """(mutation of the valid arguments, exception, message) in the order of the checks."""
    def with_wpi(v):
        return dict(window_precursor_indices=np.asarray(v, np.int64))
    lengths = precursor_batch.create_precursor_batch(
        run.library["charges"][:2], run.library["rts"][:1], run.library["mobilities"][:2],
        run.library["mzs"][:2], run.library["indices"][:2], *[np.zeros(2, np.int64)] * 4,
        run.library["isotopes"][:2], run.library["cardinality"][:2], run.library["fragment_mzs"][:2],
        run.library["fragment_mzs"][:2], run.library["fragment_ints"][:2],
        [np.zeros(len(f), np.int32) for f in run.library["fragment_mzs"][:2]])
    return [
        (dict(n_cycles=10, candidate_count=-1, spectra=run.csc()), ValueError,
         "TIMS selection requires tims_kernel_size"),
        (dict(scan_indices=np.zeros(3, np.int64)), TypeError, None),
        (dict(coherence_max_fragments=-1), OverflowError, None),
        (dict(window_precursor_indices=np.array([1, 9, 2, 9, 3], np.int64)[::2], reference_rts=run.reference_rts[::2]),
         TypeError, "The given array is not contiguous or is misaligned."),
        (dict(reference_rts=np.repeat(run.reference_rts, 2)[::2], precursors=lengths), TypeError,
         "The given array is not contiguous or is misaligned."),
        (dict(precursors=lengths, candidate_count=-1), ValueError,
         "all per-precursor arrays must have length charges.len()"),
        (dict(candidate_count=-1, spectra=xic_loader.build_csr_spectra_index([])), ValueError,
         "candidate_count must be non-negative"),
        (dict(candidate_count=2**62), ValueError, "n_precursors * candidate_count exceeds the output container length"),
        (dict(spectra=xic_loader.build_csr_spectra_index([]), mz_ranges=np.zeros((3, 3), np.float32)), ValueError,
         "SpectraIndex must describe at least one window"),
        (dict(mz_ranges=np.zeros((3, 3), np.float32), **with_wpi([1, 2])), ValueError, "mz_ranges must have 2 columns"),
        (dict(**with_wpi([1, 2]), reference_rts=np.zeros(0, np.float32)), ValueError,
         "window_precursor_indices / window_indices shorter than mz_ranges rows"),
        (dict(window_indices=np.zeros(2, np.int64)), ValueError,
         "window_precursor_indices / window_indices shorter than mz_ranges rows"),
        (dict(**with_wpi([1, 2, 3, -1]), reference_rts=np.zeros(0, np.float32)), ValueError,
         "window_precursor_indices out of range [0, n_windows)"),
        (with_wpi([1, 2, 4]), ValueError, "window_precursor_indices out of range [0, n_windows)"),
        (dict(reference_rts=np.zeros(0, np.float32), has_ms1=False), ValueError, "reference_rts must be non-empty"),
        (dict(has_ms1=False), ValueError, "No MS1 spectra"),
    ]


from quorvane.native._lib import xic_loader  # noqa: E402


def test_bad_input_table(run):
    for mutation, exc, message in bad_input_cases(run):
        args = dict(selection_args(run, run.csr(), run.batch()), **mutation)
        with pytest.raises(exc) as e:
            selection.run_selection(**args)
        if message is not None:
            assert str(e.value) == message, (mutation, str(e.value))


def test_accepted_variants(run, batch_csr):
    # strided kernel and mz_ranges are views; longer routing arrays and extra mz_ranges rows are accepted
    args = selection_args(run, run.csr(), run.batch())
    k = np.zeros((2, 10), np.float32)
    k[:, ::2] = args["kernel"]
    m = np.zeros((3, 4), np.float32)
    m[:, ::2] = run.mz_ranges
    b = selection.run_selection(**dict(args, kernel=k[:, ::2], mz_ranges=m[:, ::2],
                                       window_precursor_indices=np.r_[run.window_precursor_indices, 0],
                                       window_indices=np.r_[run.window_indices, 7]))
    np.testing.assert_array_equal(b.scores, batch_csr.scores)
    with pytest.raises(MemoryError):  # fits 64 bits, not memory
        selection.run_selection(**dict(args, candidate_count=2**44))


def test_csc_index_refused_on_the_ion_mobility_road(run):
    with pytest.raises(ValueError, match="^expected a CSR SpectraIndex, got layout csc$"):
        selection.run_selection(**dict(selection_args(run, run.csc(), run.batch()), n_cycles=4, tims_kernel_size=3))


# ---------------------------------------------------------------------------
# run_selection on the ion-mobility road

from _selection_builders import im_selection_args, synthetic_im_run  # noqa: E402

IM_COLUMNS = ["precursor_indices", "ranks", "scores", "scan_centers", "scan_starts", "scan_stops",
              "rt_center_indices", "rt_start_indices", "rt_stop_indices"]


@pytest.fixture(scope="module")
def im_run():
    # the last two precursors elute in the first cycles, so that their frame windows start at the
    # first spectrum of the MS2 windows (spectrum 0 holds the peaks [0, last_indices[0]))
    rng = np.random.default_rng(3)
    return synthetic_im_run(rng, apex_cycles=np.r_[rng.uniform(15, 45, 6), 4.0, 5.0], n_precursors=8)


@pytest.fixture(scope="module")
def im_batch(im_run):
    return selection.run_selection(**im_selection_args(im_run, im_run.csr(), im_run.batch()))


def test_im_best_candidate_at_the_apex(im_run, im_batch):
    cc, fpc = 3, im_run.frames_per_cycle
    n = len(im_run.apex_cycles)
    frames = im_batch.rt_center_indices.reshape(n, cc)[:, 0]
    scans = im_batch.scan_centers.reshape(n, cc)[:, 0]
    assert np.all(np.abs(frames - (fpc * im_run.apex_cycles + 1)) <= 2 * fpc), frames
    assert np.all(np.abs(scans - im_run.apex_scans) <= 2), scans
    filled = im_batch.scores > 0
    for name in ("rt_center_indices", "rt_start_indices", "rt_stop_indices"):
        col = getattr(im_batch, name)
        assert col.dtype == np.int64 and np.all((col[filled] - 1) % fpc == 0)  # cycle * n_cycles + 1
    assert np.all(im_batch.rt_start_indices[filled] <= frames.repeat(cc)[filled])
    assert not im_batch.rt_centers.any() and not im_batch.rt_starts.any() and not im_batch.rt_stops.any()
    assert im_batch.rt_centers.dtype == np.float32
    assert not im_batch.precursor_row_indices.any() and not im_batch.output_indices.any()
    assert list(im_batch.precursor_indices.reshape(n, cc)[:, 0]) == list(im_run.library["indices"])


def hand_gather(run, iso_or_frag, bounds, rows, scan_start, n_scans, n_points, rt_lo, rt_hi, f64):
    """The ion-mobility gather as its steps state it: per scan, the rows in row order, the last row's
    maximum per (feature, group, point), the groups summed in ascending order."""
    block = np.zeros((1, len(iso_or_frag), n_scans, n_points), np.float32)
    sel_rows = [r for r in rows if scan_start <= run.scan_indices[r] < scan_start + n_scans]
    groups = sorted({int(run.window_precursor_indices[r]) for r in sel_rows})
    for s in range(n_scans):
        scratch = np.zeros((len(iso_or_frag), len(groups), n_points), np.float32)
        for r in sel_rows:
            if run.scan_indices[r] != scan_start + s:
                continue
            w = groups.index(int(run.window_precursor_indices[r]))
            rts, mzs, ints, last = run.windows[r]
            start, stop = np.searchsorted(rts, rt_lo, "left"), np.searchsorted(rts, rt_lo if False else rt_hi, "left")
            for k in range(start, stop):
                c = k - start
                b, e = (0 if k == 0 else last[k - 1]), last[k]
                if e <= b or c >= n_points:
                    continue
                m = mzs[b:e].astype(np.float64) if f64 else mzs[b:e]
                for f, (lo, hi) in enumerate(bounds):
                    hit = np.nonzero((m >= lo) & (m <= hi))[0]
                    if len(hit):
                        scratch[f, w, c] = ints[b:e][hit[np.argmax(ints[b:e][hit])]]
        for f in range(len(iso_or_frag)):
            for w in range(len(groups)):
                block[0, f, s] += scratch[f, w]
    return block


@pytest.mark.parametrize("top_k, ms1_range", [(3, None), (0, None), (3, (0.0, 5000.0))])
def test_im_row_equals_the_tail_on_hand_gathered_blocks(im_run, top_k, ms1_range):
    """Blocks gathered by hand, smoothed by fft.smooth_and_resample_dense_4d, scored by compute_scores
    and turned into candidates by update_candidate_container_f32 give the row's slots (coherence
    off: every peak keeps its own score as its rank). Without isotopes the fragments come from the
    MS1 rows; MS1 rows whose range meets the isotope span are fragment rows too."""
    from quorvane.native._lib import fft
    if ms1_range is not None:
        mz = im_run.mz_ranges.copy()
        mz[im_run.window_precursor_indices == 0] = ms1_range
        im_run = type(im_run)(**{**im_run.__dict__, "mz_ranges": mz})
    if top_k == 0:  # fragments at the isotope m/z, so that the MS1 rows hold their signal
        lib = im_run.library
        frags = [np.r_[m + np.arange(3) * RUN_DELTA / 2, f[:5]] for m, f in zip(lib["mzs"], lib["fragment_mzs"])]
        im_run = type(im_run)(**{**im_run.__dict__, "library": dict(
            lib, fragment_mzs=frags, fragment_ints=[np.ones(len(f), np.float32) for f in frags],
            cardinality=[np.ones(len(f), np.uint8) for f in frags])})
    args = im_selection_args(im_run, im_run.csr(), im_run.batch(), coherence_max_fragments=0, coherence_floor=1.0,
                             top_k_precursors=top_k)
    batch = selection.run_selection(**args)
    lib, fpc = im_run.library, im_run.frames_per_cycle
    lo32, hi32 = np.float32(1 - 15.0 / 1e6), np.float32(15.0 / 1e6 + 1)
    starts = []
    for r in range(len(lib["charges"])):
        iso = (np.arange(top_k) * RUN_DELTA) / 2.0 + lib["mzs"][r]
        frag = lib["fragment_mzs"][r].astype(np.float32)
        f0, f1 = selection.get_frame_limits(float(lib["rts"][r]), args["rt_tolerance"], im_run.reference_rts, fpc,
                                            args["optimize_size"], args["tims_kernel_size"])
        s0, s1 = ms.get_scan_indices(args["mobility_tolerance"] + np.float64(lib["mobilities"][r]),
                                     np.float64(lib["mobilities"][r]) - args["mobility_tolerance"],
                                     im_run.scan_mobilities, len(im_run.scan_mobilities) - 1, args["optimize_size"])
        starts.append(f0)
        n_points, n_scans = max(f1 // fpc - f0 // fpc, 0), max(s1 - s0, 0)
        n_rt = len(im_run.reference_rts)
        rt_lo, rt_hi = im_run.reference_rts[min(f0, n_rt - 1)], im_run.reference_rts[min(f1, n_rt - 1)]
        ms1 = [w for w in range(len(im_run.windows)) if im_run.window_precursor_indices[w] == 0]
        frag_rows = ms1 if top_k == 0 else [
            w for w in range(len(im_run.windows))
            if np.float64(im_run.mz_ranges[w, 1]) >= iso[0] and iso[-1] >= np.float64(im_run.mz_ranges[w, 0])]
        pre = hand_gather(im_run, iso, np.stack([iso * np.float64(lo32), iso * np.float64(hi32)], 1), ms1, s0,
                          n_scans, n_points, rt_lo, rt_hi, True)
        fra = hand_gather(im_run, frag, np.stack([frag * lo32, frag * hi32], 1), frag_rows, s0, n_scans, n_points,
                          rt_lo, rt_hi, False)
        ps = fft.smooth_and_resample_dense_4d(pre, args["kernel"], n_points)
        fs = fft.smooth_and_resample_dense_4d(fra, args["kernel"], n_points)
        score = selection.compute_scores(ps, fs)
        cols = selection.update_candidate_container_f32(score, int(lib["indices"][r]), s0, len(im_run.scan_mobilities) - 1,
                                                        3, 0.0, float(n_points), **{k: args[k] for k in TAIL})
        got = {name: getattr(batch, name)[3 * r:3 * r + 3] for name in IM_COLUMNS}
        m = len(cols[0])
        assert m >= 1
        for name, col in zip(IM_COLUMNS[:6], cols[:6]):
            np.testing.assert_array_equal(got[name][:m], col, err_msg=f"row {r} {name}")
        for name, col in zip(IM_COLUMNS[6:], cols[6:]):
            frames = np.clip(f0 + np.round(col).astype(np.int64) * fpc, 0, n_rt - 1)
            np.testing.assert_array_equal(got[name][:m], frames, err_msg=f"row {r} {name}")
        assert not got["scores"][m:].any()
    assert 1 in starts  # a frame window from the first frame: spectrum 0 of the MS2 windows is read


def test_im_kernel_larger_than_the_window_and_rows_without_query(im_run):
    big_scan = selection.run_selection(**im_selection_args(im_run, im_run.csr(), im_run.batch(),
                                                           kernel=np.ones((40, 3), np.float32)))
    big_cycle = selection.run_selection(**im_selection_args(im_run, im_run.csr(), im_run.batch(),
                                                            kernel=np.ones((3, 60), np.float32)))
    for b in (big_scan, big_cycle):
        assert len(b.scores) == 3 * len(im_run.apex_cycles) and not b.scores.any() and not b.rt_center_indices.any()
    lib = im_run.library
    short = dict(lib, fragment_mzs=[f[:3] for f in lib["fragment_mzs"]], fragment_ints=[f[:3] for f in lib["fragment_ints"]],
                 cardinality=[f[:3] for f in lib["cardinality"]])
    run2 = type(im_run)(**{**im_run.__dict__, "library": short})
    b = selection.run_selection(**im_selection_args(run2, run2.csr(), run2.batch(), has_ms1=False))
    for name in IM_COLUMNS:
        assert not getattr(b, name).any()
    # no isotope query: the road goes on, the fragments come from the MS1 rows
    b = selection.run_selection(**im_selection_args(im_run, im_run.csr(), im_run.batch(), top_k_precursors=0))
    assert len(b.scores) == 3 * len(lib["charges"])


def _im_digest_script():
    return f"""
import sys, hashlib
sys.path.insert(0, {os.path.dirname(__file__)!r})
import numpy as np
from _selection_builders import synthetic_im_run, im_selection_args
from quorvane.native._lib import selection
run = synthetic_im_run(np.random.default_rng(5), n_precursors=16, n_scans=32, n_cycles=40)
b = selection.run_selection(**im_selection_args(run, run.csr(), run.batch()))
h = hashlib.sha256()
for name in {IM_COLUMNS!r}:
    h.update(getattr(b, name).tobytes())
print(h.hexdigest())
"""


def test_im_results_do_not_depend_on_the_worker_count():
    digests = set()
    for threads in ("1", "3"):
        env = dict(os.environ, QUORVANE_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", _im_digest_script()], env=env, capture_output=True, text=True,
                             check=True)
        digests.add(out.stdout.strip())
    assert len(digests) == 1


def im_bad_input_cases(run):
    n = len(run.windows)
    return [
        (dict(tims_kernel_size=None, candidate_count=-1, n_cycles=0), ValueError,
         "TIMS selection requires tims_kernel_size"),
        (dict(reference_rts=run.reference_rts[::2]), TypeError, "The given array is not contiguous or is misaligned."),
        (dict(scan_indices=np.repeat(run.scan_indices, 2)[::2], candidate_count=-1), TypeError,
         "The given array is not contiguous or is misaligned."),
        (dict(candidate_count=-1, n_cycles=0), ValueError, "candidate_count must be non-negative"),
        (dict(n_cycles=0, spectra=xic_loader.build_csr_spectra_index([])), ValueError, "n_cycles must be positive"),
        (dict(n_cycles=-3), ValueError, "n_cycles must be positive"),
        (dict(candidate_count=2**62), ValueError, "n_precursors * candidate_count exceeds the output container length"),
        (dict(spectra=xic_loader.build_csr_spectra_index([]), mz_ranges=np.zeros((n, 3), np.float32)), ValueError,
         "SpectraIndex must describe at least one window"),
        (dict(mz_ranges=np.zeros((n, 3), np.float32), scan_indices=run.scan_indices[:-1]), ValueError,
         "mz_ranges must have 2 columns"),
        (dict(scan_indices=run.scan_indices[:-1]), ValueError,
         "mz_ranges rows / window_precursor_indices / window_indices / scan_indices must have length n_windows"),
        (dict(window_indices=np.zeros(n + 1, np.int64)), ValueError,
         "mz_ranges rows / window_precursor_indices / window_indices / scan_indices must have length n_windows"),
        (dict(window_precursor_indices=np.r_[run.window_precursor_indices, 0]), ValueError,
         "mz_ranges rows / window_precursor_indices / window_indices / scan_indices must have length n_windows"),
        (dict(mz_ranges=run.mz_ranges[:-1], reference_rts=np.zeros(0, np.float32)), ValueError,
         "mz_ranges rows / window_precursor_indices / window_indices / scan_indices must have length n_windows"),
        (dict(reference_rts=np.zeros(0, np.float32), has_ms1=False), ValueError, "reference_rts must be non-empty"),
        (dict(has_ms1=False), ValueError, "No MS1 spectra"),
    ]


def test_im_bad_input_table(im_run):
    for mutation, exc, message in im_bad_input_cases(im_run):
        args = dict(im_selection_args(im_run, im_run.csr(), im_run.batch()), **mutation)
        with pytest.raises(exc) as e:
            selection.run_selection(**args)
        assert str(e.value) == message, (mutation, str(e.value))


def test_im_road_accepts_window_values_beyond_the_index(im_run, im_batch):
    """Group values are slots, not window numbers: they are not checked against the window count. An
    empty mobility grid is not refused: every scan window is then too narrow for the kernel."""
    wpi = np.where(im_run.window_precursor_indices > 0, im_run.window_precursor_indices + 1000, 0)
    b = selection.run_selection(**im_selection_args(im_run, im_run.csr(), im_run.batch(), window_precursor_indices=wpi))
    np.testing.assert_array_equal(b.scores, im_batch.scores)
    b = selection.run_selection(**im_selection_args(im_run, im_run.csr(), im_run.batch(),
                                                    scan_mobilities=np.zeros(0, np.float32)))
    assert len(b.scores) == len(im_batch.scores) and not b.scores.any() and not b.scan_centers.any()


def _with_peaks(windows, extra_for):
    """The windows with extra_for(w, k) (m/z, intensities) merged into spectrum k of window w."""
    out = []
    for w, (rts, mzs, ints, last) in enumerate(windows):
        starts = np.r_[0, last[:-1]]
        sm, si, ends = [], [], []
        for k in range(len(last)):
            em, ei = extra_for(w, k)
            m = np.r_[mzs[starts[k]:last[k]], em].astype(np.float32)
            i = np.r_[ints[starts[k]:last[k]], ei].astype(np.float32)
            order = np.argsort(m, kind="stable")
            sm.append(m[order])
            si.append(i[order])
            ends.append(len(m))
        out.append((rts, np.concatenate(sm), np.concatenate(si), np.cumsum(ends).astype(np.int64)))
    return out


def test_im_short_spectra_count_bounds_as_the_halving_search_compares_them():
    # Short ascending spectra are counted against float thresholds of the 64-bit isotope bounds instead
    # of searched. Peaks on the floats next to each bound (the outside ones the most intense) must be
    # taken or left as the halving search takes them: padding every spectrum past the counted length
    # with far peaks that no query meets sends it through the search and must change nothing.
    run = synthetic_im_run(np.random.default_rng(5), n_precursors=6, n_scans=24, n_cycles=30)
    lo32, hi32 = np.float32(1 - 15.0 / 1e6), np.float32(15.0 / 1e6 + 1)
    edges = []
    for p in range(2):
        iso = selection.setup_selection_parameters_tims(
            run.reference_rts, run.scan_mobilities, 2, float(run.library["rts"][p]),
            float(run.library["mobilities"][p]), float(run.library["mzs"][p]), np.ones(3, np.float32),
            np.ones(len(run.library["fragment_mzs"][p]), np.uint8),
            run.library["fragment_mzs"][p].astype(np.float32), run.frames_per_cycle, 8, 1.5, 0.15, 3, False, 3,
            RUN_DELTA)[0]
        for bound, is_lower in [(b, True) for b in iso * np.float64(lo32)] + [(b, False) for b in iso * np.float64(hi32)]:
            f = np.float32(bound)
            below = f if np.float64(f) < bound else np.nextafter(f, np.float32(-np.inf))
            above = f if np.float64(f) > bound else np.nextafter(f, np.float32(np.inf))
            outside, inside = (below, above) if is_lower else (above, below)
            edges += [(outside, 2e6), (inside, 1e6)] + ([(f, 1e6)] if np.float64(f) == bound else [])
    edge_mz = np.array([e[0] for e in edges], np.float32)
    edge_int = np.array([e[1] for e in edges], np.float32)
    ms1 = lambda w: run.window_precursor_indices[w] == 0  # noqa: E731
    short = _with_peaks(run.windows, lambda w, k: (edge_mz, edge_int) if ms1(w) else ((), ()))
    assert max(np.diff(np.r_[0, w[3]]).max() for w in short) <= 64
    pad_mz = np.linspace(5000.0, 5100.0, 70).astype(np.float32)
    padded = _with_peaks(short, lambda w, k: (pad_mz, np.ones(70, np.float32)))
    results = []
    for windows in (run.windows, short, padded):
        b = selection.run_selection(**im_selection_args(run, xic_loader.build_csr_spectra_index(windows),
                                                        run.batch()))
        results.append([getattr(b, name) for name in IM_COLUMNS])
    for a, b in zip(results[1], results[2]):
        np.testing.assert_array_equal(a, b)
    assert not all(np.array_equal(a, b) for a, b in zip(results[0], results[1]))  # the edge peaks count
