"""SpectraIndex: builders, validation, window access and the dense XIC gathers."""
import collections
import types

import numpy as np
import pytest

from quorvane.native._lib import xic_loader as xl

from _spectra_builders import csr_to_csc, csr_window, dense_csr, dense_csr_vectorised

f32 = lambda *v: np.array(v, np.float32)  # noqa: E731
i64 = lambda *v: np.array(v, np.int64)  # noqa: E731
i32 = lambda *v: np.array(v, np.int32)  # noqa: E731
NAN = float("nan")

EM = "\u2014"


def tiny_csr():
    # three spectra: [100, 101], [100.5, 102], [100, 100.2]
    return (f32(1, 2, 3), f32(100, 101, 100.5, 102, 100, 100.2), f32(1, 2, 3, 4, 5, 6), i64(2, 4, 6))


def tiny_csc():
    # bins [99, 100.5) and [100.5, 103); scans 0..2
    return (f32(1, 2, 3), f32(99, 100.5, 103), f32(100, 100, 100.2, 101, 100.5, 102),
            i32(0, 2, 2, 0, 1, 1), f32(1, 5, 6, 2, 3, 4), i32(0, 3, 6))


# ---------------------------------------------------------------------------
# Module surface

def test_registration_order_and_class():
    assert xl.__all__ == ["SpectraIndex", "build_csr_spectra_index", "build_csc_spectra_index",
                          "_get_xics_window", "_get_xics_intensity_window", "_get_xics_intensity_transposed"]
    assert xl.__name__ == "quorvane.native._lib.xic_loader"
    assert xl.SpectraIndex.__module__ == "quorvane.native._lib.xic_loader"
    with pytest.raises(TypeError):
        xl.SpectraIndex()
    assert xl.build_csr_spectra_index.__text_signature__ == "(spectramaps)"
    assert xl.SpectraIndex.get_dense.__text_signature__ == (
        "($self, spectra_map_indices, query_mz_ranges, rt_start, rt_stop, return_max_mz=True)")


@pytest.mark.parametrize("build, window, layout", [
    (xl.build_csr_spectra_index, tiny_csr, "csr"), (xl.build_csc_spectra_index, tiny_csc, "csc")])
def test_index_holds_the_callers_arrays(build, window, layout):
    w0, w1 = window(), window()
    idx = build([w0, w1])
    assert (idx.layout, idx.n_windows) == (layout, 2)
    cols = idx._window_columns()
    keys = ["rts", "mzs", "ints"] + (["last_indices"] if layout == "csr" else ["bin_edges", "bin_indptr", "scan_indices"])
    assert list(cols) == keys
    pos = {"rts": 0, "mzs": 1, "ints": 2, "last_indices": 3} if layout == "csr" else {
        "rts": 0, "bin_edges": 1, "mzs": 2, "scan_indices": 3, "ints": 4, "bin_indptr": 5}
    for k in keys:
        assert cols[k][0] is w0[pos[k]] and cols[k][1] is w1[pos[k]]
    # values changed in place are seen by later calls
    q = f32(99, 103)[None, :]
    before = idx.get_dense(i64(0), q, 0.0, 10.0, False)
    w0[pos["ints"]][:] *= 2
    assert np.array_equal(idx.get_dense(i64(0), q, 0.0, 10.0, False), 2 * before)


@pytest.mark.parametrize("build", [xl.build_csr_spectra_index, xl.build_csc_spectra_index])
def test_empty_iterable_gives_zero_windows(build):
    idx = build(iter([]))
    assert idx.n_windows == 0
    with pytest.raises(ValueError, match=r"spectra_map_indices out of range \[0, n_windows\)"):
        idx.get_dense(i64(0), f32(1, 2)[None, :], 0.0, 1.0)
    assert idx.get_dense(i64(), np.zeros((2, 2), np.float32), 0.0, 1.0).shape == (2, 2, 0, 1)


