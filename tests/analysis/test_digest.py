"""Streaming protein digestion (SpecificDigest, SpecificCDigest, SpecificNDigest) and compute_aa_mass."""
import inspect
import math
import re
import sys

import numpy as np
import pytest
from pyteomics import mass as pmass
from pyteomics import parser

from quorvane.native._lib import digest

SpecificDigest = digest.SpecificDigest
SpecificCDigest = digest.SpecificCDigest
SpecificNDigest = digest.SpecificNDigest
compute_aa_mass = digest.compute_aa_mass

NaN = float("nan")
# Residue masses by letter code - 64 (the built-in table; B, X and Z are ambiguous).
AA_MASSES = np.array([
    0.0, 71.03711378471, NaN, 103.00918478471, 115.02694302383001, 129.04259308796998, 147.06841391298997,
    57.02146372057, 137.05891185845002, 113.08406397713001, 113.08406397713001, 128.09496301399997,
    113.08406397713001, 131.04048491299, 114.04292744114001, 237.14772686284996, 97.05276384885,
    128.05857750527997, 156.10111102359997, 87.03202840427001, 101.04767846841, 150.95363508471,
    99.06841391299, 186.07931294985997, NaN, 163.06332853254997, NaN, 0.0,
])
MASS_H2O = 18.0105646837
STANDARD = "ACDEFGHIKLMNPQRSTVWY"
TRYPSIN = r"([KR](?=[^P]))"
SEMI = (SpecificCDigest, SpecificNDigest)


def i32(*v):
    return np.array(v, np.int32)


def drain(obj, sizes=(10**6,)):
    """All tuples of a stream, pulled with the given batch sizes (cycled), checking each batch."""
    out, k = [], 0
    while True:
        size = sizes[k % len(sizes)]
        k += 1
        batch = obj.next_batch(size)
        assert type(batch) is list and len(batch) <= size
        if not batch:
            return out
        out.extend(batch)


# --- pure-Python references: the plain nested loops --------------------------------------------


def ref_specific(sites, token_masses, lo, hi, mc, w):
    out, n = [], len(sites)
    for left in range(n - 1):
        mass, length = 0.0, 0
        for right in range(left + 1, n):
            mass += token_masses[right - 1]
            length += sites[right] - sites[right - 1]
            n_missed = right - left - 1
            if n_missed > mc:
                break
            if lo <= length <= hi:
                out.append((sites[left], sites[right], mass + w, n_missed))
    return out


def ref_c(sites, res, lo, hi, mc, w):
    out, n = [], len(sites)
    for left in range(n - 1):
        start, mass = sites[left], 0.0
        for right in range(left + 1, min(left + mc + 2, n)):
            right_aa = sites[right]
            for aa in range(sites[right - 1] + 1, right_aa):
                mass += res[aa - 1]
                if lo <= aa - start <= hi:
                    out.append((start, aa, mass + w, right - left - 1))
            if right_aa < len(res):
                mass += res[right_aa - 1]
    return out


def ref_n(sites, res, lo, hi, mc, w):
    out, n = [], len(sites)
    for right in range(1, n):
        end, mass = sites[right], 0.0
        for left in range(right - 1, max(right - mc - 2, -1), -1):
            left_aa = sites[left]
            for aa in range(sites[left + 1] - 1, left_aa, -1):
                mass += res[aa]
                if lo <= end - aa <= hi:
                    out.append((aa, end, mass + w, right - left - 1))
            mass += res[left_aa]
    return out


REFERENCE = {SpecificDigest: ref_specific, SpecificCDigest: ref_c, SpecificNDigest: ref_n}


def same_stream(got, want):
    """Tuple for tuple, with bit-identical masses and exact Python types."""
    assert len(got) == len(want)
    for g, e in zip(got, want):
        assert tuple(map(type, g)) == (int, int, float, int)
        assert g[:2] == e[:2] and g[3] == e[3]
        assert g[2].hex() == e[2].hex()


