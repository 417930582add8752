"""Submodule `sequence`: modified-sequence parsing, residue counts, precursor m/z."""
import math
import re

import numpy as np
import pytest
from pyteomics import mass, proforma

from quorvane.native._lib import sequence

MASS_H2O = 18.0105646837
MASS_PROTON = 1.00727646677
AA_MASSES = [
    0.0, 71.03711378471, math.nan, 103.00918478471, 115.02694302383001, 129.04259308796998,
    147.06841391298997, 57.02146372057, 137.05891185845002, 113.08406397713001, 113.08406397713001,
    128.09496301399997, 113.08406397713001, 131.04048491299, 114.04292744114001, 237.14772686284996,
    97.05276384885, 128.05857750527997, 156.10111102359997, 87.03202840427001, 101.04767846841,
    150.95363508471, 99.06841391299, 186.07931294985997, math.nan, 163.06332853254997, math.nan, 0.0,
]
AA20 = "ACDEFGHIKLMNPQRSTVWY"


def codes(text):
    return [27] + [ord(c) - 64 for c in text] + [27]


def test_registration_order():
    assert sequence.__all__ == ["compute_precursor_mzs", "count_amino_acids", "parse_modified_sequence"]
    assert sequence.__name__ == "quorvane.native._lib.sequence"
    assert sequence.compute_precursor_mzs.__text_signature__ == "(flat, lengths, charges, unimod_masses)"
    assert sequence.parse_modified_sequence.__doc__.splitlines()[0] == (
        "Parse and encode a modified peptide sequence into numerical representations.")
    assert sequence.count_amino_acids.__doc__.splitlines()[0] == (
        "Count amino acids in a modified sequence, excluding modification annotations.")
    assert sequence.compute_precursor_mzs.__doc__.splitlines()[0] == (
        "Compute precursor m/z for a batch of peptides packed as a flat modcode buffer.")


# ---------------------------------------------------------------------------
# parse_modified_sequence

@pytest.mark.parametrize("text, aas, sites, types", [
    ("AC(UniMod:4)DEFGH", [27, 1, 3, 4, 5, 6, 7, 8, 27], [2], [4]),
    ("PEPTIDE", [27, 16, 5, 16, 20, 9, 4, 5, 27], [], []),
    (".PEPTIDE.", [27, 16, 5, 16, 20, 9, 4, 5, 27], [], []),
    (".", [27], [], []),
    ("peptide", [27], [], []),
    ("", [], [], []),
    ("(UniMod:1)PEPTIDE", [27, 16, 5, 16, 20, 9, 4, 5, 27], [0], [1]),
    (".PEPTIDE.(UniMod:2)", [27, 16, 5, 16, 20, 9, 4, 5, 27], [8], [2]),
    ("AC(UniMod:007)", [27, 1, 3, 27], [2], [7]),
    ("C(UniMod:4)(UniMod:35)", [27, 3, 21, 13, 27], [1], [4]),
    ("M(Oxidation)", [27, 13, 15, 27], [], []),
    ("C[+57]K", [27, 3, 11, 27], [], []),
    ("M(UniMod:35)M(UniMod:35)K", [27, 13, 13, 11, 27], [1, 2], [35, 35]),
    ("A(UniMod:9223372036854775807)", [27, 1, 27], [1], [2**63 - 1]),
    # An annotation binds only right after a residue or a marker.
    ("A-(UniMod:4)K", [27, 1, 21, 13, 11, 27], [], []),
    ("Aé(UniMod:4)", [27, 1, 21, 13, 27], [], []),  # the two UTF-8 bytes of é are skipped
])
def test_parse_cases(text, aas, sites, types):
    got, got_sites, got_types = sequence.parse_modified_sequence(text)
    assert got.dtype == np.int32 and got.ndim == 1
    assert got.tolist() == aas
    assert (got_sites, got_types) == (sites, types)
    assert type(got_sites) is list and type(got_types) is list


