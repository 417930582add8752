"""Submodule `fragments`: fragment identifiers, fragment m/z and the sparse batch fill."""
import math
import re

import numpy as np
import pytest
from pyteomics import mass

from quorvane.native._lib import fragments

MASS_H2O = 18.0105646837
MASS_PROTON = 1.00727646677
MASS_NH3 = 17.02654910101
MASS_CO = 27.99491461956
AA_MASSES = [
    0.0, 71.03711378471, math.nan, 103.00918478471, 115.02694302383001, 129.04259308796998,
    147.06841391298997, 57.02146372057, 137.05891185845002, 113.08406397713001, 113.08406397713001,
    128.09496301399997, 113.08406397713001, 131.04048491299, 114.04292744114001, 237.14772686284996,
    97.05276384885, 128.05857750527997, 156.10111102359997, 87.03202840427001, 101.04767846841,
    150.95363508471, 99.06841391299, 186.07931294985997, math.nan, 163.06332853254997, math.nan, 0.0,
]
LOSS_MASSES = [
    0.0, 18.0105646837, 17.02654910101, 27.99491461956, 43.98982923912, 97.97689520444999, 79.96633052074999,
    63.99828574784, 36.0211293674, 35.03711378471, 34.05309820202, -21.982492814129998, -37.95643021323,
    -17.02654910101, -203.079372533,
]
DIAGNOSTIC_ION_MZS = [0.0, 204.087, 163.06, 147.065, 292.103, 308.098, 186.076, 168.066, 145.05, 274.092,
                      366.14, 348.13, 0.0]
Y_STUB = [0.0, 203.079372533, 406.158745066, 568.2115684975, 730.264391929, 892.3172153605001]
AA20 = "ACDEFGHIKLMNPQRSTVWY"
TYPES = ["b", "y", "c", "z", "a", "x", "t6", "t7", "t8", "diagnostic", "precursor"]
LOSSES = ["noloss", "H2O", "NH3", "CO", "CO2", "H3PO4", "HPO3", "CH4SO", "2H2O", "H2O+NH3", "2NH3", "+Na",
          "+K", "+NH3", "HexNAc"]


def fid(t, n=0, z=0, loss=0):
    return (t << 28) | (n << 16) | (z << 10) | loss


def modcode_of(peptide, mods=None):
    toks = [27] + [ord(c) - 64 for c in peptide] + [27]
    for site, uid in (mods or {}).items():
        toks[site] |= uid << 16
    return np.array(toks, np.uint32)


def test_registration_order():
    assert fragments.__all__ == [
        "encode_fragment_id", "decode_fragment_id", "encode_diagnostic_fragment", "fill_sparse_batch",
        "compute_fragment_mzs_from_ids", "parse_fragment_id", "parse_fragment_id_scalar"]
    assert fragments.__name__ == "quorvane.native._lib.fragments"
    assert fragments.fill_sparse_batch.__text_signature__ == (
        "(mzs_5d, ints_5d, ids_flat, min_int, out_ids, out_mzs, out_ints, out_counts)")
    assert fragments.encode_fragment_id.__text_signature__ == (
        "(fragment_type, fragment_number, charge, loss, fragment_types, loss_types)")
    firsts = {
        "encode_fragment_id": "Encode a fragment ID into its 32-bit integer representation.",
        "encode_diagnostic_fragment": "Encode a diagnostic fragment ID from a slot index and charge state.",
        "compute_fragment_mzs_from_ids": "Compute fragment m/z values for an encoded fragment-ID set and a ModCode array.",
        "fill_sparse_batch": "Fill pre-allocated arrays with filtered, m/z-sorted sparse fragments per batch row.",
    }
    for name, line in firsts.items():
        assert getattr(fragments, name).__doc__.splitlines()[0] == line


# ---------------------------------------------------------------------------
# identifiers

@pytest.mark.parametrize("t, n, z, loss, expected", [
    ("b", 7, 2, "noloss", 7 * 2**16 + 2 * 2**10),
    ("y", 3, 1, "H2O", 2**28 + 3 * 2**16 + 2**10 + 1),
    ("precursor", 0, 3, "HexNAc", 10 * 2**28 + 3 * 2**10 + 14),
    ("b", 4096, 0, "noloss", 2**28),                 # number spills into the type field
    ("b", 0, 64, "noloss", 2**16),                   # charge spills into the number field
    ("b", 0, -1, "noloss", 2**32 - 2**10),           # negative: every bit from the field upwards
    ("b", -1, 0, "noloss", 2**32 - 2**16),
])
def test_encode_fragment_id(t, n, z, loss, expected):
    got = fragments.encode_fragment_id(t, n, z, loss, TYPES, LOSSES)
    assert got == expected


