"""Candidate selection on the retention-time road: run_selection against a NumPy/SciPy port.

Index: CSR, 1 MS1 + 24 MS2 windows, 2,000 cycles, 300 peaks per spectrum (15 M peaks).
Library: 20,000 precursor rows, 3 isotopes and 12 fragments each. Settings: candidate_count 3,
optimize_size 16, a 2x9 kernel, rt_tolerance 30 s (about 64 spectra per window slice), coherence on.

Reported:
- rows per second of run_selection at 1 worker and at 2, 4, 8 and all workers (each count in
  its own process, QUORVANE_NUM_THREADS), with the parallel efficiency;
- the split of one row's work between gather, smoothing and scoring inside run_selection at 1
  worker: a run whose 3-row kernel stops every row after its gathers, one smoothing call on a
  row-sized block, and the rest of the full run;
- the ratio against a NumPy/SciPy port of one row's work (gather by searchsorted and
  np.maximum.reduceat, smoothing by scipy.fft, log scores, five-point peak search), timed on a
  few hundred rows alternately with our whole 1-worker runs in the same process. The port's gathered blocks are checked equal to get_dense, its smoothed
  blocks close to the native smoothing, and its best peak equal to run_selection's, before timing.

Ion-mobility road (second part): a DIA cycle of 1 MS1 + 16 MS2 slots x 400 scans (6,800 windows, one
CSR window per (slot, scan)), 300 cycles, 20 peaks per spectrum; 10,000 precursor rows. Reported the
same way (rows per second per worker count), with the split between setup, routing plus gathers and
smoothing plus scoring (from runs that stop after each stage), and the ratio against a NumPy/SciPy port
of one row (routing by masks over the routing arrays, gathers by searchsorted per window, group sums,
2-D smoothing by scipy.fft, log scores, 2-D five-point peaks).

Wide ion-mobility road (--tims-wide; bench/tims_wide.py): a run shaped like an ion-mobility DIA
acquisition (1,500 cycles of 1 MS1 + 8 MS2 frames x 100 scans, 900 windows, about 19 peaks per MS2
spectrum, about 40 per MS1 spectrum, or about 350 with --dense: 75.7 M peaks), 34,061 precursors,
rt_tolerance 300 s, a 32-scan window, a 5x5 kernel. Reported: ms per row at 1 worker on a fixed subset
(the first 1,000 rows of the shuffled library) alternating with a plain vectorised NumPy/SciPy port of the
same rows (one searchsorted over each row's selected spectra, scipy.fft smoothing, log scores, 2-D
peaks), whole runs at every worker count with the parallel efficiency, the split between setup,
routing, gathers, smoothing and scoring plus candidates, and the gathers' bytes per second against a
NumPy-sum bandwidth measurement taken in the same process.

Usage: python bench/bench_selection.py [--quick] [--rt | --tims | --tims-wide [--dense]]
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import math
import os
import subprocess
import sys
import time

import numpy as np
import scipy.fft

import tims_wide
from quorvane.native._lib import fft, precursor_batch, selection, xic_loader

QUICK = "--quick" in sys.argv
N_MS2 = 24
N_CYCLES = 2000
N_PEAKS = 300
N_ROWS = 2000 if QUICK else 20000
N_PORT_ROWS = 60 if QUICK else 300
CYCLE_TIME = 1.0
PPM = 15.0
DELTA = 1.0033548378
KERNEL = (np.outer([1.0, 1.0], np.hanning(11)[1:-1]) / 10).astype(np.float32)  # 2 x 9
RT_TOL = 30.0
OPT = 16
BIG = 1e5
SEED = 20261229


def build_run(rng):
    n_win = 1 + N_MS2
    windows = []
    for w in range(n_win):
        mzs = np.sort(rng.uniform(100.0, 1700.0, (N_CYCLES, N_PEAKS)).astype(np.float32), axis=1).ravel()
        ints = rng.exponential(1000.0, N_CYCLES * N_PEAKS).astype(np.float32) + np.float32(1)
        last = np.arange(1, N_CYCLES + 1, dtype=np.int64) * N_PEAKS
        rts = ((np.arange(N_CYCLES) + w / n_win) * CYCLE_TIME).astype(np.float32)
        windows.append((rts, mzs, ints, last))
    edges = np.linspace(400.0, 1000.0, N_MS2 + 1)
    mz_ranges = np.stack([edges[:-1], edges[1:]], 1).astype(np.float32)
    reference_rts = np.sort(np.concatenate([w[0] for w in windows])).astype(np.float32)
    return windows, mz_ranges, reference_rts


def build_library(rng, windows):
    n = N_ROWS
    mzs = rng.uniform(405.0, 995.0, n)
    rts = rng.uniform(60.0, N_CYCLES * CYCLE_TIME - 60.0, n).astype(np.float32)
    # fragments drawn from the peaks of the row's apex spectrum in its MS2 window, so that traces exist
    frags = []
    for i in range(n):
        w = 1 + min(int((mzs[i] - 400.0) / 25.0), N_MS2 - 1)
        k = int(rts[i] / CYCLE_TIME)
        spec = windows[w][1][k * N_PEAKS:(k + 1) * N_PEAKS]
        frags.append(np.sort(rng.choice(spec, 12, replace=False)).astype(np.float64))
    z = np.zeros(n, np.int64)
    return precursor_batch.create_precursor_batch(
        np.full(n, 2, np.int32), rts, np.zeros(n, np.float32), mzs, np.arange(n, dtype=np.uint32), z, z, z, z,
        [np.array([1.0, 0.5, 0.2], np.float32)] * n, [np.ones(12, np.uint8)] * n, frags, frags,
        [np.linspace(1.0, 0.3, 12).astype(np.float32)] * n, [np.arange(12, dtype=np.int32)] * n)


def selection_kwargs(index, mz_ranges, reference_rts, batch):
    return dict(spectra=index, kernel=KERNEL, has_ms1=True, mz_ranges=mz_ranges,
                window_precursor_indices=np.arange(1, N_MS2 + 1, dtype=np.int64),
                window_indices=np.arange(1, N_MS2 + 1, dtype=np.int64), reference_rts=reference_rts,
                scan_mobilities=np.zeros(1, np.float32), optimize_size=OPT, rt_tolerance=RT_TOL,
                precursor_mz_tolerance=PPM, fragment_mz_tolerance=PPM, mobility_tolerance=0.05, candidate_count=3,
                top_k_precursors=3, exclude_shared_ions=False, f_mobility=0.95, f_rt=0.9, center_fraction=0.05,
                min_size_mobility=1, min_size_rt=2, max_size_mobility=2, max_size_rt=12, join_close_candidates=True,
                join_close_candidates_scan_threshold=0.3, join_close_candidates_cycle_threshold=0.3,
                precursors=batch, scan_indices=np.zeros(0, np.int32), coherence_floor=0.2, coherence_half_window=4,
                coherence_max_fragments=12)


def setup_all():
    rng = np.random.default_rng(SEED)
    windows, mz_ranges, reference_rts = build_run(rng)
    batch = build_library(rng, windows)
    index = xic_loader.build_csr_spectra_index(windows)
    return windows, mz_ranges, reference_rts, batch, index


# ---------------------------------------------------------------------------
# The NumPy/SciPy port of one row

def row_query(batch, r, reference_rts, mz_ranges):
    mz = batch.precursor_mzs[r]
    iso = (np.arange(3) * DELTA) / 2.0 + mz
    frag = batch.fragment_mzs[r].astype(np.float32)
    rt_start, rt_stop = selection.get_rt_range(float(batch.precursor_rts[r]), RT_TOL, reference_rts, KERNEL.shape[1],
                                               OPT, N_MS2 + 1)
    maps = [w + 1 for w, (a, b) in enumerate(mz_ranges) if np.float64(b) >= iso[0] and iso[-1] >= np.float64(a)]
    lo32, hi32 = np.float32(1 - PPM / 1e6), np.float32(1 + PPM / 1e6)
    iso_q = np.stack([iso * np.float64(lo32), iso * np.float64(hi32)], 1)
    frag_q = np.stack([frag * lo32, frag * hi32], 1)
    return rt_start, rt_stop, iso_q, frag_q, maps


def port_gather(window, q, rt_start, rt_stop):
    """(n_query, n_rt) highest in-range intensity per spectrum: offset keys, one searchsorted, reduceat."""
    rts, mzs, ints, last = window
    r = rts.astype(np.float64)
    lo, hi = int(np.searchsorted(r, rt_start, "left")), int(np.searchsorted(r, rt_stop, "left"))
    n = max(hi - lo, 0)
    if n == 0:
        return np.zeros((len(q), 1), np.float32)
    starts = np.r_[0, last[:-1]][lo:hi]
    p0, p1 = int(starts[0]), int(last[hi - 1])
    spec = np.repeat(np.arange(n), last[lo:hi] - starts)
    keys = mzs[p0:p1].astype(np.float64) + spec * BIG
    off = np.arange(n)[None, :] * BIG
    b = np.searchsorted(keys, (q[:, 0].astype(np.float64)[:, None] + off).ravel(), "left")
    c = np.searchsorted(keys, (q[:, 1].astype(np.float64)[:, None] + off).ravel(), "right")
    vals = np.r_[ints[p0:p1], np.float32(0)]
    red = np.maximum.reduceat(vals, np.stack([b, np.maximum(c, b)], 1).ravel())[::2]
    red[c <= b] = 0
    return red.reshape(len(q), n).astype(np.float32)


def port_smooth(x, kernel_1d):
    """FFT convolution along RT with the native shift (the kernel rolled back by ceil(k/2))."""
    n = x.shape[-1]
    k = len(kernel_1d)
    kf = scipy.fft.rfft(np.r_[kernel_1d, np.zeros(n - k, np.float32)].astype(np.float32))
    y = scipy.fft.irfft(scipy.fft.rfft(x, axis=-1) * kf, n, axis=-1)
    return np.roll(y, -((k + 1) // 2), axis=-1).astype(np.float32)


def port_row(windows, q):
    rt_start, rt_stop, iso_q, frag_q, maps = q
    pre = port_gather(windows[0], iso_q, rt_start, rt_stop)
    frag = sum(port_gather(windows[m], frag_q, rt_start, rt_stop) for m in maps) if maps else np.zeros((12, 1), np.float32)
    t = min(pre.shape[1], frag.shape[1])
    resample = lambda a: np.stack([np.interp(np.linspace(0, a.shape[1] - 1, t), np.arange(a.shape[1]), row)  # noqa: E731
                                   for row in a]).astype(np.float32) if a.shape[1] != t else a
    pre, frag = resample(pre), resample(frag)
    k1 = KERNEL.sum(0)
    ps, fs = port_smooth(pre, k1), port_smooth(frag, k1)
    score = (np.log(np.maximum(fs, 0) + 1).sum(0) + np.log(np.maximum(ps, 0) + 1).sum(0)).astype(np.float64)
    s = score
    m = (s[2:-2] > s[1:-3]) & (s[1:-3] > s[:-4]) & (s[2:-2] > s[3:-1]) & (s[3:-1] > s[4:])
    peaks = np.nonzero(m)[0] + 2
    order = np.argsort(-s[peaks], kind="stable")[:3]
    return peaks[order], fs, t, rt_start, rt_stop


def check_port(windows, index, batch, reference_rts, mz_ranges, result, rows):
    """Equal gathers, close smoothing and the same best peak before any timing."""
    agree = 0
    for r in rows:
        q = port_row_query = row_query(batch, r, reference_rts, mz_ranges)
        rt_start, rt_stop, iso_q, frag_q, maps = q
        ours = index.get_dense(np.array(maps, np.int64), frag_q.astype(np.float32), rt_start, rt_stop, False)[0]
        theirs = np.stack([port_gather(windows[m], frag_q, rt_start, rt_stop) for m in maps], 1)
        assert np.array_equal(ours, theirs), "gather mismatch"
        peaks, fs, t, rt_start, rt_stop = port_row(windows, port_row_query)
        if len(peaks):
            rt_best = np.float32(peaks[0] / t * np.float64(np.float32(rt_stop - rt_start)) + rt_start)
            agree += abs(result.rt_centers[3 * r] - rt_best) < 1e-3
        summed = ours.sum(1)[None]
        native = fft.smooth_and_resample_dense_1d_4d(np.repeat(summed[:, :, None, :], 2, 2), KERNEL.sum(0), summed.shape[-1])
        if summed.shape[-1] == t:
            np.testing.assert_allclose(native[0, :, 0], port_smooth(summed[0], KERNEL.sum(0)), rtol=1e-3, atol=1e-2)
    return agree / len(rows)


# ---------------------------------------------------------------------------
# Timings

def time_selection(kwargs, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        selection.run_selection(**kwargs)
        times.append(time.perf_counter() - t0)
    return times


def port_rows():
    return np.random.default_rng(1).choice(N_ROWS, N_PORT_ROWS, replace=False)


def child(threads):
    """Whole runs at this worker count (min, median seconds). At 1 worker also the stage split and
    the port, timed alternately with our whole runs in this process: per-row min and median of both."""
    windows, mz_ranges, reference_rts, batch, index = setup_all()
    kwargs = selection_kwargs(index, mz_ranges, reference_rts, batch)
    selection.run_selection(**kwargs)  # warm the per-thread plans
    if threads != 1:
        t = time_selection(kwargs, 3)
        print(f"{min(t)} {np.median(t)}")
        return
    queries = [row_query(batch, r, reference_rts, mz_ranges) for r in port_rows()]
    ours, port = [], []
    for _ in range(5):
        ours.append(min(time_selection(kwargs, 1)) / N_ROWS)
        t0 = time.perf_counter()
        for q in queries:
            port_row(windows, q)
        port.append((time.perf_counter() - t0) / len(queries))
    stages = split(kwargs)
    print(" ".join(map(str, [min(ours) * N_ROWS, np.median(ours) * N_ROWS, *stages, min(ours), np.median(ours),
                             min(port), np.median(port)])))


def split(kwargs):
    """Seconds per row of gather, smoothing and scoring inside run_selection (one worker, this process).

    gather: a run whose kernel has 3 rows (the same column count, so the same retention windows and
    gathers) stops each row after its gathers, as the retention-time road's 2 rows are fewer than the
    kernel's; smoothing: one smoothing call on a row's stacked (1, 15, 2, n_rt) block through the Python
    surface (its call overhead included); scoring: the rest of the full run (scores, peaks, coherence,
    limits and the output)."""
    k3 = np.vstack([KERNEL, KERNEL[:1]])
    n = N_ROWS
    t_gather = min(time_selection(dict(kwargs, kernel=k3), 3)) / n
    t_full = min(time_selection(kwargs, 3)) / n
    block = np.repeat(np.random.default_rng(3).exponential(100, (1, 15, 1, 64)).astype(np.float32), 2, 2)
    k1 = KERNEL.sum(0)
    reps = 2000
    t0 = time.perf_counter()
    for _ in range(reps):
        fft.smooth_and_resample_dense_1d_4d(block, k1, 64)
    t_smooth = (time.perf_counter() - t0) / reps
    return t_gather, t_smooth, max(t_full - t_gather - t_smooth, 0.0)


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(int(sys.argv[2]))
        return
    if len(sys.argv) > 2 and sys.argv[1] == "--tims-child":
        tims_child()
        return
    if len(sys.argv) > 2 and sys.argv[1] == "--tims-wide-child":
        wide_child(int(sys.argv[2]))
        return
    if "--tims-wide" in sys.argv:
        wide_main()
        return
    if "--tims" not in sys.argv:
        rt_main()
    if "--rt" not in sys.argv:
        tims_main()


def worker_counts():
    return sorted({1, 2, 4, 8, os.cpu_count() or 1})


def rt_main():
    t_build = time.perf_counter()
    windows, mz_ranges, reference_rts, batch, index = setup_all()
    print(f"run: {1 + N_MS2} windows x {N_CYCLES} spectra x {N_PEAKS} peaks; {N_ROWS} rows "
          f"(built in {time.perf_counter() - t_build:.1f} s)")
    kwargs = selection_kwargs(index, mz_ranges, reference_rts, batch)
    result = selection.run_selection(**kwargs)
    rows = port_rows()
    agree = check_port(windows, index, batch, reference_rts, mz_ranges, result, rows[:50])
    print(f"port check: gathers equal, smoothing close, best peak equal on {agree:.0%} of checked rows")

    # ours at every worker count, each in its own process
    counts = worker_counts()
    per_count = {}
    for n in counts:
        env = dict(os.environ, QUORVANE_NUM_THREADS=str(n))
        out = subprocess.run([sys.executable, __file__, "--child", str(n)] + (["--quick"] if QUICK else []),
                             env=env, capture_output=True, text=True, check=True)
        fields = list(map(float, out.stdout.split()))
        per_count[n] = (fields[0], fields[1])
        if n == 1:
            stages = fields[2:5]
            ours_min, ours_med, p_min, p_med = fields[5:9]
    base = per_count[1][0]
    print("\nrun_selection (retention-time road, CSR):")
    print(f"{'workers':>8} {'min s':>8} {'median s':>9} {'rows/s (min)':>13} {'efficiency':>10}")
    for n, (tmin, tmed) in per_count.items():
        print(f"{n:>8} {tmin:>8.3f} {tmed:>9.3f} {N_ROWS / tmin:>13.0f} {base / (n * tmin):>10.2f}")

    # the split of one row's work (measured in the 1-worker child)
    g, s, c = stages
    tot = g + s + c
    print(f"\nsplit per row (1 worker): gather {g * 1e6:.1f} us ({g / tot:.0%}), "
          f"smoothing {s * 1e6:.1f} us ({s / tot:.0%}), scoring {c * 1e6:.1f} us ({c / tot:.0%})")

    print(f"\nport (NumPy/SciPy, one row at a time, {N_PORT_ROWS} rows) alternating with our whole 1-worker runs "
          f"in one process:\n  port min {p_min * 1e6:.0f} us/row, median {p_med * 1e6:.0f} us/row; ours min "
          f"{ours_min * 1e6:.1f} us/row, median {ours_med * 1e6:.1f} us/row")
    print(f"ratio port / ours (1 worker): min {p_min / ours_min:.1f}x, median {p_med / ours_med:.1f}x (goal >= 20x)")


# ---------------------------------------------------------------------------
# The ion-mobility road

IM_SLOTS = 16
IM_SCANS = 400
IM_CYCLES = 300
IM_PEAKS = 20
IM_ROWS = 1000 if QUICK else 10000
IM_PORT_ROWS = 20 if QUICK else 60
FRAME_TIME = 0.1
IM_KERNEL = (np.outer(np.hanning(7)[1:-1], np.hanning(7)[1:-1]) / 9).astype(np.float32)  # 5 x 5


def im_bounds(slot, scan):
    lo = 400.0 + 37.5 * (slot - 1) + 0.05 * scan
    return lo, lo + 37.5


def build_im_run(rng):
    fpc = 1 + IM_SLOTS
    reference_rts = (np.arange(IM_CYCLES * fpc) * FRAME_TIME).astype(np.float32)
    windows, mz_ranges, wpi, scans = [], [], [], []
    last = np.arange(1, IM_CYCLES + 1, dtype=np.int64) * IM_PEAKS
    for slot in range(fpc):
        rts = np.ascontiguousarray(reference_rts[slot::fpc])
        for s in range(IM_SCANS):
            mzs = np.sort(rng.uniform(100.0, 1700.0, (IM_CYCLES, IM_PEAKS)).astype(np.float32), axis=1).ravel()
            ints = rng.exponential(1000.0, IM_CYCLES * IM_PEAKS).astype(np.float32) + np.float32(1)
            windows.append((rts, mzs, ints, last))
            mz_ranges.append(im_bounds(slot, s) if slot else (-1.0, -1.0))
            wpi.append(slot)
            scans.append(s)
    mobilities = np.linspace(1.4, 0.6, IM_SCANS).astype(np.float32)
    return (windows, np.array(mz_ranges, np.float32), np.array(wpi, np.int64), np.array(scans, np.int32),
            reference_rts, mobilities)


def build_im_library(rng, windows):
    n = IM_ROWS
    mzs = rng.uniform(410.0, 990.0, n)
    rts = rng.uniform(20.0, IM_CYCLES * (1 + IM_SLOTS) * FRAME_TIME - 20.0, n).astype(np.float32)
    mob = rng.uniform(0.7, 1.3, n).astype(np.float32)
    frags = []
    for i in range(n):
        w = rng.integers(len(windows))
        frags.append(np.sort(rng.choice(windows[w][1][:2000], 12, replace=False)).astype(np.float64))
    z = np.zeros(n, np.int64)
    return precursor_batch.create_precursor_batch(
        np.full(n, 2, np.int32), rts, mob, mzs, np.arange(n, dtype=np.uint32), z, z, z, z,
        [np.array([1.0, 0.5, 0.2], np.float32)] * n, [np.ones(12, np.uint8)] * n, frags, frags,
        [np.linspace(1.0, 0.3, 12).astype(np.float32)] * n, [np.arange(12, dtype=np.int32)] * n)


def im_kwargs(index, run, batch, **kw):
    windows, mz_ranges, wpi, scans, reference_rts, mobilities = run
    args = dict(spectra=index, kernel=IM_KERNEL, has_ms1=True, mz_ranges=mz_ranges, window_precursor_indices=wpi,
                window_indices=np.arange(len(windows), dtype=np.int64), reference_rts=reference_rts,
                scan_mobilities=mobilities, optimize_size=16, rt_tolerance=10.0, precursor_mz_tolerance=PPM,
                fragment_mz_tolerance=PPM, mobility_tolerance=0.03, candidate_count=3, top_k_precursors=3,
                exclude_shared_ions=False, f_mobility=0.95, f_rt=0.9, center_fraction=0.05, min_size_mobility=3,
                min_size_rt=2, max_size_mobility=20, max_size_rt=10, join_close_candidates=True,
                join_close_candidates_scan_threshold=0.3, join_close_candidates_cycle_threshold=0.3,
                precursors=batch, scan_indices=scans, coherence_floor=0.2, coherence_half_window=3,
                coherence_max_fragments=12, n_cycles=1 + IM_SLOTS, tims_kernel_size=3)
    args.update(kw)
    return args


def im_setup_all():
    rng = np.random.default_rng(SEED + 1)
    run = build_im_run(rng)
    batch = build_im_library(rng, run[0])
    index = xic_loader.build_csr_spectra_index(run[0])
    return run, batch, index


def tims_child():
    run, batch, index = im_setup_all()
    kwargs = im_kwargs(index, run, batch)
    selection.run_selection(**kwargs)
    t = time_selection(kwargs, 3)
    print(f"{min(t)} {np.median(t)}")


def im_port_row(run, batch, r, kwargs):
    """One row of the ion-mobility road in NumPy/SciPy; returns the best (scan, frame) and its score."""
    windows, mz_ranges, wpi, scans, reference_rts, mobilities = run
    fpc = 1 + IM_SLOTS
    mz = batch.precursor_mzs[r]
    iso = (np.arange(3) * DELTA) / 2.0 + mz
    frag = batch.fragment_mzs[r].astype(np.float32)
    f0, f1 = selection.get_frame_limits(float(batch.precursor_rts[r]), kwargs["rt_tolerance"], reference_rts, fpc,
                                        kwargs["optimize_size"], kwargs["tims_kernel_size"])
    mob = np.float64(batch.precursor_mobilities[r])
    tol = kwargs["mobility_tolerance"]
    m64 = mobilities.astype(np.float64)
    a, b = int(np.count_nonzero(m64 <= tol + mob)), int(np.count_nonzero(m64 <= mob - tol))
    base = len(mobilities) - 1 - a
    span = math.ceil((b - a) / kwargs["optimize_size"]) * kwargs["optimize_size"]
    s0, s1 = (base, base - span) if base - span >= 0 else (min(span, len(mobilities) - 1), 0)
    n_scans, n_cp = max(s1 - s0, 0), max(f1 // fpc - f0 // fpc, 0)
    rt_lo, rt_hi = reference_rts[min(f0, len(reference_rts) - 1)], reference_rts[min(f1, len(reference_rts) - 1)]
    in_scans = (scans >= s0) & (scans < s1)
    ms1_rows = np.nonzero(in_scans & (wpi == 0))[0]
    frag_rows = np.nonzero(in_scans & (mz_ranges[:, 1].astype(np.float64) >= iso[0]) &
                           (iso[-1] >= mz_ranges[:, 0].astype(np.float64)))[0]
    lo32, hi32 = np.float32(1 - PPM / 1e6), np.float32(PPM / 1e6 + 1)

    def gather(rows, q):
        block = np.zeros((len(q), n_scans, n_cp), np.float32)
        for row in rows:  # every row is its own (slot, scan) window; groups are summed
            w = windows[row]
            rts = w[0]
            lo = int(np.searchsorted(rts, rt_lo, "left"))
            hi = min(int(np.searchsorted(rts, rt_hi, "left")), lo + n_cp)
            if hi > lo:
                g = port_gather((rts, w[1], w[2], w[3]), q, float(rts[lo]) - 1e-6, float(rts[hi - 1]) + 1e-6)
                block[:, scans[row] - s0, :g.shape[1]] += g
        return block

    pre = gather(ms1_rows, np.stack([iso * np.float64(lo32), iso * np.float64(hi32)], 1))
    fra = gather(frag_rows, np.stack([frag * lo32, frag * hi32], 1))
    best = tims_wide.port_best_peak(pre, fra, IM_KERNEL)
    return None if best is None else (s0 + best[0], f0 + best[1] * fpc)


def tims_main():
    t_build = time.perf_counter()
    run, batch, index = im_setup_all()
    print(f"\nion-mobility run: {1 + IM_SLOTS} slots x {IM_SCANS} scans = {len(run[0])} windows, {IM_CYCLES} cycles, "
          f"{IM_PEAKS} peaks per spectrum; {IM_ROWS} rows (built in {time.perf_counter() - t_build:.1f} s)")
    kwargs = im_kwargs(index, run, batch)
    result = selection.run_selection(**kwargs)
    rows = np.random.default_rng(2).choice(IM_ROWS, IM_PORT_ROWS, replace=False)
    agree = n_best = 0
    for r in rows[:30]:
        best = im_port_row(run, batch, r, kwargs)
        if best is not None and result.scores[3 * r] > 0:
            n_best += 1
            agree += (result.scan_centers[3 * r], result.rt_center_indices[3 * r]) == best
    print(f"port check: best (scan, frame) equal on {agree}/{n_best} checked rows with a candidate")

    per_count = {}
    for n in worker_counts():
        env = dict(os.environ, QUORVANE_NUM_THREADS=str(n))
        out = subprocess.run([sys.executable, __file__, "--tims-child", "x"] + (["--quick"] if QUICK else []),
                             env=env, capture_output=True, text=True, check=True)
        per_count[n] = tuple(map(float, out.stdout.split()[-2:]))
    base = per_count[1][0]
    print("run_selection (ion-mobility road):")
    print(f"{'workers':>8} {'min s':>8} {'median s':>9} {'rows/s (min)':>13} {'efficiency':>10}")
    for n, (tmin, tmed) in per_count.items():
        print(f"{n:>8} {tmin:>8.3f} {tmed:>9.3f} {IM_ROWS / tmin:>13.0f} {base / (n * tmin):>10.2f}")

    # stage split in this process (all workers): setup only (has_ms1 False stops each row after its
    # setup), setup + routing + gathers (a kernel larger than every window stops after the gathers), full
    def timed(**kw):
        t0 = time.perf_counter()
        try:
            selection.run_selection(**im_kwargs(index, run, batch, **kw))
        except ValueError:
            pass
        return time.perf_counter() - t0
    empty = precursor_batch.create_precursor_batch(
        np.zeros(0, np.int32), np.zeros(0, np.float32), np.zeros(0, np.float32), np.zeros(0), np.zeros(0, np.uint32),
        *[np.zeros(0, np.int64)] * 4, [], [], [], [], [], [])
    t_call = min(timed(precursors=empty) for _ in range(5))  # window borrows and the routing index
    t_setup = min(timed(has_ms1=False) for _ in range(3)) - t_call
    t_gather = min(timed(kernel=np.ones((500, 5), np.float32)) for _ in range(3)) - t_call
    t_full = min(timed() for _ in range(3)) - t_call
    print(f"split of the row work ({os.cpu_count()} workers; {t_call * 1e3:.1f} ms per call for borrows and the routing "
          f"index): setup {t_setup / t_full:.0%}, routing + gathers {(t_gather - t_setup) / t_full:.0%}, smoothing + "
          f"scoring + candidates {(t_full - t_gather) / t_full:.0%}")

    # routing cost against the window count: the same rows with 16 more MS2 slots per scan whose
    # isolation ranges no precursor meets (the same spectra arrays, so only the routing grows)
    windows, mz_ranges, wpi, scans, reference_rts, mobilities = run
    extra = len(windows) - IM_SCANS
    wide_run = (windows + windows[IM_SCANS:], np.r_[mz_ranges, mz_ranges[IM_SCANS:] + np.float32(3000)],
                np.r_[wpi, wpi[IM_SCANS:] + IM_SLOTS], np.r_[scans, scans[IM_SCANS:]], reference_rts, mobilities)
    wide_index = xic_loader.build_csr_spectra_index(wide_run[0])
    wide_kwargs = im_kwargs(wide_index, wide_run, batch)
    wide = selection.run_selection(**wide_kwargs)
    assert np.array_equal(wide.scores, result.scores)
    per_row = []
    for kw in (kwargs, wide_kwargs):
        fixed = min(time_selection(dict(kw, precursors=empty), 5))  # borrows and routing index, once per call
        per_row.append(((min(time_selection(kw, 3)) - fixed) / IM_ROWS, fixed))
    print(f"routing: {len(windows)} windows {per_row[0][0] * 1e6:.1f} us/row (+{per_row[0][1] * 1e3:.1f} ms per call), "
          f"{len(windows) + extra} windows {per_row[1][0] * 1e6:.1f} us/row (+{per_row[1][1] * 1e3:.1f} ms per call); "
          f"same results, {os.cpu_count()} workers")

    port_times = []
    for _ in range(3):
        t0 = time.perf_counter()
        for r in rows:
            im_port_row(run, batch, r, kwargs)
        port_times.append((time.perf_counter() - t0) / len(rows))
    ours = base / IM_ROWS
    print(f"port: min {min(port_times) * 1e6:.0f} us/row, median {np.median(port_times) * 1e6:.0f} us/row; ours (1 worker) "
          f"{ours * 1e6:.1f} us/row; ratio min {min(port_times) / ours:.1f}x, median "
          f"{np.median(port_times) / (per_count[1][1] / IM_ROWS):.1f}x (goal >= 20x)")


# ---------------------------------------------------------------------------
# The wide ion-mobility road

WIDE_SUBSET = 200 if QUICK else 1000
WIDE_PORT_ROWS = 10 if QUICK else 40
WIDE_WHOLE = 3000 if QUICK else None  # rows of the whole-run timings (None: the whole library)


def wide_setup():
    run = tims_wide.WideRun("--dense" in sys.argv)
    return tims_wide, run, run.index()


def bandwidth_gbs(reps=5):
    """Bytes per second of a NumPy sum over 400 MB of float32 (one core): min and median of reps."""
    a = np.ones(100_000_000, np.float32)
    ts = []
    for _ in range(reps):
        t0 = time.perf_counter()
        a.sum()
        ts.append(time.perf_counter() - t0)
    return a.nbytes / min(ts) / 1e9, a.nbytes / np.median(ts) / 1e9


def wide_stage_times(tw, run, index, batch, n_rows, reps=3):
    """Seconds per row (min of reps) of runs that stop after each stage, at this worker count:
    setup (has_ms1 False stops after it), routing (an index of the same windows without peaks, a
    kernel larger than every window), gathers (the real index, the same kernel), full."""
    from quorvane.native._lib import selection, xic_loader
    empty = xic_loader.build_csr_spectra_index(
        [(w[0], np.zeros(0, np.float32), np.zeros(0, np.float32), np.zeros(len(w[0]), np.int64)) for w in run.windows])
    big = np.ones((500, 5), np.float32)

    def timed(**kw):
        spectra = kw.pop("spectra", index)
        ts = []
        for _ in range(reps):
            t0 = time.perf_counter()
            try:
                selection.run_selection(**run.selection_kwargs(spectra, batch, **kw))
            except ValueError:
                pass
            ts.append(time.perf_counter() - t0)
        return min(ts) / n_rows
    return dict(setup=timed(has_ms1=False), routing=timed(spectra=empty, kernel=big), gathers=timed(kernel=big),
                full=timed())


def wide_smoothing_time(tw, reps=300):
    """Seconds per row of the two smoothing calls of a row (3 isotopes and 12 fragments over 32 scans x
    304 cycles) through the Python surface, less the time of the same calls on a 1-point block."""
    from quorvane.native._lib import fft
    rng = np.random.default_rng(4)
    blocks = [rng.exponential(10.0, (1, k, 32, 304)).astype(np.float32) for k in (3, 12)]
    tiny = [np.zeros((1, k, 5, 5), np.float32) for k in (3, 12)]

    def per_call(bs, n_rt):
        t0 = time.perf_counter()
        for _ in range(reps):
            for b in bs:
                fft.smooth_and_resample_dense_4d(b, tw.KERNEL, n_rt)
        return (time.perf_counter() - t0) / reps
    return max(per_call(blocks, 304) - per_call(tiny, 5), 0.0)


def wide_child(threads):
    from quorvane.native._lib import selection
    tw, run, index = wide_setup()
    res = {}
    full = run.batch(None if WIDE_WHOLE is None else np.arange(WIDE_WHOLE))
    kw_full = run.selection_kwargs(index, full)
    sub_rows = np.arange(WIDE_SUBSET)
    sub = run.batch(sub_rows)
    kw_sub = run.selection_kwargs(index, sub)
    selection.run_selection(**run.selection_kwargs(index, run.batch(np.arange(50))))  # warm plans and pages
    if threads == 1:
        port_rows = sub_rows[:WIDE_PORT_ROWS]
        ours, port = [], []
        for _ in range(3):  # alternating: ours on the subset, the port on its first rows
            t0 = time.perf_counter()
            selection.run_selection(**kw_sub)
            ours.append((time.perf_counter() - t0) / WIDE_SUBSET)
            t0 = time.perf_counter()
            for r in port_rows:
                run.port_row(r, kw_sub)
            port.append((time.perf_counter() - t0) / len(port_rows))
        res.update(ours=ours, port=port)
        res["stages"] = wide_stage_times(tw, run, index, sub, WIDE_SUBSET)
        res["smoothing"] = wide_smoothing_time(tw)
        ms1, ms2 = run.mz_bytes_per_row(sub_rows[:100], kw_sub)
        res["bytes"] = (ms1, ms2)
        res["bandwidth"] = bandwidth_gbs()
    reps = 1 if threads == 1 else 3
    ts = []
    for _ in range(reps):
        t0 = time.perf_counter()
        selection.run_selection(**kw_full)
        ts.append(time.perf_counter() - t0)
    res["whole"] = ts
    print(repr(res))


def wide_port_check(run, index):
    """Before timing: the port's fragment gathers equal the native per-window gathers (get_dense over
    each selected window), and its best (scan, frame) equal to run_selection's on most rows (a tie of
    scores within rounding can pick another maximum)."""
    from quorvane.native._lib import selection
    rows = np.arange(20)
    kw = run.selection_kwargs(index, run.batch(rows))
    result = selection.run_selection(**kw)
    lo32, hi32 = np.float32(1 - 15.0 / 1e6), np.float32(15.0 / 1e6 + 1)
    agree = n_best = 0
    for r in rows:
        sel = run.port_selection(r, kw)
        if sel is None:
            continue
        frag = run.lib["fragments"][r].astype(np.float32)
        q = np.stack([frag * lo32, frag * hi32], 1)
        theirs = run.port_gather(sel["ms2"], sel["slices"], q, sel["s0"], sel["n_scans"], sel["n_cp"])
        ours = np.zeros_like(theirs)
        for w in sel["ms2"]:
            lo, hi = sel["slices"][w]
            if hi > lo:
                rts = run.windows[w][0]
                g = index.get_dense(np.array([w], np.int64), q, float(rts[lo]) - 1e-3, float(rts[hi - 1]) + 1e-3,
                                    False)[0, :, 0]
                ours[:, run.scans[w] - sel["s0"], :g.shape[1]] += g
        assert np.array_equal(ours, theirs), f"port gather differs on row {r}"
        best = run.port_row(r, kw)
        if best is not None and result.scores[3 * r] > 0:
            n_best += 1
            agree += (result.scan_centers[3 * r], result.rt_center_indices[3 * r]) == best
    return agree, n_best


def wide_main():
    t0 = time.perf_counter()
    tw, run, index = wide_setup()
    n_lib = len(run.lib["mzs"]) if WIDE_WHOLE is None else WIDE_WHOLE
    print(f"wide ion-mobility run: {tw.N_CYCLES} cycles x (1 MS1 + {tw.N_MS2_FRAMES} MS2 frames) x {tw.N_SCANS} scans = "
          f"{len(run.windows)} windows, {run.n_peaks / 1e6:.1f} M peaks ({'dense' if run.dense else 'default'} MS1); "
          f"{n_lib} precursors; rt_tolerance {tw.RT_TOL} s, mobility_tolerance {tw.MOB_TOL}, 5x5 kernel "
          f"(ready in {time.perf_counter() - t0:.1f} s)")
    agree, n_best = wide_port_check(run, index)
    print(f"port check: fragment gathers equal to the native gathers; best (scan, frame) equal on {agree}/{n_best} "
          f"rows with a candidate")
    del index
    per_count = {}
    for n in worker_counts():
        env = dict(os.environ, QUORVANE_NUM_THREADS=str(n), OPENBLAS_NUM_THREADS="1")
        args = [sys.executable, __file__, "--tims-wide-child", str(n)] + [a for a in sys.argv[1:] if a in
                                                                          ("--quick", "--dense")]
        out = subprocess.run(args, env=env, capture_output=True, text=True, check=True)
        per_count[n] = eval(out.stdout.strip().splitlines()[-1])  # noqa: S307 - our own child's repr
    one = per_count[1]
    ours, port = np.array(one["ours"]), np.array(one["port"])
    print(f"\n1 worker, first {WIDE_SUBSET} rows (ours) alternating with the NumPy port on the first {WIDE_PORT_ROWS}:")
    print(f"  ours min {ours.min() * 1e3:.3f} ms/row, median {np.median(ours) * 1e3:.3f}; port min {port.min() * 1e3:.1f} "
          f"ms/row, median {np.median(port) * 1e3:.1f}; ratio min {port.min() / ours.min():.1f}x, median "
          f"{np.median(port) / np.median(ours):.1f}x (goal >= 75x)")
    st = one["stages"]
    smooth = one["smoothing"]
    parts = dict(setup=st["setup"], routing=max(st["routing"] - st["setup"], 0.0),
                 gathers=max(st["gathers"] - st["routing"], 0.0), smoothing=smooth,
                 scoring_and_candidates=max(st["full"] - st["gathers"] - smooth, 0.0))
    total = st["full"]
    print("  split per row: " + ", ".join(f"{k} {v * 1e3:.3f} ms ({v / total:.0%})" for k, v in parts.items()))
    ms1, ms2 = one["bytes"]
    gb = (ms1 + ms2) / parts["gathers"] / 1e9 if parts["gathers"] > 0 else float("nan")
    bw_min, bw_med = one["bandwidth"]
    print(f"  gathers read {ms1 / 1e6:.2f} MB (MS1) + {ms2 / 1e6:.2f} MB (MS2) of m/z per row: {gb:.1f} GB/s against a "
          f"NumPy-sum bandwidth of {bw_min:.1f} GB/s (median {bw_med:.1f}); floor {(ms1 + ms2) / (bw_min * 1e9) * 1e3:.3f} "
          f"ms/row, gathers at {parts['gathers'] * bw_min * 1e9 / (ms1 + ms2):.1f}x it (goal <= 2x)")
    print(f"\nrun_selection, whole run ({n_lib} rows):")
    print(f"{'workers':>8} {'min s':>8} {'median s':>9} {'ms/row':>8} {'efficiency':>10}")
    base = min(per_count[1]["whole"])
    for n, r in per_count.items():
        t = min(r["whole"])
        print(f"{n:>8} {t:>8.2f} {np.median(r['whole']):>9.2f} {t / n_lib * 1e3:>8.3f} {base / (n * t):>10.2f}")


if __name__ == "__main__":
    main()
