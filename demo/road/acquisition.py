"""A synthetic ion-mobility DIA acquisition, written as timsTOF type-2 frames and decoded back.

The run is a sequence of frames; a DIA cycle is one MS1 frame followed by one frame per MS2
window, and every frame holds `n_scans` mobility scans (scan 0 the highest mobility). Injected
precursors elute as a product of Gaussians in retention time and mobility: their isotopes appear
in the MS1 frames, their fragments in the frames of the MS2 window that isolates them. Noise peaks
fall everywhere. Frames are written byte by byte in the type-2 layout (32-bit words stored as four
byte planes) and decoded by the raw-data module, which also turns the DIA window table into the
cycle table.
"""
from dataclasses import dataclass

import numpy as np
import ostrel.native._lib as rawdata

DELTA_C13 = 1.0033548378
MS1_RANGE = (-2.0, -1.0)  # the isolation range of MS1 rows: overlaps no precursor


@dataclass
class RunSettings:
    n_cycles: int = 240
    n_ms2: int = 8
    ms2_range: tuple = (400.0, 1200.0)
    n_scans: int = 40
    mobility_range: tuple = (1.35, 0.65)  # scan 0 .. scan n_scans - 1
    frame_time: float = 0.12             # seconds per frame
    sigma_rt: float = 2.6                # seconds
    sigma_scan: float = 2.2              # scans
    n_tof: int = 800_000
    mz_calibration: tuple = (100.0, 1800.0)
    noise_per_scan: float = 3.0          # mean noise peaks per scan
    noise_level: float = 12.0            # mean noise intensity
    apex_scale: float = 600.0            # median apex intensity of one fragment at one scan

    @property
    def frames_per_cycle(self):
        return 1 + self.n_ms2

    @property
    def n_frames(self):
        return self.n_cycles * self.frames_per_cycle

    @property
    def cycle_time(self):
        return self.frames_per_cycle * self.frame_time

    def ms2_windows(self):
        edges = np.linspace(*self.ms2_range, self.n_ms2 + 1)
        return np.column_stack([edges[:-1], edges[1:]])

    def scan_mobilities(self):
        return np.linspace(*self.mobility_range, self.n_scans).astype(np.float32)

    def frame_times(self):
        """Retention time of frame f (0-based; its frame id is f + 1)."""
        return ((np.arange(self.n_frames) + 0.5) * self.frame_time).astype(np.float32)

    def mz_lookup(self):
        """m/z of each TOF index: a square-root calibration."""
        lo, hi = np.sqrt(self.mz_calibration)
        return ((lo + (hi - lo) * np.arange(self.n_tof) / self.n_tof) ** 2).astype(np.float32)

    def tof_of(self, mz):
        lo, hi = np.sqrt(self.mz_calibration)
        return np.rint((np.sqrt(mz) - lo) / (hi - lo) * self.n_tof).astype(np.int64)


@dataclass
class Truth:
    """What was injected: library rows, apex times and mobilities, abundances."""
    rows: np.ndarray         # library rows of the injected precursors (targets only)
    apex_rts: np.ndarray     # seconds
    apex_scans: np.ndarray   # fractional scan
    abundances: np.ndarray   # apex intensity scale


def inject(rng, settings, library, fraction=0.6, rt_error=4.0, mobility_error=0.01):
    """Choose the injected targets and where they elute (near their library coordinates)."""
    targets = np.flatnonzero(~library.decoys)
    rows = np.sort(rng.choice(targets, int(round(fraction * len(targets))), replace=False))
    apex = library.rts[rows] + rng.normal(0.0, rt_error, len(rows))
    mob = library.mobilities[rows] + rng.normal(0.0, mobility_error, len(rows))
    lo, hi = settings.mobility_range
    apex_scans = (mob - lo) / (hi - lo) * (settings.n_scans - 1)
    abundance = settings.apex_scale * rng.lognormal(0.0, 0.8, len(rows))
    return Truth(rows, apex.astype(np.float32), apex_scans, abundance)


