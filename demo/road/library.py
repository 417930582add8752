"""A spectral library from a random proteome: tryptic targets, pseudo-reversed decoys.

Peptides come from `SpecificDigest`; precursor m/z from `sequence`, fragment m/z from
`fragments` (b and y ions, charge 1). Library intensities follow a simple model: y ions
stronger than b ions, a bell over the ion series, a random factor per fragment.
"""
import re
from dataclasses import dataclass

import numpy as np
from quorvane.native._lib import digest, fragments, precursor_batch, sequence

MASS_H2O = 18.0105646837
AA_LETTERS = "ACDEFGHIKLMNPQRSTVWY"
AA_MONO = [71.03711378471, 103.00918478471, 115.02694302383001, 129.04259308796998, 147.06841391298997,
           57.02146372057, 137.05891185845002, 113.08406397713001, 128.09496301399997, 113.08406397713001,
           131.04048491299, 114.04292744114001, 97.05276384885, 128.05857750527997, 156.10111102359997,
           87.03202840427001, 101.04767846841, 99.06841391299, 186.07931294985997, 163.06332853254997]
# Residue frequencies of a typical proteome (percent), in AA_LETTERS order.
AA_FREQ = np.array([8.3, 1.4, 5.5, 6.8, 3.9, 7.1, 2.3, 5.9, 5.8, 9.7, 2.4, 4.1, 4.7, 3.9, 5.4, 6.6, 5.3, 6.9, 1.1, 2.9])
FRAGMENT_TYPES = ["b", "y", "c", "z", "a", "x"]
LOSS_TYPES = ["noloss", "H2O", "NH3"]
UNIMOD = np.zeros(64)
TOKEN_MASSES = np.full(28, np.nan)
TOKEN_MASSES[0] = TOKEN_MASSES[27] = 0.0
for _letter, _mass in zip(AA_LETTERS, AA_MONO):
    TOKEN_MASSES[ord(_letter) - 64] = _mass


@dataclass
class Library:
    """Targets first, then one decoy per target (decoy i + n_targets reverses target i)."""
    sequences: list          # peptide text per precursor
    charges: np.ndarray      # int32
    mzs: np.ndarray          # float64 precursor m/z
    rts: np.ndarray          # float32 library retention time (s)
    mobilities: np.ndarray   # float32 library mobility (1/K0)
    decoys: np.ndarray       # bool
    isotopes: list           # float32 relative isotope intensities per precursor
    fragment_mzs: list       # float64 per precursor, ascending
    fragment_ints: list      # float32 per precursor (max 1)
    fragment_ids: list       # int32 per precursor (bit pattern of the uint32 id)
    indices: np.ndarray      # uint32 precursor ids (row number)

    @property
    def n(self):
        return len(self.charges)

    @property
    def n_targets(self):
        return int((~self.decoys).sum())

    def batch(self, rows=None):
        """The library rows as a PrecursorBatch (decoys flagged)."""
        idx = np.arange(self.n) if rows is None else np.asarray(rows)
        cells = lambda col: [col[i] for i in idx]  # noqa: E731
        n_aas = np.array([len(self.sequences[i]) for i in idx], np.int64)
        return precursor_batch.create_precursor_batch(
            self.charges[idx], self.rts[idx], self.mobilities[idx], self.mzs[idx], self.indices[idx], n_aas,
            np.full(len(idx), -1, np.int64), np.zeros(len(idx), np.int64), self.decoys[idx].astype(np.int64),
            cells(self.isotopes), [np.ones(len(self.fragment_mzs[i]), np.uint8) for i in idx], cells(self.fragment_mzs),
            cells(self.fragment_mzs), cells(self.fragment_ints), cells(self.fragment_ids))


