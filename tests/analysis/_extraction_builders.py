"""Synthetic single-candidate inputs for the extraction kernels.

One retention-time candidate: a precursor whose isotopes straddle two isolation
windows, fragments eluting with a Gaussian profile (some without signal), the
dense blocks a gather would produce and the library columns. Every m/z is a
multiple of 1/64, so float32 and float64 hold it exactly.
"""
import numpy as np

N_ROWS = 4  # isolation windows; rts repeat every window
MZ_RANGES = np.array([[400.0 + 25 * r, 425.0 + 25 * r] for r in range(N_ROWS)], np.float32)


def fragment_id(ftype, number, charge=1, loss=0):
    return np.int32(np.uint32((ftype << 28) | (number << 16) | (charge << 10) | loss).view(np.int32))


def gaussian(t, apex, sigma):
    return np.exp(-0.5 * ((t - apex) / sigma) ** 2)


def make_candidate(rng, n_frag=8, obs=(1, 2), n_scans=1, n_frames=21, n_iso=3, silent=(5,),
                   precursor_mz=449.75, rt_start=40.0, n_aas=9):
    """The 28 arguments of `extract_candidate_features` as a dict (float32 blocks, C order)."""
    O, S, T = len(obs), n_scans, n_frames
    t = np.arange(T, dtype=np.float64)
    elution = gaussian(t, (T - 1) / 2 + 0.7, T / 7.0)
    scan_shape = gaussian(np.arange(S, dtype=np.float64), (S - 1) / 2, max(S / 4.0, 0.5))

    iso_mzs = np.round((precursor_mz + np.arange(n_iso) * 1.0033548378 / 2) * 64) / 64
    iso_ints = np.array([1.0, 0.62, 0.23, 0.08, 0.02][:n_iso], np.float32)
    dp = np.zeros((2, n_iso, O, S, T), np.float32)
    for i in range(n_iso):
        for o in range(O):
            level = 1e5 * iso_ints[i] * (1.0 if o == 0 else 0.3)
            sig = level * elution[None, :] * scan_shape[:, None] * (1 + 0.05 * rng.standard_normal((S, T)))
            dp[0, i, o] = np.where(sig > 50, sig, 0)
            dp[1, i, o] = np.where(sig > 50, iso_mzs[i] * (1 + 3e-6 * rng.standard_normal((S, T))), 0)

    numbers = rng.choice(np.arange(2, 24), size=n_frag, replace=False)
    types = np.array([i % 2 for i in range(n_frag)])
    ids = np.array([fragment_id(int(ty), int(nu)) for ty, nu in zip(types, numbers)], np.int32)
    theo = np.round(rng.uniform(200, 1200, n_frag) * 64) / 64
    mzs = theo.copy()
    ints = np.round(rng.uniform(0.05, 1.0, n_frag) * 1024).astype(np.float32) / 1024
    cards = rng.integers(0, 3, n_frag).astype(np.uint8)
    df = np.zeros((2, n_frag, O, S, T), np.float32)
    for f in range(n_frag):
        if f in silent:
            continue
        for o in range(O):
            level = 2e4 * ints[f] * (1.0 if o == 0 else 0.5 + 0.4 * rng.random())
            shift = rng.normal(0, 0.6)
            prof = gaussian(t, (T - 1) / 2 + shift, T / 8.0)
            sig = level * prof[None, :] * scan_shape[:, None] * (1 + 0.2 * rng.standard_normal((S, T)))
            sig = np.where(sig > 30, sig, 0)
            df[0, f, o] = sig
            df[1, f, o] = np.where(sig > 0, theo[f] * (1 + 5e-6 * rng.standard_normal((S, T))), 0)

    frames = np.arange(100, dtype=np.float32)
    return dict(
        dense_precursors=dp, dense_fragments=df,
        frag_precursor_index=np.array(obs, np.int64),
        scan_start=0, scan_stop=S, scan_center=S // 2,
        rt_start=rt_start, rt_stop=rt_start + T, rt_observed=rt_start + T // 2,
        isotope_ints=iso_ints, isotope_mzs=iso_mzs.astype(np.float64),
        frag_theoretical_mzs=theo, frag_mzs=mzs, frag_ints=ints, frag_ids=ids, frag_cards=cards,
        has_mobility=S > 1, mz_ranges=MZ_RANGES.copy(),
        mobilities=np.linspace(1.3, 0.7, max(S, 1)).astype(np.float32),
        rts=np.repeat(frames, N_ROWS),
        maximum_window_size=3, use_all_fragments=False,
        observation_importance_flatness_threshold=0.05,
        precursor_index=77, n_aas=n_aas, quant_window_index=-1,
        n_features=64, ms2_detection_floor=1.0,
    )