def signal_peaks(rng, settings, library, truth):
    """(frame, scan, tof, intensity) of every injected ion at every point it reaches."""
    fpc, times = settings.frames_per_cycle, settings.frame_times()
    windows = settings.ms2_windows()
    n_sig_rt = int(np.ceil(3.0 * settings.sigma_rt / settings.cycle_time))
    n_sig_sc = int(np.ceil(3.0 * settings.sigma_scan))
    parts = []
    for row, apex, scan0, height in zip(truth.rows, truth.apex_rts, truth.apex_scans, truth.abundances):
        z = int(library.charges[row])
        mz = library.mzs[row]
        slot = 1 + int(np.searchsorted(windows[:, 1], mz, side="right"))
        if slot > settings.n_ms2 or mz < windows[0, 0]:
            continue
        c0 = int(round(apex / settings.cycle_time))
        cycles = np.arange(max(c0 - n_sig_rt, 0), min(c0 + n_sig_rt + 1, settings.n_cycles))
        scans = np.arange(max(int(scan0) - n_sig_sc, 0), min(int(scan0) + n_sig_sc + 2, settings.n_scans))
        g_scan = np.exp(-0.5 * ((scans - scan0) / settings.sigma_scan) ** 2)
        iso = library.isotopes[row]
        ions = [(0, mz + np.arange(len(iso)) * DELTA_C13 / z, 2.0 * iso),
                (slot, library.fragment_mzs[row], library.fragment_ints[row])]
        for s, ion_mz, ion_int in ions:
            frames = cycles * fpc + s
            g_rt = np.exp(-0.5 * ((times[frames] - apex) / settings.sigma_rt) ** 2)
            inten = height * g_rt[:, None, None] * g_scan[None, :, None] * ion_int[None, None, :]
            f_, s_, i_ = np.broadcast_arrays(frames[:, None, None], scans[None, :, None],
                                             settings.tof_of(ion_mz)[None, None, :])
            parts.append(np.stack([f_.ravel(), s_.ravel(), i_.ravel(), inten.ravel()]))
    sig = np.concatenate(parts, axis=1) if parts else np.zeros((4, 0))
    sig[3] *= rng.lognormal(0.0, 0.2, sig.shape[1])  # counting noise
    return sig


def noise_peaks(rng, settings):
    n_cells = settings.n_frames * settings.n_scans
    counts = rng.poisson(settings.noise_per_scan, n_cells)
    cell = np.repeat(np.arange(n_cells), counts)
    n = len(cell)
    return np.stack([cell // settings.n_scans, cell % settings.n_scans, rng.integers(0, settings.n_tof, n),
                     rng.exponential(settings.noise_level, n)]).astype(np.float64)


def merge_peaks(settings, peaks):
    """Sum coinciding peaks (same frame, scan, TOF), round to raw counts, drop zeros; sorted."""
    frame, scan, tof, inten = peaks
    key = (frame.astype(np.int64) * settings.n_scans + scan.astype(np.int64)) * settings.n_tof + tof.astype(np.int64)
    keys, inverse = np.unique(key, return_inverse=True)
    total = np.minimum(np.rint(np.bincount(inverse, weights=inten)), 65535)
    keep = total >= 1
    keys, total = keys[keep], total[keep].astype(np.uint16)
    tof = (keys % settings.n_tof).astype(np.uint32)
    cell = keys // settings.n_tof
    return cell // settings.n_scans, cell % settings.n_scans, tof, total


def write_frames(settings, frame, scan, tof, inten):
    """Each frame as type-2 bytes, plus a frames table (peaks per frame)."""
    S = settings.n_scans
    bounds = np.searchsorted(frame, np.arange(settings.n_frames + 1))
    blobs = []
    for f in range(settings.n_frames):
        a, b = bounds[f], bounds[f + 1]
        sc, tf, it = scan[a:b], tof[a:b].astype(np.int64), inten[a:b]
        counts = np.bincount(sc, minlength=S)
        prev = np.empty(b - a, np.int64)
        prev[1:] = tf[:-1]
        starts = np.r_[0, np.cumsum(counts)[:-1]]
        prev[starts[counts > 0]] = -1  # the first TOF word of a scan is the TOF index plus one
        words = np.empty(S + 2 * (b - a), np.uint32)
        words[0] = S
        words[1:S] = 2 * counts[:-1]
        words[S::2] = (tf - prev).astype(np.uint32)
        words[S + 1::2] = it
        blobs.append(words.view(np.uint8).reshape(-1, 4).T.tobytes())  # four byte planes
    return blobs, np.diff(bounds).astype(np.int64)


