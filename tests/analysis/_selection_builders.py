"""Synthetic DIA runs and libraries for the selection tests, demo and benchmark."""
from dataclasses import dataclass, field

import numpy as np

from quorvane.native._lib import precursor_batch, xic_loader

DELTA = 1.0033548378
MS2_RANGES = np.array([[400.0, 600.0], [600.0, 800.0], [800.0, 1000.0]], np.float32)


@dataclass
class SyntheticRun:
    """A CSR run of one MS1 window and len(ms2_ranges) MS2 windows, one spectrum per window and cycle."""
    windows: list            # (rts, mzs, ints, last_indices) per window, window 0 the MS1 window
    reference_rts: np.ndarray
    mz_ranges: np.ndarray
    window_precursor_indices: np.ndarray
    window_indices: np.ndarray
    library: dict = field(default_factory=dict)
    apex_rts: np.ndarray = None

    def csr(self):
        return xic_loader.build_csr_spectra_index(self.windows)

    def csc(self):
        from _spectra_builders import csr_to_csc
        edges = np.arange(100.0, 2001.0, 25.0, dtype=np.float32)
        return xic_loader.build_csc_spectra_index([csr_to_csc(w, edges) for w in self.windows])

    def batch(self, rows=None):
        lib = self.library
        idx = np.arange(len(lib["charges"])) if rows is None else np.asarray(rows, dtype=np.intp)
        scal = [lib[k][idx] for k in ("charges", "rts", "mobilities", "mzs", "indices")]
        n = len(idx)
        zeros = np.zeros(n, np.int64)
        cells = lambda key: [lib[key][i] for i in idx]  # noqa: E731
        return precursor_batch.create_precursor_batch(
            *scal, zeros, zeros, zeros, zeros, cells("isotopes"), cells("cardinality"), cells("fragment_mzs"),
            cells("fragment_mzs"), cells("fragment_ints"), [np.arange(len(f), dtype=np.int32) for f in cells("fragment_mzs")])


def synthetic_run(rng, n_precursors=12, n_cycles=150, cycle_time=1.0, n_fragments=(6, 12), noise_peaks=30,
                  sigma=2.5, ms2_ranges=MS2_RANGES):
    """Gaussian elution peaks at known retention times over noise (all intensities > 0).

    Precursor p elutes at apex_rts[p]; its 3 isotopes appear in the MS1 spectra and its fragments in
    the spectra of the MS2 window whose isolation range holds its m/z.
    """
    n_win = 1 + len(ms2_ranges)
    t_end = n_cycles * cycle_time
    apex = rng.uniform(0.2 * t_end, 0.8 * t_end, n_precursors).astype(np.float32)
    mzs = rng.uniform(ms2_ranges[0, 0] + 5, ms2_ranges[-1, 1] - 5, n_precursors)
    charges = np.full(n_precursors, 2, np.int32)
    frags = [np.sort(rng.uniform(150.0, 1900.0, rng.integers(n_fragments[0], n_fragments[1] + 1)))
             for _ in range(n_precursors)]
    frag_ints = [rng.uniform(0.3, 1.0, len(f)).astype(np.float32) for f in frags]
    height = rng.uniform(2e4, 1e5, n_precursors)
    windows = []
    for w in range(n_win):
        rts = ((np.arange(n_cycles) + w / n_win) * cycle_time).astype(np.float32)
        spec_mz, spec_int, last = [], [], []
        for k, t in enumerate(rts):
            mz = [rng.uniform(100.0, 2000.0, noise_peaks)]
            it = [rng.uniform(5.0, 60.0, noise_peaks)]
            elution = height * np.exp(-((t - apex) ** 2) / (2 * sigma * sigma))
            for p in range(n_precursors):
                if elution[p] < 1.0:
                    continue
                if w == 0:
                    mz.append(mzs[p] + np.arange(3) * DELTA / 2)
                    it.append(elution[p] * np.array([1.0, 0.6, 0.25]))
                elif ms2_ranges[w - 1, 0] <= mzs[p] < ms2_ranges[w - 1, 1]:
                    mz.append(frags[p])
                    it.append(elution[p] * frag_ints[p])
            mz = np.concatenate(mz).astype(np.float32)
            it = np.concatenate(it).astype(np.float32)
            order = np.argsort(mz, kind="stable")
            spec_mz.append(mz[order])
            spec_int.append(it[order])
            last.append(len(mz))
        windows.append((rts, np.concatenate(spec_mz), np.concatenate(spec_int),
                        np.cumsum(last).astype(np.int64)))
    reference_rts = np.sort(np.concatenate([w[0] for w in windows])).astype(np.float32)
    library = dict(
        charges=charges, rts=(apex + rng.uniform(-3, 3, n_precursors)).astype(np.float32),
        mobilities=np.zeros(n_precursors, np.float32), mzs=mzs.astype(np.float64),
        indices=(np.arange(n_precursors) * 10 + 3).astype(np.uint32),
        isotopes=[np.array([1.0, 0.6, 0.25], np.float32) for _ in range(n_precursors)],
        cardinality=[np.ones(len(f), np.uint8) for f in frags],
        fragment_mzs=[f.astype(np.float64) for f in frags], fragment_ints=frag_ints)
    return SyntheticRun(windows, reference_rts, ms2_ranges.copy(), np.arange(1, n_win, dtype=np.int64),
                        np.arange(1, n_win, dtype=np.int64) * 100, library, apex)


