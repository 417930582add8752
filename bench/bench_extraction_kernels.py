"""Candidate feature vector: extract_candidate_features against a batched NumPy peer.

Workload: fixed blocks of fragments (2, 12, 2, 1, 41) and precursors (2, 3, 1, 1, 41): 12 fragments seen in
two isolation windows over 41 frames, 3 isotopes, one scan, `n_features` 64. 10^5 candidates drawn from a
pool of distinct synthetic ones.

Ours: one `extract_candidate_features` call per candidate from Python. The binding share is measured with
the same 28 arguments on a candidate that is rejected right after conversion (one fragment): argument
conversion, borrows and the 12-tuple of new arrays, nothing else; the kernel time per candidate is the
full call minus that.

Peer: the extraction steps of the feature vector in NumPy, vectorised over padded candidates (chunks of
10^4): quadrupole transfer, template and observation weights, detectability maxima, the transfer-weighted
fragment filter, frame profiles and the OR-enveloped template profile, the quantification observation,
the centre envelope, window sums and areas, template centres and centre means, observed m/z and heights,
mass errors, correlations with the library, detection fractions, the observation cosine, top-3 mass error,
b/y balance and overlap, and the per-fragment correlation matrix of the profile features. It leaves out
the rest of the scoring features (precursor, profile and additional features, the detectability median),
which ours computes as well, so the ratio is a lower bound. Checked against ours (columns 17-25 and 38-45,
the four observed fragment columns) before timing.
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import statistics
import sys
import time

import numpy as np

from quorvane.native._lib import extraction as ex

F, O, S, T, I = 12, 2, 1, 41, 3
N_ROWS = 4
MZ_RANGES = np.array([[400.0 + 25 * r, 425.0 + 25 * r] for r in range(N_ROWS)], np.float32)
RTS = np.repeat(np.arange(200, dtype=np.float32), N_ROWS)
RT_START = 60.0
CHUNK = 10_000
N_CANDIDATES = 100_000
POOL = 64
ARG_ORDER = ("dense_precursors", "dense_fragments", "frag_precursor_index", "scan_start", "scan_stop",
             "scan_center", "rt_start", "rt_stop", "rt_observed", "isotope_ints", "isotope_mzs",
             "frag_theoretical_mzs", "frag_mzs", "frag_ints", "frag_ids", "frag_cards", "has_mobility",
             "mz_ranges", "mobilities", "rts", "maximum_window_size", "use_all_fragments",
             "observation_importance_flatness_threshold", "precursor_index", "n_aas", "quant_window_index",
             "n_features", "ms2_detection_floor")


def make_candidate(rng):
    t = np.arange(T)
    apex = T / 2 + rng.normal(0, 1.0)
    elution = np.exp(-0.5 * ((t - apex) / 5.0) ** 2)
    mz0 = 449.25 + rng.integers(0, 32) / 64
    iso_mzs = mz0 + np.arange(I) * 0.5
    iso_ints = np.array([1.0, 0.6, 0.25], np.float32)
    dp = np.zeros((2, I, 1, S, T), np.float32)
    dp[0, :, 0, 0] = 1e5 * iso_ints[:, None] * elution * rng.uniform(0.9, 1.1, (I, T))
    dp[1, :, 0, 0] = np.where(dp[0, :, 0, 0] > 0, iso_mzs[:, None] * (1 + 3e-6 * rng.standard_normal((I, T))), 0)
    theo = np.round(rng.uniform(200, 1200, F) * 64) / 64
    ints = rng.uniform(0.05, 1.0, F).astype(np.float32)
    ids = np.array([(i % 2) << 28 | int(n) << 16 | 1 << 10 for i, n in enumerate(rng.permutation(20)[:F] + 2)],
                   np.int32)
    df = np.zeros((2, F, O, S, T), np.float32)
    for f in range(F):
        for o in range(O):
            prof = np.exp(-0.5 * ((t - apex - rng.normal(0, 0.7)) / 4.0) ** 2)
            sig = 2e4 * ints[f] * (1.0 if o == 0 else 0.4) * prof * rng.uniform(0.7, 1.3, T)
            df[0, f, o, 0] = np.where(sig > 20, sig, 0)
            df[1, f, o, 0] = np.where(sig > 20, theo[f] * (1 + 5e-6 * rng.standard_normal(T)), 0)
    return dict(dense_precursors=dp, dense_fragments=df, frag_precursor_index=np.array([1, 2], np.int64),
                scan_start=0, scan_stop=1, scan_center=0, rt_start=RT_START, rt_stop=RT_START + T,
                rt_observed=RT_START + T // 2, isotope_ints=iso_ints, isotope_mzs=iso_mzs,
                frag_theoretical_mzs=theo, frag_mzs=theo.copy(), frag_ints=ints, frag_ids=ids,
                frag_cards=np.ones(F, np.uint8), has_mobility=False, mz_ranges=MZ_RANGES,
                mobilities=np.zeros(1, np.float32),
                rts=RTS, maximum_window_size=3, use_all_fragments=False,
                observation_importance_flatness_threshold=0.05, precursor_index=7, n_aas=14, quant_window_index=-1,
                n_features=64, ms2_detection_floor=1.0)


# ---------------------------------------------------------------------------
# The batched NumPy peer


def edge(x, b):
    return 1.0 / (np.exp((x - b.astype(np.float64)) / -0.2) + 1.0)


def or_envelope(x):
    out = x.copy()
    left, mid, right = x[..., :-2], x[..., 1:-1], x[..., 2:]
    out[..., 1:-1] = np.where((mid < left) | (mid < right), (left + right) * np.float32(0.5), mid)
    return out


def centre_envelope_odd(x):
    c = x.shape[-1] // 2
    half = np.float32(0.5)
    s = x[..., c - 1] + x[..., c]
    for k in range(c - 1, -1, -1):
        x[..., k] = np.minimum(x[..., k], s * half)
        s = x[..., k] + x[..., k + 1]
    s = x[..., c] + x[..., c + 1]
    for k in range(c + 1, x.shape[-1]):
        x[..., k] = np.minimum(x[..., k], s * half)
        s = x[..., k] + x[..., k - 1]


def pearson_rows(x, y):
    dx = x - x.mean(axis=-1, keepdims=True)
    dy = y - y.mean(axis=-1, keepdims=True)
    p = (dx * dx).sum(-1) * (dy * dy).sum(-1)
    return np.where(p > 1e-6, (dx * dy).sum(-1) / np.sqrt(np.where(p > 0, p, 1.0)), 0.0)


def peer(b, frame_rt, w=3):
    """Feature columns 17-25 and 38-45 and the observed fragment columns of every candidate of a chunk."""
    C = b["dp"].shape[0]
    lo_e, hi_e = MZ_RANGES[b["fpi"], 0], MZ_RANGES[b["fpi"], 1]  # (C, O)
    x = b["iso_mzs"][:, :, None]
    qtf = edge(x, lo_e[:, None, :]) - edge(x, hi_e[:, None, :])  # (C, I, O)
    qtf_mean = qtf.mean(axis=1)  # (C, O)
    prod = (b["dp"][:, 0, :, 0, 0, :] * b["iso_ints"][:, :, None]).astype(np.float64)  # (C, I, T)
    tmpl = np.einsum("cio,cit->cot", qtf, prod).astype(np.float32)  # (C, O, T)
    raw = tmpl.sum(-1)
    imp = (raw / raw.sum(-1, keepdims=True)).astype(np.float32)
    d0 = b["df"][:, 0, :, :, 0, :]  # (C, F, O, T)
    fmp = np.fmax.reduce(d0, axis=2, initial=0.0)  # detectability maxima
    wgt = (d0.astype(np.float64) * qtf_mean[:, None, :, None]).astype(np.float32)
    keep = wgt.sum(axis=(2, 3)) > 0
    if not keep.all():
        raise SystemExit("benchmark candidates must keep every fragment")
    ints = b["ints"] / b["ints"].sum(-1, keepdims=True)
    ffp = wgt  # one scan: the frame profiles are the weighted blocks
    tfp = or_envelope(tmpl)
    spread = imp.max(-1) - imp.min(-1)
    if (spread <= 0.05).any() or (tmpl.sum(axis=(1, 2)) <= 1e-6).any():
        raise SystemExit("benchmark candidates must have an informative importance")
    q = np.argmax(imp, axis=-1)
    rows = np.arange(C)
    prof = ffp[rows, :, q, :].copy()  # (C, F, T)
    centre_envelope_odd(prof)
    c = T // 2
    r = min(w, c, T - 1 - c)
    win = prof[..., c - r:c + r + 1]
    wsum = win.sum(-1)
    drt = np.diff(frame_rt[c - r:c + r + 1])
    areas = (0.5 * ((win[..., 1:] + win[..., :-1]) * drt).astype(np.float64)).sum(-1) * r
    # template centres and the weighted centre means (one scan: the scan distance is 0 - 0)
    tpos = tmpl > 0
    tw = np.where(tpos, tmpl, 0).astype(np.float64)
    fc = ((tw * np.arange(T)).sum(-1) / tw.sum(-1)).astype(np.float32)  # (C, O)
    dist = np.abs(np.arange(T)[None, None, :] - fc[:, :, None].astype(np.float64))
    ew = np.exp(dist * -0.1)[:, None, :, :]  # (C, 1, O, T)
    pos = wgt > 0
    ew_pos = np.where(pos, ew, 0.0)
    tot = ew_pos.sum(-1)
    int_c = np.where(tot > 0, (np.where(pos, wgt, 0) * ew_pos).sum(-1) / np.where(tot > 0, tot, 1), 0.0)
    d1 = b["df"][:, 1, :, :, 0, :]
    mz_c = np.where(tot > 0, (np.where(pos, d1, 0) * ew_pos).sum(-1) / np.where(tot > 0, tot, 1), 0.0)
    taken = np.where(int_c > 0, imp[:, None, :], 0).astype(np.float32)
    wts = taken / (taken.sum(-1, keepdims=True).astype(np.float64) + 1e-6)
    wpos = wts > 0
    den = np.where(wpos, wts, 0).sum(-1)
    mz_obs = np.where(den > 0, (mz_c * np.where(wpos, wts, 0)).sum(-1) / np.where(den > 0, den, 1), 0.0)
    heights = np.where(den > 0, (int_c * np.where(wpos, wts, 0)).sum(-1) / np.where(den > 0, den, 1),
                       0.0).astype(np.float32)
    errors = (mz_obs - b["mzs"]) / b["mzs"] * 1e6
    nsel = ints / ints.sum(-1, keepdims=True)
    hmask = (int_c > 0).any(-1)
    gate = hmask.any(-1)
    area_corr = np.where(gate, pearson_rows(areas.astype(np.float32).astype(np.float64), nsel.astype(np.float64)), 0)
    height_corr = np.where(gate, pearson_rows(heights.astype(np.float64), nsel.astype(np.float64)), 0)
    fpp = (wsum > 0).mean(-1)
    fhp = (heights > 0).mean(-1)
    ifpp = np.where(wsum > 0, ints, 0).sum(-1)
    ifhp = np.where(heights > 0, ints, 0).sum(-1)
    dtot = wgt.sum(-1)  # (C, F, O)
    ttot = tmpl.sum(-1)  # (C, O)
    dot = (dtot * ttot[:, None, :]).sum(-1)
    cos = dot / (np.sqrt((dtot * dtot).sum(-1)) * np.sqrt((ttot * ttot).sum(-1))[:, None] + 1e-4)
    sel = wsum > 0
    mean_cos = np.where(sel.any(-1), np.where(sel, cos, 0).sum(-1) / np.maximum(sel.sum(-1), 1), 0.0)
    order = np.argsort(b["ints"], axis=-1, kind="stable")[:, ::-1][:, :3]
    top3 = np.take_along_axis(errors, order, -1).mean(-1)
    mean_err = errors.mean(-1)
    types = (b["ids"].view(np.uint32) >> 28)
    numbers = ((b["ids"].view(np.uint32) >> 16) & 0xFFF).astype(np.int64)
    isb, isy = types == 0, types == 1
    log_b = np.where(isb.any(-1), np.log(np.where(isb, wsum, 0).sum(-1).astype(np.float64) + 1.0), 0.0)
    log_y = np.where(isy.any(-1), np.log(np.where(isy, wsum, 0).sum(-1).astype(np.float64) + 1.0), 0.0)
    posn = np.where(isb, numbers - 1, b["n_aas"][:, None] - numbers - 1).astype(np.float32)
    ymin = np.where(isy, posn, np.inf).min(-1, keepdims=True)
    bmax = np.where(isb, posn, -np.inf).max(-1, keepdims=True)
    ov = (isb & (posn > ymin)) | (isy & (posn < bmax))
    m = ov.sum(-1)
    both = isb.any(-1) & isy.any(-1)
    safe = np.maximum(m, 1)
    n_ov = np.where(both, m, 0.0)
    ov_area = np.where(both & (m > 0), np.where(ov, areas, 0).sum(-1) / safe, 0.0)
    ov_err = np.where(both, np.where(m > 0, np.where(ov, errors, 0).sum(-1) / safe, 15.0), 0.0)
    # the profile features' per-fragment correlation matrix
    cent = prof - prof.mean(-1, keepdims=True)
    cov = np.einsum("cft,cgt->cfg", cent, cent)
    sd = np.sqrt(np.einsum("cff->cf", cov))
    corr_matrix = cov / (sd[:, :, None] * sd[:, None, :] + 1e-12)
    cols = np.stack([np.full(C, O), area_corr, height_corr, fpp, fhp, ifpp, ifhp, mean_cos,
                     F / F * np.ones(C), top3, mean_err, n_ov, ov_area, ov_err, log_b, log_y, log_b - log_y], 1)
    return cols, (mz_obs, errors, heights, areas), fmp, tfp, corr_matrix


def stack_chunk(pool, n):
    idx = np.arange(n) % len(pool)
    return dict(dp=np.stack([pool[i]["dense_precursors"] for i in idx]),
                df=np.stack([pool[i]["dense_fragments"] for i in idx]),
                fpi=np.stack([pool[i]["frag_precursor_index"] for i in idx]),
                iso_mzs=np.stack([pool[i]["isotope_mzs"] for i in idx]),
                iso_ints=np.stack([pool[i]["isotope_ints"] for i in idx]),
                ints=np.stack([pool[i]["frag_ints"] for i in idx]),
                mzs=np.stack([pool[i]["frag_mzs"] for i in idx]),
                ids=np.stack([pool[i]["frag_ids"] for i in idx]),
                n_aas=np.array([pool[i]["n_aas"] for i in idx]))


PEER_COLUMNS = list(range(17, 26)) + list(range(38, 46))


def check_equal(pool, frame_rt):
    b = stack_chunk(pool, len(pool))
    cols, frag, *_ = peer(b, frame_rt)
    for i, cand in enumerate(pool):
        row = ex.extract_candidate_features(**cand)
        assert row[0], "benchmark candidate rejected"
        np.testing.assert_allclose(row[1][PEER_COLUMNS], cols[i].astype(np.float32), rtol=2e-4, atol=1e-4)
        for got, want in zip((row[6], row[9], row[7], row[8]), frag):
            np.testing.assert_allclose(got, want[i].astype(got.dtype), rtol=2e-4, atol=1e-3)


def stage_split(cand, frame_rt, n=4000):
    """Per-stage cost inside the kernel: each stage's Python surface on the candidate's own intermediates,
    less the cost of a call that does nothing (the binding floor of one small call)."""
    from quorvane.native._lib import features, scores

    qtf, qmean, tmpl, imp = ex.build_template_and_observation_weights(
        MZ_RANGES, cand["frag_precursor_index"], 1, cand["isotope_mzs"].astype(np.float32),
        cand["dense_precursors"], cand["isotope_ints"])
    cols = [cand[k] for k in ("frag_theoretical_mzs", "frag_mzs", "frag_ints", "frag_ids", "frag_cards")]
    ok, masked, second, theo, mzs, ints, ids, _, _ = ex.filter_fragments_by_observation(qmean, cand["dense_fragments"],
                                                                                     *cols)
    ffp = np.ascontiguousarray(masked[:, :, 0, :])
    tfp = features.or_envelope_1d(np.ascontiguousarray(tmpl[:, 0, :]))
    types = (ids.view(np.uint32) >> 28)
    numbers = (ids.view(np.uint32) >> 16) & 0xFFF
    q = int(np.argmax(imp))
    stages = [
        ("template and weights", ex.build_template_and_observation_weights,
         (MZ_RANGES, cand["frag_precursor_index"], 1, cand["isotope_mzs"].astype(np.float32),
          cand["dense_precursors"], cand["isotope_ints"])),
        ("observation filter", ex.filter_fragments_by_observation, (qmean, cand["dense_fragments"], *cols)),
        ("precursor features", features.precursor_features,
         (cand["isotope_mzs"].astype(np.float32), cand["isotope_ints"], cand["dense_precursors"], imp)),
        ("fragment features", ex.fragment_features,
         (masked, second, ffp, frame_rt, imp, tmpl, mzs, ints, ids, 14, 0.05, 1.0, 3, False, True, q)),
        ("profile features", scores.profile_features,
         (cand["mobilities"], False, ints, types.astype(np.uint8), imp, np.zeros((len(ints), 1, 1), np.float32), ffp,
          tfp, 0, 1, float(T))),
        ("additional features", features.calculate_additional_features,
         (masked, second, theo, ints, types.astype(np.int32), numbers.astype(np.int32))),
    ]
    floor = min(time_calls(ex.centered_window_radius, (5, 3), n) for _ in range(3))
    return [(name, min(time_calls(f, args, n) for _ in range(3)) - floor) for name, f, args in stages]


def time_calls(f, args, n):
    t0 = time.perf_counter()
    for _ in range(n):
        f(*args)
    return (time.perf_counter() - t0) / n


def time_native(calls):
    t0 = time.perf_counter()
    f = ex.extract_candidate_features
    for args in calls:
        f(*args)
    return time.perf_counter() - t0


def main():
    rng = np.random.default_rng(20261229)
    pool = [make_candidate(rng) for _ in range(POOL)]
    frame_rt = RTS[np.searchsorted(RTS, np.float32(RT_START)):][::N_ROWS][:T].copy()
    check_equal(pool, frame_rt)
    accepted = [tuple(c[k] for k in ARG_ORDER) for c in pool]
    rejected = [tuple((c[k][:, :1] if k == "dense_fragments" else c[k]) for k in ARG_ORDER) for c in pool]
    assert not ex.extract_candidate_features(*rejected[0])[0]
    chunk = stack_chunk(pool, CHUNK)

    n_calls = 20_000
    calls_ok = [accepted[i % POOL] for i in range(n_calls)]
    calls_rej = [rejected[i % POOL] for i in range(n_calls)]
    full, bind, peer_t = [], [], []
    for _ in range(5):
        full.append(time_native(calls_ok) / n_calls)
        bind.append(time_native(calls_rej) / n_calls)
        t0 = time.perf_counter()
        for _ in range(2):
            peer(chunk, frame_rt)
        peer_t.append((time.perf_counter() - t0) / (2 * CHUNK))
    big = time_native([accepted[i % POOL] for i in range(N_CANDIDATES)])

    def us(v):
        return f"{v * 1e6:8.2f}"

    kernel = [f - b for f, b in zip(full, bind)]
    print(f"extract_candidate_features, blocks (2, {F}, {O}, {S}, {T}) and (2, {I}, 1, {S}, {T}), one thread")
    print(f"  {N_CANDIDATES} calls from Python: {big:.2f} s, {big / N_CANDIDATES * 1e6:.2f} us per call")
    print("  per candidate (us)            min     median")
    print(f"  full call                 {us(min(full))} {us(statistics.median(full))}")
    print(f"  binding and conversion    {us(min(bind))} {us(statistics.median(bind))}")
    print(f"  native kernel             {us(min(kernel))} {us(statistics.median(kernel))}")
    print(f"  batched NumPy peer        {us(min(peer_t))} {us(statistics.median(peer_t))}")
    med = statistics.median
    print(f"  ratio peer / kernel    {min(peer_t) / min(kernel):11.1f} {med(peer_t) / med(kernel):8.1f}  (goal >= 10)")
    print(f"  ratio peer / full call    {min(peer_t) / min(full):8.1f} {med(peer_t) / med(full):8.1f}")
    print(f"  binding share of a call   {statistics.median(bind) / statistics.median(full):8.1%}")
    print("  stages of the kernel (each through its own surface, less a bare call), us per candidate:")
    for name, t in stage_split(pool[0], frame_rt):
        print(f"    {name:24s} {t * 1e6:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