def sites_of(seq, rule=TRYPSIN):
    return sorted({0, len(seq), *(m.end() for m in re.finditer(rule, seq))})


def residue_masses(seq):
    return np.array([AA_MASSES[ord(c) - 64] for c in seq])


# --- registration and class objects ------------------------------------------------------------


def test_registration_order_and_bare_class_names():
    assert digest.__all__ == ["compute_aa_mass", "SpecificDigest", "SpecificCDigest", "SpecificNDigest"]
    for cls in (SpecificDigest, *SEMI):
        assert cls.__module__ == "builtins" and cls.__qualname__ == cls.__name__
        assert str(inspect.signature(cls.next_batch)) == "(self, /, max)"
    assert str(inspect.signature(SpecificDigest)) == (
        "(cleavage_sites, token_masses, min_length, max_length, missed_cleavages, mass_h2o)")
    for cls in SEMI:
        assert str(inspect.signature(cls)) == (
            "(cleavage_sites, residue_masses, min_length, max_length, missed_cleavages, mass_h2o)")
        assert not cls.next_batch.__doc__
    assert str(inspect.signature(compute_aa_mass)) == "(sequence, aa_masses)"
    assert "specific_digest" in SpecificDigest.__doc__ and "advance" in SpecificDigest.__doc__
    assert "capacity `max`" in SpecificDigest.next_batch.__doc__
    assert "specific N-terminus" in SpecificCDigest.__doc__ and "specific_c_digest" in SpecificCDigest.__doc__
    assert "specific C-terminus" in SpecificNDigest.__doc__ and "specific_n_digest" in SpecificNDigest.__doc__


# --- the documented streams --------------------------------------------------------------------

A, B, C, W = 1.25, 2.5, 4.75, 0.125


@pytest.mark.parametrize("lo, hi, mc, expected", [
    (1, 100, 1, [(0, 5, A + W, 0), (0, 9, A + B + W, 1), (5, 9, B + W, 0), (5, 14, B + C + W, 1), (9, 14, C + W, 0)]),
    (6, 100, 1, [(0, 9, A + B + W, 1), (5, 14, B + C + W, 1)]),
    (1, 4, 1, [(5, 9, B + W, 0)]),
    (1, 100, 0, [(0, 5, A + W, 0), (5, 9, B + W, 0), (9, 14, C + W, 0)]),
    (1, 100, -1, []),
    (5, 4, 2, []),
])
def test_specific_documented_stream(lo, hi, mc, expected):
    obj = SpecificDigest(i32(0, 5, 9, 14), np.array([A, B, C]), lo, hi, mc, W)
    assert drain(obj) == expected


def test_specific_batches_of_two_then_empty_forever():
    obj = SpecificDigest(i32(0, 5, 9, 14), np.array([A, B, C]), 1, 100, 1, W)
    got = [obj.next_batch(2) for _ in range(5)]
    assert [len(b) for b in got] == [2, 2, 1, 0, 0]


@pytest.fixture
def six_residues(rng):
    return rng.uniform(50, 200, 6)


@pytest.mark.parametrize("mc, keep_missed", [(1, True), (0, False)])
def test_c_digest_documented_stream(six_residues, mc, keep_missed):
    r, w = six_residues, 18.5
    full = [(0, 1, r[0] + w, 0), (0, 2, r[0] + r[1] + w, 0), (0, 4, r[0] + r[1] + r[2] + r[3] + w, 1),
            (0, 5, r[0] + r[1] + r[2] + r[3] + r[4] + w, 1), (3, 4, r[3] + w, 0), (3, 5, r[3] + r[4] + w, 0)]
    want = [t for t in full if keep_missed or t[3] == 0]
    same_stream(drain(SpecificCDigest(i32(0, 3, 6), r, 1, 100, mc, w)), want)


