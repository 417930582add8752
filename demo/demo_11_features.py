"""Scoring features of one synthetic candidate: a co-eluting peptide against a decoy of noise."""
import numpy as np
from quorvane.native._lib import features, scores

rng = np.random.default_rng(11)
n_frag, n_obs, n_frames = 6, 2, 40
t = np.arange(n_frames, dtype=np.float32)
elution = np.exp(-0.5 * ((t - 21.0) / 3.0) ** 2).astype(np.float32)
library = np.array([1.0, 0.8, 0.6, 0.5, 0.3, 0.2], np.float32)
types = np.array([0, 1, 0, 1, 1, 0], np.uint8)
importance = np.array([0.7, 0.3], np.float32)
template = np.stack([elution, 0.5 * elution])


def candidate(coeluting):
    shape = elution if coeluting else rng.random((n_frag, 1, n_frames)).astype(np.float32)
    profile = (1000 * library[:, None, None] * shape + rng.gamma(1.0, 20, (n_frag, n_obs, n_frames))).astype(np.float32)
    return profile


for label, coeluting in (("peptide", True), ("decoy", False)):
    frame = candidate(coeluting)
    (mean_corr, top3, tmpl), (b_corr, b_n, y_corr, y_n), (rt_fwhm, _), shift, _ = scores.profile_features(
        np.zeros(1, np.float32), False, library, types, importance, np.zeros((0, 0, 0), np.float32), frame,
        template, 0, 1, 60.0)
    xic = frame[:, :, None, :]
    mz = np.full_like(xic, 500.0) * (1 + 2e-6)
    add = features.calculate_additional_features(
        xic, mz, np.full(n_frag, 500.0), library, types.astype(np.int32), np.array([2, 3, 3, 4, 5, 4], np.int32))
    (c_mean, c_med, _), counts, (hyper, _, hyper_mass), _, (b_ladder, y_ladder) = add
    detect = features.detectable_fragment_features(frame.sum(axis=1), library, 5.0, 10, 30)
    print(f"{label:8s} weighted fragment corr {mean_corr:6.3f}  top-3 {top3:5.3f}  template {tmpl:6.3f}  "
          f"b/y series {b_corr:5.2f}/{y_corr:5.2f} ({b_n:.0f}/{y_n:.0f})  weighted rt FWHM {rt_fwhm:5.1f}  "
          f"shift {shift:+.1f} frames")
    print(f"{'':8s} consensus corr mean {c_mean:5.3f} median {c_med:5.3f}  >0.9: {counts[1]:.0f}  "
          f"hyperscore {hyper:5.2f} (mass-weighted {hyper_mass:5.2f})  ladders b {b_ladder} y {y_ladder}  "
          f"detectable {np.round(detect, 3)}")

# The envelopes and centres on a small profile
row = np.array([[1, 4, 2, 6, 9, 3, 7, 1]], np.float32)
print("or-envelope  ", features.or_envelope_1d(row)[0])
capped = row.copy()
features.center_envelope_1d(capped)
print("centre-capped", capped[0])
plane = np.zeros((1, 5, 5), np.float32)
plane[0, 1:4, 2:5] = [[1, 2, 1], [2, 8, 2], [1, 2, 1]]
scan_c, frame_c = features.weighted_center_of_mass_1d(plane)
print(f"centre of mass of a 3x3 blob: scan {scan_c[0]:.2f}, frame {frame_c[0]:.2f}")
