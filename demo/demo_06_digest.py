"""Streaming digestion: tryptic peptides of a few proteins, with their masses."""
import re

import numpy as np
from quorvane.native._lib import digest

MASS_H2O, MASS_PROTON = 18.0105646837, 1.00727646677
AA = np.full(28, np.nan)
AA[0] = AA[27] = 0.0
for letter, mass in zip("ACDEFGHIKLMNPQRSTVWY", [
        71.03711378471, 103.00918478471, 115.02694302383001, 129.04259308796998, 147.06841391298997,
        57.02146372057, 137.05891185845002, 113.08406397713001, 128.09496301399997, 113.08406397713001,
        131.04048491299, 114.04292744114001, 97.05276384885, 128.05857750527997, 156.10111102359997,
        87.03202840427001, 101.04767846841, 99.06841391299, 186.07931294985997, 163.06332853254997]):
    AA[ord(letter) - 64] = mass

proteins = {
    "P1": "MKWVTFISLLLLFSSAYSRGVFRRDTHKSEIAHRFKDLGEEHFKGLVLIAFSQYLQQCPFDEHVK",
    "P2": "MAEGEITTFTALTEKFNLPPGNYKKPKLLYCSNGGHFLRILPDGTVDGTRDRSDQHIQLQLSAESVGEVYIK",
    "P3": "MSTNPKPQRKTKRNTNRRPQDVKFPGG",
}
print("compute_aa_mass('PEPTIDE') =", round(digest.compute_aa_mass("PEPTIDE", AA), 6), "(residues only)")
for name, seq in proteins.items():
    sites = sorted({0, len(seq), *(m.end() for m in re.finditer(r"[KR](?=[^P])", seq))})
    tokens = np.array([digest.compute_aa_mass(seq[a:b], AA) for a, b in zip(sites, sites[1:])])
    residues = AA[np.frombuffer(seq.encode(), np.uint8) - 64]
    cut = np.array(sites, np.int32)
    specific = digest.SpecificDigest(cut, tokens, 7, 30, 2, MASS_H2O)
    first = specific.next_batch(3)  # batches of any size; an empty list ends the stream
    rest = len(first)
    while batch := specific.next_batch(64):
        rest += len(batch)
    semi = sum(len(d.next_batch(10_000)) for d in (digest.SpecificCDigest(cut, residues, 7, 30, 2, MASS_H2O),
                                                  digest.SpecificNDigest(cut, residues, 7, 30, 2, MASS_H2O)))
    print(f"{name} ({len(seq)} aa, {len(sites) - 2} sites): {rest} specific and {semi} semi-specific peptides")
    for start, end, mass, missed in first:
        mz2 = (mass + 2 * MASS_PROTON) / 2
        print(f"    {seq[start:end]:<30s} [{start:>2}, {end:>2})  M = {mass:10.5f}  m/z(2+) = {mz2:9.5f}  missed {missed}")