def test_window_items_by_position_or_attribute():
    rts, mzs, ints, last = tiny_csr()
    obj = types.SimpleNamespace(rts=rts, mzs=mzs, ints=ints, last_indices=last)
    assert xl.build_csr_spectra_index([obj]).n_windows == 1
    # extra tuple items are ignored
    assert xl.build_csr_spectra_index([(rts, mzs, ints, last, "extra")]).n_windows == 1
    # a named tuple is read by position, not by attribute
    nt = collections.namedtuple("W", "last_indices ints mzs rts")
    assert xl.build_csr_spectra_index([nt(rts, mzs, ints, last)]).n_windows == 1
    with pytest.raises(AttributeError):
        xl.build_csr_spectra_index([(rts, mzs, ints)])
    with pytest.raises(AttributeError):
        xl.build_csr_spectra_index([{"rts": rts, "mzs": mzs, "ints": ints, "last_indices": last}])
    with pytest.raises(TypeError):
        xl.build_csr_spectra_index(5)

    def gen():
        yield (rts, mzs, ints, last)
        raise KeyError("from the iterator")
    with pytest.raises(KeyError, match="from the iterator"):
        xl.build_csr_spectra_index(gen())


def test_same_array_in_two_columns_and_read_only_arrays():
    a = f32(1, 2)
    a.flags.writeable = False
    idx = xl.build_csr_spectra_index([(a, a, a, i64(1, 2)), (a, a, a, i64(0, 2))])
    assert idx.n_windows == 2


def article(word):
    return "an" if word.startswith("int") else "a"


def _typed(kind, dtype):
    base = np.arange(4).astype(dtype)
    return {"f64": base.astype(np.float64), "2d": base.reshape(2, 2), "list": list(range(4)),
            "be": base.astype(np.dtype(dtype).newbyteorder(">")), "i32": base.astype(np.int32)}[kind]


@pytest.mark.parametrize("field, pos, word", [("rts", 0, "float32"), ("ints", 2, "float32"),
                                               ("last_indices", 3, "int64")])
@pytest.mark.parametrize("kind", ["f64", "2d", "list", "be"])
def test_field_of_wrong_type(field, pos, word, kind):
    w = list(tiny_csr())
    w[pos] = _typed(kind, w[pos].dtype)
    with pytest.raises(TypeError) as e:
        xl.build_csr_spectra_index([tuple(w)])
    assert str(e.value) == (f"SpectraIndex window field '{field}' must be {article(word)} {word} array for zero-copy "
                            "(a dtype conversion would require a copy); normalize the reader input to the canonical dtype")


@pytest.mark.parametrize("pos, field, word", [(3, "scan_indices", "int32"), (5, "bin_indptr", "int32"),
                                               (1, "bin_edges", "float32")])
def test_csc_field_checks(pos, field, word):
    w = list(tiny_csc())
    w[pos] = w[pos].astype(np.int64 if word == "int32" else np.float64)
    with pytest.raises(TypeError, match=f"'{field}' must be {article(word)} {word} array"):
        xl.build_csc_spectra_index([tuple(w)])
    w = list(tiny_csc())
    w[pos] = np.repeat(w[pos], 2)[::2]
    with pytest.raises(ValueError) as e:
        xl.build_csc_spectra_index([tuple(w)])
    assert str(e.value) == (f"SpectraIndex window field '{field}' is {word} but not C-contiguous + aligned (a copy "
                            f"would be required); zero-copy is required {EM} provide an aligned, contiguous buffer")


def test_strided_field_refused_but_empty_strided_accepted():
    rts, mzs, ints, last = tiny_csr()
    with pytest.raises(ValueError, match="'mzs' is float32 but not C-contiguous"):
        xl.build_csr_spectra_index([(rts, np.repeat(mzs, 2)[::2], ints, last)])
    e = np.zeros(4, np.float32)[::2][:0]
    assert xl.build_csr_spectra_index([(e, e, e, np.zeros(0, np.int64))]).n_windows == 1
    # the first failing field of the first failing window is reported
    with pytest.raises(TypeError, match="'rts'"):
        xl.build_csr_spectra_index([(rts, mzs, ints, last), (rts.astype(np.float64), mzs, ints, last.astype(np.int32))])


@pytest.mark.parametrize("window, message", [
    ((f32(1), f32(1, 2, 3), f32(1, 2, 3), i64(1, 3)), "CSR window: rts and last_indices must have equal length"),
    ((f32(1, 2), f32(1, 2, 3), f32(1, 2), i64(3, 3)), "CSR window: mzs and ints must have equal length"),
    ((f32(1), f32(1, 2, 3), f32(1, 2, 3), i64(4)), "CSR window: last_indices value 4 out of range [0, 3]"),
    ((f32(1), f32(1, 2, 3), f32(1, 2, 3), i64(-1)), "CSR window: last_indices value -1 out of range [0, 3]"),
    # the lengths come before the values
    ((f32(1, 2), f32(1, 2, 3), f32(1, 2), i64(9)), "CSR window: rts and last_indices must have equal length"),
])
def test_csr_validation(window, message):
    with pytest.raises(ValueError) as e:
        xl.build_csr_spectra_index([tiny_csr(), window])
    assert str(e.value) == message


