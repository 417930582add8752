"""The wide ion-mobility workload: a run shaped like an ion-mobility DIA acquisition.

Run: 1,500 cycles of 2 s; each cycle one MS1 frame and 8 MS2 frames of 100 mobility scans; 3
isolation slots per MS2 frame (by scan band), 24 isolation windows of 25 m/z tiling 400-1000; one
index window per (frame slot, scan), so 900 windows of 1,500 spectra. About 19 peaks per MS2
spectrum, about 40 per MS1 spectrum (28.7 M peaks; with TIMS_WIDE_MS1=dense about 350, 75.7 M peaks). Library: 34,061 precursors (half
decoys), 3 isotopes and 12 fragments; a target's fragments are peaks of its apex spectrum. Settings
of a first pass: rt_tolerance 300 s (300 cycles), a 32-scan mobility window (optimize_size 16), a
5x5 kernel, candidate_count 3, coherence on.

The run is built once with vectorised NumPy and cached as .npy files (memory-mapped by the
benchmark processes) under $TIMS_WIDE_CACHE or /tmp/tims_wide_cache; TIMS_WIDE_MS1=dense picks the dense
MS1 by default.
"""
import math
import os

import numpy as np
import scipy.fft

N_CYCLES = 1500
CYCLE_TIME = 2.0
N_MS2_FRAMES = 8
FPC = 1 + N_MS2_FRAMES
N_SCANS = 100
BAND = 34  # scans per isolation slot of an MS2 frame (3 bands)
MS2_PEAKS = (14, 25)  # per-spectrum peak count drawn from [lo, hi): mean 19
# MS1 peaks per spectrum: "dense" gives the run 75.7 M peaks (about 350 per MS1 spectrum, 13 MB of m/z
# read per row); the default about 40 (28.7 M peaks, about 2.3 MB per row, the size of the goals).
DENSE = os.environ.get("TIMS_WIDE_MS1") == "dense"


def ms1_peaks(dense):
    return (300, 406) if dense else (30, 50)
N_LIBRARY = 34061
PPM = 15.0
DELTA = 1.0033548378
KERNEL = (np.outer(np.hanning(7)[1:-1], np.hanning(7)[1:-1]) / 9).astype(np.float32)  # 5 x 5
RT_TOL = 300.0
MOB_TOL = 0.18  # a 32-scan window (optimize_size 16) for most rows, 16 at the mobility edges
OPT = 16
SEED = 20261230
CACHE_ROOT = os.environ.get("TIMS_WIDE_CACHE", "/tmp/tims_wide_cache")


