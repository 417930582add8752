"""Submodule ms: mass conversions, row statistics, isotope ladders, scan windows, peaks."""
import math

import numpy as np
import pytest

from quorvane.native._lib import ms

PROTON = 1.00727646677


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


def test_registration_order_and_docstrings():
    assert ms.__all__ == [
        "mass_to_mz", "mz_to_mass", "amean1", "astd1", "get_aa_mass", "construct_isotope_mzs",
        "get_scan_indices", "join_close_peaks", "join_overlapping_candidates", "find_peaks_1d", "find_peaks_2d",
    ]
    assert "MASS_PROTON" in ms.mass_to_mz.__doc__ and "MASS_PROTON" in ms.mz_to_mass.__doc__
    assert "ZeroDivisionError" in ms.amean1.__doc__ and "float64" in ms.astd1.__doc__
    assert "AA_MASSES" in ms.get_aa_mass.__doc__
    assert ms.construct_isotope_mzs.__doc__ is None and ms.join_close_peaks.__doc__ is None
    assert ms.get_scan_indices.__text_signature__ == "(mobility_start, mobility_stop, mobilities, scan_max_index, optimize_size=16)"
    assert ms.join_overlapping_candidates.__text_signature__ == (
        "(scan_limitses, cycle_limitses, p_scan_overlap=0.01, p_cycle_overlap=0.6)")
    assert ms.find_peaks_2d.__text_signature__ == "(scores, top_n=3)"
    assert "row 0" in ms.find_peaks_1d.__doc__ and "both axes" in ms.find_peaks_2d.__doc__


# --- mass conversions -------------------------------------------------------

@pytest.mark.parametrize("mass, z", [(1000.0, 2), (1234.5678, 3), (0.1, -1), (987.654321, 7)])
def test_mass_conversions_follow_the_formulas(mass, z):
    mz = ms.mass_to_mz(mass, z, PROTON)
    assert mz == (mass + PROTON * z) / z
    assert ms.mz_to_mass(mz, z, PROTON) == mz * z - PROTON * z


def test_mass_conversion_examples_and_zero_charge():
    assert ms.mass_to_mz(1000.0, 2, PROTON) == 501.00727646677
    assert ms.mz_to_mass(501.00727646677, 2, PROTON) == 1000.0
    assert ms.mass_to_mz(1000.0, 0, PROTON) == math.inf
    assert math.isnan(ms.mass_to_mz(0.0, 0, PROTON))


def test_mass_conversion_argument_errors():
    with pytest.raises(TypeError) as e:
        ms.mass_to_mz("1", 2, PROTON)
    assert "while processing 'monoisotopic_mass'" in notes(e)
    with pytest.raises(OverflowError):
        ms.mz_to_mass(1.0, 2**63, PROTON)
    assert ms.mass_to_mz(monoisotopic_mass=10, charge=True, mass_proton=0) == 10.0


# --- row statistics ---------------------------------------------------------

def seq_sum(values, start=-0.0):
    """Sequential f64 sum from the start value (np.cumsum adds one by one)."""
    return np.cumsum(np.concatenate([[start], values]))[-1]


def ref_mean_std(a):
    means, stds = [], []
    for row in a:
        mean = seq_sum(row) / len(row)
        means.append(mean)
        stds.append(math.sqrt(seq_sum((row - mean) ** 2) / len(row)))
    return np.array(means), np.array(stds)


def test_row_statistics_match_sequential_sums(rng):
    base = rng.normal(0, 1e3, (7, 41)) * 10.0 ** rng.integers(-8, 8, (7, 41))
    for a in (base, base[::-2, ::3], np.asfortranarray(base)):
        mean, std = ref_mean_std(a)
        np.testing.assert_array_equal(ms.amean1(a), mean)
        np.testing.assert_array_equal(ms.astd1(a), std)