def test_csr_last_indices_order_is_not_validated():
    assert xl.build_csr_spectra_index([(f32(1, 2), f32(1, 2, 3), f32(1, 2, 3), i64(3, 1))]).n_windows == 1


def csc(edges, indptr, n_peaks, n_scan=None):
    z = np.zeros(n_peaks, np.float32)
    return (f32(1), np.asarray(edges, np.float32), z, np.zeros(n_peaks if n_scan is None else n_scan, np.int32), z,
            np.asarray(indptr, np.int32))


@pytest.mark.parametrize("window, message", [
    (csc([1, 2], [0], 0), "CSC window: bin_edges and bin_indptr must have equal length (n_bins + 1)"),
    (csc([1, 2], [0, 3], 3, n_scan=2), "CSC window: mzs, scan_indices, and ints must have equal length"),
    (csc([], [], 1), "CSC window: empty bin_indptr but non-empty peaks"),
    (csc([1, 2], [1, 3], 3), "CSC window: bin_indptr must start at 0"),
    (csc([1, 2, 3], [0, 5, 2], 3), "CSC window: bin_indptr must end at the window peak count"),
    (csc([1, 2, 3], [0, 5, 3], 3), "CSC window: bin_indptr must be non-decreasing"),
])
def test_csc_validation(window, message):
    with pytest.raises(ValueError) as e:
        xl.build_csc_spectra_index([window])
    assert str(e.value) == message
    with pytest.raises(ValueError) as e:  # the test surface runs the same checks
        xl._get_xics_intensity_transposed(*window[1:], np.zeros((1, 2), np.float32), 0, 1)
    assert str(e.value) == message


def test_csc_empty_window_accepted():
    assert xl.build_csc_spectra_index([csc([], [], 0)]).n_windows == 1


# ---------------------------------------------------------------------------
# get_dense

def test_get_dense_argument_checks():
    idx = xl.build_csr_spectra_index([tiny_csr()])
    q = f32(100, 101)[None, :]
    with pytest.raises(ValueError, match="^query_mz_ranges must have 2 columns$"):
        idx.get_dense(i64(7), np.zeros((1, 3), np.float32), 0.0, 1.0)  # columns first, map indices also bad
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        idx.get_dense(i64(0, 0, 0)[::2], q, 0.0, 1.0)
    for bad in (i64(1), i64(-1), i64(0, 1)):
        with pytest.raises(ValueError, match=r"^spectra_map_indices out of range \[0, n_windows\)$"):
            idx.get_dense(bad, q, 0.0, 1.0)
    with pytest.raises(TypeError) as e:
        idx.get_dense(np.array([0], np.int32), q, 0.0, 1.0)
    assert "while processing 'spectra_map_indices'" in e.value.__notes__
    # the query is read through a strided view
    wide = np.array([[100, 0, 101, 0]], np.float32)[:, ::2]
    assert np.array_equal(idx.get_dense(i64(0), wide, 0.0, 9.0), idx.get_dense(i64(0), q, 0.0, 9.0))
    assert idx.get_dense(spectra_map_indices=i64(0), query_mz_ranges=q, rt_start=0, rt_stop=9).shape == (2, 1, 1, 3)


@pytest.mark.parametrize("rt_start, rt_stop", [(5.0, 5.0), (6.0, 2.0), (0.0, NAN), (100.0, 200.0)])
def test_get_dense_empty_slices(rt_start, rt_stop):
    idx = xl.build_csr_spectra_index([tiny_csr()])
    out = idx.get_dense(i64(0, 0), f32(99, 103)[None, :], rt_start, rt_stop)
    assert out.shape == (2, 1, 2, 1) and not out.any()


