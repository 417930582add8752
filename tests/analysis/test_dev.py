"""Submodule `dev`: envelope helpers and spectrum-centric interference."""
import math
import sys

import numpy as np
import pytest

import quorvane.native._lib as lib
from quorvane.native._lib.dev import envelope as env
from quorvane.native._lib.dev import interference as itf

from conftest import raises_with_note

NAN = math.nan
INF = math.inf
f64 = lambda *v: np.array(v, np.float64)  # noqa: E731
i32 = lambda *v: np.array(v, np.int32)  # noqa: E731


def test_registration():
    assert lib.dev.__all__ == ["envelope", "interference"]
    assert env.__all__ == ["interp_at", "crossing_time_left", "crossing_time_right", "subinterval_trapz"]
    assert itf.__all__ == ["spectrum_centric_interference"]
    assert env.__name__ == "quorvane.native._lib.dev.envelope"
    assert itf.__name__ == "quorvane.native._lib.dev.interference"
    assert sys.modules["quorvane.native._lib.dev.interference"] is itf
    assert env.crossing_time_left.__text_signature__ == "(t, y, T, i_peak)"
    assert itf.spectrum_centric_interference.__text_signature__ == (
        "(sorted_mzs, sorted_peptide_indices, rt_starts, rt_stops, mz_tolerance_ppm)")
    firsts = {
        env.interp_at: "Linear interpolate `y(t)` at scalar `u` (assumes `t` is strictly increasing).",
        env.crossing_time_left: "Find `t <= t_peak` where `y` crosses down to `T` on the left (linear interpolation).",
        env.crossing_time_right: (
            "Find `t >= t_peak` where `y` crosses down to `T` on the right (linear interpolation)."),
        env.subinterval_trapz: (
            "Integrate `z(t)` over `[a, b]` with `a, b` inside `[t[0], t[-1]]` (`t` strictly increasing)."),
        itf.spectrum_centric_interference: "Spectrum-centric interference flags for sorted fragment m/z values.",
    }
    for fn, line in firsts.items():
        assert fn.__doc__.splitlines()[0] == line


# ---------------------------------------------------------------------------
# Envelope helpers

def same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))


@pytest.mark.parametrize("t, y, u, expected", [
    ([0, 1, 2], [0, 10, 20], 0.5, 5.0),
    ([0, 1, 2], [0, 10, 20], 1, 10.0),
    ([0, 1, 2], [0, 10, 20], -1, -10.0),
    ([0, 1, 2], [0, 10, 20], 3, 30.0),
    ([0, 1, 2], [0, 10, 20], 2, 20.0),
    ([0, 1, 2], [0, 10, 20], NAN, NAN),
    ([0, 1, 1], [0, 1, 5], 3, 1.0),
    ([0, NAN, 2], [0, 10, 20], 1.5, NAN),
])
def test_interp_at(t, y, u, expected):
    assert same_float(env.interp_at(f64(*t), f64(*y), u), expected)


def test_interp_at_against_numpy(rng):
    t = np.cumsum(rng.uniform(0.1, 1, 50))
    y = rng.normal(size=50)
    for u in rng.uniform(t[0], t[-1], 200):
        assert env.interp_at(t, y, u) == pytest.approx(np.interp(u, t, y), rel=1e-12, abs=1e-12)


CURVE = (f64(0, 1, 2, 3, 4), f64(0, 2, 4, 2, 0))


@pytest.mark.parametrize("T, left, right", [(1, 0.5, 3.5), (2, 1.0, 3.0), (-1, 0.0, 4.0), (4, 2.0, 2.0)])
def test_crossings_table(T, left, right):
    assert env.crossing_time_left(*CURVE, T, 2) == left
    assert env.crossing_time_right(*CURVE, T, 2) == right


def test_crossing_wrap_and_fault(analysis_panic):
    # i = 0 on the right forms its segment with the last point
    assert env.crossing_time_right(f64(0, 1, 2), f64(1, 3, 5), 2, 0) == 0.5
    # the peak below T: the segment to its right is used
    assert env.crossing_time_left(f64(0, 1, 2), f64(5, 1, 3), 2, 1) == 1.5
    # stopping at the last point needs a point after it
    with pytest.raises(analysis_panic):
        env.crossing_time_left(f64(0, 1, 2), f64(5, 3, 1), 2, 2)
    with pytest.raises(analysis_panic):
        env.crossing_time_left(f64(0, 1, 2), f64(5, 3, 3), NAN, 2)


