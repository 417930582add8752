"""Submodule `quantums`: the selected-fragment-ratio loss with and without its gradient."""
import math
import struct

import numpy as np
import pytest

from _quantums_builders import build, positional
from _quantums_reference import NAMES, evaluate
from conftest import raises_with_note
from quorvane.native._lib import quantums

NOT_CONTIGUOUS = "^The given array is not contiguous or is misaligned.$"
ARRAY_NAMES = NAMES[:20]


def bits(x):
    return struct.pack("<d", x)


def same(x, y):
    """Equal floats, NaN equal to NaN."""
    return x == y or (math.isnan(x) and math.isnan(y))


def both(args):
    """Both functions on the same arguments; their shared outputs agree bit for bit."""
    full = quantums.loss_and_gradient(*args)
    lean = quantums.loss_only(*args)
    shared = (full[0], full[2], full[3], full[4])
    assert [bits(v) for v in lean[:4]] == [bits(v) for v in shared] and lean[4] == full[5]
    return full


def check_against_reference(args):
    got = both(args)
    want = evaluate(args)
    assert got[5] == want[5]
    for g, w in zip((got[0], got[2], got[3], got[4]), (want[0], want[2], want[3], want[4])):
        assert same(g, w), (g, w)
    assert got[1].dtype == np.float64 and got[1].shape == (len(args[0]),)
    assert all(same(g, w) for g, w in zip(got[1].tolist(), want[1]))
    return got