def random_proteome(rng, n_proteins, mean_length=400):
    letters = np.array(list(AA_LETTERS))
    p = AA_FREQ / AA_FREQ.sum()
    return ["M" + "".join(rng.choice(letters, int(rng.integers(mean_length // 2, 3 * mean_length // 2)), p=p))
            for _ in range(n_proteins)]


def tryptic_peptides(proteins, min_length=7, max_length=25, missed=1):
    """Distinct tryptic peptides (after K/R, not before P) with their neutral masses."""
    seen = {}
    for seq in proteins:
        sites = sorted({0, len(seq), *(m.end() for m in re.finditer(r"[KR](?=[^P])", seq))})
        tokens = np.array([digest.compute_aa_mass(seq[a:b], TOKEN_MASSES) for a, b in zip(sites, sites[1:])])
        stream = digest.SpecificDigest(np.array(sites, np.int32), tokens, min_length, max_length, missed, MASS_H2O)
        while batch := stream.next_batch(4096):
            for start, end, mass, _ in batch:
                seen.setdefault(seq[start:end], mass)
    return seen


def modcode(text):
    return np.array([27] + [ord(c) - 64 for c in text] + [27], np.uint32)


def pseudo_reverse(text):
    """The decoy sequence: reversed, C-terminal residue kept (same mass, shuffled ladder)."""
    return text[-2::-1] + text[-1]


_BY_IDS = {}


def by_ids(n_residues):
    """uint32 ids of b2..b(n-1) and y2..y(n-1), charge 1."""
    if n_residues not in _BY_IDS:
        _BY_IDS[n_residues] = np.array(
            [fragments.encode_fragment_id(t, k, 1, "noloss", FRAGMENT_TYPES, LOSS_TYPES)
             for t in "by" for k in range(2, n_residues)], np.uint32)
    return _BY_IDS[n_residues]


def fragment_table(text, rng, top_k, mz_range=(150.0, 1700.0)):
    """The top_k most intense b/y fragments of a peptide: (m/z, intensity, id), by ascending m/z."""
    n = len(text)
    ids = by_ids(n)
    mzs = fragments.compute_fragment_mzs_from_ids(modcode(text), ids, UNIMOD)
    kinds, numbers = (ids >> 28).astype(int), ((ids >> 16) & 0xFFF).astype(int)
    bell = np.exp(-0.5 * ((numbers - 0.55 * n) / (0.3 * n)) ** 2)
    ints = np.where(kinds == 1, 1.0, 0.5) * bell * rng.lognormal(0.0, 0.5, len(ids))
    ok = (mzs >= mz_range[0]) & (mzs <= mz_range[1])
    keep = np.flatnonzero(ok)[np.argsort(-ints[ok], kind="stable")[:top_k]]
    keep = keep[np.argsort(mzs[keep], kind="stable")]
    ints = ints[keep] / ints[keep].max()
    return mzs[keep], ints.astype(np.float32), ids[keep].view(np.int32)


def isotope_envelope(mass, n=3):
    """Poisson approximation of the isotope envelope of a peptide of this mass, max 1."""
    lam = mass / 1800.0
    p = np.array([np.exp(-lam) * lam ** k / np.prod(np.arange(1, k + 1)) for k in range(n)])
    return (p / p.max()).astype(np.float32)


def build_library(rng, n_targets, rt_range, mobility_range, mz_window=(405.0, 1195.0), top_k=12):
    """n_targets target precursors (charge 2 or 3, m/z inside the acquisition's windows) and their decoys.

    Library retention times and mobilities are drawn here; the acquisition injects a subset of the
    targets near these coordinates.
    """
    peptides = {}
    n_proteins = max(8, n_targets // 12)
    while len(peptides) < 3 * n_targets:
        peptides.update(tryptic_peptides(random_proteome(rng, n_proteins)))
        n_proteins *= 2
    texts = sorted(peptides)
    rng.shuffle(texts)
    chosen, charges = [], []
    decoy_texts = set()
    for text in texts:
        z = 2 if rng.random() < 0.75 else 3
        mz = (peptides[text] + z * 1.00727646677) / z
        rev = pseudo_reverse(text)
        if not (mz_window[0] < mz < mz_window[1]) or rev in peptides or rev == text or rev in decoy_texts:
            continue
        chosen.append(text)
        charges.append(z)
        decoy_texts.add(rev)
        if len(chosen) == n_targets:
            break
    seqs = chosen + [pseudo_reverse(t) for t in chosen]
    charges = np.array(charges + charges, np.int32)
    flat = np.concatenate([modcode(s) for s in seqs])
    lengths = np.array([len(s) + 2 for s in seqs], np.int64)
    mzs = sequence.compute_precursor_mzs(flat, lengths, charges.astype(np.int64), UNIMOD)
    # A decoy takes the retention time and mobility of another target (a permutation): at its own
    # target's coordinates it would meet that target's MS1 signal whenever the target is present,
    # which no absent target does, and decoys would no longer score like false targets.
    rts = rng.uniform(*rt_range, n_targets)
    mobs = rng.uniform(*mobility_range, n_targets)
    perm = rng.permutation(n_targets)
    rts = np.r_[rts, rts[perm]].astype(np.float32)
    mobs = np.r_[mobs, mobs[perm]].astype(np.float32)
    frags = [fragment_table(s, rng, top_k) for s in seqs]
    masses = mzs * charges - charges * 1.00727646677
    return Library(seqs, charges, mzs, rts, mobs, np.r_[np.zeros(n_targets, bool), np.ones(n_targets, bool)],
                   [isotope_envelope(m) for m in masses], [f[0] for f in frags], [f[1] for f in frags],
                   [f[2] for f in frags], np.arange(2 * n_targets, dtype=np.uint32))