def test_row_statistics_examples_and_edges():
    np.testing.assert_array_equal(ms.amean1(np.array([[1.0, 2, 3, 4]])), [2.5])
    np.testing.assert_array_equal(ms.astd1(np.array([[1.0, 2, 3, 4]])), [1.118033988749895])
    # The sum starts at -0.0, so a row of negative zeros keeps its sign.
    assert math.copysign(1.0, ms.amean1(np.array([[-0.0, -0.0]]))[0]) == -1.0
    out = ms.amean1(np.zeros((0, 3)))
    assert out.dtype == np.float64 and out.shape == (0,)
    assert ms.astd1(np.zeros((0, 0))).shape == (0,)
    # No rows: no row buffer either, however long the rows would be.
    assert ms.amean1(np.empty((0, 2**59))).shape == (0,) and ms.astd1(np.empty((0, 2**59))).shape == (0,)
    assert np.isnan(ms.astd1(np.array([[1.0, np.inf]])))[0]


@pytest.mark.parametrize("fn", [ms.amean1, ms.astd1])
def test_row_statistics_refuse_empty_rows(fn):
    with pytest.raises(ZeroDivisionError, match="division by zero"):
        fn(np.zeros((2, 0)))
    with pytest.raises(TypeError):
        fn(np.zeros((2, 2), np.float32))


# --- amino-acid masses ------------------------------------------------------

TABLE = np.arange(27, dtype=np.float64) * 10.0 + 0.5


@pytest.mark.parametrize("aa, table, expected", [
    ("A", TABLE, TABLE[1]),
    ("Z", TABLE, TABLE[26]),
    ("a", TABLE, None),
    ("1", TABLE, None),
    ("@", TABLE, None),
    ("[", TABLE, None),
    ("\u00c4", TABLE, None),
    ("\U0001F600", TABLE, None),
    ("\ud841", TABLE, None),
    ("Z", TABLE[:10], None),
    ("I", TABLE[:10], TABLE[9]),
    ("J", TABLE[:10], None),
    ("A", np.zeros(0), None),
])
def test_get_aa_mass(aa, table, expected):
    got = ms.get_aa_mass(aa, table)
    if expected is None:
        assert math.isnan(got)
    else:
        assert got == expected


def test_get_aa_mass_errors():
    t = TABLE.copy()
    t[3] = np.nan
    assert math.isnan(ms.get_aa_mass("C", t))
    for bad in ("AB", ""):
        with pytest.raises(ValueError, match="expected a string of length 1"):
            ms.get_aa_mass(bad, TABLE)
    with pytest.raises(TypeError) as e:
        ms.get_aa_mass(65, TABLE)
    assert "while processing 'aa'" in notes(e)
    with pytest.raises(TypeError, match="not contiguous"):
        ms.get_aa_mass("A", TABLE[::2])


# --- isotope ladders --------------------------------------------------------

def test_construct_isotope_mzs():
    out = ms.construct_isotope_mzs(500.0, 2, 3, 1.0033548378)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, [(i * 1.0033548378) / 2 + 500.0 for i in range(3)])
    np.testing.assert_allclose(out, [500.0, 500.5016774189, 501.0033548378])
    mono, z, d = 712.3456789, 3, 1.0033548378
    np.testing.assert_array_equal(ms.construct_isotope_mzs(mono, z, 6, d), [(i * d) / z + mono for i in range(6)])
    assert ms.construct_isotope_mzs(500.0, 2, 0, 1.0).shape == (0,)
    assert np.isinf(ms.construct_isotope_mzs(500.0, 0, 2, 1.0)[1])
    with pytest.raises(OverflowError):
        ms.construct_isotope_mzs(500.0, 2, -1, 1.0)


# --- scan windows -----------------------------------------------------------

MOBILITIES = np.array([1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1], np.float32)


def ref_scan_indices(start, stop, mobilities, scan_max_index, optimize_size):
    m = mobilities.astype(np.float64)
    n_start, n_stop = int(np.sum(m <= start)), int(np.sum(m <= stop))
    base, width = scan_max_index - n_start, n_stop - n_start
    q = width / optimize_size if optimize_size else (math.nan if width == 0 else math.copysign(math.inf, width))
    q = 0 if math.isnan(q) else (2**63 - 1 if q >= 2**63 else (-2**63 if q <= -2**63 else math.ceil(q)))
    padded = optimize_size * q
    if base - padded >= 0:
        return base, base - padded
    return min(padded, scan_max_index), 0


