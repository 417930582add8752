"""Extraction kernels: one candidate's fragments, quantification window and feature vector."""
import numpy as np

from quorvane.native._lib import extraction as ex

rng = np.random.default_rng(7)
T, n_frag = 21, 8
t = np.arange(T, dtype=np.float64)
elution = np.exp(-0.5 * ((t - 10.3) / 3.0) ** 2)

# Library: b/y fragments (type << 28 | number << 16 | charge << 10); fragment 5 has no signal.
ids = np.array([(i % 2) << 28 | (i + 2) << 16 | 1 << 10 for i in range(n_frag)], np.int32)
theo = np.round(rng.uniform(250, 1100, n_frag) * 64) / 64
ints = np.array([1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3], np.float32)
cards = np.array([1, 1, 1, 2, 1, 1, 1, 1], np.uint8)

valid, *query = ex.filter_fragments(theo, theo, ints, ids, cards, exclude_shared_ions=True, top_k=6)
print(f"query valid: {valid}, kept fragment ids {[hex(i) for i in query[3].view(np.uint32)]}")

# Dense blocks as a gather would return them: (channel, item, observation, scan, frame).
obs = np.array([1, 2], np.int64)  # isolation windows (rows of mz_ranges) the precursor falls in
mz_ranges = np.array([[400.0 + 25 * r, 425.0 + 25 * r] for r in range(4)], np.float32)
iso_mzs = np.array([449.75, 450.25, 450.75])
iso_ints = np.array([1.0, 0.6, 0.2], np.float32)
dp = np.zeros((2, 3, 2, 1, T), np.float32)
dp[0] = (1e5 * iso_ints[:, None, None, None] * elution).astype(np.float32)
dp[1] = np.where(dp[0] > 0, iso_mzs[:, None, None, None], 0)
df = np.zeros((2, n_frag, 2, 1, T), np.float32)
for f in range(n_frag):
    if f != 5:
        df[0, f] = (2e4 * ints[f] * elution * rng.uniform(0.8, 1.2, (2, 1, T))).astype(np.float32)
df[1] = np.where(df[0] > 0, theo[:, None, None, None] * (1 + 4e-6), 0)

args = dict(
    dense_precursors=dp, dense_fragments=df, frag_precursor_index=obs, scan_start=0, scan_stop=1, scan_center=0,
    rt_start=40.0, rt_stop=61.0, rt_observed=50.0, isotope_ints=iso_ints, isotope_mzs=iso_mzs,
    frag_theoretical_mzs=theo, frag_mzs=theo, frag_ints=ints, frag_ids=ids, frag_cards=cards, has_mobility=False,
    mz_ranges=mz_ranges, mobilities=np.zeros(1, np.float32), rts=np.repeat(np.arange(100, dtype=np.float32), 4),
    maximum_window_size=3, use_all_fragments=False, observation_importance_flatness_threshold=0.05,
    precursor_index=42, n_aas=12, quant_window_index=-1, n_features=64, ms2_detection_floor=1.0)
row = ex.extract_candidate_features(**args)
valid, feats, quant_window = row[:3]
print(f"candidate valid: {valid}, quantified in window {quant_window}, {len(row[3])} fragments kept")
for col, label in [(1, "rt span"), (6, "precursor total intensity"), (17, "observations"),
                   (18, "area correlation"), (25, "observed fragment fraction"), (28, "mean fragment correlation"),
                   (39, "mean mass error (ppm)"), (62, "detectable observed fraction")]:
    print(f"  feature {col:2d} {label:28s} {feats[col]:.4g}")
print("  fragment areas      ", np.array2string(row[8], precision=0, floatmode="fixed"))
print("  fragment mass errors", np.array2string(row[9], precision=2, floatmode="fixed"))

args["dense_fragments"] = np.zeros_like(df)
print(f"a candidate without fragment signal: valid {ex.extract_candidate_features(**args)[0]}")