def isolation_window(slot, scan):
    """The isolation window number (0..23) of MS2 frame slot 1..8 at a scan."""
    return min(scan // BAND, 2) * N_MS2_FRAMES + (slot - 1)


def routing():
    wpi = np.repeat(np.arange(FPC, dtype=np.int64), N_SCANS)
    scans = np.tile(np.arange(N_SCANS, dtype=np.int32), FPC)
    mz_ranges = np.full((FPC * N_SCANS, 2), -1.0, np.float32)
    for w in range(N_SCANS, FPC * N_SCANS):
        i = isolation_window(int(wpi[w]), int(scans[w]))
        mz_ranges[w] = (400.0 + 25.0 * i, 425.0 + 25.0 * i)
    reference_rts = (np.arange(N_CYCLES * FPC) * (CYCLE_TIME / FPC)).astype(np.float32)
    mobilities = np.linspace(1.4, 0.6, N_SCANS).astype(np.float32)
    return mz_ranges, wpi, scans, reference_rts, mobilities


def _build_peaks(rng, dense):
    """Counts (900, 1500) and the flat m/z, intensity columns in (window, cycle) order."""
    n_win = FPC * N_SCANS
    counts = np.empty((n_win, N_CYCLES), np.int64)
    counts[:N_SCANS] = rng.integers(*ms1_peaks(dense), (N_SCANS, N_CYCLES))
    counts[N_SCANS:] = rng.integers(*MS2_PEAKS, (n_win - N_SCANS, N_CYCLES))
    flat = counts.ravel()
    n = int(flat.sum())
    starts = np.r_[0, np.cumsum(flat)[:-1]]
    # sorted uniforms per spectrum: normalised running sums of exponential gaps
    gaps = rng.exponential(1.0, n)
    run = np.cumsum(gaps)
    spec = np.repeat(np.arange(len(flat)), flat)
    first = run[starts] - gaps[starts]
    ends = np.r_[run[starts[1:] - 1], run[-1]] + 1.0  # one spare gap after the last peak
    u = (run - first[spec]) / (ends - first)[spec]
    del run, gaps
    is_ms1 = spec < N_SCANS * N_CYCLES
    lo = np.where(is_ms1, 400.0, 150.0)
    hi = np.where(is_ms1, 1700.0, 1500.0)
    mzs = (lo + (hi - lo) * u).astype(np.float32)
    del u, lo, hi, is_ms1, spec
    ints = (rng.exponential(1000.0, n) + 1.0).astype(np.float32)
    return counts, mzs, ints


def _build_library(rng, counts, mzs):
    n = N_LIBRARY
    n_targets = (n + 1) // 2
    window = rng.integers(0, 24, n)
    prec_mz = 400.0 + 25.0 * window + rng.uniform(0.5, 23.5, n)
    band, slot = window // N_MS2_FRAMES, window % N_MS2_FRAMES + 1
    apex_scan = BAND * band + rng.integers(0, BAND, n)
    apex_scan = np.minimum(apex_scan, N_SCANS - 1)
    apex_cycle = rng.integers(160, N_CYCLES - 160, n)
    _, _, _, reference_rts, mobilities = routing()
    rts = (apex_cycle * CYCLE_TIME + rng.uniform(-1.0, 1.0, n)).astype(np.float32)
    mob = mobilities[apex_scan].astype(np.float32)
    flat = counts.ravel()
    starts = np.r_[0, np.cumsum(flat)[:-1]]
    frags = np.empty((n, 12))
    for i in range(n):
        if i < n_targets:
            s = (slot[i] * N_SCANS + apex_scan[i]) * N_CYCLES + apex_cycle[i]
            spec = mzs[starts[s]:starts[s] + flat[s]]
            frags[i] = np.sort(rng.choice(spec, 12, replace=len(spec) < 12))
        else:
            frags[i] = np.sort(rng.uniform(150.0, 1500.0, 12))
    order = rng.permutation(n)  # a shuffled library: the first rows are a fair subset
    return dict(mzs=prec_mz[order], rts=rts[order], mobilities=mob[order], fragments=frags[order])


def _cache(dense):
    return os.path.join(CACHE_ROOT, "dense" if dense else "default")


def _paths(dense):
    return {k: os.path.join(_cache(dense), k + ".npy") for k in
            ("counts", "mzs", "ints", "lib_mzs", "lib_rts", "lib_mobilities", "lib_fragments")}


def ensure_cache(dense):
    paths = _paths(dense)
    if all(os.path.exists(p) for p in paths.values()):
        return
    os.makedirs(_cache(dense), exist_ok=True)
    rng = np.random.default_rng(SEED)
    counts, mzs, ints = _build_peaks(rng, dense)
    lib = _build_library(rng, counts, mzs)
    for key, arr in (("counts", counts), ("mzs", mzs), ("ints", ints), ("lib_mzs", lib["mzs"]),
                     ("lib_rts", lib["rts"]), ("lib_mobilities", lib["mobilities"]),
                     ("lib_fragments", lib["fragments"])):
        tmp = paths[key] + ".tmp.npy"
        np.save(tmp, arr)
        os.replace(tmp, paths[key])


class WideRun:
    """The cached run as index windows (slices of memory-mapped columns) and its library."""

    def __init__(self, dense=DENSE):
        ensure_cache(dense)
        self.dense = dense
        p = _paths(dense)
        self.counts = np.load(p["counts"])
        self.mzs = np.load(p["mzs"], mmap_mode="r")
        self.ints = np.load(p["ints"], mmap_mode="r")
        self.mz_ranges, self.wpi, self.scans, self.reference_rts, self.mobilities = routing()
        per_window = self.counts.sum(1)
        bounds = np.r_[0, np.cumsum(per_window)]
        self.windows = []
        for w in range(FPC * N_SCANS):
            slot = w // N_SCANS
            rts = np.ascontiguousarray(self.reference_rts[slot::FPC])
            last = np.cumsum(self.counts[w]).astype(np.int64)
            self.windows.append((rts, self.mzs[bounds[w]:bounds[w + 1]], self.ints[bounds[w]:bounds[w + 1]], last))
        self.lib = {k: np.load(p["lib_" + k]) for k in ("mzs", "rts", "mobilities", "fragments")}
        self.n_peaks = int(bounds[-1])

    def index(self):
        from quorvane.native._lib import xic_loader
        return xic_loader.build_csr_spectra_index(self.windows)

    def batch(self, rows=None):
        from quorvane.native._lib import precursor_batch
        rows = np.arange(N_LIBRARY) if rows is None else np.asarray(rows)
        n = len(rows)
        frags = [self.lib["fragments"][r] for r in rows]
        z = np.zeros(n, np.int64)
        return precursor_batch.create_precursor_batch(
            np.full(n, 2, np.int32), self.lib["rts"][rows], self.lib["mobilities"][rows], self.lib["mzs"][rows],
            rows.astype(np.uint32), np.full(n, 10, np.int64), np.full(n, -1, np.int64), z, z,
            [np.array([1.0, 0.5, 0.2], np.float32)] * n, [np.ones(12, np.uint8)] * n, frags, frags,
            [np.linspace(1.0, 0.3, 12).astype(np.float32)] * n,
            [((np.arange(12) % 2) << 28 | (np.arange(12) + 1) << 16).astype(np.int32)] * n)

    def selection_kwargs(self, index, batch, **kw):
        args = dict(spectra=index, kernel=KERNEL, has_ms1=True, mz_ranges=self.mz_ranges,
                    window_precursor_indices=self.wpi, window_indices=np.arange(len(self.windows), dtype=np.int64),
                    reference_rts=self.reference_rts, scan_mobilities=self.mobilities, optimize_size=OPT,
                    rt_tolerance=RT_TOL, precursor_mz_tolerance=PPM, fragment_mz_tolerance=PPM,
                    mobility_tolerance=MOB_TOL, candidate_count=3, top_k_precursors=3, exclude_shared_ions=False,
                    f_mobility=0.95, f_rt=0.9, center_fraction=0.05, min_size_mobility=3, min_size_rt=2,
                    max_size_mobility=20, max_size_rt=10, join_close_candidates=True,
                    join_close_candidates_scan_threshold=0.3, join_close_candidates_cycle_threshold=0.3,
                    precursors=batch, scan_indices=self.scans, coherence_floor=0.2, coherence_half_window=3,
                    coherence_max_fragments=12, n_cycles=FPC, tims_kernel_size=5)
        args.update(kw)
        return args

    def cycle(self):
        cycle = np.zeros((1, FPC, N_SCANS, 2), np.float32)
        cycle[0] = self.mz_ranges.reshape(FPC, N_SCANS, 2)
        return cycle

    def extraction_kwargs(self, index, batch, candidates, valid, **kw):
        args = dict(spectra=index, rts=self.reference_rts, has_ms1=True, mz_ranges=self.mz_ranges,
                    window_precursor_indices=self.wpi, window_indices=np.arange(len(self.windows), dtype=np.int64),
                    scan_indices=self.scans, mobilities=self.mobilities, cycle=self.cycle(), top_k_isotopes=3,
                    top_k_fragments=12, fragment_mz_tolerance=PPM, precursor_mz_tolerance=PPM,
                    maximum_window_size=5, use_all_fragments=False, exclude_shared_ions=False, delta_mz=0.5,
                    precursors=batch, candidate=candidates, valid_indices=valid, n_features=64, glyco=False,
                    ms2_detection_floor=1.0)
        args.update(kw)
        return args

    def mz_bytes_per_row(self, batch_rows, kwargs):
        """m/z bytes of the spectra the rows' gathers visit (MS1 and MS2 separately), from the port's
        selection of windows and spectra."""
        ms1 = ms2 = 0
        for r in batch_rows:
            sel = self.port_selection(r, kwargs)
            if sel is None:
                continue
            for rows, acc in ((sel["ms1"], 1), (sel["ms2"], 2)):
                for w in rows:
                    lo, hi = sel["slices"][w]
                    n = int(self.counts[w, lo:hi].sum())
                    if acc == 1:
                        ms1 += 4 * n
                    else:
                        ms2 += 4 * n
        k = max(len(batch_rows), 1)
        return ms1 / k, ms2 / k

    # -----------------------------------------------------------------------
    # The NumPy port of one row

    def port_selection(self, r, kwargs):
        """Frame and scan limits of row r (the library order), its rows (windows) and spectrum slices."""
        from quorvane.native._lib import selection
        mz = float(self.lib["mzs"][r])
        iso = (np.arange(3) * DELTA) / 2.0 + mz
        f0, f1 = selection.get_frame_limits(float(self.lib["rts"][r]), kwargs["rt_tolerance"], self.reference_rts,
                                            FPC, kwargs["optimize_size"], kwargs["tims_kernel_size"])
        mob = np.float64(self.lib["mobilities"][r])
        tol = kwargs["mobility_tolerance"]
        m64 = self.mobilities.astype(np.float64)
        a, b = int(np.count_nonzero(m64 <= tol + mob)), int(np.count_nonzero(m64 <= mob - tol))
        base = len(m64) - 1 - a
        span = math.ceil((b - a) / kwargs["optimize_size"]) * kwargs["optimize_size"]
        s0, s1 = (base, base - span) if base - span >= 0 else (min(span, len(m64) - 1), 0)
        n_scans, n_cp = max(s1 - s0, 0), max(f1 // FPC - f0 // FPC, 0)
        if n_scans == 0 or n_cp == 0:
            return None
        n_rt = len(self.reference_rts)
        rt_lo, rt_hi = self.reference_rts[min(f0, n_rt - 1)], self.reference_rts[min(f1, n_rt - 1)]
        in_scans = (self.scans >= s0) & (self.scans < s1)
        ms1 = np.nonzero(in_scans & (self.wpi == 0))[0]
        ms2 = np.nonzero(in_scans & (self.mz_ranges[:, 1].astype(np.float64) >= iso[0]) &
                         (iso[-1] >= self.mz_ranges[:, 0].astype(np.float64)))[0]
        slices = {}
        for w in np.r_[ms1, ms2]:
            rts = self.windows[w][0]
            lo = int(np.searchsorted(rts, rt_lo, "left"))
            slices[w] = (lo, max(min(int(np.searchsorted(rts, rt_hi, "left")), lo + n_cp), lo))
        return dict(iso=iso, f0=f0, s0=s0, n_scans=n_scans, n_cp=n_cp, ms1=ms1, ms2=ms2, slices=slices)

    def port_gather(self, rows, slices, q, s0, n_scans, n_cp):
        """(n_query, n_scans, n_cp): one searchsorted over all the selected spectra of the rows (keys
        offset by spectrum), the highest in-range intensity per spectrum by maximum.reduceat, the
        rows summed into their (scan, cycle) cells in row order."""
        block = np.zeros((len(q), n_scans, n_cp), np.float32)
        if len(rows) == 0:
            return block
        mz_parts, int_parts, n_spec, cells, sizes = [], [], 0, [], []
        for w in rows:
            lo, hi = slices[w]
            if hi <= lo:
                continue
            _, mzs, ints, last = self.windows[w]
            p0 = int(last[lo - 1]) if lo > 0 else 0
            p1 = int(last[hi - 1])
            mz_parts.append(mzs[p0:p1])
            int_parts.append(ints[p0:p1])
            sizes.append(np.diff(np.r_[p0, last[lo:hi]]))
            cells.append((self.scans[w] - s0) * n_cp + np.arange(hi - lo))
            n_spec += hi - lo
        if n_spec == 0:
            return block
        sizes = np.concatenate(sizes)
        cells = np.concatenate(cells)
        spec = np.repeat(np.arange(n_spec, dtype=np.float64), sizes)
        big = 4096.0  # above every m/z: spectrum k's keys lie in [k * big, (k + 1) * big)
        keys = np.concatenate(mz_parts).astype(np.float64) + spec * big
        off = np.arange(n_spec, dtype=np.float64)[None, :] * big
        lower = (q[:, 0].astype(np.float64)[:, None] + off).ravel()
        upper = (q[:, 1].astype(np.float64)[:, None] + off).ravel()
        bb = np.searchsorted(keys, lower, "left")
        cc = np.searchsorted(keys, upper, "right")
        vals = np.r_[np.concatenate(int_parts), np.float32(0)]
        red = np.maximum.reduceat(vals, np.stack([bb, np.maximum(cc, bb)], 1).ravel())[::2]
        red[cc <= bb] = 0
        red = red.reshape(len(q), n_spec)
        flat = block.reshape(len(q), -1)
        for k in range(len(q)):  # rows in order, so a cell's groups are summed as the native block sums them
            np.add.at(flat[k], cells, red[k])
        return block

    def port_row(self, r, kwargs):
        """Row r in NumPy/SciPy: gathers, 2-D smoothing by scipy.fft, log scores, the strongest strict
        five-point maximum; returns its (scan, frame) or None."""
        sel = self.port_selection(r, kwargs)
        if sel is None:
            return None
        lo32, hi32 = np.float32(1 - PPM / 1e6), np.float32(PPM / 1e6 + 1)
        iso = sel["iso"]
        frag = self.lib["fragments"][r].astype(np.float32)
        n_scans, n_cp = sel["n_scans"], sel["n_cp"]
        pre = self.port_gather(sel["ms1"], sel["slices"], np.stack([iso * np.float64(lo32), iso * np.float64(hi32)], 1),
                               sel["s0"], n_scans, n_cp)
        fra = self.port_gather(sel["ms2"], sel["slices"], np.stack([frag * lo32, frag * hi32], 1), sel["s0"], n_scans,
                               n_cp)
        best = port_best_peak(pre, fra, KERNEL)
        return None if best is None else (sel["s0"] + best[0], sel["f0"] + best[1] * FPC)


def port_best_peak(pre, fra, kernel):
    """The (scan, cycle) cell of the strongest strict five-point maximum of the log scores of the two
    (n_ions, n_scans, n_cycles) blocks after 2-D smoothing by scipy.fft (the kernel rolled back as the
    native smoothing places it); None when there is none or the block is smaller than the kernel."""
    n_scans, n_cp = pre.shape[1:]
    if n_scans < kernel.shape[0] or n_cp < kernel.shape[1]:
        return None
    kf = scipy.fft.rfft2(kernel, s=(n_scans, n_cp))

    def smooth(x):
        y = scipy.fft.irfft2(scipy.fft.rfft2(x, axes=(1, 2)) * kf, s=(n_scans, n_cp), axes=(1, 2))
        return np.roll(y, (-((kernel.shape[0] + 1) // 2), -((kernel.shape[1] + 1) // 2)), axis=(1, 2))

    score = np.log(smooth(pre) + 1).sum(0) + np.log(smooth(fra) + 1).sum(0)
    c = score[2:-2, 2:-2]
    up1, up2, dn1, dn2 = score[1:-3, 2:-2], score[:-4, 2:-2], score[3:-1, 2:-2], score[4:, 2:-2]
    lf1, lf2, rt1, rt2 = score[2:-2, 1:-3], score[2:-2, :-4], score[2:-2, 3:-1], score[2:-2, 4:]
    m = (c > up1) & (up1 > up2) & (c > dn1) & (dn1 > dn2) & (c > lf1) & (lf1 > lf2) & (c > rt1) & (rt1 > rt2)
    ii, jj = np.nonzero(m)
    if not len(ii):
        return None
    k = int(np.argmax(c[ii, jj]))
    return 2 + ii[k], 2 + jj[k]


def digest_columns(obj, names):
    """sha256 over the named columns of a result object (name, dtype, shape and bytes of each)."""
    import hashlib
    h = hashlib.sha256()
    for name in names:
        a = getattr(obj, name)
        if a is None:
            h.update(f"{name}:None".encode())
            continue
        a = np.ascontiguousarray(a)
        h.update(f"{name}:{a.dtype.str}:{a.shape}".encode())
        h.update(a.tobytes())
    return h.hexdigest()


CANDIDATE_COLUMNS = ("precursor_indices", "ranks", "scores", "scan_centers", "scan_starts", "scan_stops", "rt_centers",
                     "rt_starts", "rt_stops", "precursor_row_indices", "output_indices", "rt_center_indices",
                     "rt_start_indices", "rt_stop_indices")
PSM_COLUMNS = ("valid", "precursor_indices", "precursor_n_aas", "ranks", "quant_window_indices", "features")


def psm_columns(out):
    """Every field the PsmOutput class exposes."""
    return [n for n in dir(out) if not n.startswith("_") and isinstance(getattr(out, n), np.ndarray)]