def test_n_digest_documented_stream(six_residues):
    r, w = six_residues, 18.5
    want = [(2, 3, r[2] + w, 0), (1, 3, r[2] + r[1] + w, 0), (5, 6, r[5] + w, 0), (4, 6, r[5] + r[4] + w, 0),
            (2, 6, r[5] + r[4] + r[3] + r[2] + w, 1), (1, 6, r[5] + r[4] + r[3] + r[2] + r[1] + w, 1)]
    same_stream(drain(SpecificNDigest(i32(0, 3, 6), r, 1, 100, 1, w)), want)


@pytest.mark.parametrize("cls", SEMI)
def test_semi_min_length_filters_without_ending_the_walk(cls, six_residues):
    full = drain(cls(i32(0, 3, 6), six_residues, 1, 100, 1, 0.0))
    assert drain(cls(i32(0, 3, 6), six_residues, 2, 100, 1, 0.0)) == [t for t in full if t[1] - t[0] >= 2]
    assert not {(0, 3), (3, 6), (0, 6)} & {t[:2] for t in full}


@pytest.mark.parametrize("cls", [SpecificDigest, *SEMI])
@pytest.mark.parametrize("sites", [i32(), i32(0), i32(3)])
def test_fewer_than_two_sites_is_an_empty_stream(cls, sites):
    obj = cls(sites, np.ones(4), 1, 100, 2, 0.0)
    assert obj.next_batch(5) == [] and obj.next_batch(5) == []


# --- against the plain loops, for any batch sizes ----------------------------------------------


def random_case(rng, cls):
    n_res = int(rng.integers(0, 60))
    if cls is SpecificDigest:
        # The specific digester accepts any site order; lengths of unordered
        # stretches may be negative and are then filtered.
        sites = rng.integers(0, n_res + 1, int(rng.integers(0, 12)))
        if rng.random() < 0.6:
            sites = np.unique(np.concatenate([[0, n_res], sites]))
        masses = rng.uniform(50, 200, max(len(sites) - 1, 0) + int(rng.integers(0, 3)))
    else:
        inner = rng.choice(np.arange(1, n_res), size=min(int(rng.integers(0, 10)), max(n_res - 1, 0)), replace=False)
        sites = np.sort(np.concatenate([[0, n_res] if rng.random() < 0.8 else [0], inner])).astype(np.int64)
        sites = np.unique(sites)
        masses = rng.uniform(50, 200, n_res)
    lo = int(rng.integers(-2, 8))
    hi = int(rng.integers(lo - 2, 40))
    mc = int(rng.choice([-1, 0, 1, 2, 3, 50]))
    return sites.astype(np.int32), masses, lo, hi, mc, float(rng.uniform(0, 20))


@pytest.mark.parametrize("cls", [SpecificDigest, *SEMI])
def test_stream_equals_the_plain_loops_for_any_batch_sizes(cls, rng):
    for _ in range(150):
        sites, masses, lo, hi, mc, w = random_case(rng, cls)
        want = REFERENCE[cls](sites.tolist(), masses.tolist(), lo, hi, mc, w)
        sizes = tuple(int(s) for s in rng.integers(1, 8, 5))
        same_stream(drain(cls(sites, masses, lo, hi, mc, w), sizes), want)
        same_stream(drain(cls(sites, masses, lo, hi, mc, w)), want)


@pytest.mark.parametrize("sites", [
    [0, 256, 512, 768, 1024, 1280, 1536],  # positions that share low bits
    [-(2**31), -5, 0, 300, 2**31 - 1],  # any int32 is a site here
    [2**31 - 1, -1, 255, -257, 2**31 - 257],
])
def test_specific_positions_of_any_size(sites):
    masses = np.arange(1.0, len(sites))
    want = ref_specific(sites, masses.tolist(), -(2**40), 2**40, 4, 0.5)
    got = drain(SpecificDigest(i32(*sites), masses, -(2**40), 2**40, 4, 0.5), (3,))
    same_stream(got, want)
    assert len(got) > 3


