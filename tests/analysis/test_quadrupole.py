"""quadrupole: transfer efficiencies, transfer arrays and the precursor template."""
import math
import os

import numpy as np
import pytest
import scipy.special

from quorvane.native._lib import quadrupole as qd

f32 = lambda *v: np.array(v, np.float32)  # noqa: E731
i64 = lambda *v: np.array(v, np.int64)  # noqa: E731


# --- oracles -------------------------------------------------------------------------


def edge(d):
    """The logistic edge of a float64 difference x - b."""
    try:
        return 1.0 / (math.exp(d / -0.2) + 1.0)
    except OverflowError:
        return 0.0


def transfer_f32(x, lo, hi):
    """T(x) with x - b formed in float32."""
    return edge(float(np.float32(x) - np.float32(lo))) - edge(float(np.float32(x) - np.float32(hi)))


def efficiency_oracle(mz_ranges, indices, mzs):
    return np.array([transfer_f32(mzs[i], mz_ranges[indices[i], 0], mz_ranges[indices[i], 1])
                     for i in range(len(mzs))])


def random_windows(rng, n):
    lo = rng.uniform(400, 900, n)
    return np.stack([lo, lo + rng.uniform(0, 25, n), rng.normal(0, 1, n)], axis=1).astype(np.float32)


def near_and_far_mzs(rng, windows, n):
    """m/z values on, near and far from the window edges (every branch of the edge)."""
    edges = windows[rng.integers(0, len(windows), n), rng.integers(0, 2, n)]
    offsets = rng.choice([0.0, 1e-4, -0.003, 0.2, -1.5, 7.9, 8.1, -30.0, 150.0, -200.0], n)
    return (edges + offsets * rng.uniform(0.5, 1.5, n)).astype(np.float32)


# --- registration --------------------------------------------------------------------


def test_registration_signatures_and_docstrings():
    assert qd.__all__ == ["get_quadrupole_transfer_efficiency", "get_quadrupole_transfer_function",
                          "calculate_template_single"]
    table = {
        "get_quadrupole_transfer_efficiency": "(mz_ranges, precursor_indices, mzs)",
        "get_quadrupole_transfer_function": "(mz_ranges, observation_indices, n_scans, isotope_mz)",
        "calculate_template_single": "(qtf, dense_precursor_mz, isotope_intensity)",
    }
    for name, sig in table.items():
        fn = getattr(qd, name)
        assert fn.__text_signature__ == sig
        assert fn.__doc__ == f"Port of `quadrupole.{name}`."


# --- transfer efficiencies -----------------------------------------------------------


def test_worked_window():
    expected = 1 / (math.exp(-5) + 1) - 1 / (math.exp(5) + 1)
    ranges = f32(400, 402).reshape(1, 2)
    assert qd.get_quadrupole_transfer_efficiency(ranges, i64(0), f32(401))[0] == expected
    t = qd.get_quadrupole_transfer_function(ranges, i64(0), 2, f32(401))
    assert t.shape == (1, 1, 2) and t.dtype == np.float64 and (t == expected).all()
    assert 0.98 < expected < 0.99