def test_get_dense_pads_shorter_slices_and_repeats_windows():
    rng = np.random.default_rng(3)
    a = csr_window(rng, 5, 4)
    b = csr_window(rng, 3, 4)
    idx = xl.build_csr_spectra_index([a, b])
    q = f32(100, 200)[None, :]
    out = idx.get_dense(i64(0, 1, 0), q, -1.0, 99.0)
    assert out.shape == (2, 1, 3, 5)
    assert not out[:, :, 1, 3:].any()
    assert np.array_equal(out[:, :, 0], out[:, :, 2])


CASES = [  # (m/z, intensities, range) -> (intensity, m/z) or None
    ([100, 101, 102], [1, 5, 2], (101, 101), (5, 101)),           # [x, x] picks the exact peak
    ([100, 101, 102], [3, 1, 2], (100, 102), (3, 100)),           # both ends inclusive
    ([100, 101, 102], [1, 4, 4], (100, 102), (4, 101)),           # ties: the lower m/z wins
    ([100, 101], [NAN, 5], (99, 102), (NAN, 100)),                # a NaN first candidate stays
    ([100, 101], [5, NAN], (99, 102), (5, 100)),                  # a NaN never replaces
    ([100, 101, 102], [1, 7, 2], (NAN, 101.5), (7, 101)),         # NaN lower: no lower limit
    ([100, 101], [1, 2], (99, NAN), None),                        # NaN upper: nothing
    ([100, 101], [1, 2], (101, 100), None),                       # inverted range: nothing
    ([100, 101], [1, 2], (101.5, 103), None),                     # empty range
]


@pytest.mark.parametrize("mz, it, rng_, expected", CASES)
def test_peak_choice(mz, it, rng_, expected):
    mzs, ints = f32(*mz), f32(*it)
    idx = xl.build_csr_spectra_index([(f32(1), mzs, ints, i64(len(mz)))])
    q = f32(*rng_)[None, :]
    out = idx.get_dense(i64(0), q, 0.0, 2.0)
    max_mzs, xics = xl._get_xics_window(mzs, ints, i64(len(mz)), 0, q)
    if expected is None:
        assert not out.any() and xics[0, 0] == 0 and np.isnan(max_mzs[0, 0])
        return
    np.testing.assert_array_equal(out[:, 0, 0, 0], f32(*expected))
    np.testing.assert_array_equal([xics[0, 0], max_mzs[0, 0]], f32(*expected))


def test_get_dense_matches_the_oracles(rng):
    windows = [csr_window(rng, 40, 6, grid=200) for _ in range(3)]
    idx = xl.build_csr_spectra_index(windows)
    centres = rng.uniform(100, 200, 37)  # more queries than are searched side by side
    widths = rng.uniform(0, 3, 37)
    q = np.stack([centres - widths, centres + widths], 1).astype(np.float32)
    q[0] = (150, 140)  # inverted
    maps = i64(2, 0, 2, 1)
    for rt_start, rt_stop, mz in [(3.5, 30.0, True), (-5.0, 100.0, False), (10.0, 11.0, True)]:
        got = idx.get_dense(maps, q, rt_start, rt_stop, mz)
        np.testing.assert_array_equal(got, dense_csr(windows, maps, q, rt_start, rt_stop, mz))
    # the vectorised whole-window peer on a larger window
    big = csr_window(rng, 300, 40)
    q = np.sort(rng.uniform(100, 200, (12, 2)), 1).astype(np.float32)
    got = xl.build_csr_spectra_index([big]).get_dense(i64(0), q, 20.0, 148.0, False)[0, :, 0]
    np.testing.assert_array_equal(got, dense_csr_vectorised(*big, q, 20.0, 148.0))


def test_csr_and_csc_agree_on_positive_intensities(rng):
    windows = [csr_window(rng, 30, 8, grid=400) for _ in range(2)]
    edges = np.linspace(99.0, 201.0, 37).astype(np.float32)
    csr = xl.build_csr_spectra_index(windows)
    csc = xl.build_csc_spectra_index([csr_to_csc(w, edges) for w in windows])
    centres = rng.uniform(100, 200, 15)
    widths = rng.uniform(0, 6, 15)
    q = np.stack([centres - widths, centres + widths], 1).astype(np.float32)
    for mz in (True, False):
        a = csr.get_dense(i64(0, 1, 1), q, 2.5, 25.0, mz)
        b = csc.get_dense(i64(0, 1, 1), q, 2.5, 25.0, mz)
        np.testing.assert_array_equal(a, b)  # the channel-1 choice also agrees: peaks of a scan met in m/z order


