"""Peptides: modified sequences to ModCode rows, precursor m/z and fragment m/z."""
import numpy as np
from quorvane.native._lib import fingerprint, fragments, sequence

# A small stand-in for the UniMod mass table: acetyl (1), carbamidomethyl (4), oxidation (35).
unimod = np.zeros(64)
unimod[1], unimod[4], unimod[35] = 42.010565, 57.021464, 15.994915
FRAGMENT_TYPES = ["b", "y", "c", "z", "a", "x"]
LOSS_TYPES = ["noloss", "H2O", "NH3"]


def modcode(text):
    codes, sites, types = sequence.parse_modified_sequence(text)
    tokens = codes.astype(np.uint32)
    tokens[sites] |= np.array(types, np.uint32) << 16
    return tokens, sites, types


peptides = [("AC(UniMod:4)DEFGHK", 2), ("(UniMod:1)PEPTM(UniMod:35)IDER", 3), ("LGEYGFQNALIVR", 2)]
rows = []
for text, _ in peptides:
    tokens, sites, types = modcode(text)
    rows.append(tokens)
    print(f"{text:32s} {sequence.count_amino_acids(text):2d} residues, codes {tokens & 0xFF}, mods {dict(zip(sites, types))}")

flat = np.concatenate(rows)
lengths = np.array([len(r) for r in rows], np.int64)
charges = np.array([z for _, z in peptides], np.int64)
for (text, z), mz in zip(peptides, sequence.compute_precursor_mzs(flat, lengths, charges, unimod)):
    print(f"precursor {text:32s} z={z}  m/z {mz:.5f}")

row = rows[2]
ids = [fragments.encode_fragment_id(t, n, 1, "noloss", FRAGMENT_TYPES, LOSS_TYPES) for t in "by" for n in (2, 3, 4)]
ids.append(fragments.encode_fragment_id("y", 4, 2, "H2O", FRAGMENT_TYPES, LOSS_TYPES))
mzs = fragments.compute_fragment_mzs_from_ids(row, np.array(ids, np.uint32), unimod)
print("fragments of LGEYGFQNALIVR:",
      ", ".join(f"{fragments.decode_fragment_id(i, FRAGMENT_TYPES, LOSS_TYPES)} {mz:.4f}" for i, mz in zip(ids, mzs)))

aa, mod_rows, mask = fingerprint.encode_fused(flat, lengths, 12, np.arange(30 * 64, dtype=np.int32).reshape(30, 64))
print("encode_fused, first row: codes", aa[0].tolist(), "filled", int(mask[0].sum()))
