"""Submodule tims: frame decoding, spectra materialisation, acquisition tables, index lookup."""
import numpy as np
import pytest

import ostrel.native._lib as rawdata
from _frame_builders import frame_words, output_arrays, panic_type, planes, random_scans, type2_frame
from conftest import raises_with_note

tims = rawdata.tims
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


@pytest.fixture(scope="module")
def panic():
    return panic_type()


def test_panic_is_not_an_ordinary_exception(panic):
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)


def test_registration_and_signatures():
    assert tims.__all__ == ["indptr_lookup", "parse_decompressed_bruker_binary_type2", "build_quad_arrays",
                            "populate_cycle", "match_precursors_to_scans", "process_spectra_batch"]
    fn = tims.process_spectra_batch
    assert fn.__module__ == "tims"
    assert fn.__text_signature__ == (
        "(scan_starts, scan_ends, frame_indices, tof_indices, intensities, intensity_corrections, mzs_lookup, "
        "out_mzs, out_ints, out_last_indices)")
    assert tims.indptr_lookup.__text_signature__ == (
        "(targets, query_size, query_mask1=None, query_mask2=None, momentum_amplifier=2)")
    for name in tims.__all__:
        doc = getattr(tims, name).__doc__
        assert "Parameters\n----------\n" in doc
    assert tims.populate_cycle.__doc__.startswith("Fill the DIA cycle table with each frame's isolation window.")
    assert tims.match_precursors_to_scans.__doc__.rstrip().endswith("Scans with no fragment entry are left untouched.")


# ---------------------------------------------------------------------------
# Frame decoding


def decode(frame, n_scans, n_peaks):
    out = output_arrays(n_scans, n_peaks)
    assert tims.parse_decompressed_bruker_binary_type2(frame, *out) is None
    return out


@pytest.mark.parametrize("frame, expected", [
    # N = 1, S = 1, P = 0.
    (b"\x01\x00\x00\x00", ([0], [], [])),
    # Words 1, 6, 0x00030002 as planes: TOF 6 - 1, the intensity's upper half dropped.
    (b"\x01\x06\x02" b"\x00\x00\x00" b"\x00\x00\x03" b"\x00\x00\x00", ([1], [5], [2])),
    # Words 1, 0x201, 0x403: byte 1 of each word lies in the second plane.
    (b"\x01\x01\x03" b"\x00\x02\x04" b"\x00\x00\x00" b"\x00\x00\x00", ([1], [0x200], [0x403])),
])
def test_decode_hand_written_frames(frame, expected):
    s, t, i = decode(frame, len(expected[0]), len(expected[1]))
    assert s.tolist() == expected[0] and t.tolist() == expected[1] and i.tolist() == expected[2]


def test_decode_counts_tof_deltas_and_intensities():
    # S = 2, count word 7 (bit 0 dropped: 3 peaks), the last scan takes the fourth.
    words = [2, 7, 10, 65537, 3, 65535, 5, 0x12340007, 0, 0]
    s, t, i = decode(planes(words), 2, 4)
    assert s.tolist() == [3, 1]
    assert t.tolist() == [9, 12, 17, 2**32 - 1]  # a first TOF word of 0 wraps; the next scan restarts
    assert i.tolist() == [1, 65535, 7, 0]


def test_decode_tof_sums_wrap_modulo_2_32():
    words = [1, 0xFFFFFFF0, 1, 0x20, 2]
    _, t, _ = decode(planes(words), 1, 2)
    assert t.tolist() == [0xFFFFFFEF, 0xF]


@pytest.mark.parametrize("seed", range(6))
def test_decode_round_trip(seed):
    rng = np.random.default_rng(seed)
    n_scans = int(rng.integers(1, 40))
    scans = random_scans(rng, n_scans, mean_peaks=int(rng.integers(0, 30)), tof_max=2**32 - 1)
    n_peaks = sum(map(len, scans))
    count_bits = rng.integers(0, 2, n_scans)
    high = rng.integers(0, 65536, n_peaks)
    s, t, i = decode(type2_frame(scans, count_bits, high), n_scans, n_peaks)
    assert s.tolist() == [len(sc) for sc in scans]
    assert t.tolist() == [tof for sc in scans for tof, _ in sc]
    assert i.tolist() == [inten for sc in scans for _, inten in sc]


def test_decode_all_empty_and_trailing_scans():
    scans = [[], [(5, 1)], [], [(0, 2), (2**32 - 1, 3)], []]
    s, t, i = decode(type2_frame(scans), 5, 3)
    assert s.tolist() == [0, 1, 0, 2, 0] and t.tolist() == [5, 0, 2**32 - 1] and i.tolist() == [1, 2, 3]
    s, t, i = decode(type2_frame([[], [], []]), 3, 0)
    assert s.tolist() == [0, 0, 0]


