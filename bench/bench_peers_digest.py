"""Library building against sagepy, pyopenms and pyteomics: tryptic digestion with peptide masses,
and b/y fragment m/z of every peptide.

Proteome: random proteins (typical residue frequencies). Digestion: after K or R unless P follows,
1 missed cleavage, lengths 7 to 25; every side starts from the protein strings.
- ours: the cleavage sites by one regular expression, segment masses by digest.compute_aa_mass,
  digest.SpecificDigest streaming (start, end, neutral mass, missed);
- sagepy: EnzymeParameters.digest and Peptide.from_digest(...).mono_isotopic (float32 masses);
- pyopenms: ProteaseDigestion("Trypsin").digest and AASequence.getMonoWeight;
- pyteomics: parser.cleave with the same rule and mass.fast_mass.
The peptide sets are checked equal per protein and the masses to 1e-6 Da (pyopenms 5e-5, its
element masses differ in the last digits; sagepy 2e-3 Da, float32).

Fragments: b2..b(n-1) and y1..y(n-1), charge 1, of every peptide, one call per peptide on each side:
fragments.compute_fragment_mzs_from_ids with the encoded ids of that length; sagepy IonSeries (b
and y; neutral masses plus the proton, b1 dropped); pyopenms TheoreticalSpectrumGenerator (b and y,
charge 1); pyteomics mass.fast_mass of every prefix and suffix. Values are checked to agree (1e-6,
pyopenms 5e-5,
sagepy 2e-3). Every side runs on one thread (none of these calls is parallel).
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import pathlib
import re
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "demo"))
from _table import alternate, fmt_seconds, record  # noqa: E402
from road.library import MASS_H2O, TOKEN_MASSES, UNIMOD, by_ids, modcode, random_proteome  # noqa: E402

from quorvane.native._lib import digest, fragments  # noqa: E402

PROTON = 1.00727646677
RULE = re.compile(r"[KR](?=[^P])")
MIN_LEN, MAX_LEN, MISSED = 7, 25, 1


def ours_digest(proteins):
    out = []
    for seq in proteins:
        sites = sorted({0, len(seq), *(m.end() for m in RULE.finditer(seq))})
        tokens = np.array([digest.compute_aa_mass(seq[a:b], TOKEN_MASSES) for a, b in zip(sites, sites[1:])])
        stream = digest.SpecificDigest(np.array(sites, np.int32), tokens, MIN_LEN, MAX_LEN, MISSED, MASS_H2O)
        peps = {}
        while batch := stream.next_batch(4096):
            for start, end, mass, _ in batch:
                peps[seq[start:end]] = mass
        out.append(peps)
    return out


def sage_digest(proteins):
    from sagepy.core import EnzymeBuilder, Peptide
    enzyme = EnzymeBuilder(missed_cleavages=MISSED, min_len=MIN_LEN, max_len=MAX_LEN, cleave_at="KR", restrict="P",
                           c_terminal=True).get_enzyme_parameters()
    out = []
    for k, seq in enumerate(proteins):
        out.append({d.sequence: Peptide.from_digest(d).mono_isotopic for d in enzyme.digest(seq, str(k))})
    return out


def openms_digest(proteins):
    import pyopenms as oms
    dig = oms.ProteaseDigestion()
    dig.setEnzyme("Trypsin")
    dig.setMissedCleavages(MISSED)
    out = []
    for seq in proteins:
        result = []
        dig.digest(oms.AASequence.fromString(seq), result, MIN_LEN, MAX_LEN)
        out.append({p.toString(): p.getMonoWeight() for p in result})
    return out


def pyteomics_digest(proteins):
    from pyteomics import mass, parser
    return [{p: mass.fast_mass(p) for p in parser.cleave(s, RULE.pattern, MISSED, min_length=MIN_LEN,
                                                           max_length=MAX_LEN)} for s in proteins]


def ours_fragments(peptides):
    return [fragments.compute_fragment_mzs_from_ids(modcode(p), ID_TABLE[len(p)], UNIMOD) for p in peptides]


def sage_peptides(proteins):
    """sagepy's Peptide objects by sequence (setup, not timed: its digest builds them)."""
    from sagepy.core import EnzymeBuilder, Peptide
    enzyme = EnzymeBuilder(missed_cleavages=MISSED, min_len=MIN_LEN, max_len=MAX_LEN, cleave_at="KR", restrict="P",
                           c_terminal=True).get_enzyme_parameters()
    return {d.sequence: Peptide.from_digest(d) for k, seq in enumerate(proteins) for d in enzyme.digest(seq, str(k))}


