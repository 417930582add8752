"""Submodule `deconfliction`: fragment overlap counting and competition."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

from quorvane.native._lib import deconfliction as dc

from conftest import raises_with_note

NAN = math.nan
INF = math.inf
f64 = lambda *v: np.array(v, np.float64)  # noqa: E731
i64 = lambda *v: np.array(v, np.int64)  # noqa: E731


# ---------------------------------------------------------------------------
# Python ports

def py_count(x, y, ppm):
    count = i = j = 0
    while i < len(x) and j < len(y):
        d = float(x[i]) - float(y[j])
        with np.errstate(all="ignore"):
            q = np.float64(abs(d)) / np.float64(x[i]) * 1e6
        if q < ppm:
            count, i, j = count + 1, i + 1, j + 1
        elif d > 0:
            j += 1
        else:
            i += 1
    return count


def py_sort(v):
    v = [float(x) for x in v]
    finite = sorted((x for x in v if not math.isnan(x)), key=lambda x: (x, math.copysign(1, x)))
    return finite + [x for x in v if math.isnan(x)]


def py_overlap(a, b, ppm):
    return py_count(py_sort(a), py_sort(b), ppm)


def py_compete_for_fragments(n_windows, starts, stops, rt, valid, indptr, mz, rt_tol, ppm):
    out = valid.copy()
    copies = []
    for w in range(n_windows):
        s, e = int(starts[w]), int(stops[w])
        local = list(valid[s:e])
        for i in range(e - s):
            if not local[i]:
                continue
            for j in range(e - s):
                if j == i or not local[j]:
                    continue
                if abs(rt[s + i] - rt[s + j]) < rt_tol:
                    fi = mz[indptr[s + i]:indptr[s + i + 1]]
                    fj = mz[indptr[s + j]:indptr[s + j + 1]]
                    if py_overlap(fi, fj, ppm) >= 3:
                        local[j] = False
        copies.append((s, local))
    for s, local in copies:
        out[s:s + len(local)] = local
    return out


def py_compete_precursors(rts, mzs, indptr, prio, n_sel, delta_rt, ppm, max_overlaps):
    sel = [True] * n_sel
    n = len(rts)
    hi = 1
    for p in range(n):
        while hi < n and rts[hi] - rts[p] < delta_rt:
            hi += 1
        for q in range(p + 1, hi):
            if not sel[p] and not sel[q]:
                continue
            shared = py_count(mzs[indptr[p]:indptr[p + 1]], mzs[indptr[q]:indptr[q + 1]], ppm)
            if shared >= max_overlaps:
                if prio[p] > prio[q]:
                    sel[q] = False
                else:
                    sel[p] = False
    return np.array(sel)


def test_registration():
    assert dc.__all__ == ["count_close_mz_pairs", "get_fragment_overlap", "compete_for_fragments",
                          "compete_precursors"]
    assert dc.__name__ == "quorvane.native._lib.deconfliction"
    assert dc.get_fragment_overlap.__text_signature__ == "(frag_mz_1, frag_mz_2, mass_tol_ppm=10.0)"
    assert dc.compete_for_fragments.__text_signature__ == (
        "(n_windows, precursor_start_indices, precursor_stop_indices, rt, valid, fragment_indptr, fragment_mz, "
        "rt_tol_seconds=3.0, mass_tol_ppm=15.0)")
    assert dc.compete_precursors.__text_signature__ == (
        "(precursor_rts, fragment_mzs, fragment_indptr, priorities, selected_precursors, delta_rt, ppm, "
        "max_overlaps=3)")
    firsts = {
        "count_close_mz_pairs": "Count the number of close m/z pairs between two sorted spectra.",
        "get_fragment_overlap": "Number of overlapping fragments between two spectra.",
        "compete_precursors": "Precursor-level competition over retention-time-adjacent pairs.",
    }
    for name, line in firsts.items():
        assert getattr(dc, name).__doc__.splitlines()[0] == line


# ---------------------------------------------------------------------------
# Overlap counting

@pytest.mark.parametrize("xs, ys, ppm, expected", [
    ([], [100.0], 10, 0),
    ([100.0], [], 10, 0),
    ([100.0], [100.001], 10, 0),      # 10.000000000331966 ppm on 100.0
    ([100.001], [100.0], 10, 1),      # 9.99990000 ppm on 100.001
    ([100.0, 100.0], [100.0], 10, 1),
    ([100.0, 200.0], [100.0, 200.0], 0, 0),
    ([100.0, 200.0], [100.0, 200.0], -1, 0),
    ([100.0, 200.0], [100.0, 200.0], NAN, 0),
    ([0.0], [0.0], 10, 0),
    ([NAN, 100.0], [100.0], 10, 1),   # NaN in xs is stepped over
    ([100.0, 200.0], [NAN, 100.0, 200.0], 10, 0),  # NaN in ys ends matching
    ([200.0, 100.0], [100.0, 200.0], 10, 1),       # walked as passed
    ([-100.0], [-90.0], 10, 1),        # divides by the signed value
])
def test_count_close_mz_pairs(xs, ys, ppm, expected):
    got = dc.count_close_mz_pairs(np.array(xs, np.float64), np.array(ys, np.float64), ppm)
    assert type(got) is int and got == expected
    assert py_count(xs, ys, ppm) == expected


def test_count_close_mz_pairs_random_scales(rng):
    # magnitudes and tolerances at the edges of the double range, against the port
    for _ in range(300):
        scale = 10.0 ** rng.integers(-310, 300)
        n = int(rng.integers(0, 15))
        xs = np.sort(rng.uniform(-0.2, 1, n) * scale)
        ys = np.sort(np.concatenate([xs[: n // 2] * (1 + rng.normal(0, 1e-5, n // 2)),
                                     rng.uniform(-0.2, 1, n - n // 2) * scale]))
        ppm = float(rng.choice([5e-324, 1e-100, 1e-99, 1e-3, 10.0, 1e6, 1e300, INF]))
        assert dc.count_close_mz_pairs(xs, ys, ppm) == py_count(xs, ys, ppm)
    assert dc.count_close_mz_pairs(f64(1e300), f64(5e-324), 5e-324) == py_count([1e300], [5e-324], 5e-324)
    assert dc.count_close_mz_pairs(f64(1e-310), f64(1e-310 * (1 + 1e-7)), 1.0) == 1


def test_get_fragment_overlap_order_free(rng):
    for _ in range(200):
        a = np.round(rng.uniform(100, 110, rng.integers(0, 12)), 3)
        b = np.round(rng.uniform(100, 110, rng.integers(0, 12)), 3)
        if rng.random() < 0.3:
            a[: len(a) // 3] = NAN
            if len(b):
                b[-1] = -NAN
        ppm = float(rng.choice([5.0, 20.0, 100.0]))
        expected = py_overlap(a, b, ppm)
        assert dc.get_fragment_overlap(a, b, ppm) == expected
        assert dc.get_fragment_overlap(rng.permutation(a), rng.permutation(b), mass_tol_ppm=ppm) == expected
    assert dc.get_fragment_overlap(f64(100.0, 100.001), f64(100.0, 100.0005)) == 2   # default 10 ppm
    assert dc.get_fragment_overlap(f64(100.0), f64(100.001)) == 0
    assert dc.get_fragment_overlap(f64(100.001), f64(100.0)) == 1
    assert dc.get_fragment_overlap(f64(NAN, 100.0), f64(100.0, NAN)) == 1


def test_overlap_argument_errors():
    a = f64(1.0, 2.0)
    for fn, args in ((dc.count_close_mz_pairs, (a[::-1].copy(), np.zeros(4)[::2], 10.0)),
                     (dc.get_fragment_overlap, (np.zeros(4)[::2], a))):
        with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
            fn(*args)
    assert dc.count_close_mz_pairs(np.zeros(0)[::-1], a, 10.0) == 0
    with pytest.raises(TypeError) as ei:
        dc.get_fragment_overlap(a, a, None)
    assert raises_with_note(ei, "while processing 'mass_tol_ppm'")
    with pytest.raises(TypeError) as ei:
        dc.count_close_mz_pairs(a, a.astype(np.float32), 1.0)
    assert raises_with_note(ei, "while processing 'ys'")
    # the same array on both sides is fine (read-only borrows)
    assert dc.get_fragment_overlap(a, a, 10.0) == 2


# ---------------------------------------------------------------------------
# compete_for_fragments

def psm_table(lists):
    indptr = np.zeros(len(lists) + 1, np.int64)
    indptr[1:] = np.cumsum([len(x) for x in lists])
    mz = np.concatenate([np.asarray(x, np.float64) for x in lists]) if lists else np.zeros(0)
    return indptr, mz


def run_cff(n_windows, starts, stops, rt, valid, lists, **kw):
    indptr, mz = psm_table(lists)
    v = np.array(valid, bool)
    dc.compete_for_fragments(n_windows, i64(*starts), i64(*stops), np.array(rt, np.float64), v, indptr, mz, **kw)
    return v.tolist()


def test_compete_for_fragments_cases():
    three = [100.0, 200.0, 300.0]
    two = [100.0, 200.0]
    # sharing 2 fragments: both stay; sharing 3: the later row is cleared, whichever list is first
    assert run_cff(1, [0], [2], [10, 11], [1, 1], [two + [400.0], two + [500.0]]) == [True, True]
    assert run_cff(1, [0], [2], [10, 11], [1, 1], [three, three]) == [True, False]
    assert run_cff(1, [0], [2], [10, 11], [0, 1], [three, three]) == [False, True]
    # an rt difference equal to the tolerance is no competition
    assert run_cff(1, [0], [2], [10, 13], [1, 1], [three, three]) == [True, True]
    assert run_cff(1, [0], [2], [10, NAN], [1, 1], [three, three]) == [True, True]
    # A-B-C chain: A clears B, C stays since B is skipped once cleared
    a, b, c = [1.0, 2.0, 3.0], [1.0, 2.0, 3.0, 7.0, 8.0, 9.0], [7.0, 8.0, 9.0]
    assert run_cff(1, [0], [3], [5, 5, 5], [1, 1, 1], [a, b, c]) == [True, False, True]
    # the ppm test divides by the row whose turn it is
    assert run_cff(1, [0], [2], [0, 0], [1, 1], [[100.0, 200.0, 300.0], [100.001, 200.002, 300.003]],
                   mass_tol_ppm=10.0) == [False, True]
    assert run_cff(1, [0], [2], [0, 0], [1, 1], [[100.001, 200.002, 300.003], [100.0, 200.0, 300.0]],
                   mass_tol_ppm=10.0) == [True, False]
    # rows outside every window keep their flags; n_windows 0 changes nothing
    assert run_cff(1, [1], [3], [0, 0, 0, 0], [1, 1, 1, 1], [three] * 4) == [True, True, False, True]
    assert run_cff(0, [], [], [0, 0], [1, 1], [three] * 2) == [True, True]
    # overlapping windows: the higher window's copy wins
    assert run_cff(2, [0, 1], [2, 3], [0, 0, 9], [1, 1, 1], [three] * 3) == [True, True, True]


def random_psms(rng, n_windows, per_window):
    starts = np.arange(n_windows, dtype=np.int64) * per_window
    stops = starts + per_window
    n = n_windows * per_window
    base = np.round(rng.uniform(100, 140, 30), 2)
    lists = [rng.permutation(rng.choice(base, rng.integers(0, 9), replace=False)) for _ in range(n)]
    for lst in lists[::7]:
        if len(lst):
            lst[0] = NAN
    rt = np.round(rng.uniform(0, 20, n), 1)
    valid = rng.random(n) < 0.85
    return starts, stops, rt, valid, lists


@pytest.mark.parametrize("rt_tol", [3.0, 0.5, 0.0, INF, NAN, -1.0])
def test_compete_for_fragments_random(rng, rt_tol):
    starts, stops, rt, valid, lists = random_psms(rng, 12, 25)
    rt[::11] = NAN
    rt[3], rt[40], rt[41], rt[77] = INF, -INF, INF, -0.0
    indptr, mz = psm_table(lists)
    expected = py_compete_for_fragments(12, starts, stops, rt, valid, indptr, mz, rt_tol, 15.0)
    v = valid.copy()
    dc.compete_for_fragments(12, starts, stops, rt, v, indptr, mz, rt_tol_seconds=rt_tol)
    assert np.array_equal(v, expected)
    if rt_tol > 0.4:
        assert not np.array_equal(valid, expected)


@pytest.mark.parametrize("ppm", [1e-3, 15.0, 1e4, 1e5, 3e5])
def test_compete_for_fragments_near_the_tolerance(rng, ppm):
    # values a fraction of the tolerance either side of shared bases, with a few
    # zero, negative, subnormal and non-finite values: the pair decisions are the
    # greedy walk's, whatever shortcut decides that a pair cannot reach 3
    n_windows, per = 6, 30
    starts = np.arange(n_windows, dtype=np.int64) * per
    stops = starts + per
    base = rng.uniform(100, 2000, 12)
    lists = []
    for _ in range(n_windows * per):
        k = int(rng.integers(2, 9))
        v = rng.choice(base, k) * (1 + rng.uniform(-2, 2, k) * ppm * 1e-6)
        if rng.random() < 0.15:
            v[0] = rng.choice(np.array([0.0, -0.0, -150.0, 5e-324, INF, -INF, NAN]))
        lists.append(v)
    rt = np.zeros(n_windows * per)
    valid = np.ones(n_windows * per, bool)
    indptr, mz = psm_table(lists)
    expected = py_compete_for_fragments(n_windows, starts, stops, rt, valid, indptr, mz, 3.0, ppm)
    v = valid.copy()
    dc.compete_for_fragments(n_windows, starts, stops, rt, v, indptr, mz, mass_tol_ppm=ppm)
    assert np.array_equal(v, expected)
    assert 0 < expected.sum() < len(expected)


def test_compete_for_fragments_worker_count(rng):
    code = (
        "import numpy as np, hashlib\n"
        "from quorvane.native._lib import deconfliction as dc\n"
        "r = np.random.default_rng(5)\n"
        "n_w, per = 64, 40\n"
        "starts = np.arange(n_w, dtype=np.int64) * per; stops = starts + per\n"
        "lens = r.integers(3, 8, n_w * per); indptr = np.concatenate([[0], np.cumsum(lens)]).astype(np.int64)\n"
        "mz = np.round(r.uniform(100, 110, indptr[-1]), 1)\n"
        "rt = r.uniform(0, 10, n_w * per); v = np.ones(n_w * per, bool)\n"
        "dc.compete_for_fragments(n_w, starts, stops, rt, v, indptr, mz)\n"
        "print(hashlib.sha1(v.tobytes()).hexdigest(), v.sum())\n")
    outs = set()
    for threads in ("1", "4"):
        env = dict(os.environ, QUORVANE_NUM_THREADS=threads)
        outs.add(subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                check=True).stdout)
    assert len(outs) == 1


def test_compete_for_fragments_checks(analysis_panic):
    three = [1.0, 2.0, 3.0]
    indptr, mz = psm_table([three, three])
    z = i64(0)
    args = dict(n_windows=1, precursor_start_indices=z, precursor_stop_indices=i64(2), rt=f64(0, 0),
                valid=np.ones(2, bool), fragment_indptr=indptr, fragment_mz=mz)

    def call(**change):
        kw = dict(args, **change)
        dc.compete_for_fragments(**kw)
        return kw["valid"]

    # layout, in the order starts, stops, rt, indptr, mz, valid
    strided = {"precursor_start_indices": i64(0, 0, 0, 0)[::2], "precursor_stop_indices": i64(2, 2, 2, 2)[::2],
               "rt": np.zeros(4)[::2], "fragment_indptr": np.repeat(indptr, 2)[::2],
               "fragment_mz": np.repeat(mz, 2)[::2], "valid": np.ones(4, bool)[::2]}
    for name, bad in strided.items():
        v = np.ones(2, bool)
        with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
            call(**{"valid": v, name: bad, "n_windows": 5})  # layout comes before n_windows
        assert v.all()
    with pytest.raises(ValueError, match="^n_windows exceeds the length of the precursor index arrays$"):
        call(n_windows=2)
    with pytest.raises(ValueError, match=r"^fragment_indptr must have length valid\.len\(\) \+ 1$"):
        call(fragment_indptr=indptr[:2])
    call(fragment_indptr=np.append(indptr, 99))  # longer is fine
    with pytest.raises(OverflowError) as ei:
        call(n_windows=-1)
    assert raises_with_note(ei, "while processing 'n_windows'")
    ro = np.ones(2, bool)
    ro.flags.writeable = False
    with pytest.raises(analysis_panic):
        call(valid=ro)
    # a mask that overlaps a read-only input cannot be borrowed writable
    raw = np.zeros(32, bool)
    with pytest.raises(analysis_panic):
        call(rt=raw.view(np.float64)[:2], valid=raw[:2])
    assert not raw.any()
    # faults inside a task leave `valid` exactly as passed
    for change in ({"precursor_stop_indices": i64(3)}, {"precursor_start_indices": i64(-1)},
                   {"precursor_start_indices": i64(2), "precursor_stop_indices": i64(1)},
                   {"fragment_indptr": i64(0, 3, 99)}, {"fragment_indptr": i64(0, 4, 3)}):
        v = np.array([True, True])
        with pytest.raises(analysis_panic):
            call(valid=v, **change)
        assert v.tolist() == [True, True]
    # a bad window after good ones: nothing written
    v = np.array([True, True])
    with pytest.raises(analysis_panic):
        call(n_windows=2, precursor_start_indices=i64(0, 0), precursor_stop_indices=i64(2, 9), valid=v)
    assert v.tolist() == [True, True]


# ---------------------------------------------------------------------------
# compete_precursors

def run_cp(rts, lists, prio, sel, delta_rt, ppm, **kw):
    indptr, mz = psm_table(lists)
    s = np.array(sel, bool)
    dc.compete_precursors(np.array(rts, np.float64), mz, indptr, np.array(prio, np.float64), s, delta_rt, ppm,
                          **kw)
    return s.tolist()


def test_compete_precursors_cases():
    three = [100.0, 200.0, 300.0]
    assert run_cp([0, 10], [three, three], [1, 1], [False, False], 1.0, 10) == [True, True]
    # equal priorities drop the earlier; a higher priority wins
    assert run_cp([0, 0.5], [three, three], [1, 1], [1, 1], 1.0, 10) == [False, True]
    assert run_cp([0, 0.5], [three, three], [2, 1], [1, 1], 1.0, 10) == [True, False]
    assert run_cp([0, 0.5], [three, three], [NAN, 1], [1, 1], 1.0, 10) == [False, True]
    # max_overlaps <= 0: every handled pair competes
    assert run_cp([0, 0.5], [[1.0], [2.0]], [1, 2], [1, 1], 1.0, 10, max_overlaps=0) == [False, True]
    assert run_cp([0, 0.5], [[1.0], [2.0]], [1, 2], [1, 1], 1.0, 10) == [True, True]
    # delta_rt <= 0, or exactly delta_rt apart: no pair
    assert run_cp([0, 0.5], [three, three], [1, 1], [1, 1], 0.0, 10) == [True, True]
    assert run_cp([0, 1.0], [three, three], [1, 1], [1, 1], 1.0, 10) == [True, True]
    # a dropped p still drops a later q of lower priority
    assert run_cp([0, 0.1, 0.2], [three] * 3, [5, 9, 1], [1, 1, 1], 1.0, 10) == [False, True, False]
    # NaN rt stops the pointer for good
    assert run_cp([0, NAN, 0.1], [three] * 3, [1, 1, 1], [1, 1, 1], 1.0, 10) == [True, True, True]
    # stored order walked as is
    assert run_cp([0, 0.5], [[300.0, 200.0, 100.0], three], [1, 1], [1, 1], 1.0, 10) == [True, True]
    # empty precursor_rts: any mask becomes all True
    assert run_cp([], [], [], [0, 0, 0], 1.0, 10) == [True, True, True]


def test_compete_precursors_random(rng):
    for _ in range(20):
        n = int(rng.integers(1, 60))
        rts = np.sort(np.round(rng.uniform(0, 10, n), 1))
        base = np.round(rng.uniform(100, 120, 15), 2)
        lists = [np.sort(rng.choice(base, rng.integers(0, 8), replace=False)) for _ in range(n)]
        prio = np.round(rng.uniform(0, 3, n), 0)
        indptr, mz = psm_table(lists)
        kw = dict(delta_rt=float(rng.choice([0.3, 1.0, 3.0])), ppm=20.0, max_overlaps=int(rng.integers(1, 4)))
        expected = py_compete_precursors(rts, mz, indptr, prio, n, kw["delta_rt"], kw["ppm"], kw["max_overlaps"])
        s = np.zeros(n, bool)
        dc.compete_precursors(rts, mz, indptr, prio, s, **kw)
        assert np.array_equal(s, expected)


def test_compete_precursors_checks(analysis_panic):
    three = [100.0, 200.0, 300.0]
    indptr, mz = psm_table([three, three])
    base = dict(precursor_rts=f64(0, 0.5), fragment_mzs=mz, fragment_indptr=indptr, priorities=f64(1, 2),
                delta_rt=1.0, ppm=10.0)
    strided = {"precursor_rts": np.zeros(4)[::2], "fragment_mzs": np.repeat(mz, 2)[::2],
               "fragment_indptr": np.repeat(indptr, 2)[::2], "priorities": np.zeros(4)[::2]}
    for name, bad in strided.items():
        s = np.zeros(2, bool)
        with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
            dc.compete_precursors(**dict(base, **{name: bad}), selected_precursors=s)
        assert not s.any()
    with pytest.raises(TypeError, match="not contiguous"):
        dc.compete_precursors(**base, selected_precursors=np.zeros(4, bool)[::2])
    # the mask is filled before the indptr check
    s = np.zeros(3, bool)
    with pytest.raises(ValueError, match=r"^fragment_indptr must have length precursor_rts\.len\(\) \+ 1$"):
        dc.compete_precursors(**dict(base, fragment_indptr=indptr[:2]), selected_precursors=s)
    assert s.all()
    with pytest.raises(OverflowError) as ei:
        dc.compete_precursors(**base, selected_precursors=np.zeros(2, bool), max_overlaps=2**63)
    assert raises_with_note(ei, "while processing 'max_overlaps'")
    # short mask or priorities panic when reached, earlier flags kept
    s = np.zeros(1, bool)
    with pytest.raises(analysis_panic):
        dc.compete_precursors(**base, selected_precursors=s)
    assert s.tolist() == [True]
    with pytest.raises(analysis_panic):
        dc.compete_precursors(**dict(base, priorities=f64(1)), selected_precursors=np.zeros(2, bool))
    with pytest.raises(analysis_panic):
        dc.compete_precursors(**dict(base, fragment_indptr=i64(0, 3, 7)), selected_precursors=np.zeros(2, bool))
    # a read-only mask, or one that aliases a read-only input, is refused
    ro = np.zeros(2, bool)
    ro.flags.writeable = False
    with pytest.raises(analysis_panic):
        dc.compete_precursors(**base, selected_precursors=ro)
    raw = np.zeros(16, bool)
    with pytest.raises(analysis_panic):
        dc.compete_precursors(**dict(base, priorities=raw.view(np.float64)), selected_precursors=raw[:2])
    assert not raw.any()
