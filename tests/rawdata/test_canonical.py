"""canonical: get_xic, get_highest_peaks, get_xics, get_closest over concatenated spectra."""
import inspect

import numpy as np
import pytest

import ostrel.native._lib as rawdata

import _query_builders as sb
from conftest import raises_with_note

C = rawdata.canonical
F32, F64, I64 = np.float32, np.float64, np.int64
nan, inf = float("nan"), float("inf")
NOT_CONTIGUOUS = "^The given array is not contiguous or is misaligned.$"


@pytest.fixture(scope="module")
def panic():
    return sb.panic_type(lambda: C.get_closest(np.zeros(1, F32), np.zeros(1, F32), np.zeros(0, F32),
                                               np.zeros(0, I64), np.zeros(0, F32), np.zeros(0, F32)))


def assert_same(a, b):
    np.testing.assert_array_equal(a, b)  # NaN positions must agree too
    assert a.dtype == b.dtype


@pytest.mark.parametrize(
    "fn, signature, summary",
    [
        (C.get_xic, "(mzs, ints, last_indices, mz, tolerance)",
         "Extracted ion chromatogram for one m/z window, aggregated by max."),
        (C.get_highest_peaks, "(mzs, ints, mz_ranges, spectra_index, start, end, out_xics, out_max_mzs)",
         "Write the highest peak of each m/z range for one spectrum into the outputs."),
        (C.get_xics, "(mzs, ints, last_indices, mz_ranges)", "Highest peak per m/z range per spectrum."),
        (C.get_closest, "(query_rts, query_mzs, rts, last_indices, mzs, ints)",
         "Nearest recorded peak to each `(rt, mz)` query."),
    ],
)
def test_signatures_and_docstrings(fn, signature, summary):
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "canonical"
    assert fn.__doc__.startswith(summary + "\n\n")
    assert "Parameters\n----------\n" in fn.__doc__
    assert ("Returns\n-------\n" in fn.__doc__) == (fn is not C.get_highest_peaks)


def test_registration_order():
    assert C.__all__ == ["get_xic", "get_highest_peaks", "get_xics", "get_closest"]


# ---------------------------------------------------------------------------
# get_xic


@pytest.mark.parametrize("grid", [None, 50])
def test_get_xic_matches_oracle(rng, grid):
    mzs, ints, last = sb.canonical_spectra(rng, 60, 30, grid=grid, nan_mz=0.05, nan_int=0.05)
    for mz, tol in [(150.0, 2.0), (120.0, 0.0), (100.0, 100.0), (160.0, -1.0), (nan, 1.0), (150.0, inf)]:
        assert_same(C.get_xic(mzs, ints, last, mz, tol), sb.canonical_xic_oracle(mzs, ints, last, mz, tol))


def test_get_xic_basic_rules():
    mzs = np.array([100.0, 101.0, 102.0, 103.0, 100.0, 101.0, nan], F32)
    ints = np.array([5.0, 9.0, 7.0, 1.0, 3.0, nan, 4.0], F32)
    last = np.array([4, 4, 7], I64)  # spectrum 1 is empty
    assert C.get_xic(mzs, ints, last, 101.5, 0.5).tolist()[:2] == [9.0, 0.0]  # both edges inclusive
    assert np.isnan(C.get_xic(mzs, ints, last, 101.5, 0.5)[2])  # a NaN intensity wins
    # A NaN centre selects exactly the peaks whose m/z is NaN.
    assert C.get_xic(mzs, ints, last, nan, 1.0).tolist() == [0.0, 0.0, 4.0]
    assert C.get_xic(mzs, ints, np.zeros(0, I64), 100.0, 1.0).dtype == F32


def test_get_xic_rounds_edges_but_get_xics_does_not():
    peak = F32(500.0) + np.spacing(F32(500.0))  # just above 500.0 in float64
    mz, tol = 499.0, float(peak) - 499.0 - 1e-9  # mz + tol lies below the peak, rounds onto it
    assert F32(mz + tol) == peak and mz + tol < float(peak)
    mzs, ints, last = np.array([peak], F32), np.array([7.0], F32), np.array([1], I64)
    assert C.get_xic(mzs, ints, last, mz, tol).tolist() == [7.0]
    max_mzs, xics = C.get_xics(mzs, ints, last, np.array([[mz - tol, mz + tol]]))
    assert xics.tolist() == [[0.0]] and np.isnan(max_mzs[0, 0])