@pytest.mark.parametrize("a, b, expected", [(0.5, 2.5, 3.5), (1, 2, 2.0), (0, 3, 4.0), (1, 1, 0.0), (2, 1, 0.0)])
def test_subinterval_trapz(a, b, expected):
    assert env.subinterval_trapz(f64(0, 1, 2, 3), f64(0, 2, 2, 0), a, b) == expected


def test_subinterval_trapz_extrapolates_and_matches_numpy(rng):
    assert env.subinterval_trapz(f64(0, 1), f64(0, 1), -1, 2) == 1.5
    t = np.cumsum(rng.uniform(0.1, 1, 40))
    z = rng.uniform(0, 5, 40)
    for _ in range(50):
        a, b = np.sort(rng.uniform(t[0], t[-1], 2))
        inner = t[(t > a) & (t < b)]
        tt = np.concatenate([[a], inner, [b]])
        want = np.trapezoid(np.interp(tt, t, z), tt) if hasattr(np, "trapezoid") else np.trapz(np.interp(tt, t, z), tt)
        assert env.subinterval_trapz(t, z, a, b) == pytest.approx(want, rel=1e-12)


def test_views_read_in_place(rng):
    base_t = np.cumsum(rng.uniform(0.1, 1, 41))
    base_y = rng.uniform(0, 5, 41)
    for view in (lambda x: x[::2], lambda x: x[::-1], lambda x: x[::-3]):
        t, y = view(base_t), view(base_y)
        tc, yc = t.copy(), y.copy()
        for u in (t[3], 0.5 * (t[1] + t[2]), -5.0):
            assert same_float(env.interp_at(t, y, u), env.interp_at(tc, yc, u))
        for fn in (env.crossing_time_left, env.crossing_time_right):
            for i_peak in (1, 5, len(t) - 2):
                for T in (1.0, 2.5):
                    try:
                        want = fn(tc, yc, T, i_peak)
                    except BaseException:  # noqa: BLE001 - the panic case must match too
                        with pytest.raises(BaseException):
                            fn(t, y, T, i_peak)
                        continue
                    assert same_float(fn(t, y, T, i_peak), want)
        assert env.subinterval_trapz(t, y, -3.0, 40.0) == env.subinterval_trapz(tc, yc, -3.0, 40.0)
    # a reversed increasing array reads as the decreasing sequence it shows
    assert env.interp_at(f64(0, 1, 2)[::-1], f64(0, 10, 20)[::-1], 0.5) == env.interp_at(f64(2, 1, 0), f64(20, 10, 0), 0.5)


def test_envelope_errors():
    t2 = f64(0, 1)
    for fn, extra in ((env.interp_at, (0.5,)), (env.crossing_time_left, (1.0, 0)),
                      (env.crossing_time_right, (1.0, 0)), (env.subinterval_trapz, (0.0, 1.0))):
        with pytest.raises(ValueError, match="^t and y must have the same length$"):
            fn(f64(0), t2, *extra)
        with pytest.raises(ValueError, match="^t must have at least 2 points$"):
            fn(f64(0), f64(0), *extra)
        with pytest.raises(TypeError) as ei:
            fn(t2, t2.astype(np.float32), *extra)
        assert raises_with_note(ei, "while processing '" + ("z" if fn is env.subinterval_trapz else "y") + "'")
    for fn in (env.crossing_time_left, env.crossing_time_right):
        for i_peak in (-1, 2):
            with pytest.raises(IndexError, match="^i_peak out of bounds$"):
                fn(t2, t2, 0.5, i_peak)
        with pytest.raises(ValueError, match="at least 2 points"):
            fn(f64(0), f64(0), 0.5, 99)
        with pytest.raises(OverflowError) as ei:
            fn(t2, t2, 0.5, 2**63)
        assert raises_with_note(ei, "while processing 'i_peak'")
        with pytest.raises(TypeError) as ei:
            fn(t2, t2, 0.5, 1.0)
        assert raises_with_note(ei, "while processing 'i_peak'")
    assert env.interp_at(t=t2, y=t2, u=0.25) == 0.25


# ---------------------------------------------------------------------------
# Interference

def brute_interference(mzs, peps, starts, stops, ppm):
    """Ascending m/z: all pairs a < b with mz[b] - mz[a] <= ppm * mz[a] / 1e6."""
    mzs, peps = np.asarray(mzs), np.asarray(peps)
    close = (mzs[None, :] - mzs[:, None]) <= (ppm * mzs[:, None] / 1e6)
    upper = np.triu(np.ones((len(mzs), len(mzs)), bool), 1)
    pa, pb = peps[:, None], peps[None, :]
    overlap = (pa != pb) & (stops[pa] >= starts[pb]) & (stops[pb] >= starts[pa])
    pairs = close & upper & overlap
    return pairs.any(axis=0) | pairs.any(axis=1)


