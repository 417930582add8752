"""isotope: carbon and averagine patterns, transmission ratios, top-k fragment
isotopes and effective fragment isotope intensities."""
import ctypes
import ctypes.util
import hashlib
import math
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.stats

from quorvane.native._lib import isotope as iso

P_C13 = 0.010816
f32 = lambda *v: np.array(v, np.float32)  # noqa: E731
f64 = lambda *v: np.array(v, np.float64)  # noqa: E731
i64 = lambda *v: np.array(v, np.int64)  # noqa: E731
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def test_registration_signatures_and_docstrings():
    table = [
        ("get_carbon_isotope_distribution", "(n_carbons, n_isotopes, p_c13)",
         "Theoretical carbon isotope pattern for a given carbon count."),
        ("get_averagine_isotope_distribution",
         "(mzs, charges, intensities, n_isotopes, mass_proton, averagine_mass_per_carbon, p_c13)",
         "Per-peak averagine isotope distributions."),
        ("get_quadrupole_transfer_ratios", "(precursor_isotope_mzs, precursor_lower_mz, precursor_upper_mz)",
         "Quadrupole transmission ratios: 1.0 for isotopes inside the isolation window."),
        ("get_top_k_fragment_isotopes", "(fragment_isotope_ints, fragment_mzs, k, ppm, delta_c12_c13)",
         "Top-k fragment isotopes by intensity, removing ppm-overlapping peaks."),
        ("effective_fragment_isotope_ints",
         "(precursor_isotope_ints, quadrupole_transfer_ratios, fragment_carbon_counts, fragment_ints, "
         "n_precursor_carbons, n_fragment_isotopes)",
         "Effective fragment isotope intensities under precursor isotopes + quadrupole selection."),
    ]
    assert iso.__all__ == [name for name, _, _ in table]
    for name, sig, summary in table:
        fn = getattr(iso, name)
        assert fn.__text_signature__ == sig
        assert fn.__doc__.splitlines()[0] == summary
    assert "Charge < 1 keeps only the monoisotopic peak." in iso.get_averagine_isotope_distribution.__doc__
    assert "`(J, F)` effective intensities." in iso.effective_fragment_isotope_ints.__doc__
    assert "2D `(n_isotopes, n_fragments)` intensity matrix (C-contiguous)." in \
        iso.get_top_k_fragment_isotopes.__doc__


# --- carbon distribution -------------------------------------------------------------


def recurrence(n, n_iso, p):
    """The pattern's recurrence in Python floats (one math.pow)."""
    out = [0.0] * max(n_iso, 0)
    if n_iso <= 0:
        return np.array(out)
    q = 1.0 - p
    b, a, g = 1.0, 1.0, math.pow(q, float(n))
    m = min(n, n_iso - 1) + 1 if n >= 0 else 0
    for k in range(m):
        out[k] = (a * b) * g
        b, g, a = (float(n - k) * b) / float(k + 1), g / q, a * p
    mono = out[0] if n >= 0 else 0.0
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.array(out) / mono


@pytest.mark.parametrize("n, n_iso, p, expected", [
    (2, 4, 0.5, [1.0, 2.0, 1.0, 0.0]),
    (0, 3, P_C13, [1.0, 0.0, 0.0]),
    (10, 4, 0.0, [1.0, 0.0, 0.0, 0.0]),
    (-1, 2, P_C13, [np.nan, np.nan]),
    (5, 0, P_C13, []),
    (5, -3, P_C13, []),
    (2**63 - 1, 3, 0.0, [1.0, 0.0, 0.0]),  # the term count does not overflow
])
def test_carbon_distribution_examples(n, n_iso, p, expected):
    got = iso.get_carbon_isotope_distribution(n, n_iso, p)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, np.array(expected, np.float64))


@pytest.mark.parametrize("n", [1, 7, 60, 250, 3000])
def test_carbon_distribution_against_the_binomial(n):
    k = np.arange(8)
    got = iso.get_carbon_isotope_distribution(n, 8, P_C13)
    ref = scipy.stats.binom.pmf(k, n, P_C13) / scipy.stats.binom.pmf(0, n, P_C13)
    np.testing.assert_allclose(got, ref, rtol=1e-12, atol=0)
    np.testing.assert_array_equal(got, recurrence(n, 8, P_C13))


