"""Target-decoy q-values, competition for shared fragments, fragment evidence and envelope helpers."""
import numpy as np
from quorvane.native._lib import deconfliction, fdr, fragment_evidence
from quorvane.native._lib.dev import envelope

rng = np.random.default_rng(13)

# 2,000 targets (60 % true, scoring low = good) and 2,000 decoys; the score is a decoy probability.
n = 2000
scores = np.concatenate([np.where(rng.random(n) < 0.6, rng.beta(1, 8, n), rng.beta(4, 4, n)), rng.beta(4, 4, n)])
decoys = np.r_[np.zeros(n, bool), np.ones(n, bool)]
q = fdr.calculate_q_values(scores, decoys, 1.0)
for level in (0.01, 0.05):
    print(f"targets at q <= {level:.2f}: {int(np.sum((q <= level) & ~decoys))} of {n}")

# Three PSMs of one DIA window eluting together: A shares 3 fragments with B, B with C, A none with C.
a, b, c = [300.1, 401.2, 502.3], [300.1, 401.2, 502.3, 603.4, 704.5, 805.6], [603.4, 704.5, 805.6]
lists = [np.array(x) for x in (a, b, c)]
indptr = np.r_[0, np.cumsum([len(x) for x in lists])].astype(np.int64)
valid = np.ones(3, bool)
deconfliction.compete_for_fragments(1, np.array([0]), np.array([3]), np.array([10.0, 10.5, 11.0]), valid, indptr,
                                    np.concatenate(lists))
print("competition A, B, C ->", valid.tolist(), "(A clears B; C stays since B was cleared)")

# Reappearing strong peaks over five scans: 500.25 recurs, everything else is noise.
mzs = [np.r_[np.float32(500.25) * np.float32(1 + 2e-6 * k), rng.uniform(400, 600, 20)].astype(np.float32)
       for k in range(5)]
ints = [np.r_[np.float32(100), rng.uniform(0, 10, 20)].astype(np.float32) for _ in range(5)]
m, s = fragment_evidence.select_reappearing_peaks(mzs, ints, 0.1, 10.0)
print("reappearing peaks:", [round(float(x), 4) for x in m], "in scans", s.tolist())

# Elution envelope: half-maximum crossings and the area between them.
t = np.linspace(0, 60, 61)
y = np.exp(-0.5 * ((t - 30) / 4) ** 2)
left, right = envelope.crossing_time_left(t, y, 0.5, 30), envelope.crossing_time_right(t, y, 0.5, 30)
print(f"FWHM {right - left:.3f} s (Gaussian: {2.3548 * 4:.3f}), area inside {envelope.subinterval_trapz(t, y, left, right):.3f}")