def test_efficiency_matches_the_formula_bit_for_bit(rng):
    windows = random_windows(rng, 30)
    idx = rng.integers(0, 30, 2000)
    mzs = near_and_far_mzs(rng, windows[idx], 2000)
    got = qd.get_quadrupole_transfer_efficiency(windows, idx, mzs)
    np.testing.assert_array_equal(got, efficiency_oracle(windows, idx, mzs))
    # an independent logistic within a few ulp
    d_lo = (mzs - windows[idx, 0]).astype(np.float64)
    d_hi = (mzs - windows[idx, 1]).astype(np.float64)
    np.testing.assert_allclose(got, scipy.special.expit(d_lo / 0.2) - scipy.special.expit(d_hi / 0.2),
                               rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("window, x, expected", [
    ((400, 402), 400, 0.5 - edge(-2.0)),       # on the lower edge: E = 0.5
    ((400, 402), 402, edge(2.0) - 0.5),        # on the upper edge
    ((500, 500), 500, 0.0),                    # zero width passes nothing
    ((500, 500), 380, 0.0),
    ((402, 400), 401, -(edge(1.0) - edge(-1.0))),  # inverted window: negative, no clamping
    ((400, 402), 100, 0.0),                    # far below: exp overflows, E = 0 exactly
    ((400, 402), 1000, 0.0),                   # far above: both edges 1.0 exactly
    ((400, 402), np.nan, np.nan),
])
def test_efficiency_special_values(window, x, expected):
    got = qd.get_quadrupole_transfer_efficiency(f32(*window).reshape(1, 2), i64(0), f32(x))[0]
    np.testing.assert_equal(got, expected)


def test_efficiency_reads_strided_tables_and_every_index(analysis_panic, rng):
    table = random_windows(rng, 12)
    strided = np.asfortranarray(table)[::-2, ::-1][:, ::-1]  # reversed rows, any strides
    idx = i64(0, 5, 2)
    mzs = f32(500, 650.5, 880)
    np.testing.assert_array_equal(qd.get_quadrupole_transfer_efficiency(strided, idx, mzs),
                                  efficiency_oracle(np.ascontiguousarray(strided), idx, mzs))
    # indices past len(mzs) are looked up too, but give no value
    assert qd.get_quadrupole_transfer_efficiency(strided, i64(0, 1, 2, 3), mzs[:1]).shape == (1,)
    for bad in (i64(0, 6), i64(0, -1), i64(0)):  # past the rows, negative, shorter than mzs
        with pytest.raises(analysis_panic, match="index out of bounds"):
            qd.get_quadrupole_transfer_efficiency(strided, bad, mzs[:2])
    with pytest.raises(analysis_panic, match="index out of bounds"):
        qd.get_quadrupole_transfer_efficiency(table[:, :1], i64(0), f32(500))


# --- transfer functions --------------------------------------------------------------


def test_transfer_function_is_isotope_major_and_scan_invariant(rng):
    windows = random_windows(rng, 20)
    obs = i64(3, 3, 19, 0, 7)
    iso = near_and_far_mzs(rng, windows[[3, 19, 0, 7]], 4)
    t = qd.get_quadrupole_transfer_function(windows, obs, 3, iso)
    assert t.shape == (4, 5, 3) and t.flags.c_contiguous
    expected = np.array([[transfer_f32(x, *windows[o, :2]) for o in obs] for x in iso])
    np.testing.assert_array_equal(t, np.repeat(expected[:, :, None], 3, axis=2))


def test_transfer_function_bits_around_every_shortcut(rng):
    # Windows of many widths (zero, narrower and wider than the far-edge
    # shortcut, inverted) and non-finite edges, against isotopes placed on
    # both sides of every threshold of the edges, and non-finite isotopes.
    lo = rng.uniform(400, 900, 12)
    widths = [0.0, 0.05, 2.0, 7.9, 8.1, 8.2, 16.3, 25.0, 300.0, -5.0, -20.0, 1e-3]
    windows = np.concatenate([np.stack([lo, lo + widths], 1),
                              [[np.nan, 500.0], [500.0, np.nan], [-np.inf, 500.0], [500.0, np.inf],
                               [450.0, 450.0 + 8.1], [450.0 - 8.1, 450.0]]]).astype(np.float32)
    edges = windows[np.isfinite(windows)]
    offsets = np.array([0.0, 8.0, 8.001, 8.002, 8.1, -8.1, -8.2, 16.2, -16.3, -142.0, -142.01, -142.02,
                        -141.9, -150.0, 7.35, -7.4, 40.0, 1e-5])
    shifts = np.array([-3e-5, 0.0, 3e-5])
    iso = (edges[:, None, None] + offsets[None, :, None] + shifts[None, None, :]).ravel()
    iso = np.concatenate([rng.choice(iso, 600, replace=False), [np.nan, np.inf, -np.inf, 450.0]])
    iso = iso.astype(np.float32)
    obs = rng.permutation(np.repeat(np.arange(len(windows)), 2)).astype(np.int64)
    t = qd.get_quadrupole_transfer_function(windows, obs, 2, iso)
    with np.errstate(invalid="ignore"):
        expected = np.array([[transfer_f32(x, *windows[o]) for o in obs] for x in iso])
    np.testing.assert_array_equal(t, np.repeat(expected[:, :, None], 2, axis=2))


def test_transfer_function_index_rules(analysis_panic):
    ranges = f32(400, 402, 410, 420).reshape(2, 2)
    # no isotopes or no observations: an empty axis and no lookup, even into an empty table
    assert qd.get_quadrupole_transfer_function(np.zeros((0, 2), np.float32), i64(5), 3, f32()).shape == (0, 1, 3)
    assert qd.get_quadrupole_transfer_function(np.zeros((0, 0), np.float32), i64(), 3, f32(1)).shape == (1, 0, 3)
    assert qd.get_quadrupole_transfer_function(ranges, i64(1, 0), 0, f32(1, 2)).shape == (2, 2, 0)
    # with an isotope every observation is looked up, also without scans
    for obs in (i64(0, 2), i64(-1)):
        with pytest.raises(analysis_panic, match="index out of bounds"):
            qd.get_quadrupole_transfer_function(ranges, obs, 0, f32(401))
    with pytest.raises(analysis_panic, match="index out of bounds"):
        qd.get_quadrupole_transfer_function(ranges[:, :1], i64(0), 1, f32(401))


def test_transfer_function_sizes(analysis_panic):
    ranges = f32(400, 402).reshape(1, 2)
    with pytest.raises(analysis_panic, match="capacity overflow"):
        qd.get_quadrupole_transfer_function(ranges, i64(0, 0), 2**62, f32(401, 402))
    with pytest.raises(analysis_panic, match="capacity overflow"):  # a dimension NumPy cannot hold
        qd.get_quadrupole_transfer_function(ranges, i64(), 2**64 - 1, f32())
    with pytest.raises(OverflowError):
        qd.get_quadrupole_transfer_function(ranges, i64(0), -1, f32(401))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's operator new aborts on an allocation it cannot serve")
def test_transfer_function_too_large_for_memory():
    with pytest.raises(MemoryError):
        qd.get_quadrupole_transfer_function(f32(400, 402).reshape(1, 2), i64(0), 2**58, f32(401))


@pytest.mark.parametrize("call", [
    lambda: qd.get_quadrupole_transfer_efficiency(f32(1, 2).reshape(1, 2), i64(0, 0, 0)[::2], f32(1, 1)),
    lambda: qd.get_quadrupole_transfer_efficiency(f32(1, 2).reshape(1, 2), i64(0, 0), f32(1, 1, 1)[::2]),
    lambda: qd.get_quadrupole_transfer_function(f32(1, 2).reshape(1, 2), i64(0, 0, 0)[::2], 1, f32(1)),
    lambda: qd.get_quadrupole_transfer_function(f32(1, 2).reshape(1, 2), i64(0), 1, f32(1, 1, 1)[::2]),
    lambda: qd.calculate_template_single(np.ones((2, 1, 1)), np.ones((1, 2, 1, 1, 1), np.float32),
                                         f32(1, 1, 1, 1)[::2]),
])
def test_non_contiguous_runs_are_refused(call):
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        call()


@pytest.mark.parametrize("kwargs, name", [
    (dict(mz_ranges=np.zeros((1, 2)), precursor_indices=i64(0), mzs=f32(1)), "mz_ranges"),
    (dict(mz_ranges=f32(1, 2), precursor_indices=i64(0), mzs=f32(1)), "mz_ranges"),
    (dict(mz_ranges=f32(1, 2).reshape(1, 2), precursor_indices=np.array([0], np.int32), mzs=f32(1)),
     "precursor_indices"),
    (dict(mz_ranges=f32(1, 2).reshape(1, 2), precursor_indices=i64(0), mzs=np.ones(1)), "mzs"),
])
def test_argument_types_name_the_argument(kwargs, name):
    with pytest.raises(TypeError) as e:
        qd.get_quadrupole_transfer_efficiency(**kwargs)
    assert name in str(e.value) + " ".join(getattr(e.value, "__notes__", []))


# --- template ------------------------------------------------------------------------


def template_oracle(qtf, dense, iso):
    n_iso, n_obs, n_qs = qtf.shape
    n_ds, n_rt = dense.shape[3], dense.shape[4]
    n_scans = max(n_qs, n_ds)
    out = np.zeros((n_obs, n_scans, n_rt), np.float32)
    for o in range(n_obs):
        od = 0 if dense.shape[2] == 1 else o
        for s in range(n_scans):
            sd, sq = (0 if n_ds == 1 else s), (0 if n_qs == 1 else s)
            acc = np.zeros(n_rt)
            for k in range(n_iso):
                p = dense[0, k, od, sd, :] * np.float32(iso[k])  # float32 product
                acc = p.astype(np.float64) * qtf[k, o, sq] + acc
            out[o, s] = acc.astype(np.float32)
    return out


@pytest.mark.parametrize("q_scans, d_scans", [(1, 1), (1, 3), (3, 1), (3, 3), (1, 5), (5, 1)])
@pytest.mark.parametrize("d_obs", [1, 3, 5])
def test_template_broadcasting(rng, q_scans, d_scans, d_obs):
    qtf = rng.uniform(0, 1, (3, 3, q_scans))
    dense = rng.uniform(0, 1e5, (2, 4, d_obs, d_scans, 7)).astype(np.float32)
    iso = rng.uniform(0, 1, 5).astype(np.float32)  # longer than the isotope axis: extra values ignored
    got = qd.calculate_template_single(qtf, dense, iso)
    assert got.dtype == np.float32 and got.shape == (3, max(q_scans, d_scans), 7)
    np.testing.assert_array_equal(got, template_oracle(qtf, dense, iso))


def test_template_strided_inputs_and_identity(rng):
    qtf = rng.uniform(0, 1, (6, 4, 2))[::-2, 1:, ::-1]
    dense = rng.uniform(0, 100, (2, 5, 3, 2, 9)).astype(np.float32)[:, ::-1, :, :, ::2]
    iso = rng.uniform(0, 1, 3).astype(np.float32)
    np.testing.assert_array_equal(qd.calculate_template_single(qtf, dense, iso), template_oracle(qtf, dense, iso))
    # one isotope of intensity 1 through a transfer of 1 reproduces channel 0
    one = qd.calculate_template_single(np.ones((1, 3, 2)), dense, f32(1))
    np.testing.assert_array_equal(one, dense[0, 0])


@pytest.mark.parametrize("qtf_shape, dense_shape, n_iso_ints, shape", [
    ((0, 2, 3), (0, 0, 1, 1, 4), 0, (2, 3, 4)),  # no isotopes: zeros, no shape rule
    ((2, 2, 3), (1, 2, 2, 5, 0), 0, (2, 5, 0)),  # no frames: empty, no shape rule
])
def test_template_without_work_is_zeros(qtf_shape, dense_shape, n_iso_ints, shape):
    got = qd.calculate_template_single(np.ones(qtf_shape), np.ones(dense_shape, np.float32), np.ones(n_iso_ints, np.float32))
    assert got.shape == shape and not got.any()


@pytest.mark.parametrize("qtf_shape, dense_shape, n_iso_ints", [
    ((2, 2, 3), (1, 2, 2, 5, 4), 2),   # scans 3 against 5
    ((2, 2, 0), (1, 2, 2, 5, 4), 2),   # scans 0 against 5
    ((2, 3, 1), (1, 2, 2, 1, 4), 2),   # two dense observations for three
    ((2, 2, 1), (1, 1, 2, 1, 4), 2),   # one dense isotope for two
    ((2, 2, 1), (1, 2, 2, 1, 4), 1),   # one isotope intensity for two
    ((2, 2, 1), (0, 2, 2, 1, 4), 2),   # no channel
])
def test_template_shape_rules(analysis_panic, qtf_shape, dense_shape, n_iso_ints):
    with pytest.raises(analysis_panic, match="index out of bounds"):
        qd.calculate_template_single(np.ones(qtf_shape), np.ones(dense_shape, np.float32),
                                     np.ones(n_iso_ints, np.float32))


def test_template_size_is_checked(analysis_panic):
    qtf = np.broadcast_to(np.ones((1, 1, 1)), (1, 2**29, 2**30))
    with pytest.raises(analysis_panic, match="capacity overflow"):
        qd.calculate_template_single(qtf, np.ones((1, 1, 1, 1, 16), np.float32), f32(1))