def selection_args(run, spectra, precursors, **overrides):
    """Keyword arguments of run_selection for a synthetic run (retention-time road)."""
    args = dict(spectra=spectra, kernel=np.ones((2, 5), np.float32) / 10, has_ms1=True, mz_ranges=run.mz_ranges,
                window_precursor_indices=run.window_precursor_indices, window_indices=run.window_indices,
                reference_rts=run.reference_rts, scan_mobilities=np.zeros(1, np.float32), optimize_size=16,
                rt_tolerance=30.0, precursor_mz_tolerance=15.0, fragment_mz_tolerance=15.0, mobility_tolerance=0.05,
                candidate_count=3, top_k_precursors=3, exclude_shared_ions=False, f_mobility=0.95, f_rt=0.9,
                center_fraction=0.05, min_size_mobility=1, min_size_rt=2, max_size_mobility=2, max_size_rt=12,
                join_close_candidates=True, join_close_candidates_scan_threshold=0.3,
                join_close_candidates_cycle_threshold=0.3, precursors=precursors,
                scan_indices=np.zeros(0, np.int32), coherence_floor=0.2, coherence_half_window=4,
                coherence_max_fragments=12)
    args.update(overrides)
    return args


@dataclass
class SyntheticImRun:
    """An ion-mobility run: a DIA cycle of frames_per_cycle frames (slot 0 MS1, then MS2 slots), one
    CSR window per (slot, scan) holding one spectrum per cycle."""
    windows: list
    reference_rts: np.ndarray
    scan_mobilities: np.ndarray
    mz_ranges: np.ndarray
    window_precursor_indices: np.ndarray
    scan_indices: np.ndarray
    frames_per_cycle: int
    library: dict
    apex_cycles: np.ndarray
    apex_scans: np.ndarray

    def csr(self):
        return xic_loader.build_csr_spectra_index(self.windows)

    batch = SyntheticRun.batch


def ms2_bounds(slot, scan):
    """Isolation range of MS2 slot 1, 2, ... at a scan: 200 Da wide, moving up 1 Da per scan."""
    lo = 400.0 + 200.0 * (slot - 1) + 1.0 * scan
    return lo, lo + 200.0