def test_carbon_counts_past_32_bits_keep_their_full_exponent():
    n = 2**32 + 2  # as a 32-bit exponent this would be 2 carbons
    got = iso.get_carbon_isotope_distribution(n, 4, 1e-9)
    np.testing.assert_array_equal(got, recurrence(n, 4, 1e-9))
    assert got[1] > 4.0


def test_carbon_distribution_sizes(analysis_panic):
    with pytest.raises(analysis_panic, match="capacity overflow"):
        iso.get_carbon_isotope_distribution(3, 2**62, P_C13)
    with pytest.raises(OverflowError):
        iso.get_carbon_isotope_distribution(2**63, 3, P_C13)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's operator new aborts on an allocation it cannot serve")
def test_carbon_distribution_too_large_for_memory():
    with pytest.raises(MemoryError):
        iso.get_carbon_isotope_distribution(3, 2**58, P_C13)


# --- averagine ------------------------------------------------------------------------


def averagine(mzs, charges, intensities, n_iso, mass_proton=1.0, mpc=10.0, p=0.5):
    return iso.get_averagine_isotope_distribution(f64(*mzs), i64(*charges), f64(*intensities), n_iso, mass_proton,
                                                  mpc, p)


def test_averagine_rows():
    one_carbon = [1.0, 0.5 / (1 - 0.5), 0.0, 0.0]
    got = averagine([500.5, 3.0, np.nan, 300.0, 300.0, 200.0, 100.0],
                    [2, 1, 3, 0, -2, 1, 1], [2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], 4)
    expected = np.array([
        2.0 * recurrence(99, 4, 0.5),  # E = 99.9 truncates to 99
        3.0 * np.array(one_carbon),    # E = 0.2 is raised to 1 carbon
        4.0 * np.array(one_carbon),    # NaN m/z: 1 carbon
        [5.0, 0, 0, 0], [6.0, 0, 0, 0],  # charge below 1: monoisotopic only
        7.0 * recurrence(19, 4, 0.5),  # E = 19.9
        8.0 * recurrence(9, 4, 0.5),
    ])
    np.testing.assert_array_equal(got, expected)
    # a huge estimate saturates to the largest count (with p = 0 the pattern stays finite)
    np.testing.assert_array_equal(averagine([1e300], [5], [2.0], 3, 1.0, 1e-300, 0.0), [[2.0, 0.0, 0.0]])


def test_averagine_shapes_and_errors():
    assert averagine([500.0, 600.0], [2, 0], [1.0, 1.0], -1).shape == (2, 0)
    assert averagine([], [], [], 5).shape == (0, 5)
    with pytest.raises(ValueError, match="mzs, charges, and intensities must have the same length"):
        averagine([500.0, 600.0], [2], [1.0, 1.0], 3)
    with pytest.raises(ValueError, match="mzs, charges, and intensities must have the same length"):
        averagine([500.0], [2], [1.0, 1.0], 3)
    # contiguity is checked before the lengths
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        iso.get_averagine_isotope_distribution(f64(1, 2), i64(1, 2, 3), f64(1, 2, 3, 4)[::2], 3, 1.0, 10.0, 0.5)
    with pytest.raises(TypeError):
        iso.get_averagine_isotope_distribution(f64(1), np.array([1], np.int32), f64(1), 3, 1.0, 10.0, 0.5)


# --- transmission ratios -------------------------------------------------------------


@pytest.mark.parametrize("lo, hi, expected", [
    (500.0, 501.0, [0, 1, 1, 1, 0]),
    (501.0, 500.0, [0, 0, 0, 0, 0]),
    (np.nan, 501.0, [0, 0, 0, 0, 0]),
    (-np.inf, np.inf, [1, 1, 1, 1, 1]),
])
def test_transfer_ratios(lo, hi, expected):
    got = iso.get_quadrupole_transfer_ratios(f32(499.5, 500.0, 500.5, 501.0, 501.5), lo, hi)
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, expected)
    assert iso.get_quadrupole_transfer_ratios(f32(np.nan), -np.inf, np.inf)[0] == 0.0
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        iso.get_quadrupole_transfer_ratios(f32(1, 2, 3)[::2], lo, hi)