@pytest.mark.parametrize("n_scans, mean_peaks", [(7, 23), (5, 90), (3, 300)])
def test_decode_long_scans_overwrite_outputs(n_scans, mean_peaks):
    # Scans long enough for the wide paths, with tails of every length, TOF sums that wrap.
    rng = np.random.default_rng(mean_peaks)
    scans = random_scans(rng, n_scans, mean_peaks, tof_max=2**32 - 1, empty_fraction=0.3)
    n_peaks = sum(map(len, scans))
    out = output_arrays(n_scans, n_peaks, fill=77)
    tims.parse_decompressed_bruker_binary_type2(type2_frame(scans, intensity_high=rng.integers(0, 65536, n_peaks)),
                                                *out)
    assert out[0].tolist() == [len(sc) for sc in scans]
    assert out[1].tolist() == [tof for sc in scans for tof, _ in sc]
    assert out[2].tolist() == [inten for sc in scans for _, inten in sc]


SINGLE = planes([1, 6, 2])  # S = 1, P = 1


@pytest.mark.parametrize("frame, lengths, message", [
    (b"\x01\x00\x00\x00\x00\x00", (1, 0, 0), "decompressed frame length must be a multiple of 4"),
    (b"", (1, 0, 0), "decompressed frame is empty"),
    (planes([0, 0]), (0, 1, 1), "decompressed frame declares an out-of-range scan count"),
    (planes([3, 0]), (3, 0, 0), "decompressed frame declares an out-of-range scan count"),
    (SINGLE, (2, 5, 3), "scan_indices must have length equal to the frame's scan count"),
    (planes([1, 6]), (1, 0, 0), "tof_indices and intensities must together cover the frame's peak pairs"),
    (planes([1, 6]), (1, 1, 1), "tof_indices and intensities must together cover the frame's peak pairs"),
    (SINGLE, (1, 2, 1), "tof_indices and intensities must together cover the frame's peak pairs"),
    (SINGLE, (1, 0, 0), "tof_indices and intensities must together cover the frame's peak pairs"),
    # Scan 0 claims two peaks of a frame holding one.
    (planes([2, 4, 6, 2]), (2, 1, 1), "decompressed frame declares more peaks than it holds"),
    (planes([3, 2, 3, 6, 2]), (3, 1, 1), "decompressed frame declares more peaks than it holds"),
])
def test_decode_checks_in_order_write_nothing(frame, lengths, message):
    out = output_arrays(*lengths, fill=7)
    with pytest.raises(ValueError) as e:
        tims.parse_decompressed_bruker_binary_type2(frame, *out)
    assert str(e.value) == message
    assert all((a == 7).all() for a in out)


@pytest.mark.parametrize("which", range(3))
def test_decode_contiguity_comes_before_frame_checks(which):
    out = list(output_arrays(1, 0))
    out[which] = output_arrays(4, 4)[which][::2]
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        tims.parse_decompressed_bruker_binary_type2(b"", *out)


class Frame(bytes):
    pass


def test_decode_accepts_bytes_subclass_only():
    s, _, _ = output_arrays(1, 0)
    tims.parse_decompressed_bruker_binary_type2(Frame(b"\x01\x00\x00\x00"), s, *output_arrays(1, 0)[1:])
    assert s.tolist() == [0]
    for other in (bytearray(b"\x01\x00\x00\x00"), memoryview(b"\x01\x00\x00\x00"), np.array([1, 0, 0, 0], np.uint8)):
        with pytest.raises(TypeError) as e:
            tims.parse_decompressed_bruker_binary_type2(other, *output_arrays(1, 0))
        assert raises_with_note(e, "while processing 'decompressed_bytes'")


@pytest.mark.parametrize("which, bad, name", [
    (0, np.zeros(1, np.int32), "scan_indices"),
    (1, np.zeros(0, np.int64), "tof_indices"),
    (2, np.zeros((1, 0), np.uint16), "intensities"),
])
def test_decode_wrong_arrays_name_the_argument(which, bad, name):
    out = list(output_arrays(1, 0))
    out[which] = bad
    with pytest.raises(TypeError) as e:
        tims.parse_decompressed_bruker_binary_type2(b"\x01\x00\x00\x00", *out)
    assert raises_with_note(e, f"while processing '{name}'")


def test_decode_read_only_output_panics_before_writing(panic):
    s, t, i = output_arrays(2, 1, fill=9)
    i.flags.writeable = False
    with pytest.raises(panic):
        tims.parse_decompressed_bruker_binary_type2(planes([2, 2, 6, 2]), s, t, i)
    assert s.tolist() == [9, 9] and t.tolist() == [9]


# ---------------------------------------------------------------------------
# Galloping index lookup