@pytest.mark.parametrize("optimize_size, expected", [(4, (5, 1)), (1, (5, 2)), (16, (9, 0)), (0, (5, 5))])
def test_get_scan_indices_examples(optimize_size, expected):
    assert ms.get_scan_indices(0.45, 0.75, MOBILITIES, 9, optimize_size) == expected


def test_get_scan_indices_default_edges_and_oracle(rng):
    assert ms.get_scan_indices(0.45, 0.75, MOBILITIES, 9) == (9, 0)
    assert ms.get_scan_indices(0.45, 0.75, np.zeros(0, np.float32), 7) == (7, 7)
    with_nan = MOBILITIES.copy()
    with_nan[[2, 6]] = np.nan
    assert ms.get_scan_indices(0.45, 0.75, with_nan, 9, 1) == ref_scan_indices(0.45, 0.75, with_nan, 9, 1)
    # f32 grid values are widened: 0.7f is above 0.7.
    assert ms.get_scan_indices(0.7, 0.7, MOBILITIES, 9, 1) == ref_scan_indices(0.7, 0.7, MOBILITIES, 9, 1)
    for _ in range(200):
        grid = rng.permutation(rng.uniform(0.6, 1.6, rng.integers(0, 40))).astype(np.float32)
        lo, hi = sorted(rng.uniform(0.5, 1.7, 2))
        if rng.random() < 0.2:
            lo, hi = hi, lo
        args = (lo, hi, grid, int(rng.integers(-3, 60)), int(rng.integers(0, 20)))
        assert ms.get_scan_indices(*args) == ref_scan_indices(*args)


def test_get_scan_indices_checks_contiguity_after_conversion():
    with pytest.raises(TypeError, match="not contiguous"):
        ms.get_scan_indices(0.1, 0.2, MOBILITIES[::2], 9, 4)
    with pytest.raises(TypeError) as e:
        ms.get_scan_indices(0.1, 0.2, MOBILITIES[::2], 9, "4")
    assert "while processing 'optimize_size'" in notes(e)


# --- peak finding -----------------------------------------------------------

def five_point(s):
    """The strict five-point maximum test along the last axis (positions 2 .. n-3)."""
    a, b, c, d, e = s[..., :-4], s[..., 1:-3], s[..., 2:-2], s[..., 3:-1], s[..., 4:]
    return (a < b) & (b < c) & (c > d) & (d > e)


def ref_find_peaks(scores, top_n, both_axes):
    rows, cols = scores.shape
    recs = []
    if not both_axes:
        if cols >= 5:
            recs = [(scores[0, p + 2], 0, p + 2) for p in np.flatnonzero(five_point(scores[0]))]
    elif rows >= 5 and cols >= 5:
        mask = five_point(scores)[2:-2, :] & five_point(scores.T).T[:, 2:-2]
        for r, c in zip(*np.nonzero(mask)):
            recs.append((scores[r + 2, c + 2], r + 2, c + 2))
    order = np.argsort(np.array([r[0] for r in recs], dtype=np.float64), kind="stable")[::-1][:top_n]
    return ([recs[i][1] for i in order], [recs[i][2] for i in order], [recs[i][0] for i in order])


def check_peaks(got, expected):
    scans, peaks, scores = got
    assert scans.dtype == np.int64 and peaks.dtype == np.int64 and scores.dtype == np.float64
    np.testing.assert_array_equal(scans, expected[0])
    np.testing.assert_array_equal(peaks, expected[1])
    np.testing.assert_array_equal(scores, expected[2])


