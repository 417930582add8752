"""The search on one road: index, selection, extraction, scoring, competition, q-values."""
import time
from dataclasses import dataclass, field

import numpy as np
from quorvane.native._lib import deconfliction, extraction, fdr, peakgroup, selection, xic_loader

# Feature columns of the extraction row used by the discriminant: fragment evidence only. A decoy
# keeps its target's precursor m/z, retention time and mobility, so the decoy of a present target
# sees that target's MS1 signal while an absent target sees none; precursor features (columns 4 to
# 16, and the selection score, which sums an MS1 score) would then tell false targets from decoys.
SCORE_COLUMNS = [18, 19, 20, 21, 24, 25, 28, 29, 30, 31, 33, 35, 39, 46, 47, 49, 51, 53, 54, 57,
                 58, 60, 61, 62, 63]
N_FEATURES = 64
MIN_FRAGMENTS = 3


@dataclass
class SearchSettings:
    rt_tolerance: float = 18.0            # seconds around the library retention time
    mobility_tolerance: float = 0.15      # 1/K0 around the library mobility (>= one optimize_size block)
    optimize_size: int = 8
    ppm: float = 15.0
    candidate_count: int = 3
    kernel_rt_sigma: float = 1.5          # in cycles
    kernel_scan_sigma: float = 1.5        # in scans
    kernel_width: int = 5
    top_k_fragments: int = 12
    fdr: float = 0.01


def rt_kernel(s):
    """Selection's smoothing kernel of the retention-time road: one row (the scan axis is a pair)."""
    return peakgroup.build_gaussian_kernel(1, s.kernel_width, s.kernel_rt_sigma ** 2, 1.0)  # variances


def im_kernel(s):
    return peakgroup.build_gaussian_kernel(s.kernel_width, s.kernel_width, s.kernel_rt_sigma ** 2,
                                           s.kernel_scan_sigma ** 2)  # variances, not standard deviations


def selection_args(inputs, index, batch, s, im):
    args = dict(spectra=index, kernel=im_kernel(s) if im else rt_kernel(s), has_ms1=True, mz_ranges=inputs.mz_ranges,
                window_precursor_indices=inputs.window_precursor_indices, window_indices=inputs.window_indices,
                reference_rts=inputs.reference_rts, scan_mobilities=inputs.scan_mobilities,
                optimize_size=s.optimize_size, rt_tolerance=s.rt_tolerance, precursor_mz_tolerance=s.ppm,
                fragment_mz_tolerance=s.ppm, mobility_tolerance=s.mobility_tolerance,
                candidate_count=s.candidate_count, top_k_precursors=3, exclude_shared_ions=False, f_mobility=0.95,
                f_rt=0.95, center_fraction=0.05, min_size_mobility=2, min_size_rt=3, max_size_mobility=12,
                max_size_rt=12, join_close_candidates=True, join_close_candidates_scan_threshold=0.3,
                join_close_candidates_cycle_threshold=0.3, precursors=batch, scan_indices=inputs.scan_indices,
                coherence_floor=0.2, coherence_half_window=3, coherence_max_fragments=12)
    if im:
        args.update(n_cycles=inputs.frames_per_cycle, tims_kernel_size=s.kernel_width)
    return args


def extraction_args(inputs, index, batch, candidates, valid, s, im):
    return dict(spectra=index, rts=inputs.reference_rts, has_ms1=True, mz_ranges=inputs.mz_ranges,
                window_precursor_indices=inputs.window_precursor_indices, window_indices=inputs.window_indices,
                scan_indices=inputs.scan_indices, mobilities=inputs.scan_mobilities,
                cycle=inputs.cycle if im else None, top_k_isotopes=3, top_k_fragments=s.top_k_fragments,
                fragment_mz_tolerance=s.ppm, precursor_mz_tolerance=s.ppm, maximum_window_size=5,
                use_all_fragments=False, exclude_shared_ions=False, delta_mz=0.5, precursors=batch,
                candidate=candidates, valid_indices=valid, n_features=N_FEATURES, glyco=False,
                ms2_detection_floor=20.0)