@pytest.mark.parametrize("targets, size, expected", [
    ([0, 3, 5], 5, [0, 0, 0, 1, 1]),
    ([0, 3, 5], 6, [0, 0, 0, 1, 1, 2]),
    ([0, 2, 2, 4], 4, [0, 0, 2, 2]),
    ([2, 5], 3, [-1, -1, 0]),
    ([-5, 0], 1, [1]),
    ([], 3, [-1, -1, -1]),
    ([1, 2], 0, []),
])
@pytest.mark.parametrize("amplifier", [1, 2, 1000])
def test_indptr_lookup_cases(targets, size, expected, amplifier):
    out = tims.indptr_lookup(np.array(targets, np.int64), size, momentum_amplifier=amplifier)
    assert out.dtype == np.int64 and out.tolist() == expected


@pytest.mark.parametrize("amplifier", [1, 2, 3, 1000, 2**62, 2**63 - 1])
def test_indptr_lookup_matches_searchsorted(rng, amplifier):
    for _ in range(20):
        n_rows = int(rng.integers(0, 60))
        targets = np.sort(rng.integers(-5, 300, n_rows)).astype(np.int64)
        size = int(rng.integers(0, 320))
        m1 = rng.random(size) < 0.6
        queries = np.arange(size)[m1]
        m2 = rng.random(len(queries)) < 0.5
        expected = np.searchsorted(targets, queries[m2], "right") - 1
        got = tims.indptr_lookup(targets, size, m1, m2, amplifier)
        assert got.tolist() == expected.tolist()
        full = tims.indptr_lookup(targets, size, momentum_amplifier=amplifier)
        assert full.tolist() == (np.searchsorted(targets, np.arange(size), "right") - 1).tolist()


def test_indptr_lookup_masks():
    targets = np.array([0, 3], np.int64)
    m1, m2 = np.array([True, False, True, True]), np.array([False, True, True])
    assert tims.indptr_lookup(targets, 4, m1, m2).tolist() == [0, 1]  # queries 2 and 3
    assert tims.indptr_lookup(targets, 4, query_mask2=m1).tolist() == [0, 0, 1]
    assert tims.indptr_lookup(targets, 4, np.zeros(4, bool), np.zeros(0, bool)).tolist() == []
    assert tims.indptr_lookup(targets, 0, np.zeros(0, bool)).tolist() == []
    assert tims.indptr_lookup(targets, 4, None, None).tolist() == [0, 0, 0, 1]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(query_mask1=np.ones(3, bool)), ValueError, "query_mask1 must have length query_size"),
    (dict(query_mask1=np.array([True, False, True, True]), query_mask2=np.ones(4, bool)), ValueError,
     "query_mask2 must have the same length as the query_mask1-filtered queries"),
    (dict(query_mask2=np.ones(3, bool)), ValueError,
     "query_mask2 must have the same length as the query_mask1-filtered queries"),
    # Contiguity and length tests interleave: mask1's length before mask2's layout, mask1's layout first.
    (dict(query_mask1=np.ones(3, bool), query_mask2=np.ones(8, bool)[::2]), ValueError,
     "query_mask1 must have length query_size"),
    (dict(query_mask1=np.ones(8, bool)[::2], query_mask2=np.ones(9, bool)), TypeError, NOT_CONTIGUOUS),
    (dict(momentum_amplifier=0), ValueError, "momentum_amplifier must be at least 1"),
    (dict(momentum_amplifier=-1), ValueError, "momentum_amplifier must be at least 1"),
    (dict(momentum_amplifier=-(2**63)), ValueError, "momentum_amplifier must be at least 1"),
])
def test_indptr_lookup_errors(kwargs, error, message):
    with pytest.raises(error) as e:
        tims.indptr_lookup(np.array([0, 2], np.int64), 4, **kwargs)
    assert str(e.value) == message


def test_indptr_lookup_argument_errors():
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        tims.indptr_lookup(np.arange(6)[::2], 3)
    with pytest.raises(TypeError) as e:
        tims.indptr_lookup(np.array([0]), 1, momentum_amplifier=None)
    assert raises_with_note(e, "while processing 'momentum_amplifier'")
    with pytest.raises(OverflowError) as e:
        tims.indptr_lookup(np.array([0]), -1)
    assert raises_with_note(e, "while processing 'query_size'")
    with pytest.raises(TypeError):
        tims.indptr_lookup(np.array([0], np.int32), 1)


def test_indptr_lookup_oversized_results_fail_cleanly():
    with pytest.raises(OverflowError):
        tims.indptr_lookup(np.array([0]), 2**62)
    with pytest.raises(MemoryError):
        tims.indptr_lookup(np.array([0]), 2**59)


# ---------------------------------------------------------------------------
# Quadrupole table expansion