def test_encode_lookup_rules():
    assert fragments.encode_fragment_id("y", 1, 1, "x", ("b", "y", "y"), ["x", "x"]) == fid(1, 1, 1, 0)
    # A type code of 16 or more loses its high bits; a loss code of 1024 or more sets charge bits.
    many = [f"t{i}" for i in range(17)]
    assert fragments.encode_fragment_id("t16", 0, 0, "l1024", many, [f"l{i}" for i in range(1025)]) == 2**10
    for bad in ("B", "b ", " b"):
        with pytest.raises(ValueError, match=re.escape(f"Invalid fragment type: {bad}.")):
            fragments.encode_fragment_id(bad, 1, 1, "noloss", TYPES, LOSSES)


@pytest.mark.parametrize("t, loss, message", [
    ("q", "noloss", 'Invalid fragment type: q. Expected one of ["b", "y"].'),
    ("q", "nope", 'Invalid fragment type: q. Expected one of ["b", "y"].'),  # type first
    ("y", "nope", 'Invalid loss type: nope. Expected one of ["noloss", "H2O"].'),
])
def test_encode_errors(t, loss, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        fragments.encode_fragment_id(t, 1, 1, loss, ["b", "y"], ["noloss", "H2O"])


def test_encode_message_escapes_names():
    with pytest.raises(ValueError) as e:
        fragments.encode_fragment_id("q", 1, 1, "noloss", ['a"b', "c\\d", "e\nf"], ["noloss"])
    assert str(e.value) == 'Invalid fragment type: q. Expected one of ["a\\"b", "c\\\\d", "e\\nf"].'


@pytest.mark.parametrize("args, exc, name", [
    ((1, 1, 1, "noloss", TYPES, LOSSES), TypeError, "fragment_type"),
    (("b", 1.5, 1, "noloss", TYPES, LOSSES), TypeError, "fragment_number"),
    (("b", 2**63, 1, "noloss", TYPES, LOSSES), OverflowError, "fragment_number"),
    (("b", 1, 1, "noloss", "by", LOSSES), TypeError, "fragment_types"),
    (("b", 1, 1, "noloss", TYPES, ["noloss", 3]), TypeError, "loss_types"),
    (("b", 1, 1, "noloss", TYPES, 5), TypeError, "loss_types"),
])
def test_encode_argument_errors(args, exc, name):
    with pytest.raises(exc) as e:
        fragments.encode_fragment_id(*args)
    assert f"while processing '{name}'" in e.value.__notes__


def test_encode_diagnostic_fragment():
    assert fragments.encode_diagnostic_fragment(3, 1, 9) == 9 * 2**28 + 3 * 2**16 + 2**10
    assert fragments.parse_fragment_id_scalar(fragments.encode_diagnostic_fragment(3, 1, 9)) == (9, 3, 1, 0)
    assert fragments.encode_diagnostic_fragment(slot=0, charge=-1, diagnostic_frag_type=0) == 2**32 - 2**10
    assert fragments.encode_diagnostic_fragment(4096, 0, 8) == 9 * 2**28


@pytest.mark.parametrize("value, text", [
    (fid(0, 7, 2, 0), "b7^2/noloss"),
    (fid(1, 12, 1, 1), "y12^1/H2O"),
    (fid(10, 0, 3, 14), "precursor0^3/HexNAc"),
])
def test_decode(value, text):
    assert fragments.decode_fragment_id(value, TYPES, LOSSES) == text


@pytest.mark.parametrize("value, types, losses, message", [
    (fid(2), ["b", "y"], ["noloss"], "Invalid fragment type: 2. Expected 0-1."),
    (fid(2, loss=5), ["b", "y"], ["noloss"], "Invalid fragment type: 2. Expected 0-1."),
    (fid(1, loss=1), ["b", "y"], ["noloss"], "Invalid loss type: 1. Expected 0-0."),
    (fid(0), [], ["noloss"], "Invalid fragment type: 0. Expected 0--1."),
    (fid(0), ["b"], [], "Invalid loss type: 0. Expected 0--1."),
])
def test_decode_errors(value, types, losses, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        fragments.decode_fragment_id(value, types, losses)


@pytest.mark.parametrize("value", [-1, 2**32])
def test_u32_arguments_refuse_out_of_range(value):
    for call in (lambda: fragments.decode_fragment_id(value, TYPES, LOSSES),
                 lambda: fragments.parse_fragment_id_scalar(value)):
        with pytest.raises(OverflowError) as e:
            call()
        assert "while processing 'fragment_id'" in e.value.__notes__


def test_parse_fragment_id_matches_bit_fields(rng):
    ids = rng.integers(0, 2**32, 1000, dtype=np.uint64).astype(np.uint32)
    ids[:2] = [0, 2**32 - 1]
    parts = fragments.parse_fragment_id(ids)
    expected = (ids >> 28, (ids >> 16) & 0xFFF, (ids >> 10) & 0x3F, ids & 0x3FF)
    assert len(parts) == 4
    for got, want in zip(parts, expected):
        assert got.dtype == np.int32
        np.testing.assert_array_equal(got, want.astype(np.int32))
    for i in (0, 1, 517):
        assert fragments.parse_fragment_id_scalar(int(ids[i])) == tuple(int(p[i]) for p in parts)
    assert fragments.parse_fragment_id_scalar(2**32 - 1) == (15, 4095, 63, 1023)


def test_parse_fragment_id_empty_and_strided():
    parts = fragments.parse_fragment_id(np.zeros(0, np.uint32))
    assert [p.shape for p in parts] == [(0,)] * 4 and all(p.dtype == np.int32 for p in parts)
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        fragments.parse_fragment_id(np.zeros(4, np.uint32)[::2])
    with pytest.raises(TypeError) as e:
        fragments.parse_fragment_id(np.zeros(4, np.int32))
    assert "while processing 'fragment_ids'" in e.value.__notes__


def test_round_trip(rng):
    for _ in range(200):
        t, n, z, loss = int(rng.integers(0, 11)), int(rng.integers(0, 4096)), int(rng.integers(0, 64)), int(
            rng.integers(0, 15))
        value = fragments.encode_fragment_id(TYPES[t], n, z, LOSSES[loss], TYPES, LOSSES)
        assert fragments.parse_fragment_id_scalar(value) == (t, n, z, loss)
        assert fragments.decode_fragment_id(value, TYPES, LOSSES) == f"{TYPES[t]}{n}^{z}/{LOSSES[loss]}"


# ---------------------------------------------------------------------------
# compute_fragment_mzs_from_ids

def reference_fragment_mzs(tokens, ids, unimod):
    """The ladder sums in the specified order, in float64."""
    m = []
    for t in tokens:
        v = AA_MASSES[t & 0xFF]
        if t >> 16:
            v = v + float(unimod[t >> 16])
        m.append(v)
    k = len(m)
    n_frag = k - 3 if k >= 3 else 0
    fwd, s = [], 0.0
    for v in m:
        s = s + v
        fwd.append(s)
    bwd, r = [], 0.0
    for v in reversed(m):
        r = r + v
        bwd.append(r)
    precursor = fwd[-1] + MASS_H2O if k else MASS_H2O
    out = []
    for i in ids:
        t, n, z, loss = i >> 28, (i >> 16) & 0xFFF, (i >> 10) & 0x3F, i & 0x3FF
        if t == 9:
            out.append(DIAGNOSTIC_ION_MZS[n] if n < 13 else 0.0)
            continue
        if t == 10:
            base = Y_STUB[n] + precursor
        else:
            assert 1 <= n <= n_frag
            ladder = bwd[n] + MASS_H2O if t in (1, 3, 5) else fwd[n]
            base = [0.0, 0.0, MASS_NH3, -MASS_NH3, -MASS_CO, MASS_CO][t] + ladder
        num = base - LOSS_MASSES[loss]
        with np.errstate(divide="ignore", invalid="ignore"):
            out.append(float(np.float64(num) / np.float64(z)) + MASS_PROTON)
    return np.array(out, np.float64)


def random_ids(rng, n_frag, count):
    ids = []
    for _ in range(count):
        t = int(rng.choice([0, 1, 2, 3, 4, 5, 9, 10]))
        if t == 9:
            n = int(rng.integers(0, 20))
        elif t == 10:
            n = int(rng.integers(0, 6))
        else:
            n = int(rng.integers(1, n_frag + 1))
        ids.append(fid(t, n, int(rng.integers(0, 6)), int(rng.integers(0, 15))))
    return ids


def test_fragment_mzs_bit_for_bit(rng):
    unimod = rng.uniform(-30, 400, 50)
    for _ in range(100):
        pep = "".join(rng.choice(list(AA20), rng.integers(2, 30)))
        toks = modcode_of(pep).tolist()
        for k in range(len(toks)):
            if rng.random() < 0.2:
                toks[k] |= int(rng.integers(1, 50)) << 16
        ids = random_ids(rng, len(pep) - 1, 40)
        got = fragments.compute_fragment_mzs_from_ids(np.array(toks, np.uint32), np.array(ids, np.uint32), unimod)
        assert got.dtype == np.float64
        np.testing.assert_array_equal(got, reference_fragment_mzs(toks, ids, unimod))


# (type code, pyteomics ion type, offset of the system's value from pyteomics')
SERIES = [(0, "b", 0.0), (1, "y", 0.0), (2, "c", 0.0), (3, "z", 0.0), (4, "a", 0.0),
          (5, "x", 2 * 1.00782503207)]  # x here is y + CO, pyteomics' x is y + CO - 2H


@pytest.mark.parametrize("code, ion, offset", SERIES)
def test_fragment_mzs_against_pyteomics(rng, code, ion, offset):
    unimod = np.zeros(64)
    unimod[4] = 57.021464
    for _ in range(30):
        pep = "".join(rng.choice(list(AA20), rng.integers(2, 25)))
        mods = {i + 1: 4 for i, aa in enumerate(pep) if aa == "C"}
        f = len(pep) - 1
        ids = [fid(code, n, z) for n in range(1, f + 1) for z in (1, 2, 3)]
        got = fragments.compute_fragment_mzs_from_ids(modcode_of(pep, mods), np.array(ids, np.uint32), unimod)
        for value, i in zip(got, ids):
            n, z = (i >> 16) & 0xFFF, (i >> 10) & 0x3F
            part = pep[:n] if code in (0, 2, 4) else pep[-n:]
            expected = (mass.fast_mass(part, ion_type=ion, charge=z) + part.count("C") * 57.021464 / z + offset / z)
            assert value == pytest.approx(expected, rel=1e-9, abs=0)


def test_precursor_ion_against_pyteomics():
    pep = "LGEYGFQNALIVR"
    ids = [fid(10, 0, z) for z in (1, 2, 3)] + [fid(10, 1, 2), fid(10, 0, 2, 1)]
    got = fragments.compute_fragment_mzs_from_ids(modcode_of(pep), np.array(ids, np.uint32), np.zeros(1))
    expected = [mass.fast_mass(pep, charge=z) for z in (1, 2, 3)]
    expected += [(mass.fast_mass(pep) + 203.079372533) / 2 + MASS_PROTON,
                 (mass.fast_mass(pep) - mass.calculate_mass(formula="H2O")) / 2 + MASS_PROTON]
    np.testing.assert_allclose(got, expected, rtol=1e-9, atol=0)


def test_fragment_mzs_ga_row():
    toks = np.array([27, 7, 1, 27], np.uint32)
    ids = [fid(0, 1, 1), fid(1, 1, 1), fid(1, 1, 2, 1), fid(10, 0, 2), fid(10, 1, 2)]
    got = fragments.compute_fragment_mzs_from_ids(toks, np.array(ids, np.uint32), np.zeros(0))
    n1 = 0.0 + AA_MASSES[7]
    c1 = (0.0 + AA_MASSES[1]) + MASS_H2O
    m = (((0.0 + AA_MASSES[7]) + AA_MASSES[1]) + 0.0) + MASS_H2O
    expected = [(n1 - 0.0) / 1 + MASS_PROTON, (c1 - 0.0) / 1 + MASS_PROTON, (c1 - LOSS_MASSES[1]) / 2 + MASS_PROTON,
                (Y_STUB[0] + m) / 2 + MASS_PROTON, (Y_STUB[1] + m) / 2 + MASS_PROTON]
    np.testing.assert_array_equal(got, expected)


def test_fragment_mzs_special_ids():
    toks = modcode_of("PEPTIDE")
    ids = [fid(9, 1), fid(9, 0), fid(9, 12), fid(9, 13), fid(9, 4095), fid(9, 3, 5, 1023),
           fid(0, 1, 0), fid(0, 2, 1, 14)]
    got = fragments.compute_fragment_mzs_from_ids(toks, np.array(ids, np.uint32), np.zeros(0))
    b2 = (0.0 + AA_MASSES[16]) + AA_MASSES[5]
    np.testing.assert_array_equal(got, [204.087, 0.0, 0.0, 0.0, 0.0, 147.065, math.inf,
                                        (b2 + 203.079372533) / 1 + MASS_PROTON])


def test_fragment_mzs_terminal_modifications():
    unimod = np.zeros(8)
    unimod[1], unimod[2] = 42.010565, 0.984016
    ids = np.array([fid(0, 2, 1), fid(1, 2, 1), fid(10, 0, 1)], np.uint32)
    plain = fragments.compute_fragment_mzs_from_ids(modcode_of("PEPTIDE"), ids, unimod)
    nterm = fragments.compute_fragment_mzs_from_ids(modcode_of("PEPTIDE", {0: 1}), ids, unimod)
    cterm = fragments.compute_fragment_mzs_from_ids(modcode_of("PEPTIDE", {8: 2}), ids, unimod)
    np.testing.assert_allclose(nterm - plain, [42.010565, 0.0, 42.010565], atol=1e-9)
    np.testing.assert_allclose(cterm - plain, [0.0, 0.984016, 0.984016], atol=1e-9)


def test_fragment_mzs_empty_ids_skip_tokens():
    got = fragments.compute_fragment_mzs_from_ids(np.array([0xFF, 5 << 16], np.uint32), np.zeros(0, np.uint32),
                                                  np.zeros(0))
    assert got.dtype == np.float64 and got.shape == (0,)


@pytest.mark.parametrize("tokens, ids, message", [
    ("PEPTIDE", [fid(0, 1), fid(7, 1), fid(0, 1)],
     "Unsupported fragment type: 7. Expected 0 (b), 1 (y), 2 (c), 3 (z), 4 (a), 5 (x), 9 (diagnostic), "
     "or 10 (precursor)."),
    ("PEPTIDE", [fid(6)], "Unsupported fragment type: 6."),
    ("PEPTIDE", [fid(8)], "Unsupported fragment type: 8."),
    ("PEPTIDE", [fid(11)], "Unsupported fragment type: 11."),
    ("PEPTIDE", [fid(15, 1, 1, 1023)], "Unsupported fragment type: 15."),
    ("PEPTIDE", [fid(0, 7, 1)], "Invalid fragment number: 7. Expected 1-6."),
    ("PEPTIDE", [fid(1, 0, 1)], "Invalid fragment number: 0. Expected 1-6."),
    ("PEPTIDE", [fid(5, 7, 1, 99)], "Invalid fragment number: 7. Expected 1-6."),  # number before loss
    ("A", [fid(10, 0, 1), fid(0, 1, 1)], "Invalid fragment number: 1. Expected 1-0."),
    ("", [fid(1, 1, 1)], "Invalid fragment number: 1. Expected 1-0."),
    ("PEPTIDE", [fid(10, 6, 1)], "Unsupported Y-stub index: 6."),
    ("PEPTIDE", [fid(10, 6, 1, 99)], "Unsupported Y-stub index: 6."),
    ("PEPTIDE", [fid(10, 1, 1, 15)], "Unknown loss type index: 15."),
    ("PEPTIDE", [fid(0, 1, 1, 1023)], "Unknown loss type index: 1023."),
])
def test_fragment_mzs_errors(tokens, ids, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        fragments.compute_fragment_mzs_from_ids(modcode_of(tokens), np.array(ids, np.uint32), np.zeros(2))


def test_fragment_mzs_short_rows_serve_types_9_and_10():
    for toks in ([], [27], [27, 27], [27, 7, 27]):
        got = fragments.compute_fragment_mzs_from_ids(np.array(toks, np.uint32),
                                                      np.array([fid(9, 1), fid(10, 0, 1)], np.uint32), np.zeros(0))
        assert got[0] == 204.087
        assert got[1] == (0.0 + (sum([0.0] + [AA_MASSES[t] for t in toks]) + MASS_H2O)) / 1 + MASS_PROTON


@pytest.mark.parametrize("tokens, n_unimod, message", [
    ([27, 28, 27], 2, "aa_masses index 28 out of bounds for table of length 28"),
    ([27, 0x1FF, 27], 2, "aa_masses index 255 out of bounds for table of length 28"),
    ([27, 1 | (2 << 16), 27], 2, "unimod_masses index 2 out of bounds for table of length 2"),
    ([27, 1 | (1 << 16), 27], 0, "unimod_masses index 1 out of bounds for table of length 0"),
])
def test_fragment_mzs_token_errors_are_value_errors(tokens, n_unimod, message):
    # Token errors come before any identifier is looked at, even an unsupported one.
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        fragments.compute_fragment_mzs_from_ids(np.array(tokens, np.uint32), np.array([fid(7)], np.uint32),
                                                np.zeros(n_unimod))


def test_fragment_mzs_nan_residue_and_ignored_bits():
    ids = np.array([fid(0, 1, 1), fid(1, 1, 1)], np.uint32)
    got = fragments.compute_fragment_mzs_from_ids(np.array([27, 2, 1, 27], np.uint32), ids, np.zeros(0))
    assert math.isnan(got[0]) and not math.isnan(got[1])
    plain = fragments.compute_fragment_mzs_from_ids(modcode_of("PEPTIDE"), ids, np.zeros(0))
    noisy = fragments.compute_fragment_mzs_from_ids(modcode_of("PEPTIDE") | np.uint32(0xAB00), ids, np.zeros(0))
    np.testing.assert_array_equal(plain, noisy)


def test_fragment_mzs_long_peptide(rng):
    pep = "".join(rng.choice(list(AA20), 400))
    ids = random_ids(rng, 399, 200)
    toks = modcode_of(pep).tolist()
    got = fragments.compute_fragment_mzs_from_ids(np.array(toks, np.uint32), np.array(ids, np.uint32), np.zeros(1))
    np.testing.assert_array_equal(got, reference_fragment_mzs(toks, ids, np.zeros(1)))


@pytest.mark.parametrize("name", ["modcode", "fragment_ids", "unimod_masses"])
def test_fragment_mzs_argument_checks(name):
    args = {"modcode": modcode_of("PEPTIDE"), "fragment_ids": np.array([fid(0, 1, 1), fid(1, 2, 1)], np.uint32),
            "unimod_masses": np.zeros(4)}
    wrong = dict(args)
    wrong[name] = args[name].astype(np.int64)
    with pytest.raises(TypeError) as e:
        fragments.compute_fragment_mzs_from_ids(**wrong)
    assert f"while processing '{name}'" in e.value.__notes__
    strided = dict(args)
    strided[name] = np.repeat(args[name], 2)[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        fragments.compute_fragment_mzs_from_ids(**strided)


# ---------------------------------------------------------------------------
# fill_sparse_batch

def reference_fill(mzs, ints, ids, min_int, width):
    b = mzs.shape[0]
    gm, gi = mzs.reshape(b, -1), ints.reshape(b, -1)
    rows = []
    for r in range(b):
        kept = [c for c in range(len(ids)) if c < gi.shape[1] and gm[r, c] > 0 and float(gi[r, c]) >= min_int]
        kept.sort(key=lambda c: gm[r, c])  # stable
        assert len(kept) <= width
        rows.append(([int(ids[c]) for c in kept], [gm[r, c] for c in kept], [float(gi[r, c]) for c in kept]))
    return rows


def outputs(b, w, fill=-7):
    return (np.full((b, w), fill % 2**32, np.uint32), np.full((b, w), float(fill)), np.full((b, w), float(fill)),
            np.full(b, fill, np.int64))


def check_fill(mzs, ints, ids, min_int, width):
    outs = outputs(mzs.shape[0], width)
    assert fragments.fill_sparse_batch(mzs, ints, ids, min_int, *outs) is None
    for r, (rid, rmz, rint) in enumerate(reference_fill(mzs, ints, ids, min_int, width)):
        k = len(rid)
        assert outs[3][r] == k
        assert outs[0][r, :k].tolist() == rid
        np.testing.assert_array_equal(outs[1][r, :k], rmz)
        np.testing.assert_array_equal(outs[2][r, :k], rint)
        assert (outs[0][r, k:] == np.uint32(-7 % 2**32)).all() and (outs[1][r, k:] == -7).all()
    return outs


def test_fill_random_grids(rng):
    shape = (6, 2, 3, 2, 5)
    mzs = rng.uniform(-50, 1000, shape).round(0)  # rounding makes ties
    mzs[rng.random(shape) < 0.05] = np.nan
    ints = rng.uniform(0, 1, shape).astype(np.float32)
    ints[rng.random(shape) < 0.05] = np.nan
    ids = rng.integers(0, 2**32, 60, dtype=np.uint64).astype(np.uint32)
    for min_int in (0.3, 0.0, -math.inf):
        check_fill(mzs, ints, ids, min_int, 60)


@pytest.mark.parametrize("mz, intensity, kept", [
    (0.0, 1.0, False), (-1.0, 1.0, False), (math.nan, 1.0, False), (5.0, 0.5, True),
    (5.0, 0.49, False), (5.0, math.nan, False), (5.0, -math.inf, False), (math.inf, 1.0, True),
])
def test_fill_filter(mz, intensity, kept):
    outs = outputs(1, 2)
    fragments.fill_sparse_batch(np.array([[mz]]), np.array([[intensity]], np.float32), np.array([9], np.uint32),
                                0.5, *outs)
    assert outs[3][0] == int(kept)
    if kept:
        assert outs[0][0, 0] == 9 and outs[1][0, 0] == mz and outs[2][0, 0] == np.float32(intensity)


def test_fill_nan_min_int_keeps_nothing():
    outs = outputs(1, 2)
    fragments.fill_sparse_batch(np.ones((1, 2)), np.ones((1, 2), np.float32), np.arange(2, dtype=np.uint32),
                                math.nan, *outs)
    assert outs[3][0] == 0


def test_fill_ties_keep_grid_order_and_ints_widen_exactly():
    mzs = np.array([[300.0, 100.0, 300.0, 100.0, 200.0]])
    ints = np.array([[0.1, 0.2, 0.3, 0.4, 0.5]], np.float32)
    outs = check_fill(mzs, ints, np.array([10, 11, 12, 13, 14], np.uint32), 0.0, 5)
    assert outs[0][0].tolist() == [11, 13, 14, 10, 12]
    assert outs[2][0].tolist() == [float(np.float32(v)) for v in (0.2, 0.4, 0.5, 0.1, 0.3)]


def test_fill_shorter_intensity_grid_and_short_ids():
    mzs = np.arange(1, 13, dtype=np.float64).reshape(2, 6)
    ints = np.ones((2, 4), np.float32)
    outs = check_fill(mzs, ints, np.arange(6, dtype=np.uint32), 0.0, 6)
    assert outs[3].tolist() == [4, 4]  # cells 4 and 5 have no intensity
    outs = check_fill(mzs, np.ones((2, 6), np.float32), np.arange(3, dtype=np.uint32), 0.0, 6)
    assert outs[3].tolist() == [3, 3]


def test_fill_edge_sizes():
    # B = 0, n = 0 and W = 0 without passing cells.
    fragments.fill_sparse_batch(np.zeros((0, 3)), np.zeros((0, 3), np.float32), np.zeros(3, np.uint32), 0.0,
                                *outputs(0, 3))
    outs = check_fill(np.ones((2, 3)), np.ones((2, 3), np.float32), np.zeros(0, np.uint32), 0.0, 3)
    assert outs[3].tolist() == [0, 0] and (outs[0] == np.uint32(2**32 - 7)).all()
    check_fill(np.zeros((2, 3)), np.ones((2, 3), np.float32), np.zeros(3, np.uint32), 0.0, 0)
    # One-dimensional inputs: each row is a grid of one cell.
    outs = outputs(3, 1)
    fragments.fill_sparse_batch(np.ones(3), np.ones(3, np.float32), np.zeros(1, np.uint32), 0.0, *outs)
    assert outs[3].tolist() == [1, 1, 1]


def test_fill_width_error_leaves_documented_state():
    mzs = np.array([[2.0, 1.0, 0.0], [3.0, 2.0, 1.0], [5.0, 4.0, 0.0]])
    ints = np.ones((3, 3), np.float32)
    ids = np.array([1, 2, 3], np.uint32)
    check_fill(mzs[[0, 2]], ints[[0, 2]], ids, 0.0, 2)  # exactly W kept: no error
    outs = outputs(3, 2)
    with pytest.raises(ValueError, match=r"^kept fragments exceed out array width \(max_frags\)$"):
        fragments.fill_sparse_batch(mzs, ints, ids, 0.0, *outs)
    assert outs[3].tolist() == [2, -7, -7]           # row 1 keeps its old count
    assert outs[0][0].tolist() == [2, 1]             # row 0 complete and sorted
    assert outs[0][1].tolist() == [1, 2]             # row 1: first W kept cells, grid order
    assert (outs[1][2] == -7).all()                  # later rows untouched
    outs = outputs(1, 0)
    with pytest.raises(ValueError, match="max_frags"):
        fragments.fill_sparse_batch(mzs[:1], ints[:1], ids, 0.0, *outs)


def fill_args(b=2, g=3, w=3):
    return dict(mzs_5d=np.ones((b, g)), ints_5d=np.ones((b, g), np.float32), ids_flat=np.arange(g, dtype=np.uint32),
                min_int=0.0, out_ids=np.zeros((b, w), np.uint32), out_mzs=np.zeros((b, w)),
                out_ints=np.zeros((b, w)), out_counts=np.full(b, -1, np.int64))


@pytest.mark.parametrize("change, message", [
    (dict(ints_5d=np.ones((3, 3), np.float32)), "mzs_5d and ints_5d must have the same batch size"),
    (dict(out_counts=np.zeros(3, np.int64)), "output arrays must have batch_size rows"),
    (dict(out_ids=np.zeros((3, 3), np.uint32)), "output arrays must have batch_size rows"),
    (dict(ids_flat=np.arange(4, dtype=np.uint32)), "ids_flat is longer than the per-batch m/z grid"),
    # Column-major arrays would be read or written in the wrong element order.
    (dict(mzs_5d=np.asfortranarray(np.ones((2, 3)))), "mzs_5d / ints_5d must be C-contiguous with a consistent shape"),
    (dict(ints_5d=np.asfortranarray(np.ones((2, 3, 2), np.float32))),
     "mzs_5d / ints_5d must be C-contiguous with a consistent shape"),
    (dict(out_mzs=np.asfortranarray(np.zeros((2, 3)))),
     "out_ids / out_mzs / out_ints must be C-contiguous with the same shape"),
    (dict(out_ids=np.asfortranarray(np.zeros((2, 3), np.uint32))),
     "out_ids / out_mzs / out_ints must be C-contiguous with the same shape"),
    # Output matrices of other shapes would be addressed with out_ids' row width.
    (dict(out_ints=np.zeros((2, 2))), "out_ids / out_mzs / out_ints must be C-contiguous with the same shape"),
    (dict(out_mzs=np.zeros((4, 3))), "out_ids / out_mzs / out_ints must be C-contiguous with the same shape"),
    (dict(out_mzs=np.zeros((1, 3))), "out_ids / out_mzs / out_ints must be C-contiguous with the same shape"),
])
def test_fill_validation_writes_nothing(change, message):
    args = fill_args()
    args.update(change)
    before = {k: v.copy() for k, v in args.items() if k.startswith("out_")}
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        fragments.fill_sparse_batch(**args)
    for k, v in before.items():
        np.testing.assert_array_equal(args[k], v)


@pytest.mark.parametrize("name", ["mzs_5d", "ints_5d", "ids_flat", "out_ids", "out_mzs", "out_ints", "out_counts"])
def test_fill_strided_arrays_are_type_errors(name):
    args = fill_args()
    arr = args[name]
    args[name] = np.repeat(arr, 2, axis=-1)[..., ::2] if arr.ndim > 1 else np.repeat(arr, 2)[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        fragments.fill_sparse_batch(**args)


@pytest.mark.parametrize("name, bad", [
    ("mzs_5d", np.ones((2, 3), np.float32)),
    ("ints_5d", np.ones((2, 3))),
    ("ids_flat", np.zeros((1, 3), np.uint32)),
    ("min_int", "x"),
    ("out_ids", np.zeros(3, np.uint32)),
    ("out_counts", np.zeros(2, np.int32)),
])
def test_fill_argument_types(name, bad):
    args = fill_args()
    args[name] = bad
    with pytest.raises(TypeError) as e:
        fragments.fill_sparse_batch(**args)
    assert f"while processing '{name}'" in e.value.__notes__


def test_fill_borrow_conflicts_panic(analysis_panic):
    args = fill_args()
    shared = np.zeros((2, 3))
    args["out_mzs"] = args["out_ints"] = shared
    with pytest.raises(analysis_panic):
        fragments.fill_sparse_batch(**args)
    args = fill_args()
    args["out_mzs"] = args["mzs_5d"] = np.ones((2, 3))
    with pytest.raises(analysis_panic):
        fragments.fill_sparse_batch(**args)
    args = fill_args()
    args["out_counts"].setflags(write=False)
    with pytest.raises(analysis_panic):
        fragments.fill_sparse_batch(**args)


def test_fill_zero_dimensional_input_panics(analysis_panic):
    args = fill_args()
    args["mzs_5d"] = np.array(1.0)
    with pytest.raises(analysis_panic):
        fragments.fill_sparse_batch(**args)
    assert (args["out_counts"] == -1).all()
