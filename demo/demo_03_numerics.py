"""Numeric kernels: mass conversions, peaks in a score map, their extent, correlations, resampling."""
import numpy as np
from quorvane.native._lib import ms, numeric, peakgroup, random

MASS_PROTON, DELTA_C12_C13 = 1.00727646677, 1.0033548378
random.seed_rng(7)
rng = np.random.default_rng(7)

mz = ms.mass_to_mz(1500.0, 2, MASS_PROTON)
print(f"mass 1500.0, charge 2 -> m/z {mz:.6f}; isotopes", np.round(ms.construct_isotope_mzs(mz, 2, 3, DELTA_C12_C13), 4))

# A 24 x 64 score map with two elution peaks (scans x cycles).
scans, cycles = np.mgrid[0:24, 0:64]
score_map = 5 * np.exp(-((scans - 8) ** 2 / 6 + (cycles - 20) ** 2 / 20)) + 3 * np.exp(
    -((scans - 15) ** 2 / 6 + (cycles - 45) ** 2 / 20)) + rng.uniform(0, 1e-3, scans.shape)
s, p, v = ms.find_peaks_2d(score_map, top_n=5)
keep = ms.join_close_peaks(s, p, v, 3, 3)
print("peaks (scan, cycle, score):", [(int(a), int(b), round(float(c), 3)) for a, b, c in zip(s[keep], p[keep], v[keep])])
for a, b in zip(s[keep], p[keep]):
    scan_lim, rt_lim = numeric.symmetric_limits_2d(score_map, int(a), int(b))
    print(f"  extent of ({a}, {b}): scans {scan_lim.tolist()}, cycles {rt_lim.tolist()}")

profiles = score_map[None, [7, 8, 15], :].transpose(1, 0, 2)  # 3 fragments, 1 observation
print("fragment correlations:\n", np.round(numeric.fragment_correlation(profiles)[0], 3))
dense = score_map.astype(np.float32)[None, None]
print("resample 64 -> 40 cycles:", numeric.resample_interp(dense, 40).shape)
print("Gaussian kernel 3 x 5:\n", np.round(peakgroup.build_gaussian_kernel(3, 5, 2.0, 1.0), 4))
