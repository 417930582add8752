"""Isotope physics of a precursor: its averagine envelope, what the quadrupole passes, the template, and the
fragment isotope peaks that the transmitted envelope predicts."""
import numpy as np
from quorvane.native._lib import isotope, quadrupole

P_C13, MASS_PROTON, DELTA_C12_C13 = 0.010816, 1.00727646677, 1.0033548378
AVERAGINE_MASS_PER_CARBON = 111.1254 / 4.9384  # averagine residue mass per carbon atom

# A doubly charged precursor at m/z 750.4: carbon estimate and isotope envelope.
mz, charge = 750.4, 2
env = isotope.get_averagine_isotope_distribution(np.array([mz]), np.array([charge]), np.array([1.0]), 6, MASS_PROTON,
                                                 AVERAGINE_MASS_PER_CARBON, P_C13)[0]
n_carbons = int((charge * mz - MASS_PROTON * charge) / AVERAGINE_MASS_PER_CARBON)
print(f"m/z {mz}, charge {charge}: about {n_carbons} carbons; envelope", np.round(env / env.sum(), 4))
print("carbon pattern of 2 carbons at p = 0.5:", isotope.get_carbon_isotope_distribution(2, 4, 0.5))

# Which isotopes an isolation window [749.0, 751.2] lets through.
iso_mzs = (mz + np.arange(6) * DELTA_C12_C13 / charge).astype(np.float32)
print("isotope m/z:", np.round(iso_mzs, 3))
print("hard window ratios:", isotope.get_quadrupole_transfer_ratios(iso_mzs, 749.0, 751.2))
windows = np.array([[749.0, 751.2], [751.2, 753.4]], np.float32)
qtf = quadrupole.get_quadrupole_transfer_function(windows, np.array([0, 1]), 1, iso_mzs)
print("logistic transfer, windows 0 and 1:\n", np.round(qtf[:, :, 0].T, 4))

# The precursor template of the first window: isotope traces weighted by envelope and transfer.
t = np.arange(9)
trace = np.exp(-((t - 4) ** 2) / 4.0).astype(np.float32)
dense = (np.ones((1, 6, 1, 1, 1), np.float32) * trace) * 1e4
template = quadrupole.calculate_template_single(qtf[:, :1], dense, env.astype(np.float32))
print("template of window 0 over 9 frames:", np.round(template[0, 0]).astype(int))

# Fragment isotope peaks under that transmission, then the strongest distinct peaks.
counts = np.array([5, 12, 20, 31, 38])
frag_ints = np.array([1.0, 0.8, 0.6, 0.5, 0.3])
frag_mzs = np.array([175.119, 304.162, 488.283, 702.378, 890.457])
eff = isotope.effective_fragment_isotope_ints(env / env.sum(), np.ascontiguousarray(qtf[:, 0, 0]), counts, frag_ints, n_carbons, 3)
print("effective fragment isotope intensities (rows: +0, +1, +2 C13):\n", np.round(eff, 4))
f, i, rel, mzs = isotope.get_top_k_fragment_isotopes(eff, frag_mzs, 6, 20.0, DELTA_C12_C13)
for a, b, c, d in zip(f, i, rel, mzs):
    print(f"  fragment {a} isotope +{b}: m/z {d:.3f}, relative {c:.3f}")