# --- top-k fragment isotopes ---------------------------------------------------------


def top_k_oracle(ints, mzs, k, ppm, delta):
    flat = np.ascontiguousarray(ints).ravel()
    bits = flat.view(np.int64)
    keys = bits ^ ((bits >> 63) & 0x7FFFFFFFFFFFFFFF)
    order = np.argsort(keys, kind="stable")[::-1]
    n_frag = ints.shape[1]
    picks = []
    for t in order:
        if len(picks) >= k:
            break
        v = flat[t]
        if v <= 0:
            continue
        i, f = divmod(int(t), n_frag)
        m = mzs[f] + float(i) * delta
        if any((ppm / 1000000.0) * s > abs(m - s) for _, _, _, s in picks):
            continue
        picks.append((f, i, v, m))
    fi = np.array([p[0] for p in picks], np.int32)
    ii = np.array([p[1] for p in picks], np.int32)
    v = np.array([p[2] for p in picks], np.float64)
    if len(v) and v[0] > 0:
        with np.errstate(invalid="ignore"):
            v = v / v[0]
    return fi, ii, v, np.array([p[3] for p in picks], np.float64)


def check_picks(got, expected):
    assert [g.dtype for g in got] == [np.int32, np.int32, np.float64, np.float64]
    for g, e in zip(got, expected):
        np.testing.assert_array_equal(g, e)


def test_top_k_against_the_oracle(rng):
    for seed_shape, k, ppm in [((4, 9), 10, 20.0), ((3, 30), 50, 0.0), ((6, 12), 5, 400.0), ((1, 1), 3, 10.0)]:
        ints = rng.choice([0.0, -0.0, -1.0, 1.0, 2.0, 0.5, np.nan, -np.nan, np.inf], size=seed_shape)
        ints = np.where(rng.uniform(size=seed_shape) < 0.5, rng.uniform(0, 3, seed_shape), ints)
        mzs = rng.uniform(200, 210, seed_shape[1])
        check_picks(iso.get_top_k_fragment_isotopes(ints, mzs, k, ppm, 1.0033548),
                    top_k_oracle(ints, mzs, k, ppm, 1.0033548))
        # a column-major matrix is read by logical index
        check_picks(iso.get_top_k_fragment_isotopes(np.asfortranarray(ints), mzs, k, ppm, 1.0033548),
                    top_k_oracle(ints, mzs, k, ppm, 1.0033548))


def test_top_k_ties_and_tolerance():
    ties = iso.get_top_k_fragment_isotopes(np.ones((2, 2)), f64(100.0, 300.0), 4, 0.0, 1.0)
    check_picks(ties, (np.array([1, 0, 1, 0], np.int32), np.array([1, 1, 0, 0], np.int32), np.ones(4),
                       f64(301.0, 101.0, 300.0, 100.0)))
    base = 500.0
    for dist_ppm, kept in [(9.9, False), (20.0, True)]:
        ints = np.array([[2.0, 1.0]])
        got = iso.get_top_k_fragment_isotopes(ints, f64(base, base + base * dist_ppm * 1e-6), 5, 10.0, 1.0)
        assert list(got[0]) == ([0, 1] if kept else [0])
    single = iso.get_top_k_fragment_isotopes(f64(0, 0, 3.5, -1).reshape(2, 2), f64(1, 2), 2**62, 10.0, 1.0)
    check_picks(single, (np.array([0], np.int32), np.array([1], np.int32), f64(1.0), f64(2.0)))
    # a NaN first pick leaves the intensities unnormalised
    nan_first = iso.get_top_k_fragment_isotopes(f64(np.nan, 2.0).reshape(1, 2), f64(100, 200), 2, 0.0, 1.0)
    np.testing.assert_array_equal(nan_first[2], f64(np.nan, 2.0))