# ---------------------------------------------------------------------------
# get_xics and get_highest_peaks


def random_ranges(rng, n):
    centres = rng.uniform(95, 205, n)
    widths = rng.uniform(0, 5, n)
    ranges = np.stack([centres - widths, centres + widths], axis=1)
    extra = np.array([[-inf, inf], [150.0, nan], [100.0, 100.0], [nan, nan], [-inf, -inf]])
    return np.concatenate([ranges, extra])


@pytest.mark.parametrize("grid", [None, 40])
def test_get_xics_matches_oracle(rng, grid):
    mzs, ints, last = sb.canonical_spectra(rng, 40, 25, grid=grid, nan_mz=0.05, nan_int=0.03)
    ranges = random_ranges(rng, 30)
    max_mzs, xics = C.get_xics(mzs, ints, last, ranges)
    exp_mzs, exp_xics = sb.canonical_xics_oracle(mzs, ints, last, ranges)
    assert_same(xics, exp_xics)
    assert_same(max_mzs, exp_mzs)
    assert xics.flags.c_contiguous and max_mzs.shape == (len(ranges), len(last))
    # The pre-fill NaN is the canonical quiet NaN.
    empty = np.isnan(max_mzs) & (xics == 0)
    assert (max_mzs.view(np.uint32)[empty] == 0x7FC00000).all()


def test_get_xics_reads_strided_ranges(rng):
    mzs, ints, last = sb.canonical_spectra(rng, 10, 20)
    ranges = random_ranges(rng, 8)
    wide = np.zeros((len(ranges), 5))
    wide[:, 0], wide[:, 3] = ranges[:, 0], ranges[:, 1]
    view = wide[:, ::3]  # columns 0 and 3, non-contiguous
    transposed = np.ascontiguousarray(ranges.T).T  # F-ordered
    expected = C.get_xics(mzs, ints, last, ranges)
    for r in [view, transposed, np.c_[ranges, np.full(len(ranges), -1.0)]]:
        for got, exp in zip(C.get_xics(mzs, ints, last, r), expected):
            assert_same(got, exp)


def test_get_xics_equals_prefill_and_get_highest_peaks(rng):
    mzs, ints, last = sb.canonical_spectra(rng, 30, 20, grid=30, nan_int=0.05)
    ranges = random_ranges(rng, 12)
    out_xics = np.zeros((len(ranges), len(last)), F32)
    out_mzs = np.full((len(ranges), len(last)), np.nan, F32)
    for n, (s, e) in enumerate(sb.spectrum_slices(last)):
        assert C.get_highest_peaks(mzs, ints, ranges, n, s, e, out_xics, out_mzs) is None
    max_mzs, xics = C.get_xics(mzs, ints, last, ranges)
    assert_same(out_xics, xics)
    assert_same(out_mzs, max_mzs)


def test_argmax_rules():
    mzs = np.array([100.0, 101.0, 102.0, 103.0], F32)
    ints = np.array([4.0, 9.0, 9.0, nan], F32)
    last = np.array([4], I64)
    max_mzs, xics = C.get_xics(mzs, ints, last, np.array([[100.0, 102.5], [100.0, 103.0]]))
    assert xics[0, 0] == 9.0 and max_mzs[0, 0] == 101.0  # first of equal maxima
    assert np.isnan(xics[1, 0]) and max_mzs[1, 0] == 103.0  # NaN beats a larger finite value