def quad_reference(lows, highs, needs_gap, iso, half, prec, out):
    indptr, low, high, pidx = out
    indptr[0] = 0
    i = 1
    for j in range(len(lows)):
        if needs_gap[j]:
            indptr[i], low[i - 1], high[i - 1], pidx[i - 1] = lows[j], -1.0, -1.0, 0
            i += 1
        indptr[i] = highs[j]
        low[i - 1], high[i - 1], pidx[i - 1] = iso[j] - half[j], iso[j] + half[j], prec[j]
        i += 1
    return i


def quad_outputs(rows, extra=0):
    return (np.full(rows + 1 + extra, -9, np.int64), np.full(rows + extra, -9.0), np.full(rows + extra, -9.0),
            np.full(rows + extra, -9, np.int64))


def quad_inputs(lows, highs, gaps, iso, half, prec):
    return (np.array(lows, np.int64), np.array(highs, np.int64), np.array(gaps, bool), np.array(iso, float),
            np.array(half, float), np.array(prec, np.int64))


@pytest.mark.parametrize("case", [
    ([], [], [], [], [], []),
    ([10], [20], [True], [500.0], [12.5], [3]),
    ([10, 99, 40], [20, 30, 50], [False, False, True], [500.0, 600.0, 700.0], [1.0, 2.0, 3.0], [1, 2, 3]),
    ([0, 5, 5], [5, 5, 9], [True, True, True], [1.0, np.nan, 3.0], [0.5, 0.5, -1.0], [7, 8, 9]),
])
@pytest.mark.parametrize("extra", [0, 2])
def test_build_quad_arrays_matches_reference(case, extra):
    inputs = quad_inputs(*case)
    rows = len(case[0]) + sum(case[2])
    out, expected = quad_outputs(rows, extra), quad_outputs(rows, extra)
    got = tims.build_quad_arrays(*inputs, *out)
    assert got == rows + 1 == quad_reference(*inputs, expected)
    for a, b in zip(out, expected):
        np.testing.assert_array_equal(a, b)  # NaN bounds included; tails beyond the rows untouched


def test_build_quad_arrays_first_gap_and_unread_lows():
    out = quad_outputs(3)
    tims.build_quad_arrays(*quad_inputs([4, 1000], [8, 12], [True, False], [10.0, 20.0], [1.0, 2.0], [5, 6]), *out)
    assert out[0].tolist() == [0, 4, 8, 12]  # the unflagged entry starts at the previous end, not at 1000
    assert out[1].tolist() == [-1.0, 9.0, 18.0] and out[3].tolist() == [0, 5, 6]


def test_build_quad_arrays_short_output_panics_after_earlier_rows(panic):
    inputs = quad_inputs([0, 5], [5, 9], [False, True], [1.0, 2.0], [0.5, 0.5], [1, 2])
    out = list(quad_outputs(3))
    out[1] = np.full(2, -9.0)
    with pytest.raises(panic):
        tims.build_quad_arrays(*inputs, *out)
    assert out[1].tolist() == [0.5, -1.0]
    with pytest.raises(panic):
        tims.build_quad_arrays(*quad_inputs(*([],) * 6), np.empty(0, np.int64), *quad_outputs(0)[1:])


def test_build_quad_arrays_same_array_as_input_and_output_panics(panic):
    inputs = list(quad_inputs([0, 5], [5, 9], [False, False], [1.0, 2.0], [0.5, 0.5], [1, 2]))
    out = list(quad_outputs(2))
    out[3] = inputs[5]  # precursors doubles as precursor_idx_arr
    with pytest.raises(panic):
        tims.build_quad_arrays(*inputs, *out)
    assert (out[0] == -9).all() and inputs[5].tolist() == [1, 2]


# ---------------------------------------------------------------------------
# DIA cycle table


def cycle_reference(cycle, pf, frames, begins, ends, lows, highs):
    for i in range(len(frames)):
        if begins[i] < ends[i]:
            cycle[frames[i], begins[i]:ends[i], 0] = lows[i]
            cycle[frames[i], begins[i]:ends[i], 1] = highs[i]
        pf[frames[i]] = False


def cycle_rows(frames, begins, ends, lows, highs):
    return (np.array(frames, np.int32), np.array(begins, np.int32), np.array(ends, np.int32),
            np.array(lows, float), np.array(highs, float))


ROWS = ([0, 2, 2, 1], [0, 3, 5, 4], [4, 8, 6, 4], [400.0, 500.0, 600.0, np.nan], [425.0, 525.0, 625.0, np.nan])