SAGE = {}


def sage_fragments(peptides):
    from sagepy.core import IonSeries, IonType
    b, y = IonType("b"), IonType("y")
    out = []
    for p in peptides:
        pep = SAGE[p]
        bs = [i.mono_isotopic_mass + PROTON for i in IonSeries(pep, b).get_ion_series()][1:]
        ys = [i.mono_isotopic_mass + PROTON for i in IonSeries(pep, y).get_ion_series()]
        out.append((bs, ys))
    return out


def openms_fragments(peptides):
    import pyopenms as oms
    tsg = oms.TheoreticalSpectrumGenerator()
    out = []
    for p in peptides:
        spec = oms.MSSpectrum()
        tsg.getSpectrum(spec, oms.AASequence.fromString(p), 1, 1)
        out.append(spec.get_peaks()[0])
    return out


def pyteomics_fragments(peptides):
    from pyteomics import mass
    return [([mass.fast_mass(p[:i], ion_type="b", charge=1) for i in range(2, len(p))],
             [mass.fast_mass(p[i:], ion_type="y", charge=1) for i in range(1, len(p))]) for p in peptides]


ID_TABLE = {}


def check_digests(ours, sage, openms, pyteomics):
    for o, s, m, t in zip(ours, sage, openms, pyteomics):
        assert set(o) == set(s) == set(m) == set(t), "peptide sets differ"
        for p, v in o.items():
            assert abs(v - m[p]) < 5e-5 and abs(v - t[p]) < 1e-6 and abs(v - s[p]) < 2e-3, p


def check_fragments(peptides, ours, sage, openms, pyteomics):
    for p, o, s, m, t in zip(peptides, ours, sage, openms, pyteomics):
        n = len(p)
        ob, oy = o[: n - 2], o[n - 2:]  # ids: b2..b(n-1), then y1..y(n-1)
        np.testing.assert_allclose(ob, t[0], atol=1e-6)
        np.testing.assert_allclose(oy, t[1][::-1], atol=1e-6)
        np.testing.assert_allclose(np.sort(o), np.sort(np.asarray(m)), atol=5e-5)
        np.testing.assert_allclose(ob, s[0], atol=2e-3)
        np.testing.assert_allclose(np.sort(oy), np.sort(s[1]), atol=2e-3)


def main():
    from road.library import FRAGMENT_TYPES, LOSS_TYPES
    rng = np.random.default_rng(3)
    proteins = random_proteome(rng, 300)
    digests = [ours_digest(proteins), sage_digest(proteins), openms_digest(proteins), pyteomics_digest(proteins)]
    check_digests(*digests)
    peptides = sorted({p for d in digests[0] for p in d})
    for n in {len(p) for p in peptides}:
        ys = [fragments.encode_fragment_id("y", k, 1, "noloss", FRAGMENT_TYPES, LOSS_TYPES) for k in range(1, n)]
        ID_TABLE[n] = np.r_[by_ids(n)[: n - 2], np.array(ys, np.uint32)].astype(np.uint32)
    SAGE.update(sage_peptides(proteins))
    frags = [ours_fragments(peptides), sage_fragments(peptides), openms_fragments(peptides),
             pyteomics_fragments(peptides)]
    check_fragments(peptides, *frags)
    n_res = sum(map(len, proteins))
    print(f"{len(proteins)} proteins, {n_res:,} residues, {len(peptides):,} distinct peptides; results agree")

    names = ("sagepy", "pyopenms", "pyteomics")
    for task, fns, arg in (("digestion + masses", (ours_digest, sage_digest, openms_digest, pyteomics_digest),
                            proteins),
                           ("b/y fragment m/z", (ours_fragments, sage_fragments, openms_fragments,
                                                 pyteomics_fragments), peptides)):
        repeat = 5 if task.startswith("digestion") else 3
        stats = alternate([lambda f=f: f(arg) for f in fns], repeat=repeat)
        print(f"{task}:")
        print(f"  ours       min {fmt_seconds(stats[0][0]):>9s}  median {fmt_seconds(stats[0][1]):>9s}")
        for name, (mn, md) in zip(names, stats[1:]):
            print(f"  {name:10s} min {fmt_seconds(mn):>9s}  median {fmt_seconds(md):>9s}   "
                  f"ratio {name} / ours: min {mn / stats[0][0]:.1f}x, median {md / stats[0][1]:.1f}x")
            record(f"{task} vs {name} (1 thread)", stats[0][0], mn, goal="peer/ours >= 1", peer_name=name)


if __name__ == "__main__":
    main()