@pytest.mark.parametrize("row, top_n, expected", [
    ([0, 1, 2, 1, 0], 3, ([0], [2], [2.0])),
    ([0, 1, 2, 2, 1, 0], 3, ([], [], [])),
    ([1, 2, 3, 2, 2], 3, ([], [], [])),
    ([0, 1, 2, 1], 3, ([], [], [])),
    ([0, 1, 2, 1, 0], 0, ([], [], [])),
    ([0, 1, 5, 1, 0, 1, 5, 1, 0], 3, ([0, 0], [6, 2], [5.0, 5.0])),
    ([0, 1, 5, 1, 0, 1, 7, 1, 0], 1, ([0], [6], [7.0])),
    ([0, 1, 5, 1, np.nan, 1, 5, 1, 0], 3, ([], [], [])),
])
def test_find_peaks_1d_cases(row, top_n, expected):
    check_peaks(ms.find_peaks_1d(np.array([row], np.float64), top_n), expected)


def test_find_peaks_1d_reads_row_0_only_and_faults_without_rows(analysis_panic):
    m = np.zeros((3, 7))
    m[1] = [0, 1, 2, 3, 2, 1, 0]
    check_peaks(ms.find_peaks_1d(m), ([], [], []))
    with pytest.raises(analysis_panic, match="index out of bounds"):
        ms.find_peaks_1d(np.zeros((0, 5)))
    check_peaks(ms.find_peaks_1d(np.zeros((0, 4))), ([], [], []))


def test_find_peaks_2d_needs_both_axes():
    m = np.zeros((7, 7))
    m[3] = [0, 1, 2, 5, 2, 1, 0]  # a maximum along row 3 only
    check_peaks(ms.find_peaks_2d(m), ([], [], []))
    m[:, 3] = [0, 1, 2, 5, 2, 1, 0]
    check_peaks(ms.find_peaks_2d(m), ([3], [3], [5.0]))
    check_peaks(ms.find_peaks_2d(m[:4]), ([], [], []))


def test_find_peaks_match_the_shifted_mask_oracle(rng):
    for _ in range(60):
        rows, cols = rng.integers(1, 14), rng.integers(1, 30)
        m = np.round(rng.normal(0, 2, (rows, cols)), 0)  # many ties
        m[rng.random((rows, cols)) < 0.03] = np.nan
        top_n = int(rng.integers(0, 12))
        for view in (m, np.asfortranarray(m), m[::-1, ::-1].copy()[::-1, ::-1]):
            check_peaks(ms.find_peaks_1d(view, top_n), ref_find_peaks(m, top_n, False))
            check_peaks(ms.find_peaks_2d(view, top_n=top_n), ref_find_peaks(m, top_n, True))
    m = rng.normal(0, 1, (12, 20))
    check_peaks(ms.find_peaks_2d(m[::2, 1::2], 50), ref_find_peaks(m[::2, 1::2].copy(), 50, True))


def test_find_peaks_equal_scores_in_reverse_discovery_order():
    m = np.zeros((10, 10))
    for r, c in [(2, 2), (2, 6), (6, 2), (6, 6)]:
        m[r - 2:r + 3, c] = [1, 2, 4, 2, 1]
        m[r, c - 2:c + 3] = [1, 2, 4, 2, 1]
    check_peaks(ms.find_peaks_2d(m, 10), ([6, 6, 2, 2], [6, 2, 6, 2], [4.0] * 4))


def test_find_peaks_argument_errors():
    with pytest.raises(OverflowError):
        ms.find_peaks_1d(np.zeros((1, 5)), -1)
    with pytest.raises(TypeError):
        ms.find_peaks_2d(np.zeros((5, 5), np.float32))


# --- joining close peaks ----------------------------------------------------

def ref_join_close(scans, cycles, scores, st, ct):
    n = len(scans)
    keep = [True] * n
    for i in range(n):
        if not keep[i]:
            continue
        for j in range(i + 1, n):
            if keep[j] and abs(scans[i] - scans[j]) <= st and abs(cycles[i] - cycles[j]) <= ct:
                if scores[i] > scores[j]:
                    keep[j] = False
                else:
                    keep[i] = False
    return keep