def csc_one_scan_window(ints, scans, mzs):
    n = len(ints)
    return (f32(1, 2, 3), f32(99, 200), f32(*mzs), i32(*scans), f32(*ints), i32(0, n))


@pytest.mark.parametrize("ints, scans, mzs, with_mz, without_mz", [
    ([-1.0], [1], [100.0], [[0, -1, 0], [0, 100, 0]], [0, 0, 0]),            # non-positive: the two paths differ
    ([3.0, 3.0, 4.0], [0, 0, 0], [100, 101, 102], [[4, 0, 0], [102, 0, 0]], [4, 0, 0]),
    ([3.0, 3.0], [2, 2], [101, 100], [[0, 0, 3], [0, 0, 101]], [0, 0, 3]),   # equal: the first met stays
    ([5.0, 6.0, 7.0], [-1, 3, 1], [100, 101, 102], [[0, 7, 0], [0, 102, 0]], [0, 7, 0]),  # scans outside ignored
    ([5.0, 6.0], [0, 0], [NAN, 100], [[6, 0, 0], [100, 0, 0]], [6, 0, 0]),   # NaN m/z never accepted
])
def test_csc_cells(ints, scans, mzs, with_mz, without_mz):
    idx = xl.build_csc_spectra_index([csc_one_scan_window(ints, scans, mzs)])
    q = f32(99, 150)[None, :]
    np.testing.assert_array_equal(idx.get_dense(i64(0), q, 0.0, 9.0)[:, 0, 0], np.array(with_mz, np.float32))
    np.testing.assert_array_equal(idx.get_dense(i64(0), q, 0.0, 9.0, False)[0, 0, 0], np.array(without_mz, np.float32))
    w = csc_one_scan_window(ints, scans, mzs)
    np.testing.assert_array_equal(xl._get_xics_intensity_transposed(*w[1:], q, 0, 3)[0], np.array(without_mz, np.float32))


def test_csc_bin_selection():
    # bins [100, 101), [101, 102), [102, 103); one peak per bin, all in scan 0
    w = (f32(1), f32(100, 101, 102, 103), f32(100.5, 101.5, 102.5), i32(0, 0, 0), f32(1, 2, 3), i32(0, 1, 2, 3))
    args = w[1:]
    cases = [((99, 100.6), 1), ((100.6, 101.6), 2), ((NAN, 101.6), 2), ((101.6, NAN), 0), ((103.5, 104), 0),
             ((102.6, 101), 0), ((0, 1000), 3)]
    for (lo, hi), expected in cases:
        got = xl._get_xics_intensity_transposed(*args, f32(lo, hi)[None, :], 0, 1)
        assert got[0, 0] == expected, (lo, hi)


# ---------------------------------------------------------------------------
# The CSR and CSC test surfaces

def test_get_xics_window_argument_order():
    mzs, ints, last = f32(1, 2, 3), f32(1, 2), i64(3)
    with pytest.raises(TypeError, match="not contiguous"):  # a strided ints comes before all else
        xl._get_xics_window(mzs, np.repeat(ints, 2)[::2], last, 0, np.zeros((1, 3), np.float32))
    with pytest.raises(ValueError, match="^mz_ranges must have 2 columns$"):
        xl._get_xics_window(mzs, ints, last, 0, np.zeros((1, 3), np.float32))
    with pytest.raises(ValueError, match="^CSR window: mzs and ints must have equal length$"):
        xl._get_xics_intensity_window(mzs, ints, last, 0, np.zeros((1, 2), np.float32))
    for bad, shown in [(i64(4), "4"), (i64(-2), "-2")]:
        with pytest.raises(ValueError) as e:
            xl._get_xics_window(mzs, f32(1, 2, 3), bad, 0, np.zeros((1, 2), np.float32))
        assert str(e.value) == f"CSR window: last_indices value {shown} out of range [0, 3]"
    for start in (-1, 4):
        with pytest.raises(ValueError) as e:
            xl._get_xics_window(mzs, f32(1, 2, 3), i64(3), start, np.zeros((1, 2), np.float32))
        assert str(e.value) == "start_index out of range [0, n_peaks]"
    with pytest.raises(TypeError) as e:
        xl._get_xics_window(mzs, f32(1, 2, 3), i64(3), 0, np.zeros(2, np.float32))
    assert "while processing 'mz_ranges'" in e.value.__notes__