@pytest.mark.parametrize("cls", [SpecificDigest, *SEMI])
@pytest.mark.parametrize("mc", [2**63 - 1, -(2**63)])
def test_extreme_missed_cleavages(cls, mc):
    sites, masses = i32(0, 3, 7, 8, 12), np.arange(1.0, 13.0)
    want = REFERENCE[cls](sites.tolist(), masses.tolist(), 1, 100, mc, 0.5)
    same_stream(drain(cls(sites, masses, 1, 100, mc, 0.5)), want)
    assert (len(want) > 0) == (mc > 0)


def test_exactly_max_remaining_then_empty():
    obj = SpecificCDigest(i32(0, 3, 6), np.ones(6), 1, 100, 1, 0.0)
    assert len(obj.next_batch(6)) == 6
    assert obj.next_batch(6) == []


@pytest.mark.parametrize("cls", [SpecificDigest, *SEMI])
def test_inputs_are_copied(cls):
    sites, masses = i32(0, 2, 5), np.arange(1.0, 6.0)
    obj = cls(sites, masses, 1, 100, 1, 0.0)
    refs = sys.getrefcount(sites), sys.getrefcount(masses)
    want = REFERENCE[cls](sites.tolist(), masses.tolist(), 1, 100, 1, 0.0)
    sites[:] = 0
    masses[:] = -1.0
    same_stream(drain(obj), want)
    assert (sys.getrefcount(sites), sys.getrefcount(masses)) == refs


# --- independent oracle: pyteomics' cleaver ------------------------------------------------------


@pytest.mark.parametrize("mc, lo, hi", [(0, 1, 50), (2, 7, 30), (1, 4, 12), (3, 1, 1000)])
def test_union_of_streams_matches_pyteomics(rng, mc, lo, hi):
    for _ in range(25):
        seq = "".join(rng.choice(list(STANDARD + "KKRRP"), int(rng.integers(1, 120))))
        sites = sites_of(seq)
        res = residue_masses(seq)
        tokens = np.array([compute_aa_mass(seq[a:b], AA_MASSES) for a, b in zip(sites, sites[1:])])
        spec = drain(SpecificDigest(i32(*sites), tokens, lo, hi, mc, MASS_H2O))
        semi = drain(SpecificCDigest(i32(*sites), res, lo, hi, mc, MASS_H2O)) + \
            drain(SpecificNDigest(i32(*sites), res, lo, hi, mc, MASS_H2O))
        assert {seq[s:e] for s, e, _, _ in spec} == parser.cleave(seq, TRYPSIN, mc, min_length=lo, max_length=hi)
        assert {seq[s:e] for s, e, _, _ in spec + semi} == parser.cleave(
            seq, TRYPSIN, mc, min_length=lo, max_length=hi, semi=True)
        for s, e, m, n_missed in spec + semi:
            assert m == pytest.approx(pmass.fast_mass(seq[s:e]), rel=1e-9)
            assert n_missed == sum(1 for p in sites if s < p < e)


# --- compute_aa_mass ---------------------------------------------------------------------------


@pytest.mark.parametrize("seq, table, expected", [
    ("", AA_MASSES, 0.0),
    ("A", AA_MASSES, AA_MASSES[1]),
    ("AC", AA_MASSES, (0.0 + AA_MASSES[1]) + AA_MASSES[3]),
    ("PEPTIDEK", AA_MASSES, None),
    ("Y", AA_MASSES[:26], AA_MASSES[25]),
    ("Z", AA_MASSES[:26].copy(), NaN),
    ("A", np.zeros(0), NaN),
    ("", np.zeros(0)[::2], 0.0),
    *[(s, AA_MASSES, NaN) for s in ["PEPtIDE", "PEP TIDE", "PEP1", "PEP[", "PEPÉ", "B", "AX", "Z", "A\0"]],
])
def test_compute_aa_mass(seq, table, expected):
    got = compute_aa_mass(seq, table)
    assert type(got) is float
    if expected is None:
        acc = 0.0
        for c in seq:
            acc += AA_MASSES[ord(c) - 64]
        assert got.hex() == acc.hex()
        assert got == pytest.approx(pmass.fast_mass(seq) - MASS_H2O, rel=1e-9)
    elif math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got.hex() == float(expected).hex()