def test_get_highest_peaks_writes_only_non_empty_windows_of_its_column():
    mzs = np.array([100.0, 101.0, 200.0], F32)
    ints = np.array([1.0, 2.0, 3.0], F32)
    ranges = np.array([[100.5, 101.5], [150.0, 160.0], [199.0, 201.0]])
    out_xics = np.full((3, 4), -7.0, F32)
    out_mzs = np.full((3, 4), -8.0, F32)
    C.get_highest_peaks(mzs, ints, ranges, 2, 0, 3, out_xics, out_mzs)
    assert out_xics[:, 2].tolist() == [2.0, -7.0, 3.0]
    assert out_mzs[:, 2].tolist() == [101.0, -8.0, 200.0]
    assert (np.delete(out_xics, 2, axis=1) == -7.0).all()
    # Strided outputs (transposed views) are written at their logical cells.
    t_xics = np.zeros((4, 3), F32).T
    t_mzs = np.zeros((4, 3), F32).T
    C.get_highest_peaks(mzs, ints, ranges, 1, 1, 3, t_xics, t_mzs)
    assert t_xics[:, 1].tolist() == [2.0, 0.0, 3.0] and t_mzs[:, 1].tolist() == [101.0, 0.0, 200.0]


def test_empty_shapes():
    mzs, ints = np.array([1.0, 2.0], F32), np.array([1.0, 1.0], F32)
    max_mzs, xics = C.get_xics(mzs, ints, np.zeros(0, I64), np.zeros((3, 2)))
    assert max_mzs.shape == xics.shape == (3, 0) and xics.dtype == F32
    max_mzs, xics = C.get_xics(mzs, ints, np.array([2, 2], I64), np.zeros((0, 2)))
    assert max_mzs.shape == xics.shape == (0, 2)


def test_inverted_window_panics_only_when_a_peak_lies_between(panic):
    mzs, ints, last = np.array([100.0, 105.0], F32), np.array([1.0, 2.0], F32), np.array([2], I64)
    # Nothing strictly between 101 and 104: the row is left as it is.
    max_mzs, xics = C.get_xics(mzs, ints, last, np.array([[104.0, 101.0]]))
    assert xics.tolist() == [[0.0]]
    with pytest.raises(panic):
        C.get_xics(mzs, ints, last, np.array([[106.0, 99.0]]))
    out = np.full((1, 1), 5.0, F32), np.full((1, 1), 6.0, F32)
    with pytest.raises(panic):
        C.get_highest_peaks(mzs, ints, np.array([[nan, 101.0]]), 0, 0, 2, *out)
    assert out[0][0, 0] == 5.0 and out[1][0, 0] == 6.0


# ---------------------------------------------------------------------------
# Faults: every position read from caller data is checked


OFFSET_FAULTS = [
    # n_ints, last_indices, the spectrum a get_closest query must land on to reach the fault
    (3, [3, 9], 1),  # end beyond the peaks
    (3, [2, 1], 1),  # end before start
    (3, [-1, 3], 0),  # a negative offset reads as a huge one
    (1, [3, 3], 0),  # ints shorter than a window
]


@pytest.mark.parametrize("n_ints, last, spectrum", OFFSET_FAULTS)
@pytest.mark.parametrize("fn", ["get_xic", "get_xics", "get_closest"])
def test_out_of_range_offsets_panic(fn, n_ints, last, spectrum, panic):
    mzs = np.array([99.0, 100.0, 101.0], F32)
    ints = np.ones(n_ints, F32)
    last = np.array(last, I64)
    calls = {
        "get_xic": lambda: C.get_xic(mzs, ints, last, 100.0, 10.0),
        "get_xics": lambda: C.get_xics(mzs, ints, last, np.array([[90.0, 110.0]])),
        "get_closest": lambda: C.get_closest(np.full(1, spectrum, F32), np.full(1, 100.0, F32),
                                             np.arange(len(last), dtype=F32), last, mzs, ints),
    }
    with pytest.raises(panic):
        calls[fn]()


