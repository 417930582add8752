"""Peptide-side kernels: fragment m/z per peptide and precursor m/z per batch.

1. compute_fragment_mzs_from_ids on one peptide with 30 b/y ids at two charges:
   per-call time against binding-layer calls that do (next to) no work: the same
   function with no ids (three array conversions and borrows plus a result
   array), parse_fragment_id_scalar(0) and psm_output.create_psm_output(0, 0, 0).
   Peer in the same run: pyteomics.mass.fast_mass for the same 30 ions.
2. compute_precursor_mzs over 10^6 peptides: tokens per second against a NumPy
   peer that gathers the residue and modification masses per token and sums the
   rows with np.add.reduceat.
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import time
import timeit

import numpy as np
from pyteomics import mass

from quorvane.native._lib import fragments, psm_output, sequence

AA = "ACDEFGHIKLMNPQRSTVWY"
MASS_H2O = 18.0105646837
MASS_PROTON = 1.00727646677
AA_MASSES = np.full(28, np.nan)
AA_MASSES[0] = AA_MASSES[27] = 0.0
for _aa in "ACDEFGHIJKLMNOPQRSTUVWY":
    AA_MASSES[ord(_aa) - 64] = {"J": mass.std_aa_mass["L"], "O": 237.14772686284996,
                                "U": 150.95363508471}.get(_aa, mass.std_aa_mass.get(_aa))


def best_ns(fn, number, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e9


def modcode_of(peptide):
    return np.array([27] + [ord(c) - 64 for c in peptide] + [27], np.uint32)


def bench_fragment_call():
    peptide = "LGEYGFQNALIVRYTK"  # 16 residues: 15 b and 15 y positions
    modcode = modcode_of(peptide)
    unimod = np.zeros(2048)
    # b1-b15 and y1-y15, charges alternating between 1 and 2.
    ids = np.array([(t << 28) | (n << 16) | ((1 + n % 2) << 10) for t in (0, 1) for n in range(1, 16)], np.uint32)
    assert len(ids) == 30
    empty = np.zeros(0, np.uint32)
    f = fragments.compute_fragment_mzs_from_ids
    t_call = best_ns(lambda: f(modcode, ids, unimod), 200_000)
    t_empty = best_ns(lambda: f(modcode, empty, unimod), 200_000)
    t_scalar = best_ns(lambda: fragments.parse_fragment_id_scalar(0), 200_000)
    t_psm = best_ns(lambda: psm_output.create_psm_output(0, 0, 0), 50_000)

    ions = []
    for fid in ids.tolist():
        t, n, z = fid >> 28, (fid >> 16) & 0xFFF, (fid >> 10) & 0x3F
        ions.append((peptide[:n], "b", z) if t == 0 else (peptide[-n:], "y", z))

    def peer():
        return [mass.fast_mass(s, ion_type=it, charge=z) for s, it, z in ions]

    t_peer = best_ns(peer, 2_000)
    print("compute_fragment_mzs_from_ids, one peptide of 16 residues, 30 b/y ids at charges 1 and 2")
    print(f"  per call                                   {t_call:9.1f} ns")
    print(f"  same call without ids (binding only)       {t_empty:9.1f} ns   ratio {t_call / t_empty:5.2f}")
    print(f"  parse_fragment_id_scalar(0)                {t_scalar:9.1f} ns   ratio {t_call / t_scalar:5.2f}")
    print(f"  psm_output.create_psm_output(0, 0, 0)      {t_psm:9.1f} ns   ratio {t_call / t_psm:5.2f}")
    print(f"  pyteomics fast_mass for the 30 ions        {t_peer:9.1f} ns   speed-up {t_peer / t_call:7.1f}x")


def numpy_precursor_mzs(flat, lengths, charges, unimod):
    # Peer: gather per-token masses, sum rows with reduceat (all rows non-empty here).
    mods = unimod.copy()
    mods[0] = 0.0
    per_token = AA_MASSES[flat & 0xFF] + mods[flat >> 16]
    starts = np.zeros(len(lengths), np.int64)
    np.cumsum(lengths[:-1], out=starts[1:])
    sums = np.add.reduceat(per_token, starts) + MASS_H2O
    z = charges.astype(np.float64)
    return (z * MASS_PROTON + sums) / z


def bench_precursor_batch():
    rng = np.random.default_rng(5)
    n = 1_000_000
    n_res = rng.integers(7, 31, n)
    lengths = (n_res + 2).astype(np.int64)
    total = int(lengths.sum())
    residues = np.array([ord(c) - 64 for c in AA], np.uint32)
    flat = residues[rng.integers(0, len(AA), total)]
    starts = np.concatenate([[0], np.cumsum(lengths)[:-1]])
    flat[starts] = 27
    flat[starts + lengths - 1] = 27
    # Carbamidomethyl on every C, oxidation on a fifth of the M.
    flat[flat == 3] |= np.uint32(4 << 16)
    m = np.flatnonzero(flat == 13)
    flat[m[rng.random(len(m)) < 0.2]] |= np.uint32(35 << 16)
    charges = rng.integers(1, 5, n).astype(np.int64)
    unimod = np.zeros(2048)
    unimod[4] = 57.021464
    unimod[35] = 15.994915

    native = sequence.compute_precursor_mzs(flat, lengths, charges, unimod)
    peer = numpy_precursor_mzs(flat, lengths, charges, unimod)
    assert np.allclose(native, peer, rtol=1e-12, atol=0)

    # Alternate the two so that both see the same load on a shared machine; keep the best of each.
    t_native = t_peer = float("inf")
    for _ in range(9):
        t0 = time.perf_counter()
        sequence.compute_precursor_mzs(flat, lengths, charges, unimod)
        t1 = time.perf_counter()
        numpy_precursor_mzs(flat, lengths, charges, unimod)
        t2 = time.perf_counter()
        t_native, t_peer = min(t_native, t1 - t0), min(t_peer, t2 - t1)
    print(f"compute_precursor_mzs, {n} peptides, {total} tokens")
    print(f"  native   {t_native * 1e3:8.1f} ms   {total / t_native / 1e6:8.1f} M tokens/s")
    print(f"  NumPy    {t_peer * 1e3:8.1f} ms   {total / t_peer / 1e6:8.1f} M tokens/s")
    print(f"  ratio    {t_peer / t_native:8.2f}x")


if __name__ == "__main__":
    bench_fragment_call()
    bench_precursor_batch()
