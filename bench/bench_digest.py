"""Specific digestion of a synthetic proteome with peptide masses.

Workload: 20,000 random proteins of about 550 residues (human-like residue
frequencies), trypsin (K/R not before P), up to 2 missed cleavages, lengths 7-30.

Native: per protein, the cleavage sites and segment masses are cut from
proteome-wide NumPy arrays, then SpecificDigest(...).next_batch(65536) runs until
the stream is empty. Timed twice: the digestion alone (inputs prepared), and end
to end including the NumPy site finding and segment masses.

Peers, in the same run:
- pyteomics.parser.cleave (same rule, missed cleavages and lengths) plus
  pyteomics.mass.fast_mass for every peptide it returns; run on a subset of the
  proteome and scaled per protein (it is slow).
- The floor: creating the same (start, end, mass, n_missed) tuples from native
  arrays in CPython, list(zip(a.tolist(), b.tolist(), c.tolist(), d.tolist())).
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import re
import time

import numpy as np
from pyteomics import mass as pmass
from pyteomics import parser

from quorvane.native._lib import digest

N_PROTEINS = 20_000
MEAN_LENGTH = 550
PEER_PROTEINS = 1_000  # subset for pyteomics
MISSED, MIN_LEN, MAX_LEN = 2, 7, 30
BATCH = 65536
RULE = r"([KR](?=[^P]))"
MASS_H2O = 18.0105646837

LETTERS = "ACDEFGHIKLMNPQRSTVWY"
FREQ = np.array([7.0, 2.3, 4.7, 7.1, 3.7, 6.6, 2.6, 4.3, 5.7, 10.0, 2.1, 3.6, 6.3, 4.8, 5.6, 8.3, 5.4, 6.0, 1.2, 2.7])
AA_MASSES = np.zeros(28)
for _c, _m in {
    "A": 71.03711378471, "C": 103.00918478471, "D": 115.02694302383001, "E": 129.04259308796998,
    "F": 147.06841391298997, "G": 57.02146372057, "H": 137.05891185845002, "I": 113.08406397713001,
    "K": 128.09496301399997, "L": 113.08406397713001, "M": 131.04048491299, "N": 114.04292744114001,
    "P": 97.05276384885, "Q": 128.05857750527997, "R": 156.10111102359997, "S": 87.03202840427001,
    "T": 101.04767846841, "V": 99.06841391299, "W": 186.07931294985997, "Y": 163.06332853254997,
}.items():
    AA_MASSES[ord(_c) - 64] = _m


def make_proteome(rng):
    lengths = np.clip(rng.normal(MEAN_LENGTH, 150, N_PROTEINS).astype(np.int64), 50, None)
    codes = rng.choice(np.frombuffer(LETTERS.encode(), np.uint8), int(lengths.sum()), p=FREQ / FREQ.sum())
    offsets = np.concatenate([[0], np.cumsum(lengths)])
    return codes, offsets


def digest_inputs(codes, offsets):
    """Per protein: int32 sites (0, after each K/R not before P, end) and float64 segment masses."""
    n = len(codes)
    is_kr = (codes == ord("K")) | (codes == ord("R"))
    next_p = np.zeros(n, bool)
    next_p[:-1] = codes[1:] == ord("P")
    cut = np.zeros(n + 1, bool)
    cut[1:] = is_kr & ~next_p  # a site after residue i cuts at i + 1
    cut[offsets] = True  # protein boundaries are sites of both neighbours
    sites = np.flatnonzero(cut)
    tokens = np.add.reduceat(AA_MASSES[codes - 64], sites[:-1])
    first = np.searchsorted(sites, offsets)
    out = []
    for p in range(len(offsets) - 1):
        i0, i1 = first[p], first[p + 1]
        out.append(((sites[i0:i1 + 1] - offsets[p]).astype(np.int32), tokens[i0:i1]))
    return out


def run_native(inputs, keep=False):
    """Digests every protein; batches are consumed (counted) and dropped, unless kept as columns."""
    total, cols = 0, []
    for sites, tokens in inputs:
        d = digest.SpecificDigest(sites, tokens, MIN_LEN, MAX_LEN, MISSED, MASS_H2O)
        while True:
            b = d.next_batch(BATCH)
            if not b:
                break
            total += len(b)
            if keep:
                cols.append(b)
    return total, cols


def tuples_from_columns(columns):
    for cols in columns:
        batch = list(zip(*(c.tolist() for c in cols)))
    return batch


def tuples_from_boxed(boxed):
    for cols in boxed:
        batch = list(zip(*cols))
    return batch


def run_pyteomics(seqs):
    n = 0
    for s in seqs:
        for pep in parser.cleave(s, RULE, MISSED, min_length=MIN_LEN, max_length=MAX_LEN):
            pmass.fast_mass(pep)
            n += 1
    return n


def timed(fn, *args, repeat=3):
    best, result = float("inf"), None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn(*args)
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    rng = np.random.default_rng(2026)
    codes, offsets = make_proteome(rng)
    print(f"proteome: {N_PROTEINS} proteins, {len(codes)} residues; K/R not before P, "
          f"missed cleavages {MISSED}, lengths {MIN_LEN}-{MAX_LEN}")

    t_prep, inputs = timed(digest_inputs, codes, offsets)
    t_native, (n_peps, _) = timed(run_native, inputs)
    print(f"native SpecificDigest:        {t_native:7.3f} s  {t_native / n_peps * 1e9:6.0f} ns/peptide  "
          f"({n_peps} peptides; site finding + segment masses in NumPy: {t_prep:.3f} s)")

    # The floor: the same tuples, in the same batches, created by CPython.
    _, kept = run_native(inputs, keep=True)
    columns = [tuple(np.array(c) for c in zip(*b)) for b in kept]
    boxed = [tuple(c.tolist() for c in cols) for cols in columns]
    del kept
    t_floor, _ = timed(tuples_from_columns, columns)
    t_zip, _ = timed(tuples_from_boxed, boxed)
    print(f"tuples from native columns:   {t_floor:7.3f} s  {t_floor / n_peps * 1e9:6.0f} ns/tuple  "
          "(list(zip(a.tolist(), b.tolist(), c.tolist(), d.tolist())))")
    print(f"tuples from boxed objects:    {t_zip:7.3f} s  {t_zip / n_peps * 1e9:6.0f} ns/tuple  "
          "(list(zip(A, B, C, D)), tuple creation alone)")
    del columns, boxed

    # pyteomics on a subset of the same proteins, scaled per peptide.
    seqs = [codes[offsets[p]:offsets[p + 1]].tobytes().decode() for p in range(PEER_PROTEINS)]
    t_py, n_py = timed(run_pyteomics, seqs)
    t_sub, (n_sub, _) = timed(run_native, inputs[:PEER_PROTEINS])
    print(f"pyteomics cleave + fast_mass: {t_py:7.3f} s  {t_py / n_py * 1e9:6.0f} ns/peptide  "
          f"(first {PEER_PROTEINS} proteins: {n_py} unique peptides, native {n_sub} tuples in {t_sub:.3f} s)")

    # The same peptide set on one protein.
    s0, (sites0, tokens0) = seqs[0], inputs[0]
    got = {s0[a:b] for a, b, _, _ in digest.SpecificDigest(sites0, tokens0, MIN_LEN, MAX_LEN, MISSED, 0.0).next_batch(BATCH)}
    assert got == parser.cleave(s0, RULE, MISSED, min_length=MIN_LEN, max_length=MAX_LEN)
    assert [m.end() for m in re.finditer(RULE, s0)] == sites0[1:-1].tolist()

    print()
    print(f"speed-up vs pyteomics, digestion with masses:       {t_py / t_sub:6.1f}x  (goal >= 50x)")
    t_prep_sub = t_prep * PEER_PROTEINS / N_PROTEINS
    print(f"speed-up vs pyteomics, incl. NumPy site finding:    {t_py / (t_sub + t_prep_sub):6.1f}x")
    print(f"native / tuples from native columns:               {t_native / t_floor:6.2f}   (goal <= 2)")
    print(f"native / tuple creation alone:                     {t_native / t_zip:6.2f}")


if __name__ == "__main__":
    main()