@pytest.mark.parametrize("scans, cycles, scores, st, ct, expected", [
    ([0, 1, 2], [0, 0, 0], [5, 9, 1], 1, 1, [False, True, False]),
    ([1, 0, 3], [0, 0, 0], [5, 9, 3], 2, 0, [False, True, False]),
    ([0, 0], [0, 0], [4, 4], 0, 0, [False, True]),
    ([0, 0], [0, 5], [4, 9], 0, 4, [True, True]),
    ([0, 0], [0, 0], [np.nan, 1], 0, 0, [False, True]),
    ([0, 0], [0, 0], [1, np.nan], 0, 0, [False, True]),
    ([], [], [], 3, 3, []),
])
def test_join_close_peaks_cases(scans, cycles, scores, st, ct, expected):
    got = ms.join_close_peaks(np.array(scans, np.int64), np.array(cycles, np.int64), np.array(scores, np.float64),
                              st, ct)
    assert got.dtype == np.bool_
    np.testing.assert_array_equal(got, np.array(expected, bool))


def test_join_close_peaks_oracle(rng):
    for _ in range(100):
        n = int(rng.integers(0, 25))
        scans, cycles = rng.integers(0, 12, n), rng.integers(0, 12, n)
        scores = rng.integers(0, 5, n).astype(np.float64)
        st, ct = int(rng.integers(-1, 4)), int(rng.integers(-1, 4))
        np.testing.assert_array_equal(ms.join_close_peaks(scans, cycles, scores, st, ct),
                                      ref_join_close(scans, cycles, scores, st, ct))


def test_join_close_peaks_extreme_values_do_not_overflow():
    big = np.array([2**63 - 1, -2**63], np.int64)
    np.testing.assert_array_equal(ms.join_close_peaks(big, np.zeros(2, np.int64), np.array([1.0, 2.0]),
                                                      2**63 - 1, 0), [True, True])


def test_join_close_peaks_length_and_layout_faults(analysis_panic):
    s = np.array([0, 1, 2], np.int64)
    # Longer cycle and score lists are fine; shorter ones fault when read.
    np.testing.assert_array_equal(ms.join_close_peaks(s, np.zeros(5, np.int64), np.arange(5.0), 0, 0), [True] * 3)
    with pytest.raises(analysis_panic, match="index out of bounds"):
        ms.join_close_peaks(s, np.zeros(2, np.int64), np.arange(3.0), 0, 0)
    with pytest.raises(analysis_panic, match="index out of bounds"):
        ms.join_close_peaks(s, np.zeros(3, np.int64), np.arange(2.0), 9, 9)
    with pytest.raises(TypeError, match="not contiguous"):
        ms.join_close_peaks(s, np.zeros(6, np.int64)[::2], np.arange(3.0), 0, 0)
    with pytest.raises(OverflowError):
        ms.join_close_peaks(s, s, np.arange(3.0), 2**63, 0)


# --- joining overlapping candidates ----------------------------------------

def ref_join_overlapping(scan, cycle, ps, pc):
    scan, cycle = scan.astype(np.int64).tolist(), cycle.astype(np.int64).tolist()
    n = len(scan)
    keep = [True] * n

    def frac(t, i, j):
        num, den = min(t[i][1], t[j][1]) - max(t[i][0], t[j][0]), t[i][1] - t[i][0]
        return num / den if den else (math.nan if num == 0 else math.copysign(math.inf, num))

    for i in range(n):
        if not keep[i]:
            continue
        for j in range(i + 1, n):
            if not keep[j]:
                continue
            fc, fs = frac(cycle, i, j), frac(scan, i, j)
            if fc >= 0 and fs >= 0 and fc > pc and fs > ps:
                for t in (scan, cycle):
                    t[i] = [min(t[i][0], t[j][0]), max(t[i][1], t[j][1])]
                keep[j] = False
    return keep, scan, cycle


def test_join_overlapping_candidates_example():
    s = np.array([[0, 10], [5, 20]], np.int32)
    c = np.array([[0, 10], [2, 12]], np.int32)
    np.testing.assert_array_equal(ms.join_overlapping_candidates(s, c), [True, False])
    np.testing.assert_array_equal(s, [[0, 20], [5, 20]])
    np.testing.assert_array_equal(c, [[0, 12], [2, 12]])


