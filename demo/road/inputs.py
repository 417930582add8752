"""The road's inputs, assembled from the decoded run: spectra indexes, routing rows, retention grids.

Both roads give selection and extraction the same retention-time grid and the same routing rows:

- retention-time road: one index window per cycle slot (MS1 and every MS2 window), spectra summed
  over mobility; `reference_rts` holds the time of every spectrum (every frame) in ascending order,
  so that a cycle is `n_rows` consecutive entries for both stages: selection's cycle length is the
  number of index windows, extraction's frame grid takes every `n_rows`-th entry, and the routing
  table has one row per window, the MS1 row included with an isolation range that overlaps nothing.
  A candidate's `rt_*` values are times on this one clock.
- ion-mobility road: one index window per (cycle slot, scan); `reference_rts` is indexed by frame id
  as the instrument numbers frames, from 1, with a placeholder at index 0 (the start of the run).
  Selection's frame limits, `n_cycles x cycle + 1`, are then the MS1 frame of a cycle, and the
  retention-time bounds that both gathers derive from them select the same cycles in every slot.
"""
from dataclasses import dataclass

import numpy as np

from .acquisition import MS1_RANGE, materialise, split_windows


@dataclass
class RoadInputs:
    windows: list
    reference_rts: np.ndarray
    mz_ranges: np.ndarray
    window_precursor_indices: np.ndarray
    window_indices: np.ndarray
    scan_indices: np.ndarray
    scan_mobilities: np.ndarray
    isolation_windows: np.ndarray     # (lower, upper) m/z of each MS2 slot, ascending
    cycle: np.ndarray = None          # ion-mobility road: (1, slots, scans, 2) float32
    frames_per_cycle: int = None      # ion-mobility road: selection's n_cycles


def slot_ranges(decoded):
    """One isolation range per cycle slot: the union over its scans (MS1 slots: MS1_RANGE)."""
    lo, hi = decoded.cycle[..., 0].min(axis=1), decoded.cycle[..., 1].max(axis=1)
    ranges = np.column_stack([lo, hi])
    ranges[decoded.ms1_slots] = MS1_RANGE
    return ranges.astype(np.float32)


def isolation_windows(decoded):
    """The MS2 slots' isolation ranges (union over scans), by ascending m/z."""
    ranges = slot_ranges(decoded)[~decoded.ms1_slots].astype(np.float64)
    return ranges[np.argsort(ranges[:, 0], kind="stable")]


def rt_road(settings, decoded):
    """Spectra collapsed over mobility: one spectrum per frame, one window per slot."""
    fpc, n_c = settings.frames_per_cycle, settings.n_cycles
    frames = (np.arange(n_c)[None, :] * fpc + np.arange(fpc)[:, None]).ravel()  # slot-major
    mzs, ints, last = materialise(settings, decoded, decoded.frame_offsets[frames], decoded.frame_offsets[frames + 1],
                                  frames)
    times = settings.frame_times()
    windows = split_windows(mzs, ints, last, [np.ascontiguousarray(times[k::fpc]) for k in range(fpc)], n_c)
    n = len(windows)
    return RoadInputs(windows, np.sort(times), slot_ranges(decoded), np.arange(n, dtype=np.int64),
                      np.arange(n, dtype=np.int64), np.zeros(0, np.int32), np.zeros(1, np.float32),
                      isolation_windows(decoded))


def im_road(settings, decoded):
    """One spectrum per (frame, scan), one window per (slot, scan)."""
    fpc, n_c, S = settings.frames_per_cycle, settings.n_cycles, settings.n_scans
    slot, scan, cyc = np.meshgrid(np.arange(fpc), np.arange(S), np.arange(n_c), indexing="ij")
    frames = (cyc * fpc + slot).ravel()
    scans = scan.ravel()
    base = decoded.frame_offsets[frames]
    mzs, ints, last = materialise(settings, decoded, base + decoded.push_indptr[frames, scans],
                                  base + decoded.push_indptr[frames, scans + 1], frames)
    times = settings.frame_times()
    slot_rts = [np.ascontiguousarray(times[k::fpc]) for k in range(fpc)]
    windows = split_windows(mzs, ints, last, [slot_rts[k] for k in range(fpc) for _ in range(S)], n_c)
    cycle = decoded.cycle.astype(np.float32)
    w_slot = np.repeat(np.arange(fpc), S).astype(np.int64)
    w_scan = np.tile(np.arange(S), fpc).astype(np.int32)
    mz_ranges = np.ascontiguousarray(cycle[w_slot, w_scan])
    reference_rts = np.r_[np.float32(0.0), times].astype(np.float32)  # index = frame id
    return RoadInputs(windows, reference_rts, mz_ranges, w_slot, np.arange(len(windows), dtype=np.int64), w_scan,
                      settings.scan_mobilities(), isolation_windows(decoded), cycle[None], fpc)