@pytest.mark.parametrize("ints, k", [
    (np.ones((2, 3)), 0), (np.ones((2, 3)), -5), (np.zeros((0, 3)), 4), (np.zeros((3, 0)), 4),
    (f64(0, -1, -0.0, -np.inf).reshape(2, 2), 4),
])
def test_top_k_empty_results(ints, k):
    check_picks(iso.get_top_k_fragment_isotopes(ints, np.ones(3), k, 10.0, 1.0), [np.zeros(0)] * 4)


def test_top_k_errors():
    with pytest.raises(ValueError, match="fragment_mzs is shorter than the fragment axis of fragment_isotope_ints"):
        iso.get_top_k_fragment_isotopes(np.ones((2, 3)), np.ones(2), 0, 10.0, 1.0)
    # contiguity first
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        iso.get_top_k_fragment_isotopes(np.ones((2, 6))[:, ::2], np.ones(2), 1, 10.0, 1.0)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        iso.get_top_k_fragment_isotopes(np.ones((2, 3)), np.ones(4)[::2], 1, 10.0, 1.0)
    with pytest.raises(OverflowError):
        iso.get_top_k_fragment_isotopes(np.ones((2, 3)), np.ones(3), 2**63, 10.0, 1.0)


# --- effective fragment isotope intensities ------------------------------------------


def effective_oracle(w, ratios, counts, ints, n, j):
    weights = w * ratios
    out = np.zeros((j, len(counts)))
    for k in range(j):
        for f, c in enumerate(counts):
            pmf = scipy.stats.hypergeom.pmf(k, n, c, np.arange(len(weights)))
            out[k, f] = ints[f] * np.sum(weights * np.nan_to_num(pmf))
    return out


def test_effective_against_the_hypergeometric(rng):
    for n, n_frag, k_iso, j in [(40, 25, 6, 6), (7, 9, 10, 9), (150, 40, 4, 3)]:
        w = rng.uniform(0, 1, k_iso)
        ratios = rng.choice([0.0, 1.0, 0.5], k_iso)
        counts = rng.integers(0, n + 1, n_frag)
        ints = rng.uniform(0, 100, n_frag)
        got = iso.effective_fragment_isotope_ints(w, ratios, counts, ints, n, j)
        assert got.shape == (j, n_frag) and got.flags.c_contiguous
        np.testing.assert_allclose(got, effective_oracle(w, ratios, counts, ints, n, j), rtol=1e-10, atol=1e-300)


def exact_effective(w, ratios, counts, ints, n, j):
    """The Part's sum in Python floats, with the C library's lgamma_r and exp."""
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.lgamma_r.restype = ctypes.c_double
    libm.lgamma_r.argtypes = [ctypes.c_double, ctypes.POINTER(ctypes.c_int)]
    sign = ctypes.c_int()

    def g(x):
        return libm.lgamma_r(float(x) + 1.0, ctypes.byref(sign))

    weights = [float(a) * float(b) for a, b in zip(w, ratios)]
    out = np.zeros((j, len(counts)))
    for k in range(j):
        for f, c in enumerate(counts):
            s = 0.0
            for i, wi in enumerate(weights):
                p = 0.0
                if max(0, c + i - n) <= k <= min(c, i):
                    lv = (((g(c) - g(k)) - g(c - k)) + ((g(n - c) - g(i - k)) - g(n - c - i + k))) - \
                        ((g(n) - g(i)) - g(n - i))
                    p = 0.0 if lv < -745.0 else math.exp(lv)
                s = s + wi * p
            out[k, f] = ints[f] * s
    return out