def test_interference_random(rng):
    for _ in range(10):
        n, n_pep = int(rng.integers(0, 300)), 30
        mzs = np.sort(np.round(rng.uniform(400, 402, n), 4))
        peps = rng.integers(0, n_pep, n).astype(np.int32)
        starts = np.round(rng.uniform(0, 10, n_pep), 1)
        stops = starts + np.round(rng.uniform(0, 2, n_pep), 1)
        got = itf.spectrum_centric_interference(mzs, peps, starts, stops, 5.0)
        assert got.dtype == np.bool_ and np.array_equal(got, brute_interference(mzs, peps, starts, stops, 5.0))
        # strided and reversed views read like contiguous copies
        strided_mzs, strided_peps = np.repeat(mzs, 2)[::2], np.repeat(peps, 2)[::2]
        rev_starts, rev_stops = starts[::-1].copy()[::-1], stops[::-1].copy()[::-1]
        assert rev_starts.strides[0] < 0 and not strided_mzs.flags.c_contiguous or n < 2
        assert np.array_equal(
            itf.spectrum_centric_interference(strided_mzs, strided_peps, rev_starts, rev_stops, 5.0), got)


def test_interference_cases():
    s, e = f64(0, 5, 20), f64(5, 10, 30)
    call = itf.spectrum_centric_interference
    assert call(f64(), np.zeros(0, np.int32), s, e, 10).tolist() == []
    assert call(f64(100), i32(0), s, e, 10).tolist() == [False]
    assert call(f64(100, 100, 100), i32(1, 1, 1), s, e, 10).tolist() == [False] * 3
    # touching intervals overlap, disjoint ones do not
    assert call(f64(100, 100), i32(0, 1), s, e, 10).tolist() == [True, True]
    assert call(f64(100, 100), i32(0, 2), s, e, 10).tolist() == [False, False]
    # a difference equal to the lower value's tolerance pairs; one step further does not
    lo = 100.0
    tol = 10 * lo / 1e6
    hi = lo + tol
    while hi - lo > tol:
        hi = np.nextafter(hi, -INF)
    assert call(f64(lo, hi), i32(0, 1), s, e, 10).tolist() == [True, True]
    nxt = np.nextafter(hi, INF)
    assert nxt - lo > tol
    assert call(f64(lo, nxt), i32(0, 1), s, e, 10).tolist() == [False, False]
    # the unsorted fixture: the first anchor's run holds all three
    assert call(f64(100.0, 99.9995, 100.0009), i32(0, 0, 1), s, e, 10).tolist() == [True, True, True]
    assert call(f64(100.0, 99.9995, 100.0009), i32(0, 1, 0), s, e, 10).tolist() == [True, True, True]
    assert call(f64(99.9995, 100.0009), i32(1, 0), s, e, 10).tolist() == [False, False]
    # NaN m/z ends runs; tolerance 0 pairs equal values; negative or NaN pairs nothing
    assert call(f64(100, NAN, 100), i32(0, 1, 1), s, e, 10).tolist() == [False, False, False]
    assert call(f64(100, 100, 100.0001), i32(0, 1, 1), s, e, 0).tolist() == [True, True, False]
    for ppm in (-1.0, NAN):
        assert call(f64(100, 100), i32(0, 1), s, e, ppm).tolist() == [False, False]


def test_interference_errors(analysis_panic):
    s, e = f64(0, 5), f64(5, 10)
    call = itf.spectrum_centric_interference
    with pytest.raises(ValueError, match="^sorted_mzs and sorted_peptide_indices must have the same length$"):
        call(f64(1, 2), i32(0), s, e, 10)
    with pytest.raises(TypeError) as ei:
        call(f64(1), np.zeros(1, np.int64), s, e, 10)
    assert raises_with_note(ei, "while processing 'sorted_peptide_indices'")
    # an index is looked up only when a comparison reads it
    assert call(f64(100, 500), i32(0, 99), s, e, 10).tolist() == [False, False]
    assert call(f64(100, 100), i32(-7, -7), s, e, 10).tolist() == [False, False]
    for peps in (i32(0, 2), i32(-1, 0), i32(2, 0)):
        with pytest.raises(analysis_panic):
            call(f64(100, 100), peps, s, e, 10)
    # rt_starts[pb] is read before rt_stops[pb]: a short rt_stops is reached only after it passes
    with pytest.raises(analysis_panic):
        call(f64(100, 100), i32(0, 1), f64(0, 5), f64(5), 10)
    assert call(f64(100, 100), i32(0, 1), f64(0, 50), f64(5), 10).tolist() == [False, False]