def test_get_xics_window_spectrum_ranges():
    mzs, ints = f32(100, 100, 100, 100), f32(1, 2, 3, 4)
    q = f32(99, 101)[None, :]
    m, x = xl._get_xics_window(mzs, ints, i64(1, 3, 2, 4), 2, q)
    # start_index 2 above last_indices[0] empties spectrum 0; the decreasing entry empties spectrum 2
    np.testing.assert_array_equal(x, [[0, 3, 0, 4]])
    np.testing.assert_array_equal(m, [[NAN, 100, NAN, 100]])
    assert np.array_equal(xl._get_xics_intensity_window(mzs, ints, i64(1, 3, 2, 4), 2, q), x)
    m, x = xl._get_xics_window(mzs, ints, i64(1, 4), 0, np.zeros((0, 2), np.float32))
    assert m.shape == x.shape == (0, 2)
    assert xl._get_xics_window(mzs, ints, i64(), 0, np.zeros((3, 2), np.float32))[1].shape == (3, 0)


def test_get_xics_window_matches_oracle(rng):
    rts, mzs, ints, last = csr_window(rng, 25, 7, grid=100)
    q = np.sort(rng.uniform(95, 205, (10, 2)), 1).astype(np.float32)
    m, x = xl._get_xics_window(mzs, ints, last, 0, q)
    ref = dense_csr([(rts, mzs, ints, last)], [0], q, -1.0, 1e9)[:, :, 0, :]
    np.testing.assert_array_equal(x, ref[0])
    np.testing.assert_array_equal(np.nan_to_num(m, nan=0.0), ref[1])


def test_searches_of_mixed_lengths_and_nan_bounds_match_the_loop_oracle(rng):
    # spectra of 0 to 8 peaks on a coarse grid, NaN intensities and NaN or inverted bounds, and more
    # queries than one batch of side-by-side searches, so that short and long searches run together
    window = csr_window(rng, 30, 4, mz_lo=0.0, mz_hi=6.0, grid=6)
    rts, mzs, ints, last = window
    ints[rng.random(len(ints)) < 0.15] = NAN
    q = rng.integers(-1, 8, (90, 2)).astype(np.float32)
    q[rng.random(q.shape) < 0.1] = NAN
    ref = dense_csr([window], [0], q, -1.0, 1e9)
    np.testing.assert_array_equal(xl.build_csr_spectra_index([window]).get_dense(i64(0), q, -1.0, 1e9), ref)
    m, x = xl._get_xics_window(mzs, ints, last, 0, q)
    np.testing.assert_array_equal(x, ref[0, :, 0])
    found = ~np.isnan(m)
    np.testing.assert_array_equal(m[found], ref[1, :, 0][found])
    assert not ref[0, :, 0][~found].any()


def test_intensity_transposed_scan_range():
    w = tiny_csc()
    q = f32(99, 103)[None, :]
    assert xl._get_xics_intensity_transposed(*w[1:], q, 3, 1).shape == (1, 0)
    np.testing.assert_array_equal(xl._get_xics_intensity_transposed(*w[1:], q, 1, 4), [[4, 6, 0]])
    with pytest.raises(TypeError, match="not contiguous"):
        xl._get_xics_intensity_transposed(*w[1:5], np.repeat(w[5], 2)[::2], q, 0, 1)


# ---------------------------------------------------------------------------
# Arrays changed after the build

def test_mutated_last_indices_panic_instead_of_reading_out_of_range(analysis_panic):
    w = tiny_csr()
    idx = xl.build_csr_spectra_index([w])
    w[3][1] = 10**9
    with pytest.raises(analysis_panic):
        idx.get_dense(i64(0), f32(99, 103)[None, :], 0.0, 9.0)
    w[3][1] = -5  # spectrum 1 now ends past the peaks when read as an offset
    with pytest.raises(analysis_panic):
        idx.get_dense(i64(0), f32(99, 103)[None, :], 0.0, 9.0)
    w[3][:] = (2, 4, 6)
    assert idx.get_dense(i64(0), f32(99, 103)[None, :], 0.0, 9.0).shape == (2, 1, 1, 3)