def test_get_highest_peaks_faults(panic):
    mzs, ints = np.array([100.0, 101.0], F32), np.array([1.0, 2.0], F32)
    ranges = np.array([[99.0, 102.0]])
    for start, end in [(2, 1), (0, 3)]:
        with pytest.raises(panic):
            C.get_highest_peaks(mzs, ints, np.zeros((0, 2)), 0, start, end, np.zeros((1, 1), F32), np.zeros((1, 1), F32))
    with pytest.raises(panic):
        C.get_highest_peaks(mzs, ints, np.zeros((1, 1)), 0, 0, 2, np.zeros((1, 1), F32), np.zeros((1, 1), F32))
    # The intensity cell is written before the m/z cell is found missing.
    out_xics, out_mzs = np.zeros((1, 3), F32), np.zeros((1, 1), F32)
    with pytest.raises(panic):
        C.get_highest_peaks(mzs, ints, ranges, 2, 0, 2, out_xics, out_mzs)
    assert out_xics.tolist() == [[0.0, 0.0, 2.0]]
    with pytest.raises(OverflowError) as e:
        C.get_highest_peaks(mzs, ints, ranges, -1, 0, 2, out_xics, out_mzs)
    assert raises_with_note(e, "while processing 'spectra_index'")


def test_get_xics_single_column_ranges_panic(panic):
    with pytest.raises(panic):
        C.get_xics(np.ones(1, F32), np.ones(1, F32), np.array([1], I64), np.zeros((2, 1)))


def test_get_xics_result_size_is_checked():
    mzs, ints = np.zeros(0, F32), np.zeros(0, F32)
    many_rows = np.lib.stride_tricks.as_strided(np.zeros(2), shape=(2**58, 2), strides=(0, 8), writeable=False)
    with pytest.raises(OverflowError):
        C.get_xics(mzs, ints, np.zeros(64, I64), many_rows)


@sb.needs_real_allocator
def test_get_xics_unallocatable_result_raises_memory_error():
    mzs, ints = np.zeros(0, F32), np.zeros(0, F32)
    with pytest.raises(MemoryError):
        C.get_xics(mzs, ints, np.zeros(2**14, I64), np.broadcast_to(np.zeros((1, 2)), (2**40, 2)))


# ---------------------------------------------------------------------------
# Borrows and contiguity


def test_outputs_must_be_writable_and_unshared(panic):
    mzs, ints = np.array([100.0, 101.0], F32), np.array([1.0, 2.0], F32)
    ranges = np.array([[99.0, 102.0]])
    out_xics, out_mzs = np.zeros((1, 1), F32), np.zeros((1, 1), F32)
    read_only = np.zeros((1, 1), F32)
    read_only.flags.writeable = False
    shares_ints = ints.reshape(1, 2)
    for args in [(read_only, out_mzs), (out_xics, read_only), (out_xics, out_xics), (shares_ints, out_mzs)]:
        try:
            C.get_highest_peaks(mzs, ints, ranges, 0, 0, 2, *args)
        except Exception:  # noqa: BLE001 - the panic must not be an ordinary exception
            pytest.fail("the borrow conflict was raised as an Exception")
        except panic:
            pass
        else:
            pytest.fail("no panic")
    assert out_xics[0, 0] == 0.0 and out_mzs[0, 0] == 0.0 and ints.tolist() == [1.0, 2.0]


STEPPED_CALLS = {
    "get_xic": lambda m, i, l: C.get_xic(m, i, l, 100.0, 1.0),
    "get_xics": lambda m, i, l: C.get_xics(m, i, l, np.zeros((1, 2))),
    "get_highest_peaks": lambda m, i, l: C.get_highest_peaks(m, i, np.zeros((1, 2)), 0, 0, 0,
                                                             np.zeros((1, 1), F32), np.zeros((1, 1), F32)),
    "get_closest": lambda m, i, l: C.get_closest(np.zeros(1, F32), np.zeros(1, F32), np.zeros(1, F32), l, m, i),
}


@pytest.mark.parametrize(
    "fn, which",
    [(fn, w) for fn in STEPPED_CALLS for w in ["mzs", "ints", "last"] if (fn, w) != ("get_highest_peaks", "last")],
)
def test_stepped_views_are_refused(fn, which):
    arrays = {"mzs": np.array([1.0, 2.0], F32), "ints": np.array([1.0, 2.0], F32), "last": np.array([1, 2], I64)}
    arrays[which] = sb.stepped(arrays[which])
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        STEPPED_CALLS[fn](arrays["mzs"], arrays["ints"], arrays["last"])