@pytest.mark.parametrize("scan, cycle, ps, pc, expected", [
    ([[0, 10], [10, 20]], [[0, 10], [10, 20]], 0.0, 0.0, [True, True]),  # touching
    ([[0, 100], [0, 100]], [[0, 100], [40, 50]], 0.01, 0.05, [True, False]),  # 0.1 of the long one
    ([[0, 100], [0, 100]], [[0, 100], [40, 50]], 0.01, 0.2, [True, True]),
    ([[0, 100], [0, 100]], [[40, 50], [0, 100]], 0.01, 0.99, [True, False]),  # 1.0 of the short one
    ([[5, 5], [0, 10]], [[0, 10], [0, 10]], -1.0, -1.0, [True, True]),  # zero width: NaN/inf
    # 32-bit differences wrap: the full int32 range has width -1.
    ([[-2**31, 2**31 - 1], [0, 10]], [[-2**31, 2**31 - 1], [0, 10]], -1.0, -1.0, [True, True]),
])
def test_join_overlapping_candidates_cases(scan, cycle, ps, pc, expected):
    s, c = np.array(scan, np.int32), np.array(cycle, np.int32)
    np.testing.assert_array_equal(ms.join_overlapping_candidates(s, c, ps, pc), expected)


def test_join_overlapping_candidates_oracle(rng):
    for _ in range(100):
        n = int(rng.integers(0, 12))
        lo = rng.integers(0, 50, (n, 2))
        scan = np.stack([lo[:, 0], lo[:, 0] + rng.integers(0, 30, n)], 1).astype(np.int32)
        cycle = np.stack([lo[:, 1], lo[:, 1] + rng.integers(0, 30, n)], 1).astype(np.int32)
        ps, pc = rng.uniform(0, 0.5), rng.uniform(0, 0.9)
        keep, s_ref, c_ref = ref_join_overlapping(scan, cycle, ps, pc)
        # Strided views are written in place.
        s_buf = np.zeros((n, 4), np.int32)
        s_buf[:, ::2] = scan
        c_f = np.asfortranarray(cycle)
        np.testing.assert_array_equal(ms.join_overlapping_candidates(s_buf[:, ::2], c_f, ps, pc), keep)
        np.testing.assert_array_equal(s_buf[:, ::2], np.array(s_ref, np.int32).reshape(n, 2))
        np.testing.assert_array_equal(c_f, np.array(c_ref, np.int32).reshape(n, 2))


@pytest.mark.parametrize("scan_shape, cycle_shape", [((3, 2), (2, 2)), ((2, 2), (2, 1)), ((2, 1), (2, 2)),
                                                     ((3, 2), (1, 2))])
def test_join_overlapping_candidates_bad_shapes_fault_before_writing(scan_shape, cycle_shape, analysis_panic):
    scan = np.zeros(scan_shape, np.int32)
    cycle = np.zeros(cycle_shape, np.int32)
    # Rows 0 and 1 would merge (and widen row 0) before a later row is missing.
    scan[:, :] = [0, 10][: scan_shape[1]]
    cycle[:, :] = [0, 10][: cycle_shape[1]]
    scan[1, -1] = 12
    before = scan.copy(), cycle.copy()
    with pytest.raises(analysis_panic, match="index out of bounds"):
        ms.join_overlapping_candidates(scan, cycle, 0.0, 0.0)
    np.testing.assert_array_equal(scan, before[0])
    np.testing.assert_array_equal(cycle, before[1])


def test_join_overlapping_candidates_small_inputs_and_borrows(analysis_panic):
    np.testing.assert_array_equal(ms.join_overlapping_candidates(np.zeros((1, 0), np.int32),
                                                                 np.zeros((0, 0), np.int32)), [True])
    assert ms.join_overlapping_candidates(np.zeros((0, 2), np.int32), np.zeros((0, 2), np.int32)).shape == (0,)
    same = np.array([[0, 10], [0, 10]], np.int32)
    with pytest.raises(analysis_panic):
        ms.join_overlapping_candidates(same, same)
    ro = np.array([[0, 10], [0, 10]], np.int32)
    ro.flags.writeable = False
    with pytest.raises(analysis_panic):
        ms.join_overlapping_candidates(ro, ro.copy())
