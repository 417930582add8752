"""Submodule `fdr`: running minima and target-decoy q-values."""
import math

import numpy as np
import pytest
from pyteomics import auxiliary

from quorvane.native._lib import fdr

from conftest import raises_with_note

NAN = math.nan
INF = math.inf


def bits(a):
    return np.asarray(a, np.float64).view(np.uint64)


def total_order_keys(x):
    """IEEE totalOrder keys of float64 values, as signed integers."""
    k = np.asarray(x, np.float64).view(np.int64)
    return k ^ ((k >> 63) & np.int64(0x7FFFFFFFFFFFFFFF))


def running_min(xs, reverse=False):
    """The running minimum as a plain loop: NaN sticks, equality takes the element."""
    out = [0.0] * len(xs)
    m = INF
    idx = range(len(xs) - 1, -1, -1) if reverse else range(len(xs))
    for i in idx:
        x = float(xs[i])
        m = NAN if (math.isnan(m) or math.isnan(x)) else (m if m < x else x)
        out[i] = m
    return np.array(out, np.float64)


def q_values_oracle(scores, decoys, eps):
    order = np.argsort(total_order_keys(scores), kind="stable")
    d = decoys[order].astype(np.int64)
    with np.errstate(divide="ignore", invalid="ignore"):
        fdr_curve = np.cumsum(d).astype(np.float64) / (np.cumsum(1 - d).astype(np.float64) + eps)
    out = np.empty(len(scores))
    out[order] = running_min(fdr_curve, reverse=True)
    return out


def same(a, b):
    """Equal bit for bit, except that every NaN equals every NaN."""
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    assert a.shape == b.shape
    nan = np.isnan(a)
    assert np.array_equal(nan, np.isnan(b))
    assert np.array_equal(bits(a[~nan]), bits(b[~nan]))


def test_registration():
    assert fdr.__all__ == ["min_accumulate", "fdr_to_q_values", "calculate_q_values"]
    assert fdr.__name__ == "quorvane.native._lib.fdr"
    assert fdr.calculate_q_values.__text_signature__ == "(scores, decoys, epsilon)"
    firsts = {
        "min_accumulate": "Running prefix-minimum of an array.",
        "fdr_to_q_values": "Convert ascending-sorted FDR values to q-values (reverse prefix-minimum).",
        "calculate_q_values": "Compute q-values for scored target/decoy samples.",
    }
    for name, line in firsts.items():
        assert getattr(fdr, name).__doc__.splitlines()[0] == line


@pytest.mark.parametrize("xs, forward, backward", [
    ([3, 1, 2], [3, 1, 1], [1, 1, 2]),
    ([3, NAN, 0], [3, NAN, NAN], [NAN, NAN, 0]),
    ([0.1, 0.3, 0.2], [0.1, 0.1, 0.1], [0.1, 0.2, 0.2]),
    ([0.1, NAN, 0.2], [0.1, NAN, NAN], [NAN, NAN, 0.2]),
    ([0.0, -0.0], [0.0, -0.0], [0.0, -0.0]),
    ([-0.0, 0.0], [-0.0, 0.0], [-0.0, 0.0]),
    ([], [], []),
])
def test_running_minima(xs, forward, backward):
    xs = np.array(xs, np.float64)
    for fn, expected in ((fdr.min_accumulate, forward), (fdr.fdr_to_q_values, backward)):
        got = fn(xs)
        assert got.dtype == np.float64
        same(got, expected)


def test_running_minima_random(rng):
    xs = rng.choice(np.array([0.0, -0.0, 1.0, -1.0, 0.5, INF, -INF]), 2000)
    xs[1500] = NAN
    same(fdr.min_accumulate(xs), running_min(xs))
    same(fdr.fdr_to_q_values(xs), running_min(xs, reverse=True))