def test_wrong_dtype_names_the_argument():
    with pytest.raises(TypeError) as e:
        C.get_xic(np.zeros(1, F32), np.zeros(1, F64), np.zeros(1, I64), 1.0, 1.0)
    assert raises_with_note(e, "while processing 'ints'")
    with pytest.raises(TypeError) as e:
        C.get_xics(np.zeros(1, F32), np.zeros(1, F32), np.zeros(1, I64), np.zeros((1, 2), F32))
    assert raises_with_note(e, "while processing 'mz_ranges'")


# ---------------------------------------------------------------------------
# get_closest


def test_get_closest_matches_oracle(rng):
    mzs, ints, last = sb.canonical_spectra(rng, 50, 10, grid=20, nan_mz=0.05)
    rts = np.sort(rng.choice(np.arange(0.0, 60.0, 0.5), 50, replace=False)).astype(F32)
    q_rts = np.r_[rng.uniform(-5, 65, 300), rts[:10], (rts[:-1] + rts[1:])[:10] / 2, nan].astype(F32)
    q_mzs = np.r_[rng.uniform(90, 210, len(q_rts) - 1), nan].astype(F32)
    got = C.get_closest(q_rts, q_mzs, rts, last, mzs, ints)
    for g, e in zip(got, sb.closest_oracle(q_rts, q_mzs, rts, last, mzs, ints)):
        assert_same(g, e)


def test_get_closest_rules():
    rts = np.array([10.0, 20.0, 20.0, 30.0, nan], F32)
    mzs = np.array([100.0, 102.0, 500.0, 600.0, 700.0, 800.0, nan], F32)
    ints = np.arange(1, 8, dtype=F32)
    last = np.array([2, 4, 4, 4, 7], I64)  # spectra 2 and 3 are empty
    queries = [
        (0.0, 101.0),  # before the first spectrum; halfway between peaks picks the higher m/z
        (25.0, 1.0),  # halfway between spectra picks the later one, which is empty: no fallback
        (20.0, 550.0),  # an equal rt picks the first such spectrum
        (nan, nan),  # NaN rt picks the first NaN rt; NaN m/z the first NaN m/z
        (nan, 1.0),
        (1e9, 1e9),  # the NaN neighbour's distance is NaN, which goes up
    ]
    got = C.get_closest(np.array([q[0] for q in queries], F32), np.array([q[1] for q in queries], F32),
                        rts, last, mzs, ints)
    assert_same(got[0], np.array([10.0, 30.0, 20.0, nan, nan, nan], F32))
    assert_same(got[1], np.array([102.0, nan, 600.0, nan, 700.0, nan], F32))
    assert_same(got[2], np.array([2.0, nan, 4.0, 7.0, 5.0, 7.0], F32))
    assert got[1].view(np.uint32)[1] == 0x7FC00000
    single = C.get_closest(np.array([-1e9, 1e9], F32), np.array([0.0, 0.0], F32), rts[:1], last[:1], mzs, ints)
    assert single[0].tolist() == [10.0, 10.0]


def test_get_closest_empty_queries_and_faults(panic):
    empty = np.zeros(0, F32)
    out = C.get_closest(empty, empty, empty, np.zeros(0, I64), empty, empty)
    assert [o.shape for o in out] == [(0,), (0,), (0,)] and all(o.dtype == F32 for o in out)
    rts, last = np.array([1.0], F32), np.array([2], I64)
    mzs, ints = np.array([1.0, 2.0], F32), np.array([1.0, 2.0], F32)
    with pytest.raises(panic):  # query_mzs shorter than query_rts
        C.get_closest(np.zeros(2, F32), np.zeros(1, F32), rts, last, mzs, ints)
    with pytest.raises(panic):  # last_indices shorter than rts
        C.get_closest(np.full(1, 5.0, F32), np.zeros(1, F32), np.array([1.0, 5.0], F32), last, mzs, ints)
    # query_mzs is not read for a query that lands on an empty spectrum.
    c = C.get_closest(np.zeros(2, F32), np.zeros(1, F32), rts, np.array([0], I64), mzs, ints)
    assert np.isnan(c[1]).all()