def misaligned(a):
    buf = np.zeros(a.nbytes + 1, np.uint8)
    m = np.frombuffer(buf, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    m[...] = a
    assert not m.flags.aligned
    return m


def strided(a):
    wide = np.repeat(a, 2, axis=-1)
    v = wide[..., ::2]
    assert not (v.flags.c_contiguous or v.flags.f_contiguous)
    return v


def test_registration():
    assert quantums.__all__ == ["loss_and_gradient", "loss_only"]
    assert quantums.__name__ == "quorvane.native._lib.quantums"
    sig = "(" + ", ".join(NAMES) + ")"
    assert quantums.loss_and_gradient.__text_signature__ == sig
    assert quantums.loss_only.__text_signature__ == sig
    assert quantums.loss_and_gradient.__doc__.endswith(
        "Compute the selected-fragment-ratio loss and its coefficient gradient.")
    assert quantums.loss_only.__doc__.endswith("Compute the selected-fragment-ratio loss without allocating gradients.")


# ---------------------------------------------------------------------------
# Against the pure-Python reference, bit for bit

def _one_group(a):
    a["high_quality_run_codes"] = a["high_quality_run_codes"][:7]
    return a


def _nan_inf(a):
    a["log_quantities"][[3, 17]] = np.nan
    a["e_c"][5] = np.nan
    a["e_s"][8] = np.inf
    a["average_e_c"][11] = np.inf
    a["log_quantities"][40] = -np.inf
    return a


def _infinities(a):
    a["e_c"][2] = np.inf
    a["e_s"][8] = np.inf
    a["average_e_c"][[11, 30]] = np.inf
    return a


def _negative_errors(a):
    a["e_c"][::4] *= -1.0
    a["e_s"][1::3] = 0.0
    return a


def _nan_group_mean(a):
    a["log_quantities"][:] = np.nan  # every point and group mean NaN: members of every threshold
    return a


CASES = {
    "default": (dict(), None),
    "one point per group": (dict(n_runs=1), None),
    "two points per group": (dict(n_runs=2, p_missing=0.0), None),
    "many points per group": (dict(n_runs=9, n_groups=3), None),
    "empty bases": (dict(n_bases=0), None),
    "one base": (dict(n_bases=1), None),
    "one coefficient": (dict(n_coef=1), None),
    "one group, every bin empty": (dict(n_groups=1, p_missing=0.0), _one_group),
    "nan and inf": (dict(n_groups=5), _nan_inf),
    "infinities": (dict(n_groups=5), _infinities),
    "negative and zero errors": (dict(), _negative_errors),
    "nan group means": (dict(), _nan_group_mean),
    "accuracy 1": (dict(accuracy_proportion=1.0), None),
    "accuracy inf": (dict(accuracy_proportion=np.inf), None),
    "accuracy 0.25": (dict(accuracy_proportion=0.25), None),
    "accuracy negative": (dict(accuracy_proportion=-2.0), None),
    "accuracy nan": (dict(accuracy_proportion=np.nan), None),
    "variance weight 0": (dict(variance_loss_weight=0.0), None),
    "variance weight negative": (dict(variance_loss_weight=-3.0), None),
    "variance weight nan": (dict(variance_loss_weight=np.nan), None),
    "overfit ratio large": (dict(var_overfit_ratio=50.0), None),
    "overfit ratio 0": (dict(var_overfit_ratio=0.0), None),
    "rank_count 1": (dict(rank_count=1), None),
    "rank_count 9": (dict(rank_count=9, n_groups=7), None),
    "epsilon 0": (dict(epsilon=0.0), None),
    "epsilon large": (dict(epsilon=0.3), None),
    "epsilon negative": (dict(epsilon=-1.0), None),
    "epsilon nan": (dict(epsilon=np.nan), None),
    "variance floor large": (dict(variance_floor=5.0), None),
    "negative variances": (dict(min_corr_variance=-2.0, variance_floor=-0.5), None),
}


@pytest.mark.parametrize("case", CASES)
def test_matches_reference(case, rng):
    kwargs, mutate = CASES[case]
    a = build(rng, **kwargs)
    if mutate:
        a = mutate(a)
    check_against_reference(positional(a))


def four_groups(rng):
    """Groups of one entry and three runs whose observed values have means 1, 2, 3, 4.

    With zero coefficients a row's prediction is its log quantity and its variance
    its e_c, so the points can be written down: (observed, predicted, variance).
    """
    n = 4
    lq, ec, base, cur, sel = [], [], [], [], []
    points = []
    for g in range(n):
        m = g + 1.0
        lb = m + 0.1
        base.append(len(lq))
        lq.append(lb), ec.append(0.1)
        wb = 1.0 / 0.1
        bp = bo = (wb * lb) / wb
        bv = 1.0 / wb
        for o in (m - 0.5, m, m + 0.5):
            lc = o + rng.normal(0.0, 0.3)
            cur.append(len(lq))
            lq.append(lc), ec.append(1.0)
            sel.append(len(lq))
            lq.append(o), ec.append(1.0)
            w = 1.0 / (1.0 + bv)
            points.append((g, o, (w * (lc - bp)) / w - (w * (o - bo)) / w + o, 1.0 / w))
    i64 = lambda v: np.asarray(v, np.int64)  # noqa: E731
    nf = len(lq)
    args = dict(
        coefficients=np.zeros(1), log_quantities=np.array(lq), e_c=np.array(ec), e_s=np.zeros(nf),
        average_e_c=np.zeros(nf), coefficient_indices=np.zeros((nf, 6), np.int64),
        group_entry_starts=i64(range(n)), group_entry_ends=i64(range(1, n + 1)),
        group_high_quality_starts=i64(range(0, 3 * n, 3)), group_high_quality_ends=i64(range(3, 3 * n + 3, 3)),
        group_selected_starts=i64(range(0, 3 * n, 3)), group_run_counts=i64([3] * n),
        entry_base_starts=i64(range(n)), entry_base_ends=i64(range(1, n + 1)), entry_current_starts=i64(range(0, 3 * n, 3)),
        base_indices=i64(base), base_reference_indices=i64(base), current_rows_by_run=i64(cur),
        high_quality_run_codes=i64([0, 1, 2] * n), selected_rows_by_run=i64(sel),
        min_corr_variance=1.0, variance_floor=0.0, accuracy_proportion=1.0, variance_loss_weight=1.0,
        max_points=100, epsilon=1e-12, rank_count=2, fail_loss=1e3, var_overfit_ratio=3.0)
    return args, np.array(points)


def numpy_threshold_terms(pts, groups):
    """abs(cumulant gap), D and V of the points of the given groups, in NumPy."""
    sel = pts[np.isin(pts[:, 0], groups)]
    o, p, v = sel[:, 1] - sel[:, 1].mean(), sel[:, 2] - sel[:, 2].mean(), sel[:, 3]
    cov = np.mean(o * p)
    k31 = np.mean(p ** 3 * o) - 3 * cov * np.mean(p * p)
    k13 = np.mean(o ** 3 * p) - 3 * cov * np.mean(o * o)
    return abs(abs(k31) - abs(k13)), np.sum((p - o) ** 2), np.sum(v)


@pytest.mark.parametrize("rank_count,members", [(1, [[0, 1, 2]]), (2, [[0, 1], [0, 1, 2]]),
                                                (3, [[0], [0, 1], [0, 1, 2]])])
def test_thresholds_are_quantiles_of_group_means(rank_count, members, rng):
    # Thresholds over the means 1..4: rank_count 2 gives 3 and 4, rank_count 3
    # gives 2, 3 and 4; the group at the largest mean is a member of none.
    args, pts = four_groups(rng)
    args["rank_count"] = rank_count
    loss, grad, slope, gap, var, n = both(positional(args))
    assert n == 12
    terms = [numpy_threshold_terms(pts, m) for m in members]
    assert gap == pytest.approx(sum(t[0] for t in terms), rel=1e-12)
    _, D, V = terms[-1]
    r = args["var_overfit_ratio"]
    want = (((D - V) / (D + V)) ** 2 if D > V else 0.0) + (((r * V - D) / (D + r * V)) ** 2 if r * V > D else 0.0)
    assert var == pytest.approx(want, rel=1e-12) and var > 0


@pytest.mark.parametrize("max_points", [0, 1, 2, 3, 4, 5, 7, 9, 12])
def test_max_points_cut_mid_group(max_points, rng):
    a = build(rng, n_groups=3, n_runs=4, p_missing=0.0, max_points=max_points)
    got = check_against_reference(positional(a))
    assert got[5] <= max_points and got[5] != 1


def test_capacity_reached_inside_a_group(rng):
    # Group 0 has two usable runs, group 1 three: with room for 3 points, group 1
    # stores one, ends with one and is dropped.
    a = build(rng, n_groups=2, n_runs=3, p_missing=0.0, variance_floor=0.0)
    a["high_quality_run_codes"] = np.array([0, 1, 0, 1, 2], np.int64)
    a["group_high_quality_starts"] = np.array([0, 2], np.int64)
    a["group_high_quality_ends"] = np.array([2, 5], np.int64)
    assert both(positional(dict(a, max_points=5)))[5] == 5
    got = check_against_reference(positional(dict(a, max_points=3)))
    assert got[5] == 2


def test_one_group_gives_exact_zeros(rng):
    a = _one_group(build(rng, n_groups=1, p_missing=0.0))
    loss, grad, slope, gap, var, n = both(positional(a))
    assert n >= 2
    assert (loss, slope, gap, var) == (0.0, 0.0, 0.0, 0.0)
    assert not grad.any()


def test_degenerate_result():
    for fail in (1e3, np.nan):
        a = build(np.random.default_rng(3), max_points=0, fail_loss=fail)
        loss, grad, slope, gap, var, n = quantums.loss_and_gradient(*positional(a))
        assert same(loss, fail) and same(slope, fail) and (gap, var, n) == (0.0, 0.0, 0)
        assert grad.dtype == np.float64 and grad.shape == (8,) and not grad.any()
        lean = quantums.loss_only(*positional(a))
        assert same(lean[0], fail) and same(lean[1], fail) and lean[2:] == (0.0, 0.0, 0)


def test_result_types(rng):
    got = quantums.loss_and_gradient(*positional(build(rng)))
    assert [type(v) for v in got] == [float, np.ndarray, float, float, float, int]
    assert got[1].flags.c_contiguous and got[1].flags.writeable
    assert [type(v) for v in quantums.loss_only(*positional(build(rng)))] == [float, float, float, float, int]


def test_no_coefficients():
    # No features, so no slot names a coefficient; the entries have no current rows.
    a = build(np.random.default_rng(0), n_coef=1)
    a.update(coefficients=np.zeros(0), log_quantities=np.zeros(0), coefficient_indices=np.zeros((0, 6), np.int64),
             current_rows_by_run=np.full_like(a["current_rows_by_run"], -1), base_indices=np.zeros(0, np.int64),
             base_reference_indices=np.zeros(0, np.int64),
             entry_base_ends=a["entry_base_starts"] * 0, entry_base_starts=a["entry_base_starts"] * 0)
    got = check_against_reference(positional(a))
    assert got[1].shape == (0,) and got[5] == 0


@pytest.mark.parametrize("seed", range(12))
def test_loss_only_equals_loss_and_gradient(seed):
    rng = np.random.default_rng(seed)
    a = build(rng, n_groups=int(rng.integers(1, 8)), n_entries=int(rng.integers(1, 5)),
              n_runs=int(rng.integers(1, 8)), n_bases=int(rng.integers(0, 4)), n_coef=int(rng.integers(1, 12)),
              max_points=int(rng.integers(0, 40)), rank_count=int(rng.integers(1, 6)),
              accuracy_proportion=float(rng.choice([0.0, 0.3, 1.0, np.nan])))
    for name in ("log_quantities", "e_c", "e_s", "average_e_c"):
        hit = rng.random(a[name].size) < 0.03
        a[name][hit] = rng.choice([np.nan, np.inf, -np.inf, 0.0, -1.0], hit.sum())
    both(positional(a))


# ---------------------------------------------------------------------------
# The gradient

def central_differences(args, h=1e-6):
    args = list(args)
    c0 = args[0]
    out = np.empty_like(c0)
    for k in range(c0.size):
        step = h * max(1.0, abs(c0[k]))
        up, down = c0.copy(), c0.copy()
        up[k] += step
        down[k] -= step
        args[0] = up
        f_up = quantums.loss_only(*args)[0]
        args[0] = down
        f_down = quantums.loss_only(*args)[0]
        out[k] = (f_up - f_down) / (2 * step)
    return out


@pytest.mark.parametrize("seed,accuracy", [(1, 0.0), (2, 0.5), (3, 1.0), (4, 0.25), (5, 0.5)])
def test_gradient_matches_finite_differences(seed, accuracy):
    rng = np.random.default_rng(seed)
    a = build(rng, n_groups=6, n_coef=10, accuracy_proportion=accuracy, rank_count=3)
    args = positional(a)
    grad = quantums.loss_and_gradient(*args)[1]
    fd = central_differences(args)
    np.testing.assert_allclose(grad, fd, rtol=1e-6, atol=1e-8 * np.abs(grad).max())


# ---------------------------------------------------------------------------
# Call surface

def test_keywords_equal_positions(rng):
    a = build(rng)
    want = quantums.loss_only(*positional(a))
    names = list(NAMES)
    rng.shuffle(names)
    assert quantums.loss_only(**{n: a[n] for n in names}) == want
    got = quantums.loss_and_gradient(**{n: a[n] for n in names})
    assert got[0] == want[0]
    for fn in (quantums.loss_only, quantums.loss_and_gradient):
        with pytest.raises(TypeError):
            fn(**{n: a[n] for n in NAMES[:-1]})
        with pytest.raises(TypeError):
            fn(*positional(a), 1.0)
        with pytest.raises(TypeError):
            fn(**{n: a[n] for n in NAMES}, extra=1)


def test_inputs_untouched_read_only_and_shared(rng):
    a = build(rng)
    copies = {n: v.copy() for n, v in a.items() if isinstance(v, np.ndarray)}
    want = both(positional(a))
    for v in copies:
        a[v].flags.writeable = False
    got = both(positional(a))
    assert got[0] == want[0] and np.array_equal(got[1], want[1])
    for n, v in copies.items():
        assert np.array_equal(a[n], v)
    # The same array object for several arguments.
    a = build(rng)
    a["e_s"] = a["e_c"]
    a["average_e_c"] = a["e_c"]
    check_against_reference(positional(a))


def test_coefficient_indices_layouts(rng):
    a = build(rng)
    want = both(positional(a))
    f_order = np.asfortranarray(a["coefficient_indices"])
    got = both(positional(dict(a, coefficient_indices=f_order)))
    assert got[0] == want[0] and np.array_equal(got[1], want[1])
    # A seventh column is never read, even out of range.
    wide = np.hstack([a["coefficient_indices"], np.full((len(a["log_quantities"]), 1), 10 ** 9)])
    for layout in (wide, np.asfortranarray(wide)):
        got = both(positional(dict(a, coefficient_indices=layout)))
        assert got[0] == want[0] and np.array_equal(got[1], want[1])


CONVERSION_ERRORS = [
    ("coefficients", lambda a: a["coefficients"].astype(np.float32), TypeError),
    ("e_c", lambda a: a["e_c"].astype(np.float32), TypeError),
    ("coefficient_indices", lambda a: a["coefficient_indices"].ravel(), TypeError),
    ("coefficient_indices", lambda a: a["coefficient_indices"].astype(np.int32), TypeError),
    ("group_run_counts", lambda a: a["group_run_counts"].astype(np.int32), TypeError),
    ("selected_rows_by_run", lambda a: a["selected_rows_by_run"].tolist(), TypeError),
    ("min_corr_variance", lambda a: "0.1", TypeError),
    ("fail_loss", lambda a: None, TypeError),
    ("max_points", lambda a: -1, OverflowError),
    ("max_points", lambda a: 2 ** 64, OverflowError),
    ("rank_count", lambda a: -1, OverflowError),
    ("rank_count", lambda a: 3.0, TypeError),
]


@pytest.mark.parametrize("name,bad,exc", CONVERSION_ERRORS)
def test_conversion_errors(name, bad, exc, rng):
    a = build(rng)
    a[name] = bad(a)
    # A validation fault elsewhere does not come first: conversion runs before validation.
    a["coefficients"] = a["coefficients"] if name == "coefficients" else strided(a["coefficients"])
    for fn in (quantums.loss_and_gradient, quantums.loss_only):
        with pytest.raises(exc) as e:
            fn(*positional(a))
        assert raises_with_note(e, f"while processing '{name}'")


def test_first_conversion_failure_wins(rng):
    a = build(rng, rank_count=-1)
    a["e_s"] = a["e_s"].astype(np.float32)
    with pytest.raises(TypeError) as e:
        quantums.loss_only(*positional(a))
    assert raises_with_note(e, "while processing 'e_s'")


def test_rank_count_true_counts_as_one(rng):
    a = build(rng)
    assert quantums.loss_only(*positional(dict(a, rank_count=True))) == quantums.loss_only(
        *positional(dict(a, rank_count=1)))


def _bad_shape(cols, extra_rows=0):
    def f(a):
        n = len(a["log_quantities"]) + extra_rows
        return np.zeros((n, cols), np.int64)
    return f


VALIDATION_ERRORS = [
    ("rank_count 0", dict(rank_count=lambda a: 0), ValueError, "^rank_count must be positive$"),
    ("5 columns", dict(coefficient_indices=_bad_shape(5)), ValueError,
     r"^coefficient_indices must have shape \(n_features, >=6\)$"),
    ("rows differ", dict(coefficient_indices=_bad_shape(6, 1)), ValueError,
     r"^coefficient_indices must have shape \(n_features, >=6\)$"),
    ("rank_count 0 before shape", dict(rank_count=lambda a: 0, coefficient_indices=_bad_shape(5)), ValueError,
     "^rank_count must be positive$"),
    ("contiguity before rank_count", dict(rank_count=lambda a: 0, coefficients=lambda a: strided(a["coefficients"])),
     TypeError, NOT_CONTIGUOUS),
    ("log_quantities before shape", dict(log_quantities=lambda a: strided(a["log_quantities"]),
                                         coefficient_indices=_bad_shape(5)), TypeError, NOT_CONTIGUOUS),
    ("shape before e_c", dict(e_c=lambda a: strided(a["e_c"]), coefficient_indices=_bad_shape(5)), ValueError,
     r"^coefficient_indices must have shape"),
    ("strided indices", dict(coefficient_indices=lambda a: strided(a["coefficient_indices"])), TypeError,
     NOT_CONTIGUOUS),
]


@pytest.mark.parametrize("case", VALIDATION_ERRORS, ids=[c[0] for c in VALIDATION_ERRORS])
def test_validation_errors(case, rng):
    _, changes, exc, msg = case
    a = build(rng)
    a.update({n: f(a) for n, f in changes.items()})
    for fn in (quantums.loss_and_gradient, quantums.loss_only):
        with pytest.raises(exc, match=msg) as e:
            fn(*positional(a))
        assert not getattr(e.value, "__notes__", None)  # validation names no argument


@pytest.mark.parametrize("name", ARRAY_NAMES)
@pytest.mark.parametrize("view", [strided, misaligned])
def test_every_array_must_be_contiguous_and_aligned(name, view, rng):
    a = build(rng)
    a[name] = view(a[name])
    for fn in (quantums.loss_and_gradient, quantums.loss_only):
        with pytest.raises(TypeError, match=NOT_CONTIGUOUS) as e:
            fn(*positional(a))
        assert not getattr(e.value, "__notes__", None)


def test_empty_arrays_pass_whatever_their_layout(rng):
    a = build(rng)
    odd = np.frombuffer(np.zeros(9, np.uint8), dtype=np.int64, offset=1, count=0)
    for name in ARRAY_NAMES[6:12]:
        a[name] = np.lib.stride_tricks.as_strided(odd, (0,), (3,))
    a["high_quality_run_codes"] = np.zeros(0, np.int64)[::-1]
    got = both(positional(a))
    assert got[5] == 0 and got[0] == a["fail_loss"]


# ---------------------------------------------------------------------------
# Faults in the tables: the panic exception, on both paths

def _shorten(name, by=1):
    return lambda a: a.update({name: a[name][:-by]})


def _set(name, index, value):
    def f(a):
        a[name][index] = value
    return f


def _row(a, k):
    return len(a["log_quantities"]) + k


PANICS = {
    "e_c short": _shorten("e_c"),
    "e_s short": _shorten("e_s"),
    "slot index = n_coef": _set("coefficient_indices", (7, 2), 8),
    "slot index negative": _set("coefficient_indices", (0, 5), -1),
    "base index = n_features": lambda a: _set("base_indices", 4, _row(a, 0))(a),
    "base reference negative": _set("base_reference_indices", 2, -1),
    "base range past base_indices": lambda a: _set("entry_base_ends", -1, len(a["base_indices"]) + 1)(a),
    "current row = n_features": lambda a: a["current_rows_by_run"].__setitem__(
        a["current_rows_by_run"] >= 0, _row(a, 0)),
    "average_e_c short": lambda a: a.update(average_e_c=a["average_e_c"][:3]),
    "group_entry_ends short": _shorten("group_entry_ends"),
    "reversed entry range": _set("group_entry_ends", 1, 0),
    "entry tables short": _shorten("entry_base_ends"),
    "group_run_counts short": _shorten("group_run_counts"),
    "selected block past its table": lambda a: a.update(selected_rows_by_run=a["selected_rows_by_run"][:-3]),
    "current block past its table": lambda a: a.update(current_rows_by_run=a["current_rows_by_run"][:-2]),
    "selected row = n_features": lambda a: a["selected_rows_by_run"].__setitem__(slice(None), _row(a, 3)),
}


@pytest.mark.parametrize("case", PANICS)
def test_table_faults_panic(case, analysis_panic):
    a = build(np.random.default_rng(11), p_missing=0.0)
    PANICS[case](a)
    with pytest.raises(IndexError):  # the reference reaches the same breach
        evaluate(positional(a))
    for fn in (quantums.loss_and_gradient, quantums.loss_only):
        with pytest.raises(analysis_panic):
            fn(*positional(a))


def test_selected_row_is_read_only_when_needed(rng, analysis_panic):
    # A corrupt selected row in a run where no entry has a current row is never read.
    a = build(rng, n_groups=3, p_missing=0.0)
    n_runs, n_entries = 5, 3
    code = 2
    a["current_rows_by_run"][[e * n_runs + code for e in range(n_entries)]] = -1
    a["selected_rows_by_run"][code] = _row(a, 7)
    check_against_reference(positional(a))
    # Once an entry of that run is usable, the row is needed and the call faults.
    a["current_rows_by_run"][code] = code
    for fn in (quantums.loss_and_gradient, quantums.loss_only):
        with pytest.raises(analysis_panic):
            fn(*positional(a))


def test_skipped_values_are_not_errors(rng):
    # Empty entry ranges skip a group's other values even past their tables;
    # bad run codes, negative rows and code ranges past the table are passed over.
    a = build(rng, n_groups=3)
    starts, ends = a["group_entry_starts"], a["group_entry_ends"]
    a["group_entry_starts"] = np.r_[starts, ends[-1], ends[-1]]
    a["group_entry_ends"] = np.r_[ends, ends[-1], ends[-1]]
    a["group_high_quality_ends"][-1] = 10 ** 6
    a["group_high_quality_starts"][0] = -5
    a["current_rows_by_run"][::3] = -7
    check_against_reference(positional(a))


# ---------------------------------------------------------------------------
# Storage sized by what can be reached

@pytest.mark.parametrize("max_points", [2 ** 62, 2 ** 64 - 1])
def test_unlimited_max_points_allocates_what_is_reached(max_points, rng):
    a = build(rng, n_groups=6)
    want = quantums.loss_and_gradient(*positional(dict(a, max_points=10 ** 6)))
    got = both(positional(dict(a, max_points=max_points)))
    assert got[0] == want[0] and got[5] == want[5] and np.array_equal(got[1], want[1])


def test_a_huge_entry_range_faults_alike_on_both_paths(rng, analysis_panic):
    # The gradient rows were sized from the full count before it was capped by
    # the entries that can be reached, which ended in "capacity overflow".
    a = build(rng, n_groups=2, n_entries=2, n_coef=7)
    a["group_entry_ends"] = np.array([2, 2 ** 56], np.int64)
    faults = []
    for fn in (quantums.loss_only, quantums.loss_and_gradient):
        with pytest.raises(analysis_panic) as e:
            fn(*positional(a))
        faults.append(str(e.value))
    assert faults == ["index out of bounds: the len is 4 but the index is 4"] * 2


def test_rank_count_too_large_to_size(rng, analysis_panic):
    a = build(rng, rank_count=2 ** 61)
    for fn in (quantums.loss_and_gradient, quantums.loss_only):
        with pytest.raises(analysis_panic, match="capacity overflow"):
            fn(*positional(a))
    # Never sized when fewer than two points are kept.
    assert quantums.loss_only(*positional(dict(a, max_points=1)))[4] == 0