@pytest.mark.parametrize("scores, decoys, eps, expected", [
    ([0.1, 0.2, 0.3, 0.4], [0, 1, 0, 1], 0.0, [0, 0.5, 0.5, 1]),
    ([0.4, 0.1, 0.3, 0.2], [1, 0, 0, 1], 0.0, [1, 0, 0.5, 0.5]),
    ([0.5, 0.5], [0, 1], 1.0, [0, 0.5]),             # ties are not pooled
    ([0.5, 0.5], [1, 0], 1.0, [0.5, 0.5]),
    ([0.1, 0.2], [1, 0], 0.0, [1, 1]),
    ([0.1, 0.2, 0.3], [1, 1, 1], 0.0, [INF, INF, INF]),
    ([0.1, 0.2], [0, 0], -1.0, [NAN, 0]),            # 0/0 flows to earlier samples
    ([0.1, 0.2], [0, 1], NAN, [NAN, NAN]),
    ([0.0, -0.0], [1, 0], 1.0, [0.5, 0]),            # -0.0 is counted before +0.0
    ([NAN, INF, 1.0], [0, 1, 0], 0.0, [0.5, 0.5, 0]),  # +NaN after +inf
    ([-NAN, -INF], [1, 0], 1.0, [0.5, 0.5]),         # -NaN before -inf
    ([0.3, 0.1, 0.2], [0, 0, 1], 0.0, [1 / 2, 0, 1 / 2]),
    ([], [], 0.0, []),
])
def test_q_values_table(scores, decoys, eps, expected):
    scores = np.array(scores, np.float64)
    got = fdr.calculate_q_values(scores, np.array(decoys, bool), eps)
    assert got.dtype == np.float64 and got.shape == scores.shape
    same(got, expected)


@pytest.mark.parametrize("eps", [0.0, 1.0, 1e-9, -3.0])
@pytest.mark.parametrize("kind", ["ties", "continuous", "narrow"])
def test_q_values_bit_exact_random(rng, eps, kind):
    n = 100_000
    if kind == "ties":
        pool = np.concatenate([np.round(rng.normal(size=300), 2), [0.0, -0.0, INF, -INF, NAN]])
        scores = rng.choice(pool, n)
    elif kind == "continuous":
        scores = rng.normal(size=n) * 10.0 ** rng.integers(-30, 30, n)
    else:  # keys that share their high bits, with runs of ties at every level
        scores = 1.0 + rng.integers(0, 2**20, n) * 2.0**-52
    neg_nan = np.frombuffer(np.uint64(0xFFF8000000000001).tobytes(), np.float64)[0]
    scores[rng.integers(0, n, 20)] = neg_nan
    decoys = rng.random(n) < 0.3
    same(fdr.calculate_q_values(scores, decoys, eps), q_values_oracle(scores, decoys, eps))


def test_q_values_against_pyteomics(rng):
    # Same conventions as pyteomics' formula 1 (decoys / targets, ratio 1, no
    # correction) when scores are distinct (it pools ties) and the lowest score
    # is a target (no division by a zero target count).
    n = 20_000
    scores = rng.permutation(n).astype(np.float64) / n
    decoys = rng.random(n) < 0.4
    decoys[np.argmin(scores)] = False
    ours = fdr.calculate_q_values(scores, decoys, 0.0)
    peer = auxiliary.qvalues(np.arange(n), key=scores, is_decoy=decoys, remove_decoy=False, formula=1)
    assert np.array_equal(peer["score"], np.sort(scores))
    np.testing.assert_allclose(ours[np.argsort(scores)], peer["q"], rtol=1e-15, atol=0)


def test_inputs_are_not_written(rng):
    scores = rng.normal(size=50)
    decoys = rng.random(50) < 0.5
    s0, d0 = scores.copy(), decoys.copy()
    fdr.calculate_q_values(scores, decoys, 0.0)
    fdr.min_accumulate(scores)
    fdr.fdr_to_q_values(scores)
    assert np.array_equal(scores, s0) and np.array_equal(decoys, d0)


def test_errors():
    s = np.zeros(4)
    d = np.zeros(4, bool)
    with pytest.raises(ValueError, match="^scores and decoys must have the same length$"):
        fdr.calculate_q_values(np.zeros(3), d, 0.0)
    for args in ((np.zeros(8)[::2], d, 0.0), (s, np.zeros(8, bool)[::2], 0.0), (np.zeros(6)[::2], d, 0.0)):
        with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
            fdr.calculate_q_values(*args)
    for fn in (fdr.min_accumulate, fdr.fdr_to_q_values):
        with pytest.raises(TypeError, match="not contiguous"):
            fn(np.zeros(8)[::2])
        same(fn(np.zeros(0)[::-1]), [])
    same(fdr.calculate_q_values(np.zeros(0)[::-1], np.zeros(0, bool), 0.0), [])
    # conversion comes first, in signature order
    for args, name in (((s.astype(np.float32), d, 0.0), "scores"), ((s, d.astype(np.int8), 0.0), "decoys"),
                       ((np.zeros(8)[::2], d, "x"), "epsilon"), ((s, d), None)):
        with pytest.raises(TypeError) as ei:
            fdr.calculate_q_values(*args)
        if name:
            assert raises_with_note(ei, f"while processing '{name}'")
    assert fdr.calculate_q_values(scores=s, decoys=d, epsilon=1).shape == (4,)