def test_effective_bits_follow_the_stated_evaluation(rng):
    # a log-gamma table and direct calls; isotopes the quadrupole drops (zero
    # and negative-zero ratios); the pool (checked on a sample of fragments),
    # with the counts indexed by a table and, for a huge N, by sorting
    dropped = np.array([1.0, 0.0, 1.0, -0.0, 0.5, 0.0, 1.0])
    for n, n_frag, ratios in [(30, 12, np.ones(7)), (70_000, 5, np.ones(7)), (30, 12, dropped),
                              (120, 20_000, dropped), (10**6, 10_000, dropped)]:
        w = rng.uniform(0, 1, 7)
        counts = np.r_[0, n, rng.integers(0, n + 1, n_frag - 2)]
        ints = rng.uniform(0, 10, n_frag)
        got = iso.effective_fragment_isotope_ints(w, ratios, counts, ints, n, 8)
        sample = np.r_[0, 1, rng.integers(0, n_frag, 10), n_frag - 1] if n_frag > 100 else np.arange(n_frag)
        np.testing.assert_array_equal(got[:, sample], exact_effective(w, ratios, counts[sample], ints[sample], n, 8))


def test_effective_edge_fragments():
    w = f64(1.0, 0.6, 0.2, 0.05)
    n = 2
    got = iso.effective_fragment_isotope_ints(w, np.ones(4), i64(0, 2, 1), f64(3.0, 5.0, 7.0), n, 5)
    # c = 0: row 0 carries the weights of isotopes i <= N; c = N: row k is w[k]
    np.testing.assert_allclose(got[:, 0], [3.0 * w[:3].sum(), 0, 0, 0, 0], rtol=1e-14)
    np.testing.assert_allclose(got[:, 1], [5.0 * w[0], 5.0 * w[1], 5.0 * w[2], 0, 0], rtol=1e-14)
    # isotopes past N contribute nothing; rows past min(c, K - 1) are 0
    np.testing.assert_allclose(got[:, 2], [7.0 * (w[0] + w[1] / 2), 7.0 * (w[1] / 2 + w[2]), 0, 0, 0], rtol=1e-14)


def test_effective_shapes_and_non_finite_weights():
    assert iso.effective_fragment_isotope_ints(f64(1), f64(1), i64(1, 2), f64(1, 1), 3, 0).shape == (0, 2)
    assert iso.effective_fragment_isotope_ints(f64(1), f64(1), i64(), f64(), 3, 4).shape == (4, 0)
    np.testing.assert_array_equal(iso.effective_fragment_isotope_ints(f64(), f64(), i64(1, 2), f64(1, 1), 3, 2),
                                  np.zeros((2, 2)))
    nan = iso.effective_fragment_isotope_ints(f64(1, np.nan), f64(1, 1), i64(0, 3), f64(1, 1), 3, 5)
    assert np.isnan(nan).all()
    inf = iso.effective_fragment_isotope_ints(f64(1, np.inf), f64(1, 1), i64(0, 3), f64(1, 1), 3, 5)
    assert (np.isinf(inf) | np.isnan(inf)).all()


def test_effective_huge_carbon_count_uses_no_table_of_its_size():
    # a huge N with small fragments: no table of N entries, and the sums still match
    n = 10**6
    w = f64(1.0, 0.3)
    got = iso.effective_fragment_isotope_ints(w, np.ones(2), i64(0, 5, n), f64(1, 1, 1), n, 2)
    # log-gamma near 1.3e7 cancels to about 1e-9 relative, in either implementation
    np.testing.assert_allclose(got, effective_oracle(w, np.ones(2), [0, 5, n], np.ones(3), n, 2), rtol=1e-8)
    assert iso.effective_fragment_isotope_ints(w, np.ones(2), i64(3), f64(2), 2**62, 2).shape == (2, 1)


def test_effective_values_do_not_depend_on_the_batch(rng):
    # A fragment gives the same bits alone (few terms: direct log-gamma calls)
    # and among many (a per-call table, and the pool above the threshold).
    n = 300
    w = rng.uniform(0, 1, 6)
    counts = rng.integers(0, n + 1, 20_000)
    ints = rng.uniform(0, 10, 20_000)
    big = iso.effective_fragment_isotope_ints(w, np.ones(6), counts, ints, n, 6)
    for f in (0, 17, 19_999):
        alone = iso.effective_fragment_isotope_ints(w, np.ones(6), counts[f:f + 1], ints[f:f + 1], n, 6)
        np.testing.assert_array_equal(alone[:, 0], big[:, f])