@dataclass
class RoadResult:
    road: str
    candidates: object            # CandidateBatch from selection
    psm: object                   # PsmOutput from extraction
    psm_candidate: np.ndarray     # candidate row of each PSM row
    psm_row: np.ndarray           # library row of each PSM row
    psm_rt: np.ndarray            # retention time of each PSM row (seconds)
    scores: np.ndarray            # discriminant score of each PSM row (nan: rejected)
    best: np.ndarray              # PSM row of each library row's best candidate (-1: none)
    kept: np.ndarray              # bool per library row: best PSM survives the competition
    q_values: np.ndarray          # per library row (1.0 without a PSM)
    times: dict = field(default_factory=dict)


def feature_matrix(psm, rt_deviation):
    x = psm.features[:, SCORE_COLUMNS].astype(np.float64)
    x = np.column_stack([x, np.abs(rt_deviation)])
    x[~np.isfinite(x)] = 0.0
    return x


def lda(x, positive, negative, ridge=1e-3):
    """Fisher's linear discriminant of two groups of rows, on standardised columns."""
    mu, sd = x.mean(axis=0), x.std(axis=0) + 1e-9
    z = np.clip((x - mu) / sd, -4.0, 4.0)  # no extrapolation from outliers
    a, b = z[positive], z[negative]
    cov = (np.cov(a, rowvar=False) * (len(a) - 1) + np.cov(b, rowvar=False) * (len(b) - 1)) / (len(a) + len(b) - 2)
    w = np.linalg.solve(cov + ridge * np.eye(len(mu)), a.mean(axis=0) - b.mean(axis=0))
    return z @ w


def best_per_precursor(rows, scores, n_rows):
    """The PSM row with the highest score per library row (-1: none)."""
    best = np.full(n_rows, -1, np.int64)
    order = np.lexsort((scores, rows))  # by row, then score ascending: the last of each row wins
    best[rows[order]] = order
    return best


def q_values_of(best, scores, decoys, kept):
    """q-values of the kept best PSMs (targets and decoys compete by score)."""
    q = np.ones(len(best))
    has = (best >= 0) & kept
    if has.any():
        # calculate_q_values counts low scores first: pass the negated discriminant
        q[has] = fdr.calculate_q_values(-scores[best[has]], decoys[has], 1e-9)
    return q


def compete(psm, best, scores, rts, windows, mzs, ppm):
    """Competition for shared fragments within each MS2 window: in score order, a precursor's PSM
    removes every other one of its window that elutes within 3 s and shares 3 fragments or more.

    Only precursors isolated together can share fragment signal, so the competition runs per
    isolation window (`windows`: the (lower, upper) m/z of each MS2 window), never across windows.
    """
    rows = np.flatnonzero(best >= 0)
    window = np.searchsorted(windows[:, 1], mzs[rows], side="right")
    order = np.lexsort((-scores[best[rows]], window))  # by window, best score first
    rows, window = rows[order], window[order]
    p = best[rows]
    lists = [m[h > 0] for m, h in zip(psm.fragment_mzs[p], psm.fragment_heights[p])]
    indptr = np.r_[0, np.cumsum([len(v) for v in lists])].astype(np.int64)
    flat = np.concatenate(lists).astype(np.float64) if lists else np.zeros(0)
    n_windows = len(windows) + 1
    starts = np.searchsorted(window, np.arange(n_windows)).astype(np.int64)
    stops = np.searchsorted(window, np.arange(n_windows), side="right").astype(np.int64)
    valid = np.ones(len(rows), bool)
    deconfliction.compete_for_fragments(n_windows, starts, stops, rts[p].astype(np.float64), valid, indptr, flat,
                                        3.0, ppm)
    kept = np.zeros(len(best), bool)
    kept[rows[valid]] = True
    return kept