@pytest.mark.parametrize("kwargs, exc, note, message", [
    (dict(sequence=b"AC", aa_masses=AA_MASSES), TypeError, "sequence", None),
    (dict(sequence="AC", aa_masses=AA_MASSES.astype(np.float32)), TypeError, "aa_masses", None),
    (dict(sequence="AC", aa_masses=AA_MASSES[None, :]), TypeError, "aa_masses", None),
    (dict(sequence="AC", aa_masses=AA_MASSES[::2]), TypeError, None, "The given array is not contiguous or is misaligned."),
    (dict(sequence="\ud800", aa_masses=AA_MASSES), UnicodeEncodeError, "sequence", None),
])
def test_compute_aa_mass_errors(kwargs, exc, note, message):
    with pytest.raises(exc) as info:
        compute_aa_mass(**kwargs)
    if note:
        assert f"while processing '{note}'" in getattr(info.value, "__notes__", [])
    if message:
        assert str(info.value) == message


# --- constructor and next_batch errors ---------------------------------------------------------

GOOD = dict(cleavage_sites=i32(0, 3, 6), masses=np.ones(6), min_length=1, max_length=10, missed_cleavages=1,
            mass_h2o=0.0)
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def build(cls, **over):
    kw = dict(GOOD, **over)
    kw["token_masses" if cls is SpecificDigest else "residue_masses"] = kw.pop("masses")
    return cls(**kw)


@pytest.mark.parametrize("cls", [SpecificDigest, *SEMI])
@pytest.mark.parametrize("over, exc, note", [
    (dict(cleavage_sites=np.array([0, 3, 6])), TypeError, "cleavage_sites"),
    (dict(cleavage_sites=i32(0, 3, 6)[None, :]), TypeError, "cleavage_sites"),
    (dict(masses=np.ones(6, np.float32)), TypeError, "masses"),
    (dict(min_length=1.5), TypeError, "min_length"),
    (dict(max_length=2**63), OverflowError, "max_length"),
    (dict(missed_cleavages="1"), TypeError, "missed_cleavages"),
    (dict(mass_h2o="w"), TypeError, "mass_h2o"),
    # conversion of every argument comes before the contiguity tests
    (dict(cleavage_sites=np.zeros(6, np.int32)[::2], mass_h2o=None), TypeError, "mass_h2o"),
])
def test_constructor_conversion_errors(cls, over, exc, note):
    with pytest.raises(exc) as info:
        build(cls, **over)
    names = {"masses": "token_masses" if cls is SpecificDigest else "residue_masses"}
    assert f"while processing '{names.get(note, note)}'" in info.value.__notes__


@pytest.mark.parametrize("cls", [SpecificDigest, *SEMI])
@pytest.mark.parametrize("over", [dict(cleavage_sites=np.zeros(6, np.int32)[::2]), dict(masses=np.ones(12)[::2])])
def test_constructor_refuses_strided_arrays(cls, over):
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        build(cls, **over)