@pytest.mark.parametrize("args, message", [
    ((f64(1, 2), f64(1), i64(1, 2, 3), f64(1), -1, -1),
     "quadrupole_transfer_ratios length must equal precursor_isotope_ints length"),
    ((f64(1), f64(1), i64(1, 2, 3), f64(1), -1, -1), "fragment_ints length must equal fragment_carbon_counts length"),
    ((f64(1), f64(1), i64(9), f64(1), -1, 2), "n_precursor_carbons and n_fragment_isotopes must be non-negative"),
    ((f64(1), f64(1), i64(9), f64(1), 3, -2), "n_precursor_carbons and n_fragment_isotopes must be non-negative"),
    ((f64(1), f64(1), i64(1, 4), f64(1, 1), 3, 2), r"fragment carbon count out of range \[0, n_precursor_carbons\]"),
    ((f64(1), f64(1), i64(1, -1), f64(1, 1), 3, 2), r"fragment carbon count out of range \[0, n_precursor_carbons\]"),
    # the last of many fragments (rows on the pool), and counts indexed by sorting (a huge N)
    ((f64(1), f64(1), np.r_[np.zeros(30_000, np.int64), 4], np.ones(30_001), 3, 2),
     r"fragment carbon count out of range \[0, n_precursor_carbons\]"),
    ((f64(1), f64(1), i64(5, 10**6 + 1), f64(1, 1), 10**6, 2),
     r"fragment carbon count out of range \[0, n_precursor_carbons\]"),
    ((f64(1), f64(1), i64(5, -(2**63)), f64(1, 1), 10**6, 2),
     r"fragment carbon count out of range \[0, n_precursor_carbons\]"),
    # a bad count wins over a result too large to allocate
    ((f64(1), f64(1), i64(1, 2, 3, 9, 0, 0, 0, 0), np.ones(8), 3, 2**54),
     r"fragment carbon count out of range \[0, n_precursor_carbons\]"),
])
def test_effective_checks_in_order(args, message):
    with pytest.raises(ValueError, match=message):
        iso.effective_fragment_isotope_ints(*args)


def test_effective_argument_errors(analysis_panic):
    with pytest.raises(TypeError):
        iso.effective_fragment_isotope_ints(f64(1), f32(1), i64(1), f64(1), 3, 2)
    with pytest.raises(TypeError, match=NOT_CONTIGUOUS):
        iso.effective_fragment_isotope_ints(f64(1), f64(1), i64(1, 1, 1, 1)[::2], f64(1, 2), 3, 2)
    with pytest.raises(analysis_panic, match="capacity overflow"):
        iso.effective_fragment_isotope_ints(f64(1), f64(1), i64(1, 1, 1, 1), np.ones(4), 3, 2**62)
    with pytest.raises(MemoryError):
        iso.effective_fragment_isotope_ints(f64(1), f64(1), i64(1), f64(1), 3, 2**58)
    with pytest.raises(MemoryError):
        iso.effective_fragment_isotope_ints(f64(1), f64(1), i64(1, 2, 3, 0, 0, 0, 0, 0), np.ones(8), 3, 2**54)


WORKERS_SCRIPT = """
import hashlib
import numpy as np
from quorvane.native._lib import isotope as iso
rng = np.random.default_rng(5)
h = hashlib.sha256()
for n_frag, n in [(20_000, 80), (2_000, 40), (50_000, 500)]:
    counts = rng.integers(0, n + 1, n_frag)
    out = iso.effective_fragment_isotope_ints(rng.uniform(0, 1, 6), np.ones(6), counts, rng.uniform(0, 9, n_frag), n, 6)
    h.update(out.tobytes())
print(h.hexdigest())
"""


def test_effective_result_does_not_depend_on_the_worker_count():
    digests = set()
    for threads in ("1", "3", "8"):
        env = dict(os.environ, QUORVANE_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", WORKERS_SCRIPT], env=env, capture_output=True, text=True,
                             check=True)
        digests.add(out.stdout.strip())
    assert len(digests) == 1
    assert hashlib.sha256().hexdigest() not in digests
