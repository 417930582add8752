"""Peak memory of one parallel_extract call at a library's size, on both roads.

Workload per configuration: 10^k precursors (k = 4, 5, 6) with 3 candidates each, 3 isotopes and
12 fragments per precursor, n_features 64, top_k_fragments 12; 2,000 cycles, 1,000 peaks per
spectrum, candidate windows of 30 s (15 cycles of 2 s). Library m/z values are peaks of the run at
each precursor's apex, so candidates find signal and run the whole feature kernel.
  retention-time road: a CSR index of 1 MS1 + 32 MS2 windows of 25 m/z (400-1200); the wide-window
  variant has 1 + 16 windows of 50 m/z.
  ion-mobility road: a cycle of 1 MS1 + 16 MS2 slots of 50 m/z x 50 scans, one index window per
  (slot, scan) with 20 peaks per frame (1,000 per cycle of one slot); candidates span 8 scans. The
  wide-window variant has 1 + 8 slots of 100 m/z.

Each configuration runs in a fresh child process: it builds the workload, resets the peak RSS
(/proc/self/clear_refs), makes one full call and reads VmHWM. Reported: peak = index bytes + the
growth of the process during the call, against the goal 2 x (index bytes + output bytes); and the
time of a one-candidate call on the same batch (min / median of 5).

Usage: bench_memory.py [--sizes 4,5,6] [--roads rt,im] [--variants narrow,wide] [--threads N]
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _table import fmt_seconds, record_ratio  # noqa: E402
from bench_pipeline import reset_peak, status_kb  # noqa: E402

N_CYCLES = 2000
N_PEAKS = 1000
CYCLE_S = 2.0
WINDOW_S = 30.0
N_CAND = 3
N_ISO = 3
N_FRAG = 12
IM_SCANS = 50
IM_CAND_SCANS = 8
DELTA = 1.0033548378


def ragged(flat, n):
    """n equal slices of a flat column, as views (the batch holds them by reference)."""
    return list(flat.reshape(n, -1))


def library(n, prec_mz, frag_mz, rng):
    from quorvane.native._lib import precursor_batch
    iso = np.tile(np.array([1.0, 0.5, 0.2], np.float32), n)
    frag_int = rng.uniform(0.1, 1.0, n * N_FRAG).astype(np.float32)
    ids = np.tile(((np.arange(N_FRAG) % 2) << 28 | (np.arange(N_FRAG) + 1) << 16).astype(np.int32), n)
    frag = frag_mz.astype(np.float64).ravel()
    return precursor_batch.create_precursor_batch(
        np.full(n, 2, np.int32), np.zeros(n, np.float32), np.zeros(n, np.float32), prec_mz,
        np.arange(n, dtype=np.uint32), np.full(n, 10, np.int64), np.full(n, -1, np.int64), np.zeros(n, np.int64),
        np.zeros(n, np.int64), ragged(iso, n), ragged(np.ones(n * N_FRAG, np.uint8), n), ragged(frag, n),
        ragged(frag, n), ragged(frag_int, n), ragged(ids, n))


def route(cb, n):
    from quorvane.native._lib import extraction
    cb.precursor_indices[:] = np.repeat(np.arange(n, dtype=np.uint32), N_CAND)
    cb.scores[:] = 1.0
    valid, _, _ = extraction.prepare_extraction_candidates(
        cb.scores, cb.precursor_indices, cb.ranks, np.arange(n, dtype=np.uint32), np.zeros(n, np.int64),
        np.zeros(n, np.int64), cb.precursor_row_indices, cb.output_indices)
    return valid


def common_args(batch, cb, valid):
    return dict(top_k_isotopes=N_ISO, top_k_fragments=N_FRAG, fragment_mz_tolerance=15.0, precursor_mz_tolerance=15.0,
                maximum_window_size=5, use_all_fragments=False, exclude_shared_ions=False, delta_mz=0.5,
                precursors=batch, candidate=cb, valid_indices=valid, n_features=64, glyco=False,
                ms2_detection_floor=1.0)


def build_rt(n, wide, seed=1):
    """Arguments of parallel_extract on the retention-time road; and the index bytes."""
    from quorvane.native._lib import candidate_batch, xic_loader
    rng = np.random.default_rng(seed)
    n_ms2, width = (16, 50.0) if wide else (32, 25.0)
    n_win = 1 + n_ms2
    windows = []
    for w in range(n_win):
        lo, hi = (400.0, 1200.0) if w == 0 else (150.0, 1500.0)
        mzs = np.sort(rng.uniform(lo, hi, (N_CYCLES, N_PEAKS)).astype(np.float32), axis=1)
        ints = rng.exponential(1000.0, (N_CYCLES, N_PEAKS)).astype(np.float32)
        rts = ((np.arange(N_CYCLES) + w / n_win) * CYCLE_S).astype(np.float32)
        windows.append((rts, mzs.ravel(), ints.ravel(), np.arange(1, N_CYCLES + 1, dtype=np.int64) * N_PEAKS))
    margin = int(WINDOW_S / CYCLE_S) + 10
    apex = rng.integers(margin, N_CYCLES - margin, n)
    prec_mz = windows[0][1].reshape(N_CYCLES, N_PEAKS)[apex, rng.integers(0, N_PEAKS, n)].astype(np.float64)
    win = np.clip(((prec_mz - 400) // width).astype(np.int64), 0, n_ms2 - 1) + 1
    picks = np.sort(rng.integers(0, N_PEAKS, (n, N_FRAG)), axis=1)
    frag_mz = np.empty((n, N_FRAG), np.float32)
    for w in range(1, n_win):
        sel = win == w
        frag_mz[sel] = windows[w][1].reshape(N_CYCLES, N_PEAKS)[apex[sel, None], picks[sel]]
    index = xic_loader.build_csr_spectra_index(windows)
    batch = library(n, prec_mz, frag_mz, rng)
    cb = candidate_batch.CandidateBatch(n * N_CAND)
    shift = np.tile(np.array([0, -8, 8]), n)
    centre = ((np.repeat(apex, N_CAND) + shift) * CYCLE_S).astype(np.float32)
    cb.rt_centers[:] = centre
    cb.rt_starts[:] = centre - WINDOW_S / 2
    cb.rt_stops[:] = centre + WINDOW_S / 2
    cb.scan_stops[:] = 1
    valid = route(cb, n)
    mz_ranges = np.vstack([[[-2.0, -1.0]], np.stack([400 + width * np.arange(n_ms2), 400 + width * (np.arange(n_ms2) + 1)], 1)])
    rts = np.sort(np.concatenate([w[0] for w in windows])).astype(np.float32)
    args = dict(spectra=index, rts=rts, has_ms1=True, mz_ranges=mz_ranges.astype(np.float32),
                window_precursor_indices=np.arange(n_win, dtype=np.int64), window_indices=np.arange(n_win, dtype=np.int64),
                scan_indices=np.zeros(0, np.int32), mobilities=np.zeros(1, np.float32), cycle=None,
                **common_args(batch, cb, valid))
    return args, sum(a.nbytes for w in windows for a in w)


def build_im(n, wide, seed=2):
    """Arguments of parallel_extract on the ion-mobility road; and the index bytes."""
    from quorvane.native._lib import candidate_batch, xic_loader
    rng = np.random.default_rng(seed)
    n_ms2, width = (8, 100.0) if wide else (16, 50.0)
    n_slots = 1 + n_ms2
    per_scan = N_PEAKS // IM_SCANS
    n_win = n_slots * IM_SCANS
    frame_rts = (np.arange(n_slots * N_CYCLES) * (CYCLE_S / n_slots)).astype(np.float32)
    slots = np.repeat(np.arange(n_slots), IM_SCANS)
    scans = np.tile(np.arange(IM_SCANS), n_slots).astype(np.int32)
    lo = np.where(slots == 0, -2.0, 400.0 + width * (slots - 1))
    mz_ranges = np.stack([lo, np.where(slots == 0, -1.0, lo + width)], 1).astype(np.float32)
    last = np.arange(1, N_CYCLES + 1, dtype=np.int64) * per_scan
    windows, peaks = [], []
    for w in range(n_win):
        mzs = np.sort(rng.uniform(150.0, 1500.0, (N_CYCLES, per_scan)).astype(np.float32), axis=1)
        ints = rng.exponential(1000.0, (N_CYCLES, per_scan)).astype(np.float32)
        windows.append((frame_rts[np.arange(N_CYCLES) * n_slots + slots[w]], mzs.ravel(), ints.ravel(), last))
        peaks.append(mzs)
    index = xic_loader.build_csr_spectra_index(windows)
    cycle = np.zeros((1, n_slots, IM_SCANS, 2), np.float32)
    cycle[0, :, :, 0] = mz_ranges[:, 0].reshape(n_slots, IM_SCANS)
    cycle[0, :, :, 1] = mz_ranges[:, 1].reshape(n_slots, IM_SCANS)
    half = int(WINDOW_S / CYCLE_S) // 2
    apex_cycle = rng.integers(half + 1, N_CYCLES - half - 1, n)
    apex_scan = rng.integers(IM_CAND_SCANS // 2, IM_SCANS - IM_CAND_SCANS // 2, n)
    prec_mz = rng.uniform(400.0, 400.0 + width * n_ms2 - 1e-3, n)
    slot = np.clip(((prec_mz - 400) // width).astype(np.int64), 0, n_ms2 - 1) + 1
    w = slot * IM_SCANS + apex_scan
    picks = np.sort(rng.integers(0, per_scan, (n, N_FRAG)), axis=1)
    stacked = np.stack(peaks)
    frag_mz = stacked[w[:, None], apex_cycle[:, None], picks]
    del stacked, peaks
    batch = library(n, prec_mz, frag_mz, rng)
    cb = candidate_batch.CandidateBatch(n * N_CAND, ion_mobility=True)
    shift = np.tile(np.array([0, -4, 4]), n)
    centre = np.clip(np.repeat(apex_cycle, N_CAND) + shift, half, N_CYCLES - half - 1)
    cb.rt_start_indices[:] = (centre - half) * n_slots
    cb.rt_stop_indices[:] = (centre + half) * n_slots
    cb.rt_center_indices[:] = centre * n_slots
    s = np.repeat(apex_scan, N_CAND)
    cb.scan_starts[:], cb.scan_stops[:], cb.scan_centers[:] = s - IM_CAND_SCANS // 2, s + IM_CAND_SCANS // 2, s
    valid = route(cb, n)
    args = dict(spectra=index, rts=frame_rts, has_ms1=True, mz_ranges=mz_ranges,
                window_precursor_indices=slots.astype(np.int64), window_indices=np.arange(n_win, dtype=np.int64),
                scan_indices=scans, mobilities=np.linspace(1.4, 0.6, IM_SCANS).astype(np.float32), cycle=cycle,
                **common_args(batch, cb, valid))
    return args, sum(a.nbytes for w in windows for a in w[1:3])


def child(road, k, wide):
    from quorvane.native._lib import extraction
    t = time.perf_counter()
    args, index_bytes = (build_rt if road == "rt" else build_im)(10 ** k, wide)
    build_s = time.perf_counter() - t
    reset_peak()
    base = status_kb("VmRSS")
    t = time.perf_counter()
    out = extraction.parallel_extract(**args)
    call_s = time.perf_counter() - t
    growth = (status_kb("VmHWM") - base) * 1024
    fields = [getattr(out, f) for f in dir(out) if not f.startswith("_")]
    output_bytes = sum(a.nbytes for a in fields if isinstance(a, np.ndarray))
    valid_fraction = float(out.valid.mean())
    del out, fields
    one = dict(args, valid_indices=args["valid_indices"][:1])
    ts = []
    for _ in range(5):
        t = time.perf_counter()
        extraction.parallel_extract(**one)
        ts.append(time.perf_counter() - t)
    print(json.dumps(dict(index_bytes=index_bytes, output_bytes=output_bytes, growth=growth, build_s=build_s,
                          call_s=call_s, one_min=min(ts), one_median=statistics.median(ts),
                          valid_fraction=valid_fraction)))


def option(name, default):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv else default


def main():
    if "--child" in sys.argv:
        i = sys.argv.index("--child")
        child(sys.argv[i + 1], int(sys.argv[i + 2]), sys.argv[i + 3] == "wide")
        return
    sizes = [int(s) for s in option("--sizes", "4,5,6").split(",")]
    roads = option("--roads", "rt,im").split(",")
    variants = option("--variants", "narrow,wide").split(",")
    threads = option("--threads", "6")
    env = dict(os.environ, QUORVANE_NUM_THREADS=threads)
    gib = 2 ** 30
    print(f"parallel_extract peak memory, {threads} workers, {N_CAND} candidates per precursor, {N_CYCLES} cycles, "
          f"{N_PEAKS} peaks per spectrum, {WINDOW_S:.0f} s windows")
    print(f"  {'road':4s} {'variant':7s} {'precursors':>10s} {'index':>9s} {'outputs':>9s} {'growth':>9s} "
          f"{'peak':>9s} {'goal':>9s} {'peak/goal':>9s} {'growth/out':>10s} {'call':>8s} {'one-cand min/median':>20s}")
    for road in roads:
        for variant in variants:
            for k in sizes:
                proc = subprocess.run([sys.executable, __file__, "--child", road, str(k), variant], env=env,
                                      capture_output=True, text=True)
                if proc.returncode:
                    sys.stderr.write(proc.stderr)
                    print(f"  {road:4s} {variant:7s} {10 ** k:>10,d} failed (exit {proc.returncode})", flush=True)
                    continue
                r = json.loads(proc.stdout.strip().splitlines()[-1])
                peak = r["index_bytes"] + r["growth"]
                goal = 2 * (r["index_bytes"] + r["output_bytes"])
                print(f"  {road:4s} {variant:7s} {10 ** k:>10,d} {r['index_bytes'] / gib:7.2f} G "
                      f"{r['output_bytes'] / gib:7.2f} G {r['growth'] / gib:7.2f} G {peak / gib:7.2f} G "
                      f"{goal / gib:7.2f} G {peak / goal:9.2f} {r['growth'] / r['output_bytes']:10.2f} "
                      f"{fmt_seconds(r['call_s']):>8s} {fmt_seconds(r['one_min']):>9s} / "
                      f"{fmt_seconds(r['one_median']):>8s}", flush=True)
                record_ratio(f"memory {road} {variant} 10^{k}: parallel_extract peak", f"{peak / gib:.2f} GiB",
                             f"{goal / gib:.2f} GiB (2x index+outputs)", goal / peak, "peak <= 2x (index + outputs)",
                             peak <= goal)


if __name__ == "__main__":
    main()