def synthetic_im_run(rng, n_precursors=6, n_cycles=60, n_scans=48, n_ms2_slots=2, frame_time=0.1,
                     sigma_cycles=2.5, sigma_scans=3.0, noise_peaks=4, n_fragments=(6, 12), apex_cycles=None):
    """Product Gaussians over cycle and scan at known apexes (all intensities > 0); `apex_cycles`
    overrides the drawn elution apexes."""
    fpc = 1 + n_ms2_slots
    n_frames = n_cycles * fpc
    reference_rts = (np.arange(n_frames) * frame_time).astype(np.float32)
    scan_mobilities = np.linspace(1.4, 0.6, n_scans).astype(np.float32)
    apex_c = rng.uniform(0.25 * n_cycles, 0.75 * n_cycles, n_precursors)
    if apex_cycles is not None:
        apex_c = np.asarray(apex_cycles, np.float64)
    apex_s = rng.uniform(0.3 * n_scans, 0.7 * n_scans, n_precursors)
    mzs = rng.uniform(460.0, 380.0 + 200.0 * n_ms2_slots, n_precursors)
    frags = [np.sort(rng.uniform(150.0, 1900.0, rng.integers(n_fragments[0], n_fragments[1] + 1)))
             for _ in range(n_precursors)]
    frag_ints = [rng.uniform(0.3, 1.0, len(f)).astype(np.float32) for f in frags]
    height = rng.uniform(2e4, 1e5, n_precursors)
    cycles = np.arange(n_cycles)
    windows, mz_ranges, wpi, scans = [], [], [], []
    for slot in range(fpc):
        rts = np.ascontiguousarray(reference_rts[slot::fpc])
        for s in range(n_scans):
            elution = height[:, None] * np.exp(-((cycles[None, :] - apex_c[:, None]) ** 2) / (2 * sigma_cycles ** 2)) \
                * np.exp(-((s - apex_s[:, None]) ** 2) / (2 * sigma_scans ** 2))
            lo, hi = ms2_bounds(slot, s) if slot else (-1.0, -1.0)
            spec_mz, spec_int, last = [], [], []
            for k in range(n_cycles):
                mz = [rng.uniform(100.0, 2000.0, noise_peaks)]
                it = [rng.uniform(5.0, 60.0, noise_peaks)]
                for p in range(n_precursors):
                    if elution[p, k] < 1.0:
                        continue
                    if slot == 0:
                        mz.append(mzs[p] + np.arange(3) * DELTA / 2)
                        it.append(elution[p, k] * np.array([1.0, 0.6, 0.25]))
                    elif lo <= mzs[p] < hi:
                        mz.append(frags[p])
                        it.append(elution[p, k] * frag_ints[p])
                mz = np.concatenate(mz).astype(np.float32)
                it = np.concatenate(it).astype(np.float32)
                order = np.argsort(mz, kind="stable")
                spec_mz.append(mz[order])
                spec_int.append(it[order])
                last.append(len(mz))
            windows.append((rts, np.concatenate(spec_mz), np.concatenate(spec_int), np.cumsum(last).astype(np.int64)))
            mz_ranges.append((lo, hi))
            wpi.append(slot)
            scans.append(s)
    mob = scan_mobilities[np.clip(np.round(apex_s).astype(int), 0, n_scans - 1)]
    library = dict(
        charges=np.full(n_precursors, 2, np.int32),
        rts=(apex_c * fpc * frame_time + rng.uniform(-0.3, 0.3, n_precursors)).astype(np.float32),
        mobilities=mob.astype(np.float32), mzs=mzs.astype(np.float64),
        indices=(np.arange(n_precursors) * 10 + 5).astype(np.uint32),
        isotopes=[np.array([1.0, 0.6, 0.25], np.float32) for _ in range(n_precursors)],
        cardinality=[np.ones(len(f), np.uint8) for f in frags],
        fragment_mzs=[f.astype(np.float64) for f in frags], fragment_ints=frag_ints)
    return SyntheticImRun(windows, reference_rts, scan_mobilities, np.array(mz_ranges, np.float32),
                          np.array(wpi, np.int64), np.array(scans, np.int32), fpc, library, apex_c, apex_s)


def im_selection_args(run, spectra, precursors, **overrides):
    """Keyword arguments of run_selection for a synthetic ion-mobility run."""
    n = len(run.windows)
    args = dict(spectra=spectra, kernel=np.ones((3, 3), np.float32) / 9, has_ms1=True, mz_ranges=run.mz_ranges,
                window_precursor_indices=run.window_precursor_indices, window_indices=np.arange(n, dtype=np.int64),
                reference_rts=run.reference_rts, scan_mobilities=run.scan_mobilities, optimize_size=8,
                rt_tolerance=1.5, precursor_mz_tolerance=15.0, fragment_mz_tolerance=15.0, mobility_tolerance=0.15,
                candidate_count=3, top_k_precursors=3, exclude_shared_ions=False, f_mobility=0.95, f_rt=0.9,
                center_fraction=0.05, min_size_mobility=2, min_size_rt=2, max_size_mobility=10, max_size_rt=10,
                join_close_candidates=True, join_close_candidates_scan_threshold=0.3,
                join_close_candidates_cycle_threshold=0.3, precursors=precursors, scan_indices=run.scan_indices,
                coherence_floor=0.2, coherence_half_window=3, coherence_max_fragments=12,
                n_cycles=run.frames_per_cycle, tims_kernel_size=3)
    args.update(overrides)
    return args