def best_scored(psm_row, scores, ok, n_rows):
    """The best scored PSM row of each library row (-1: none)."""
    best = best_per_precursor(psm_row[ok], scores[ok], n_rows)
    return np.where(best >= 0, np.flatnonzero(ok)[np.maximum(best, 0)], -1)


def score_psms(psm, psm_row, psm_rt, library, fdr_level):
    """A discriminant score per PSM (-inf: not scored) and the best PSM of each library row.

    Two rounds: targets against decoys, then the targets confident in the first round against
    the decoys. A PSM needs signal on at least MIN_FRAGMENTS fragments to be scored.
    """
    ok = psm.valid.astype(bool) & ((psm.fragment_heights > 0).sum(axis=1) >= MIN_FRAGMENTS)
    x = feature_matrix(psm, psm_rt - library.rts[psm_row])
    decoy_psm = library.decoys[psm_row]
    scores = np.full(len(psm_row), -np.inf)
    if not ok.any():
        return scores, np.full(library.n, -1, np.int64)
    scores[ok] = lda(x[ok], ~decoy_psm[ok], decoy_psm[ok])
    best = best_scored(psm_row, scores, ok, library.n)
    q = q_values_of(best, scores, library.decoys, np.ones(library.n, bool))
    confident = np.zeros(len(psm_row), bool)
    confident[best[(q <= fdr_level) & ~library.decoys & (best >= 0)]] = True
    if confident.sum() >= 20:
        scores[ok] = lda(x[ok], confident[ok], decoy_psm[ok])
    return scores, best_scored(psm_row, scores, ok, library.n)


def run_road(road, inputs, library, s, probe=None):
    """The whole search on one road's inputs; stage times in seconds.

    probe, when given, is called with each stage's name as the stage ends (the benchmark reads
    the process's peak memory there).
    """
    im = road == "ion mobility"
    times = {}
    probe = probe or (lambda stage: None)
    t = time.perf_counter()
    index = xic_loader.build_csr_spectra_index(inputs.windows)
    batch = library.batch()
    times["index and batch"] = time.perf_counter() - t
    probe("index and batch")

    t = time.perf_counter()
    cands = selection.run_selection(**selection_args(inputs, index, batch, s, im))
    times["selection"] = time.perf_counter() - t
    probe("selection")

    t = time.perf_counter()
    valid, _, n_psm = extraction.prepare_extraction_candidates(
        cands.scores, cands.precursor_indices, cands.ranks, library.indices, np.zeros(library.n, np.int64),
        library.decoys.astype(np.int64), cands.precursor_row_indices, cands.output_indices)
    psm = extraction.parallel_extract(**extraction_args(inputs, index, batch, cands, valid, s, im))
    times["extraction"] = time.perf_counter() - t
    probe("extraction")

    t = time.perf_counter()
    psm_candidate = np.empty(n_psm, np.int64)
    psm_candidate[cands.output_indices[valid]] = valid
    psm_row = cands.precursor_row_indices[psm_candidate]
    psm_rt = psm.features[:, 2].astype(np.float64)  # the candidate's retention time as extraction used it
    scores, best = score_psms(psm, psm_row, psm_rt, library, s.fdr)
    times["scoring"] = time.perf_counter() - t
    probe("scoring")

    t = time.perf_counter()
    kept = compete(psm, best, scores, psm_rt, inputs.isolation_windows, library.mzs, s.ppm)
    times["competition"] = time.perf_counter() - t
    probe("competition")

    t = time.perf_counter()
    q = q_values_of(best, scores, library.decoys, kept)
    times["q-values"] = time.perf_counter() - t
    probe("q-values")
    return RoadResult(road, cands, psm, psm_candidate, psm_row, psm_rt, scores, best, kept, q, times)