@pytest.mark.parametrize("sites, masses, ok", [
    (i32(0, 5, 9, 14), np.ones(2), False),
    (i32(0, 5, 9, 14), np.ones(3), True),
    (i32(0, 5, 9, 14), np.ones(7), True),
    (i32(), np.ones(0), True),
    (i32(14, 0, 9, 5), np.ones(3), True),  # unordered sites are accepted here
])
def test_specific_token_mass_count(sites, masses, ok):
    if ok:
        obj = SpecificDigest(sites, masses, -100, 100, 3, 0.0)
        same_stream(drain(obj, (2,)), ref_specific(sites.tolist(), masses.tolist(), -100, 100, 3, 0.0))
    else:
        with pytest.raises(ValueError, match="^token_masses must have at least len\\(cleavage_sites\\) - 1 entries$"):
            SpecificDigest(sites, masses, 1, 100, 1, 0.0)


@pytest.mark.parametrize("cls", SEMI)
@pytest.mark.parametrize("sites, message", [
    (i32(-1, 3, 6), "cleavage site out of range for the residue/token arrays"),
    (i32(0, 3, 7), "cleavage site out of range for the residue/token arrays"),
    (i32(0, 7, 2), "cleavage site out of range for the residue/token arrays"),  # range test comes first
    (i32(0, 3, 3, 6), "cleavage sites must be strictly ascending"),
    (i32(0, 4, 3, 6), "cleavage sites must be strictly ascending"),
    (i32(0, 3, 0), "cleavage sites must be strictly ascending"),  # would read before the residues (C)
    (i32(0, 6, 3), "cleavage sites must be strictly ascending"),  # would read past the residues (N)
    (i32(0, 6, 6), "cleavage sites must be strictly ascending"),
])
def test_semi_site_validation(cls, sites, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        cls(sites, np.ones(6), 1, 100, 1, 0.0)


@pytest.mark.parametrize("cls", SEMI)
@pytest.mark.parametrize("sites", [i32(0, 3, 6), i32(2, 4), i32(6), i32(1, 2, 3, 4, 5)])
def test_semi_accepts_ascending_in_range_sites(cls, sites):
    obj = cls(sites, np.ones(6), 1, 100, 1, 0.0)
    assert drain(obj) == REFERENCE[cls](sites.tolist(), [1.0] * 6, 1, 100, 1, 0.0)


@pytest.mark.parametrize("cls", [SpecificDigest, *SEMI])
@pytest.mark.parametrize("bad, exc, message", [
    (0, ValueError, "max must be a positive batch size"),
    (-3, ValueError, "max must be a positive batch size"),
    (1.0, TypeError, None),
    ("2", TypeError, None),
    (2**63, OverflowError, None),
])
def test_next_batch_bad_max_leaves_the_stream(cls, bad, exc, message):
    obj = build(cls)
    first = obj.next_batch(1)
    with pytest.raises(exc) as info:
        obj.next_batch(bad)
    if message:
        assert str(info.value) == message
    else:
        assert "while processing 'max'" in info.value.__notes__
    assert first + drain(obj, (2,)) == drain(build(cls))


@pytest.mark.parametrize("cls", [SpecificDigest, *SEMI])
@pytest.mark.parametrize("huge", [2**31, 2**62, 2**63 - 1])
def test_huge_max_returns_the_whole_stream(cls, huge):
    assert build(cls).next_batch(max=huge) == drain(build(cls), (1,))


@pytest.mark.parametrize("cls", [SpecificDigest, *SEMI])
def test_reentrant_next_batch_is_refused_and_released(cls):
    obj = build(cls)

    class Reenter:
        def __index__(self):
            return obj.next_batch(1)

    with pytest.raises(RuntimeError) as info:
        obj.next_batch(Reenter())
    assert str(info.value) == "Already borrowed"
    assert drain(obj) == drain(build(cls))


@pytest.mark.parametrize("cls", [SpecificDigest, *SEMI])
def test_reentrant_binding_error_comes_before_the_borrow(cls):
    obj = build(cls)

    class Reenter:
        def __index__(self):
            return obj.next_batch()  # missing argument: refused before the borrow is checked

    with pytest.raises(TypeError, match="missing 1 required positional argument: 'max'"):
        obj.next_batch(Reenter())