LAYOUTS = {  # base shape, logical (4, 8, 2+) view of it
    "plain": ((4, 8, 2), lambda b: b),
    "last_axis_3": ((4, 8, 3), lambda b: b),
    "transposed": ((2, 8, 4), lambda b: b.transpose(2, 1, 0)),
    "reversed": ((4, 8, 2), lambda b: b[::-1, ::-1]),
    "sliced": ((8, 11, 4), lambda b: b[::2, 1:-2, 1:3]),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_populate_cycle_writes_logical_cells(layout):
    shape, view = LAYOUTS[layout]
    base = np.full(shape, -1.0)
    expected_base = base.copy()
    cycle, expected = view(base), view(expected_base)
    frames = cycle.shape[0]
    pf, pf_expected = np.ones(frames + 1, bool), np.ones(frames + 1, bool)
    rows = cycle_rows(*ROWS)
    assert tims.populate_cycle(cycle, pf, *rows) is None
    cycle_reference(expected, pf_expected, *rows)
    np.testing.assert_array_equal(base, expected_base)  # also: nothing outside the logical cells moved
    assert pf.tolist() == pf_expected.tolist() == [False, False, False, True, True]
    assert cycle[2, 5, :2].tolist() == [600.0, 625.0]  # the later of two overlapping rows wins


def test_populate_cycle_empty_rows_and_empty_ranges():
    cycle, pf = np.full((2, 3, 2), -1.0), np.ones(2, bool)
    tims.populate_cycle(cycle, pf, *cycle_rows([], [], [], [], []))
    assert (cycle == -1).all() and pf.all()
    # An empty range reads no bounds and writes no cell, yet marks the frame.
    tims.populate_cycle(cycle, pf, np.array([1], np.int32), np.array([2], np.int32), np.array([2], np.int32),
                        np.empty(0), np.empty(0))
    assert (cycle == -1).all() and pf.tolist() == [True, False]


@pytest.mark.parametrize("rows, pf_len", [
    (([2], [0], [1], [1.0], [2.0]), 3),   # frame beyond the cycle's first axis
    (([-1], [0], [1], [1.0], [2.0]), 3),  # negative frames never count from the end
    (([0], [2], [4], [1.0], [2.0]), 3),   # range beyond the scan axis
    (([0], [-1], [1], [1.0], [2.0]), 3),
    (([2], [1], [1], [1.0], [2.0]), 2),   # precursor_frames too short
])
def test_populate_cycle_out_of_range_panics(panic, rows, pf_len):
    with pytest.raises(panic):
        tims.populate_cycle(np.zeros((2, 3, 2)), np.ones(pf_len, bool), *cycle_rows(*rows))


def test_populate_cycle_needs_two_bound_slots(panic):
    cycle = np.zeros((1, 2, 1))
    with pytest.raises(panic):
        tims.populate_cycle(cycle, np.ones(1, bool), *cycle_rows([0], [0], [1], [5.0], [6.0]))
    assert cycle[0, 0, 0] == 5.0


def test_populate_cycle_contiguity_and_borrows(panic):
    rows = cycle_rows(*ROWS)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        tims.populate_cycle(np.zeros((4, 8, 2)), np.ones(10, bool)[::2], *rows)
    cycle = np.zeros((4, 8, 2))
    ro = np.ones(4, bool)
    ro.flags.writeable = False
    with pytest.raises(panic):
        tims.populate_cycle(cycle, ro, *rows)
    assert (cycle == 0).all()
    with pytest.raises(TypeError) as e:
        tims.populate_cycle(np.zeros((4, 8)), np.ones(4, bool), *rows)
    assert raises_with_note(e, "while processing 'cycle'")


# ---------------------------------------------------------------------------
# Precursor-to-scan matching


def match_reference(pids, sids, fp, fsb, fim, fiw, fce, out):
    for i in range(len(pids)):
        rows = [r for r in range(len(fp)) if fp[r] == pids[i]]
        if not rows:
            continue
        a = rows[0]
        z = a
        while z < len(fp) and fp[z] == pids[i]:
            z += 1
        c = a
        for r in range(a, z):
            if fsb[r] > sids[i]:
                break
            c = r
        out[0][i], out[1][i], out[2][i] = fim[c], fiw[c], fce[c]


def match_table(precursors, begins):
    n = len(precursors)
    return (np.array(precursors, np.int64), np.array(begins, np.int64), 100.0 + np.arange(n), 10.0 + np.arange(n),
            20.0 + np.arange(n))


def run_match(pids, sids, table):
    out = tuple(np.full(len(pids), -1.0) for _ in range(3))
    tims.match_precursors_to_scans(np.array(pids, np.int64), np.array(sids, np.int64), *table, *out)
    return out


@pytest.mark.parametrize("precursors, begins, pids, sids, rows", [
    ([1, 1, 2], [0, 10, 0], [1, 1, 1, 1, 2], [0, 9, 10, 500, 3], [0, 0, 1, 1, 2]),
    ([1, 1], [5, 10], [1], [2], [0]),                     # below the first begin: the first row
    ([1, 1, 1], [0, 10, 10], [1, 1], [10, 11], [2, 2]),   # equal begins: the later row
    ([1, 1, 2, 1], [0, 5, 0, 1], [1], [100], [1]),        # only the first run of a precursor counts
    ([1, 1, 1], [10, 30, 20], [1], [25], [0]),            # the choice stops at the first begin above
    ([1], [0], [7, 1], [0, 0], [None, 0]),                # an unknown precursor is left untouched
])
def test_match_precursors_cases(precursors, begins, pids, sids, rows):
    out = run_match(pids, sids, match_table(precursors, begins))
    for i, r in enumerate(rows):
        expected = (-1.0, -1.0, -1.0) if r is None else (100.0 + r, 10.0 + r, 20.0 + r)
        assert (out[0][i], out[1][i], out[2][i]) == expected


def test_match_precursors_matches_reference(rng):
    for _ in range(10):
        n_rows = int(rng.integers(0, 30))
        table = match_table(rng.integers(0, 6, n_rows), rng.integers(0, 50, n_rows))
        pids, sids = rng.integers(0, 8, 40), rng.integers(-5, 60, 40)
        expected = tuple(np.full(40, -1.0) for _ in range(3))
        match_reference(pids, sids, *table, expected)
        for a, b in zip(run_match(pids, sids, table), expected):
            assert a.tolist() == b.tolist()


def test_match_precursors_empty_inputs():
    out = run_match([1, 2], [0, 0], match_table([], []))
    assert all((a == -1).all() for a in out)
    e = np.empty(0)
    tims.match_precursors_to_scans(np.empty(0, np.int64), np.empty(0, np.int64), *match_table([1], [0]), e,
                                   e.copy(), e.copy())


def test_match_precursors_breaches_panic(panic):
    table = match_table([1, 1], [0, 5])
    short = (table[0], table[1][:1]) + table[2:]  # the begins end inside the run
    with pytest.raises(panic):
        run_match([1], [3], short)
    out = tuple(np.full(1, -1.0) for _ in range(3))
    with pytest.raises(panic):  # outputs shorter than the scans that find a row
        tims.match_precursors_to_scans(np.array([1, 1]), np.array([0, 7]), *table, *out)
    assert out[0].tolist() == [100.0]
    with pytest.raises(panic):  # an input passed again as an output
        tims.match_precursors_to_scans(np.array([1]), np.array([0]), *table, table[2], *out[1:])


def test_match_precursors_reads_begins_only_up_to_the_choice():
    # The begins end inside the run, but the walk stops at the first begin above
    # the scan index, before it reaches the missing one.
    table = match_table([1, 1, 1], [5, 9, 12])
    short = (table[0], table[1][:1]) + table[2:]
    out = run_match([1], [3], short)
    assert (out[0][0], out[1][0], out[2][0]) == (100.0, 10.0, 20.0)


# ---------------------------------------------------------------------------
# Spectra batch materialisation


def spectra_reference(starts, ends, frames, tofs, ints, corrections, lookup):
    """Per spectrum: looked-up m/z, float64-scaled float32 intensities, a stable
    argsort (NaN last) and float32 sums of equal m/z in sorted order."""
    mzs, out_ints, last = [], [], []
    for s, e, f in zip(starts, ends, np.resize(frames, len(starts))):
        if e > s:
            mz = lookup[tofs[s:e]]
            it = (ints[s:e].astype(np.float64) * corrections[f]).astype(np.float32)
            order = np.argsort(mz, kind="stable")
            group_mz, group_int = mz[order[0]], it[order[0]]
            for k in order[1:]:
                if mz[k] == group_mz:
                    group_int = np.float32(group_int + it[k])
                else:
                    mzs.append(group_mz)
                    out_ints.append(group_int)
                    group_mz, group_int = mz[k], it[k]
            mzs.append(group_mz)
            out_ints.append(group_int)
        last.append(len(mzs))
    return np.array(mzs, np.float32), np.array(out_ints, np.float32), np.array(last, np.int64)


def spectra_call(starts, ends, frames, tofs, ints, corrections, lookup, room=None, fill=-3.0):
    args = (np.array(starts, np.int64), np.array(ends, np.int64), np.array(frames, np.uint32),
            np.array(tofs, np.uint32), np.array(ints, np.uint16), np.array(corrections, np.float64),
            np.array(lookup, np.float32))
    room = len(tofs) if room is None else room
    out = (np.full(room, fill, np.float32), np.full(room, fill, np.float32), np.full(len(starts), -3, np.int64))
    total = tims.process_spectra_batch(*args, *out)
    return total, out, args


def test_spectra_stored_order_and_merges():
    lookup = np.arange(10, dtype=np.float32) * 100
    total, (mz, it, last), _ = spectra_call([0], [3], [0], [7, 3, 7], [10, 20, 30], [1.0], lookup)
    assert total == 2 and mz[:2].tolist() == [300.0, 700.0] and it[:2].tolist() == [20.0, 40.0]
    assert last.tolist() == [2] and mz[2] == -3.0  # the tail beyond the total stays


def test_spectra_equal_mz_of_different_tof_merge():
    lookup = np.array([5.0, 1.0, 5.0], np.float32)
    total, (mz, it, _), _ = spectra_call([0], [4], [0], [0, 1, 2, 0], [1, 2, 4, 8], [1.0], lookup)
    assert total == 2 and mz[:2].tolist() == [1.0, 5.0] and it[:2].tolist() == [2.0, 13.0]


def sequential_f32(values):
    acc = np.float32(values[0])
    for v in values[1:]:
        acc = np.float32(acc + np.float32(v))
    return acc


@pytest.mark.parametrize("raw", [[65535] * 257 + [1, 1, 1], [1, 1, 1] + [65535] * 257])
def test_spectra_group_sums_follow_stored_order(raw):
    # One m/z for every peak; past 2^24 each float32 addition rounds, so the order shows.
    total, (_, it, _), _ = spectra_call([0], [len(raw)], [0], [0] * len(raw), raw, [1.0], [7.0])
    assert total == 1 and it[0] == sequential_f32(raw)
    assert sequential_f32([65535] * 257 + [1, 1, 1]) != sequential_f32([1, 1, 1] + [65535] * 257)


def test_spectra_factor_is_applied_in_float64():
    _, (_, it, _), _ = spectra_call([0], [1], [0], [0], [3], [0.3], [1.0])
    assert it[0] == np.float32(3 * 0.3) and it[0] != np.float32(3) * np.float32(0.3)


def test_spectra_offsets_and_empty_spectra():
    lookup = np.arange(8, dtype=np.float32)
    total, (_, _, last), _ = spectra_call([0, 3, 3], [3, 3, 5], [0, 0, 1], [1, 2, 3, 4, 5], [1] * 5, [1.0, 2.0],
                                          lookup)
    assert total == 5 and last.tolist() == [3, 3, 5]
    # Empty spectra read no frame index at all.
    total, (_, _, last), _ = spectra_call([2, 0], [2, 0], [], [1, 2], [1, 1], [], lookup)
    assert total == 0 and last.tolist() == [0, 0]
    total, out, _ = spectra_call([], [], [], [], [], [], [])
    assert total == 0


def test_spectra_nan_sorts_last_and_never_merges():
    lookup = np.array([np.nan, 3.0, -0.0, 0.0, np.inf, -np.inf], np.float32)
    total, (mz, it, _), _ = spectra_call([0], [8], [0], [0, 1, 0, 3, 4, 2, 5, 1], [1, 2, 3, 4, 5, 6, 7, 8], [1.0],
                                         lookup)
    assert total == 6
    assert mz[:4].tolist() == [-np.inf, 0.0, 3.0, np.inf] and np.isnan(mz[4:6]).all()
    assert it[:6].tolist() == [7.0, 10.0, 10.0, 5.0, 1.0, 3.0]  # NaNs keep their stored order
    assert not np.signbit(mz[1])  # +0.0 came first, -0.0 merged into it


@pytest.mark.parametrize("n_spectra, mean_peaks, n_lookup", [
    (30, 12, 50), (40, 32, 60), (12, 700, 400), (6, 3000, 100_000)])
def test_spectra_match_numpy_reference(rng, n_spectra, mean_peaks, n_lookup):
    counts = rng.poisson(mean_peaks, n_spectra)
    counts[::5] = 0
    ends = np.cumsum(counts)
    starts = ends - counts
    n_peaks = int(ends[-1])
    tofs = rng.integers(0, n_lookup, n_peaks)
    lookup = np.sort(rng.uniform(100, 1700, n_lookup)).astype(np.float32)
    lookup[rng.integers(0, n_lookup, n_lookup // 4)] = lookup[rng.integers(0, n_lookup, n_lookup // 4)]
    lookup[rng.integers(0, n_lookup, 3)] = np.nan
    lookup[rng.integers(0, n_lookup, 3)] = -lookup[rng.integers(0, n_lookup, 3)]
    ints = rng.integers(0, 65536, n_peaks)
    frames = rng.integers(0, 4, n_spectra)
    corrections = rng.uniform(0.5, 2.0, 4)
    total, (mz, it, last), args = spectra_call(starts, ends, frames, tofs, ints, corrections, lookup)
    e_mz, e_it, e_last = spectra_reference(*args)
    assert total == len(e_mz)
    np.testing.assert_array_equal(mz[:total], e_mz)
    np.testing.assert_array_equal(it[:total], e_it)
    np.testing.assert_array_equal(last, e_last)


@pytest.mark.parametrize("starts, ends, message", [
    ([0, -1], [1, 2], "spectrum bounds must not be negative"),
    ([0, 0], [1, -2], "spectrum bounds must not be negative"),
    ([0, 2], [1, 1], "spectrum end lies before its start"),
    ([0, 0], [1, 2**32], "a spectrum must span fewer than 2^32 peaks"),
])
def test_spectra_bad_bounds_raise_before_writing(starts, ends, message):
    out = (np.full(4, -3.0, np.float32), np.full(4, -3.0, np.float32), np.full(2, -3, np.int64))
    with pytest.raises(ValueError) as e:
        tims.process_spectra_batch(np.array(starts), np.array(ends), np.zeros(2, np.uint32), np.zeros(4, np.uint32),
                                   np.zeros(4, np.uint16), np.ones(1), np.ones(1, np.float32), *out)
    assert str(e.value) == message
    assert (out[2] == -3).all() and (out[0] == -3).all()


@pytest.mark.parametrize("breach", ["end_beyond_peaks", "tof_beyond_lookup", "frame_beyond_corrections",
                                    "short_out_mzs", "short_last_indices", "short_scan_ends"])
def test_spectra_breaches_panic_after_earlier_spectra(panic, breach):
    starts, ends, frames = [0, 2], [2, 4], [0, 0]
    tofs, lookup, corrections = [0, 1, 1, 0], [1.0, 2.0], [1.0]
    room, n_last = 4, 2
    if breach == "end_beyond_peaks":
        ends = [2, 5]
    elif breach == "tof_beyond_lookup":
        tofs = [0, 1, 1, 2]
    elif breach == "frame_beyond_corrections":
        frames = [0, 1]
    elif breach == "short_out_mzs":
        room = 3
    elif breach == "short_scan_ends":
        ends = [2]
    else:
        n_last = 1
    args = (np.array(starts), np.array(ends), np.array(frames, np.uint32), np.array(tofs, np.uint32),
            np.ones(4, np.uint16), np.array(corrections), np.array(lookup, np.float32))
    out = (np.full(room, -3.0, np.float32), np.full(room, -3.0, np.float32), np.full(n_last, -3, np.int64))
    with pytest.raises(panic):
        tims.process_spectra_batch(*args, *out)
    assert out[0][:2].tolist() == [1.0, 2.0] and out[2][0] == 2  # spectrum 0 stays written


def test_spectra_borrow_and_layout_faults(panic):
    starts = np.array([0], np.int64)
    base = (starts, np.array([1]), np.zeros(1, np.uint32), np.zeros(1, np.uint32), np.ones(1, np.uint16),
            np.ones(1), np.ones(1, np.float32))
    out_mzs, out_ints = np.full(1, -3.0, np.float32), np.full(1, -3.0, np.float32)
    with pytest.raises(panic):  # scan_starts passed again as out_last_indices
        tims.process_spectra_batch(*base, out_mzs, out_ints, starts)
    ro = np.zeros(1, np.int64)
    ro.flags.writeable = False
    with pytest.raises(panic):
        tims.process_spectra_batch(*base, out_mzs, out_ints, ro)
    assert out_mzs[0] == -3.0 and starts[0] == 0
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        tims.process_spectra_batch(*base, out_mzs, out_ints, np.zeros(4, np.int64)[::2])
    with pytest.raises(TypeError) as e:
        tims.process_spectra_batch(*base[:6], np.ones(1), out_mzs, out_ints, np.zeros(1, np.int64))
    assert raises_with_note(e, "while processing 'mzs_lookup'")


def test_spectra_output_feeds_the_csr_spectra_index(rng):
    import quorvane.native._lib as analysis

    build = getattr(analysis.xic_loader, "build_csr_spectra_index", None)
    if build is None:
        pytest.skip("the analysis module has no build_csr_spectra_index yet")
    counts = np.array([5, 0, 9, 3])
    ends = np.cumsum(counts)
    n_peaks = int(ends[-1])
    lookup = np.sort(rng.uniform(100, 1700, 64)).astype(np.float32)
    total, (mz, it, last), _ = spectra_call(ends - counts, ends, [0] * 4, rng.integers(0, 64, n_peaks),
                                            rng.integers(1, 1000, n_peaks), [1.0], lookup)
    rts = np.linspace(1.0, 4.0, 4, dtype=np.float32)
    window = (rts, mz[:total], it[:total], last)
    index = build([window])
    held = index._window_columns()
    assert held["mzs"][0] is window[1] and held["last_indices"][0] is last  # borrowed, not copied
    assert np.shares_memory(held["mzs"][0], mz) and np.shares_memory(held["ints"][0], it)