def test_mutated_bin_indptr_panics(analysis_panic):
    w = tiny_csc()
    idx = xl.build_csc_spectra_index([w])
    w[5][1] = 100
    for mz in (True, False):
        with pytest.raises(analysis_panic):
            idx.get_dense(i64(0), f32(99, 103)[None, :], 0.0, 9.0, mz)
    w[5][1] = -3
    with pytest.raises(analysis_panic):
        idx.get_dense(i64(0), f32(99, 103)[None, :], 0.0, 9.0)


def test_oversized_scan_range(analysis_panic):
    w = tiny_csc()
    ranges = np.zeros((4, 2), np.float32)
    for end in (2**62, 2**63 - 1):  # 4 * 2**62 cells overflow; so do 2**63 - 1 points
        with pytest.raises(analysis_panic, match="capacity overflow"):
            xl._get_xics_intensity_transposed(*w[1:], ranges, 0, end)
    with pytest.raises(analysis_panic, match="capacity overflow"):
        xl._get_xics_intensity_transposed(*w[1:], ranges, -(2**63), 2**63 - 1)
    with pytest.raises(MemoryError):
        xl._get_xics_intensity_transposed(*w[1:], ranges[:1], 0, 2**42)


def halving_count(a, pred):
    """partition_count: the branch-free halving search over a[0, n) (its result on unsorted or NaN data
    depends on the probes it takes)."""
    base, n = 0, len(a)
    while n > 1:
        half = n // 2
        base = base + half if pred(a[base + half]) else base
        n -= half
    return base + int(n == 1 and pred(a[base]))


def halving_peak(mz, it, lower, upper):
    """highest_peak_in_range as the halving and doubling searches take it, on any data."""
    n = len(mz)
    b = halving_count(mz, lambda m: m < lower)
    i, step = b, 1
    while step <= n - i and mz[i + step - 1] <= upper:
        i += step
        step *= 2
    c = i + halving_count(mz[i:i + min(step - 1, n - i)], lambda m: m <= upper)
    if c <= b:
        return None
    return _first_max(it, b, c)


def _first_max(it, b, c):
    best = b
    for p in range(b + 1, c):
        if it[p] > it[best]:
            best = p
    return best


@pytest.mark.parametrize("kind", ["ascending", "ties", "unsorted", "nan mz", "signed zeros and infinities"])
def test_short_and_long_spectra_take_the_halving_search_result(rng, kind):
    # Lengths 1 to 70 cross the length up to which ascending spectra are counted instead of searched;
    # spectra that do not ascend must still give what the halving search gives.
    sizes = np.r_[1, 2, 3, 4, 5, 7, 16, 19, 40, 63, 64, 65, 70]
    mzs, ints = [], []
    for n in sizes:
        m = np.sort(rng.integers(0, 12, n).astype(np.float32) * np.float32(0.5) + np.float32(100))
        if kind == "ascending":
            m = np.sort(rng.uniform(99.0, 106.0, n)).astype(np.float32)
        elif kind == "unsorted":
            m = rng.permutation(m)
        elif kind == "nan mz":
            m[rng.random(n) < 0.2] = NAN
        elif kind == "signed zeros and infinities":
            m = np.sort(rng.choice(f32(-np.inf, -1.0, 0.0, 1.0, np.inf), n)).astype(np.float32)
            m[m == 0] = np.where(rng.random(int((m == 0).sum())) < 0.5, np.float32(0.0), np.float32(-0.0))
        mzs.append(m)
        ints.append(rng.integers(1, 5, n).astype(np.float32))
    last = np.cumsum(sizes).astype(np.int64)
    mz, it = np.concatenate(mzs), np.concatenate(ints)
    edges = np.unique(np.concatenate(mzs + [f32(-np.inf, 0.0, 99.0, 103.25, 107.0)]))
    q = rng.choice(edges, (21, 2)).astype(np.float32)  # bounds on peak values: ties at both ends
    q[:3] = [(NAN, 103.0), (101.0, NAN), (104.0, 100.0)]
    m, x = xl._get_xics_window(mz, it, last, 0, q)
    for k, (sm, si) in enumerate(zip(mzs, ints)):
        for j, (lo, hi) in enumerate(q):
            p = halving_peak(sm, si, lo, hi)
            want = (0.0, NAN) if p is None else (si[p], sm[p])
            np.testing.assert_array_equal([x[j, k], m[j, k]], f32(*want), err_msg=f"spectrum {k} query {j}")