@pytest.mark.parametrize("text, message", [
    ("AC(UniMod:4", "malformed UniMod annotation in sequence at byte 12"),
    ("AC(UniMod:4]D", "malformed UniMod annotation in sequence at byte 12"),
    (".AC(UniMod:4]D", "malformed UniMod annotation in sequence at byte 12"),
    ("A(UniMod:", "malformed UniMod annotation in sequence at byte 10"),
    ("A(UniMod:x)", "malformed UniMod annotation in sequence at byte 10"),
    ("AC(UniMod:)D", "UniMod ID overflow"),
    ("A(UniMod:" + "9" * 20 + ")", "UniMod ID overflow"),
    ("A(UniMod:9223372036854775808)", "UniMod ID overflow"),
])
def test_parse_errors(text, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        sequence.parse_modified_sequence(text)


def to_proforma(peptide, mods):
    """peptide + {site: id} -> ProForma text and the same in the (UniMod:n) notation."""
    ours = "".join(aa + (f"(UniMod:{mods[i + 1]})" if i + 1 in mods else "") for i, aa in enumerate(peptide))
    theirs = "".join(aa + (f"[UNIMOD:{mods[i + 1]}]" if i + 1 in mods else "") for i, aa in enumerate(peptide))
    if 0 in mods:
        ours, theirs = f".(UniMod:{mods[0]})" + ours, f"[UNIMOD:{mods[0]}]-" + theirs
    n = len(peptide) + 1
    if n in mods:
        ours, theirs = ours + f".(UniMod:{mods[n]})", theirs + f"-[UNIMOD:{mods[n]}]"
    return ours, theirs


def test_parse_against_proforma(rng):
    for _ in range(200):
        peptide = "".join(rng.choice(list(AA20), rng.integers(1, 25)))
        sites = rng.choice(len(peptide) + 2, rng.integers(0, 4), replace=False)
        mods = {int(s): int(rng.integers(1, 2000)) for s in sites}
        ours, theirs = to_proforma(peptide, mods)
        residues, props = proforma.parse(theirs)
        expected_sites, expected_types = [], []
        for m in props["n_term"]:
            expected_sites.append(0)
            expected_types.append(int(m.value))
        for i, (_, res_mods) in enumerate(residues):
            for m in res_mods or []:
                expected_sites.append(i + 1)
                expected_types.append(int(m.value))
        for m in props["c_term"]:
            expected_sites.append(len(residues) + 1)
            expected_types.append(int(m.value))
        aas, got_sites, got_types = sequence.parse_modified_sequence(ours)
        assert aas.tolist() == codes("".join(r for r, _ in residues))
        assert (got_sites, got_types) == (expected_sites, expected_types), ours


def test_parse_type_error_names_argument():
    with pytest.raises(TypeError) as e:
        sequence.parse_modified_sequence(b"PEPTIDE")
    assert "while processing 'modified_sequence'" in e.value.__notes__


# ---------------------------------------------------------------------------
# count_amino_acids

@pytest.mark.parametrize("text, n", [
    ("AC(UniMod:4)DEF", 5),
    ("_[Acetyl]M[Oxidation]PEPTIDE_", 8),
    ("A)BC(D", 2),
    ("", 0),
    ("PEPTIDE", 7),
    ("A(B]C", 2),  # bracket kinds are not matched against each other
    ("A{B}<C>", 3),
    ("peptide", 0),
    ("M(ox(nested)X)K", 2),
    ("ÄBC", 2),
])
def test_count_amino_acids(text, n):
    assert sequence.count_amino_acids(text) == n


def test_count_type_error():
    with pytest.raises(TypeError) as e:
        sequence.count_amino_acids(7)
    assert "while processing 'modified_sequence'" in e.value.__notes__


# ---------------------------------------------------------------------------
# compute_precursor_mzs

def reference_precursor_mzs(flat, lengths, charges, unimod):
    """Water first, then residue and modification per token, in float64."""
    out, o = [], 0
    for length, z in zip(lengths.tolist(), charges.tolist()):
        m = MASS_H2O
        for t in flat[o:o + length].tolist():
            m = m + AA_MASSES[t & 0xFF]
            if t >> 16:
                m = m + float(unimod[t >> 16])
        zf = np.float64(z)
        with np.errstate(divide="ignore", invalid="ignore"):
            out.append((zf * MASS_PROTON + m) / zf)
        o += length
    return np.array(out, np.float64)


def random_batch(rng, n, with_oddities=False):
    lengths, flat, peptides = [], [], []
    for _ in range(n):
        pep = "".join(rng.choice(list(AA20), rng.integers(0, 30)))
        toks = codes(pep)
        for k in range(len(toks)):
            if rng.random() < 0.15:
                toks[k] |= int(rng.integers(1, 64)) << 16
            if with_oddities and rng.random() < 0.1:
                toks[k] |= int(rng.integers(1, 256)) << 8  # ignored bits
        if with_oddities and rng.random() < 0.1:
            toks.insert(1, int(rng.integers(1, 64)) << 16)  # code 0: modification only
        peptides.append((pep, toks))
        lengths.append(len(toks))
        flat.extend(toks)
    return (np.array(flat, np.uint32), np.array(lengths, np.int64),
            rng.integers(1, 6, n).astype(np.int64), peptides)


def test_precursor_bit_for_bit(rng):
    unimod = rng.uniform(-50, 500, 64)
    flat, lengths, charges, _ = random_batch(rng, 400, with_oddities=True)
    flat = np.concatenate([flat, np.full(5, 0xFFFFFFFF, np.uint32)])  # a tail that is not read
    got = sequence.compute_precursor_mzs(flat, lengths, charges, unimod)
    assert got.dtype == np.float64 and got.shape == (400,)
    np.testing.assert_array_equal(got, reference_precursor_mzs(flat, lengths, charges, unimod))


def test_precursor_every_residue_code():
    flat = np.array([tok for c in range(28) for tok in (27, c, 27)], np.uint32)
    lengths, charges = np.full(28, 3, np.int64), np.full(28, 2, np.int64)
    got = sequence.compute_precursor_mzs(flat, lengths, charges, np.zeros(0))
    np.testing.assert_array_equal(got, reference_precursor_mzs(flat, lengths, charges, np.zeros(0)))
    assert np.isnan(got[[2, 24, 26]]).all() and np.isfinite(np.delete(got, [2, 24, 26])).all()
    assert got[9] == got[10] == got[12]  # I, J and L share one mass


def test_precursor_against_pyteomics(rng):
    unimod = rng.uniform(1, 300, 64)
    flat, lengths, charges, peptides = random_batch(rng, 300)
    got = sequence.compute_precursor_mzs(flat, lengths, charges, unimod)
    for i, (pep, toks) in enumerate(peptides):
        mod_mass = sum(float(unimod[t >> 16]) for t in toks if t >> 16)
        z = int(charges[i])
        expected = (mass.fast_mass(pep) + mod_mass + z * mass.nist_mass["H+"][0][0]) / z
        assert got[i] == pytest.approx(expected, rel=1e-9, abs=0)


@pytest.mark.parametrize("tokens, charge, expected", [
    ([], 1, (1 * MASS_PROTON + MASS_H2O) / 1),
    ([27, 7, 27], 1, (1 * MASS_PROTON + (((MASS_H2O + 0.0) + AA_MASSES[7]) + 0.0)) / 1),
    ([27, 7, 27], 2, (2 * MASS_PROTON + (((MASS_H2O + 0.0) + AA_MASSES[7]) + 0.0)) / 2),
    ([27, 7, 27], 0, math.inf),
    ([27, 7, 27], -1, (-1 * MASS_PROTON + (((MASS_H2O + 0.0) + AA_MASSES[7]) + 0.0)) / -1),
    ([27, 2, 27], 1, math.nan),
    ([27, 24, 27], 1, math.nan),
    ([27, 26, 27], 1, math.nan),
    ([27, 7 | 0xFF00, 27], 1, (1 * MASS_PROTON + (((MASS_H2O + 0.0) + AA_MASSES[7]) + 0.0)) / 1),
    ([0 | (1 << 16)], 1, (1 * MASS_PROTON + ((MASS_H2O + 0.0) + 42.5)) / 1),
    ([0], 1, (1 * MASS_PROTON + MASS_H2O) / 1),
])
def test_precursor_cases(tokens, charge, expected):
    unimod = np.array([np.nan, 42.5])  # entry 0 is never read
    got = sequence.compute_precursor_mzs(np.array(tokens, np.uint32), np.array([len(tokens)]),
                                         np.array([charge]), unimod)
    np.testing.assert_array_equal(got, [expected])


def test_precursor_empty_batch_reads_no_token():
    got = sequence.compute_precursor_mzs(np.full(3, 0xFF, np.uint32), np.zeros(0, np.int64),
                                         np.zeros(0, np.int64), np.zeros(0))
    assert got.dtype == np.float64 and got.shape == (0,)


def test_precursor_unmodified_rows_accept_empty_table():
    got = sequence.compute_precursor_mzs(np.array(codes("PEPTIDE"), np.uint32), np.array([9]), np.array([2]),
                                         np.zeros(0))
    assert got[0] == pytest.approx(mass.fast_mass("PEPTIDE", charge=2), rel=1e-12)


@pytest.mark.parametrize("flat, lengths, charges, n_unimod, exc, message", [
    ([27, 1, 27], [3], [1, 2], 4, ValueError, "charges and lengths must have the same length"),
    ([27, 1, 27], [3, -1], [1, 1], 4, ValueError, "lengths must be non-negative"),
    ([27, 1, 27], [2, 2], [1, 1], 4, ValueError, "lengths exceed the flat modcode buffer"),
    ([27, 28, 27], [3], [1], 4, IndexError, "aa_masses index 28 out of bounds for table of length 28"),
    ([27, 0xFF, 27], [3], [1], 4, IndexError, "aa_masses index 255 out of bounds for table of length 28"),
    ([27, 1 | (4 << 16), 27], [3], [1], 4, IndexError, "unimod_masses index 4 out of bounds for table of length 4"),
    ([27, 1 | (1 << 16), 27], [3], [1], 0, IndexError, "unimod_masses index 1 out of bounds for table of length 0"),
    # The residue check of a token comes before its modification check.
    ([27, 30 | (9 << 16), 27], [3], [1], 4, IndexError, "aa_masses index 30 out of bounds for table of length 28"),
    # Rows are checked when the walk reaches them: a bad token in row 1 wins over a bad length in row 2.
    ([27, 27, 27, 99, 27], [2, 3, -1], [1, 1, 1], 4, IndexError, "aa_masses index 99"),
    ([27, 27, 27, 1, 27], [2, 3, -1], [1, 1, 1], 4, ValueError, "lengths must be non-negative"),
])
def test_precursor_errors(flat, lengths, charges, n_unimod, exc, message):
    with pytest.raises(exc, match="^" + re.escape(message)):
        sequence.compute_precursor_mzs(np.array(flat, np.uint32), np.array(lengths, np.int64),
                                       np.array(charges, np.int64), np.zeros(n_unimod))


def test_precursor_bad_token_after_valid_rows(rng):
    flat, lengths, charges, _ = random_batch(rng, 5)
    o = int(lengths[:3].sum())
    flat[o + 1] = 40
    with pytest.raises(IndexError, match="aa_masses index 40"):
        sequence.compute_precursor_mzs(flat, lengths, charges, np.zeros(64))


@pytest.mark.parametrize("name, bad", [
    ("flat", np.zeros(3, np.int32)),
    ("lengths", np.zeros(1, np.int32)),
    ("charges", np.zeros((1, 1), np.int64)),
    ("unimod_masses", [0.0]),
])
def test_precursor_argument_types(name, bad):
    args = {"flat": np.zeros(3, np.uint32), "lengths": np.array([3]), "charges": np.array([1]),
            "unimod_masses": np.zeros(2)}
    args[name] = bad
    with pytest.raises(TypeError) as e:
        sequence.compute_precursor_mzs(**args)
    assert f"while processing '{name}'" in e.value.__notes__


def test_precursor_non_contiguous():
    flat = np.zeros(6, np.uint32)[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        sequence.compute_precursor_mzs(flat, np.array([3]), np.array([1]), np.zeros(2))
    # An empty strided array passes.
    got = sequence.compute_precursor_mzs(np.zeros(0, np.uint32), np.zeros(4, np.int64)[::2][:0],
                                         np.zeros(0, np.int64), np.zeros(2))
    assert got.shape == (0,)