def acquire(rng, settings, library, truth):
    """The run as the instrument would store it: frame blobs, a frames table, the DIA window table."""
    peaks = np.concatenate([signal_peaks(rng, settings, library, truth), noise_peaks(rng, settings)], axis=1)
    frame, scan, tof, inten = merge_peaks(settings, peaks)
    blobs, n_peaks = write_frames(settings, frame, scan, tof, inten)
    windows = settings.ms2_windows()
    dia_table = dict(frames=np.arange(1, settings.n_ms2 + 1, dtype=np.int32),
                     scan_begins=np.zeros(settings.n_ms2, np.int32),
                     scan_ends=np.full(settings.n_ms2, settings.n_scans, np.int32),
                     low_mzs=windows[:, 0].copy(), high_mzs=windows[:, 1].copy())
    return dict(blobs=blobs, n_peaks=n_peaks, times=settings.frame_times(), dia_table=dia_table)


@dataclass
class DecodedRun:
    """Decoded peaks of all frames: one TOF-indexed push table per frame, concatenated."""
    tofs: np.ndarray
    ints: np.ndarray
    frame_offsets: np.ndarray   # start of frame f in tofs / ints, n_frames + 1 entries
    push_indptr: np.ndarray     # (n_frames, n_scans + 1) offsets of each scan, from the frame start
    cycle: np.ndarray           # (frames_per_cycle, n_scans, 2) isolation table, MS1 slot = MS1_RANGE
    ms1_slots: np.ndarray       # bool per slot of the cycle


def decode(settings, raw):
    """Frames back into peaks with the raw-data module, and the DIA cycle table."""
    n_frames, S = settings.n_frames, settings.n_scans
    offsets = np.r_[0, np.cumsum(raw["n_peaks"])].astype(np.int64)
    tofs = np.empty(offsets[-1], np.uint32)
    ints = np.empty(offsets[-1], np.uint16)
    push = np.zeros((n_frames, S + 1), np.int64)
    counts = np.empty(S, np.int64)
    for f, blob in enumerate(raw["blobs"]):
        a, b = offsets[f], offsets[f + 1]
        rawdata.tims.parse_decompressed_bruker_binary_type2(blob, counts, tofs[a:b], ints[a:b])
        np.cumsum(counts, out=push[f, 1:])
    cycle = np.empty((settings.frames_per_cycle, S, 2))
    cycle[..., 0], cycle[..., 1] = MS1_RANGE
    ms1 = np.ones(settings.frames_per_cycle, bool)
    t = raw["dia_table"]
    rawdata.tims.populate_cycle(cycle, ms1, t["frames"], t["scan_begins"], t["scan_ends"], t["low_mzs"], t["high_mzs"])
    return DecodedRun(tofs, ints, offsets, push, cycle, ms1)


def materialise(settings, decoded, starts, ends, frames):
    """Spectra [starts, ends) of the decoded peaks as m/z-sorted float32 peaks; merged duplicates."""
    n = len(starts)
    cap = int((ends - starts).sum())
    mzs, ints, last = np.empty(cap, np.float32), np.empty(cap, np.float32), np.empty(n, np.int64)
    total = rawdata.tims.process_spectra_batch(
        starts, ends, frames.astype(np.uint32), decoded.tofs, decoded.ints, np.ones(settings.n_frames),
        settings.mz_lookup(), mzs, ints, last)
    return mzs[:total], ints[:total], last


def split_windows(mzs, ints, last, rts_per_window, spectra_per_window):
    """Consecutive groups of spectra as the (rts, mzs, ints, last_indices) windows of a CSR index."""
    windows, k, base = [], 0, 0
    for rts in rts_per_window:
        w_last = last[k:k + spectra_per_window]
        end = int(w_last[-1]) if len(w_last) else base
        windows.append((rts, mzs[base:end], ints[base:end], w_last - base))
        k += spectra_per_window
        base = end
    return windows
