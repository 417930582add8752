"""parallel_extract against driving the same candidates from Python.

Retention-time workload: a CSR index of 1 MS1 + 32 MS2 windows (25 m/z wide, 400-1200), 1,500
cycles, 500 peaks per spectrum; 20,000 precursors x 3 candidates, 3 isotopes and 12 fragments
each, n_features 64. Library m/z values are drawn from peaks of the spectra at each candidate's
apex, so candidates find signal and run the whole feature kernel. Ion-mobility workload: a cycle
of 1 MS1 + 16 MS2 slots x 400 scans (6,800 windows), 300 cycles, 10,000 candidates.

Peer: per candidate, prepare_extract_candidate, two SpectraIndex.get_dense gathers, the scan-axis
duplicate and extract_candidate_features (the same kernel), timed on a few hundred candidates.
Reported: candidates per second at 1 worker and at every worker count, CSR against CSC, glyco
off and on, and the ratio against the Python-driven path per candidate. Worker counts run in
subprocesses (the pool size is fixed at first use).
Wide ion-mobility workload (--im-wide [--dense]; bench/tims_wide.py): the candidates that run_selection
picks for the first 3,000 rows of the wide run's shuffled library (1,500 cycles of 1 MS1 + 8 MS2 frames x
100 scans), extracted at 1 worker and at every worker count; ms per candidate, min and median.
Usage: python bench/bench_extraction.py [--small] [--im-wide [--dense]]
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import os
import subprocess
import sys
import time

import numpy as np

SMALL = "--small" in sys.argv
N_MS2 = 32
N_CYCLES = 300 if SMALL else 1500
N_PEAKS = 500
N_PREC = 2000 if SMALL else 20000
N_CAND = 3
DELTA = 1.0033548378
PEER_N = 300


def build(seed=1):
    from quorvane.native._lib import candidate_batch, extraction, precursor_batch, xic_loader
    rng = np.random.default_rng(seed)
    n_win = 1 + N_MS2
    mz_ranges = np.vstack([[[-2.0, -1.0]], np.stack([400 + 25 * np.arange(N_MS2), 425 + 25 * np.arange(N_MS2)], 1)])
    windows = []
    for w in range(n_win):
        lo, hi = (400.0, 1200.0) if w == 0 else (150.0, 1500.0)
        mzs = np.sort(rng.uniform(lo, hi, (N_CYCLES, N_PEAKS)).astype(np.float32), axis=1)
        ints = rng.exponential(1000.0, (N_CYCLES, N_PEAKS)).astype(np.float32)
        rts = ((np.arange(N_CYCLES) + w / n_win) * 2.0).astype(np.float32)
        windows.append((rts, mzs, ints))
    apex = rng.integers(20, N_CYCLES - 20, N_PREC)
    ms1 = windows[0][1]
    pick = rng.integers(0, N_PEAKS, N_PREC)
    prec_mz = ms1[apex, pick].astype(np.float64)
    win = np.clip(((prec_mz - 400) // 25).astype(int), 0, N_MS2 - 1) + 1
    frag_mz = [windows[win[i]][1][apex[i], np.sort(rng.choice(N_PEAKS, 12, replace=False))].astype(np.float64)
               for i in range(N_PREC)]
    index = xic_loader.build_csr_spectra_index(
        [(r, m.ravel(), i.ravel(), np.arange(1, N_CYCLES + 1, dtype=np.int64) * N_PEAKS) for r, m, i in windows])
    n = N_PREC
    iso = [np.array([1.0, 0.5, 0.2], np.float32)] * n
    ids = [((np.arange(12) % 2) << 28 | (np.arange(12) + 1) << 16).astype(np.int32)] * n
    glyco_ids = [np.where(np.arange(12) < 2, np.uint32(9 << 28).view(np.int32), ids[0]).astype(np.int32)] * n
    frag_int = [rng.uniform(0.1, 1.0, 12).astype(np.float32) for _ in range(n)]

    def batch(id_col):
        return precursor_batch.create_precursor_batch(
            np.full(n, 2, np.int32), np.zeros(n, np.float32), np.zeros(n, np.float32), prec_mz,
            np.arange(n, dtype=np.uint32), np.full(n, 10, np.int64), np.full(n, -1, np.int64), np.zeros(n, np.int64),
            np.zeros(n, np.int64), iso, [np.ones(12, np.uint8)] * n, frag_mz, frag_mz, frag_int, id_col)

    nc = n * N_CAND
    cb = candidate_batch.CandidateBatch(nc)
    p = np.repeat(np.arange(n), N_CAND)
    shift = np.tile(np.array([0, -8, 8]), n)
    centre = ((apex[p] + shift) * 2.0).astype(np.float32)
    cb.precursor_indices[:] = p
    cb.scores[:] = 1.0
    cb.rt_centers[:] = centre
    cb.rt_starts[:] = centre - 12
    cb.rt_stops[:] = centre + 12
    cb.scan_stops[:] = 1
    valid, _, _ = extraction.prepare_extraction_candidates(
        cb.scores, cb.precursor_indices, cb.ranks, np.arange(n, dtype=np.uint32), np.zeros(n, np.int64),
        np.zeros(n, np.int64), cb.precursor_row_indices, cb.output_indices)
    rts = np.sort(np.concatenate([w[0] for w in windows])).astype(np.float32)
    return dict(index=index, windows=windows, batch=batch(ids), glyco_batch=batch(glyco_ids), cb=cb, valid=valid,
                mz_ranges=mz_ranges.astype(np.float32), rts=rts, prec_mz=prec_mz, frag_mz=frag_mz, frag_int=frag_int)


def args(d, **kw):
    a = dict(spectra=d["index"], rts=d["rts"], has_ms1=True, mz_ranges=d["mz_ranges"],
             window_precursor_indices=np.arange(1 + N_MS2, dtype=np.int64),
             window_indices=np.arange(1 + N_MS2, dtype=np.int64), scan_indices=np.zeros(0, np.int32),
             mobilities=np.zeros(1, np.float32), cycle=None, top_k_isotopes=3, top_k_fragments=12,
             fragment_mz_tolerance=15.0, precursor_mz_tolerance=15.0, maximum_window_size=5,
             use_all_fragments=False, exclude_shared_ions=False, delta_mz=0.5, precursors=d["batch"],
             candidate=d["cb"], valid_indices=d["valid"], n_features=64, glyco=False, ms2_detection_floor=1.0)
    a.update(kw)
    return a


def python_driven(d, extraction, n):
    """The Python-driven path for the first n candidates; returns the features."""
    cb, b = d["cb"], d["batch"]
    mz_ranges, rts = d["mz_ranges"], d["rts"]
    c15 = 15.0 / 1e6
    lo32, hi32 = np.float32(1 - c15), np.float32(1 + c15)
    out = []
    iso_cells, theo, fmz, fint, fid, fcard = (b.isotopes, b.theoretical_fragment_mzs, b.fragment_mzs,
                                              b.fragment_ints, b.fragment_ids, b.fragment_cardinality)
    for c in range(n):
        p = int(cb.precursor_row_indices[c])
        q = extraction.prepare_extract_candidate(
            0, 0, 0, 1, 0, float(cb.rt_starts[c]), float(cb.rt_stops[c]), float(cb.rt_centers[c]), p, 2,
            float(d["prec_mz"][p]), 10, iso_cells[p], theo[p], fmz[p], fint[p], fid[p], fcard[p], 3, 12, False, 0.5)
        (_, _, _, _), (_, s0, s1, sc), (ra, rb, ro), iso_ints, iso_mzs, frags, (mlo, mhi) = q
        pre_q = np.stack([iso_mzs * np.float64(lo32), iso_mzs * np.float64(hi32)], 1).astype(np.float32)
        pre = d["index"].get_dense(np.zeros(1, np.int64), pre_q, ra, rb)
        rows = np.nonzero((mz_ranges[:, 1] >= mlo) & (mz_ranges[:, 0] <= mhi))[0]
        f32 = frags[1].astype(np.float32)
        frag = d["index"].get_dense(rows.astype(np.int64), np.stack([f32 * lo32, f32 * hi32], 1), ra, rb)
        r = extraction.extract_candidate_features(
            np.repeat(pre[:, :, :, None, :], 2, 3), np.repeat(frag[:, :, :, None, :], 2, 3), rows.astype(np.int64),
            s0, s1, sc, ra, rb, ro, iso_ints, iso_mzs, *frags, False, mz_ranges, np.zeros(1, np.float32), rts, 5,
            False, 0.05, p, 10, -1, 64, 1.0)
        out.append(r[1])
    return np.array(out)


IM_SLOTS = 17
IM_CYCLES = 300
IM_PEAKS = 20
IM_CAND = 1000 if SMALL else 10000


def build_im(n_scans, seed=2):
    """One window per (slot, scan); candidates span 32 scans and 24 cycles around a random apex."""
    from quorvane.native._lib import candidate_batch, extraction, precursor_batch, xic_loader
    rng = np.random.default_rng(seed)
    n_win = IM_SLOTS * n_scans
    frame_rts = (np.arange(IM_SLOTS * IM_CYCLES) * 0.1).astype(np.float32)
    mzs = np.sort(rng.uniform(150.0, 1500.0, (n_win, IM_CYCLES, IM_PEAKS)).astype(np.float32), axis=2)
    ints = rng.exponential(1000.0, (n_win, IM_CYCLES, IM_PEAKS)).astype(np.float32)
    last = np.arange(1, IM_CYCLES + 1, dtype=np.int64) * IM_PEAKS
    slots = np.repeat(np.arange(IM_SLOTS), n_scans)
    scans = np.tile(np.arange(n_scans), IM_SLOTS).astype(np.int32)
    lo = np.where(slots == 0, -2.0, 400.0 + 50.0 * (slots - 1))
    mz_ranges = np.stack([lo, np.where(slots == 0, -1.0, lo + 50.0)], 1).astype(np.float32)
    windows = [(frame_rts[np.arange(IM_CYCLES) * IM_SLOTS + slots[w]], mzs[w].ravel(), ints[w].ravel(), last)
               for w in range(n_win)]
    index = xic_loader.build_csr_spectra_index(windows)
    cycle = np.zeros((1, IM_SLOTS, n_scans, 2), np.float32)
    cycle[0, :, :, 0] = mz_ranges[:, 0].reshape(IM_SLOTS, n_scans)
    cycle[0, :, :, 1] = mz_ranges[:, 1].reshape(IM_SLOTS, n_scans)
    n = IM_CAND
    apex_cycle = rng.integers(15, IM_CYCLES - 15, n)
    apex_scan = rng.integers(20, 380, n)
    prec_mz = rng.uniform(400.0, 1200.0, n)
    slot = np.clip(((prec_mz - 400) // 50).astype(int), 0, IM_SLOTS - 2) + 1
    w = (slot * n_scans + apex_scan)
    frag_mz = [mzs[w[i], apex_cycle[i], np.sort(rng.choice(IM_PEAKS, 12, replace=False))].astype(np.float64)
               for i in range(n)]
    batch = precursor_batch.create_precursor_batch(
        np.full(n, 2, np.int32), np.zeros(n, np.float32), np.zeros(n, np.float32), prec_mz,
        np.arange(n, dtype=np.uint32), np.full(n, 10, np.int64), np.full(n, -1, np.int64), np.zeros(n, np.int64),
        np.zeros(n, np.int64), [np.array([1.0, 0.5, 0.2], np.float32)] * n, [np.ones(12, np.uint8)] * n, frag_mz,
        frag_mz, [rng.uniform(0.1, 1.0, 12).astype(np.float32) for _ in range(n)],
        [((np.arange(12) % 2) << 28 | (np.arange(12) + 1) << 16).astype(np.int32)] * n)
    cb = candidate_batch.CandidateBatch(n, ion_mobility=True)
    cb.precursor_indices[:] = np.arange(n)
    cb.scores[:] = 1.0
    f0 = (apex_cycle - 12) * IM_SLOTS
    cb.rt_start_indices[:], cb.rt_stop_indices[:], cb.rt_center_indices[:] = f0, f0 + 24 * IM_SLOTS, apex_cycle * IM_SLOTS
    cb.scan_starts[:], cb.scan_stops[:], cb.scan_centers[:] = apex_scan - 16, apex_scan + 16, apex_scan
    valid, _, _ = extraction.prepare_extraction_candidates(
        cb.scores, cb.precursor_indices, cb.ranks, np.arange(n, dtype=np.uint32), np.zeros(n, np.int64),
        np.zeros(n, np.int64), cb.precursor_row_indices, cb.output_indices)
    return dict(spectra=index, rts=frame_rts, has_ms1=True, mz_ranges=mz_ranges,
                window_precursor_indices=slots.astype(np.int64), window_indices=np.arange(n_win, dtype=np.int64),
                scan_indices=scans, mobilities=np.linspace(1.4, 0.6, n_scans).astype(np.float32), cycle=cycle,
                top_k_isotopes=3, top_k_fragments=12, fragment_mz_tolerance=15.0, precursor_mz_tolerance=15.0,
                maximum_window_size=5, use_all_fragments=False, exclude_shared_ions=False, delta_mz=0.5,
                precursors=batch, candidate=cb, valid_indices=valid, n_features=64, glyco=False,
                ms2_detection_floor=1.0)


def extract_times(kw, repeat=3):
    """Seconds of `repeat` parallel_extract calls with the keyword arguments kw, and the last output."""
    from quorvane.native._lib import extraction
    ts = []
    for _ in range(repeat):
        t = time.perf_counter()
        out = extraction.parallel_extract(**kw)
        ts.append(time.perf_counter() - t)
    return ts, out


def child_im(n_threads):
    from quorvane.native._lib import extraction
    res = {}
    for n_scans in ((400, 800) if n_threads == 1 else (400,)):
        a = build_im(n_scans)
        out = extraction.parallel_extract(**a)
        res[n_scans], _ = extract_times(a)
        res[f"valid{n_scans}"] = float(out.valid.mean())
    print(repr(res))


def child(n_threads):
    """Timings of one worker count (run in a subprocess)."""
    from quorvane.native._lib import extraction, xic_loader
    d = build()
    res = {}
    ex_args = args(d)
    extraction.parallel_extract(**ex_args)  # warm-up: pool and pages
    for name, kw in [("csr", {}), ("glyco", dict(precursors=d["glyco_batch"], glyco=True, n_features=72))]:
        res[name], _ = extract_times(args(d, **kw))
    if n_threads == 1:
        edges = np.arange(100.0, 1600.0, 1.0, dtype=np.float32)
        csc = xic_loader.build_csc_spectra_index([csc_window(w, edges) for w in d["windows"]])
        res["csc"], out_csc = extract_times(args(d, spectra=csc))
        out = extraction.parallel_extract(**ex_args)
        np.testing.assert_array_equal(out.features, out_csc.features)
        # the Python-driven peer on the first candidates, checked equal first
        ref = python_driven(d, extraction, PEER_N)
        # get_dense takes float32 query bounds while the MS1 gather compares 64-bit bounds, so a
        # random MS1 peak within float32 rounding of a tolerance edge may enter one block and not
        # the other; every other row must agree bit for bit.
        same = (ref == out.features[:PEER_N]).all(axis=1)
        assert same.mean() >= 0.98, f"{(~same).sum()} of {PEER_N} rows differ"
        res["peer_rows_equal"] = float(same.mean())
        peer, ours = [], []
        sub = args(d, valid_indices=d["valid"][:PEER_N])
        for _ in range(3):  # alternate
            t = time.perf_counter()
            python_driven(d, extraction, PEER_N)
            peer.append(time.perf_counter() - t)
            t = time.perf_counter()
            extraction.parallel_extract(**sub)
            ours.append(time.perf_counter() - t)
        res["peer"], res["ours_sub"] = peer, ours
        res["valid_fraction"] = float(out.valid.mean())
    print(repr({k: v for k, v in res.items()}))


def csc_window(w, edges):
    rts, mzs, ints = w
    n_sp, n_pk = mzs.shape
    flat_mz = mzs.ravel()
    scans = np.repeat(np.arange(n_sp, dtype=np.int32), n_pk)
    bins = np.clip(np.searchsorted(edges, flat_mz, side="right") - 1, 0, len(edges) - 2)
    order = np.lexsort((flat_mz, scans, bins))
    counts = np.bincount(bins, minlength=len(edges) - 1)
    return (rts, edges, flat_mz[order], scans[order], ints.ravel()[order], np.r_[0, np.cumsum(counts)].astype(np.int32))


WIDE_ROWS = 600 if SMALL else 3000


def wide_inputs():
    """The wide run, its index and the extraction arguments of the candidates selection picks."""
    import tims_wide
    from quorvane.native._lib import extraction, selection
    run = tims_wide.WideRun("--dense" in sys.argv)
    index = run.index()
    batch = run.batch(np.arange(WIDE_ROWS))
    cb = selection.run_selection(**run.selection_kwargs(index, batch))
    valid, _, _ = extraction.prepare_extraction_candidates(
        cb.scores, cb.precursor_indices, cb.ranks, np.arange(WIDE_ROWS, dtype=np.uint32), np.zeros(WIDE_ROWS, np.int64),
        np.zeros(WIDE_ROWS, np.int64), cb.precursor_row_indices, cb.output_indices)
    return run.extraction_kwargs(index, batch, cb, valid), len(valid)


def child_im_wide(n_threads):
    from quorvane.native._lib import extraction
    kw, n_cand = wide_inputs()
    out = extraction.parallel_extract(**kw)
    ts, _ = extract_times(kw)
    print(repr({"times": ts, "candidates": n_cand, "valid": float(out.valid.mean())}))


def im_wide_main():
    n_cpu = os.cpu_count() or 1
    base = None
    print(f"wide ion-mobility parallel_extract: the candidates of the first {WIDE_ROWS} library rows")
    for n in sorted({1, 2, 4, 8, n_cpu} & set(range(1, n_cpu + 1))):
        env = dict(os.environ, QUORVANE_NUM_THREADS=str(n), OPENBLAS_NUM_THREADS="1")
        extra = [a for a in sys.argv[1:] if a in ("--small", "--dense")]
        r = subprocess.run([sys.executable, __file__, "--child-im-wide", str(n)] + extra, env=env,
                           capture_output=True, text=True, check=True)
        res = eval(r.stdout.strip().splitlines()[-1])  # noqa: S307 - our own child's repr
        t = min(res["times"])
        base = base or t
        per = np.array(res["times"]) / res["candidates"] * 1e3
        print(f"  {n:2d} workers: {res['candidates']} candidates, {per.min():.4f} ms/candidate (median "
              f"{np.median(per):.4f}), efficiency {base / t / n:.2f}; valid rows {res['valid']:.2f}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] in ("--child", "--child-im"):
        (child if sys.argv[1] == "--child" else child_im)(int(sys.argv[2]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--child-im-wide":
        child_im_wide(int(sys.argv[2]))
        return
    if "--im-wide" in sys.argv:
        im_wide_main()
        return
    n_cpu = os.cpu_count() or 1
    counts = sorted({1, 2, 4, n_cpu} & set(range(1, n_cpu + 1)))
    n_cand = N_PREC * N_CAND
    base = None
    print(f"parallel_extract, {n_cand} candidates, {N_CYCLES} cycles, 33 windows x {N_PEAKS} peaks")
    for n in counts:
        env = dict(os.environ, QUORVANE_NUM_THREADS=str(n))
        extra = ["--small"] if SMALL else []
        r = subprocess.run([sys.executable, __file__, "--child", str(n)] + extra, env=env, capture_output=True,
                           text=True, check=True)
        res = eval(r.stdout.strip().splitlines()[-1])  # noqa: S307 - our own child's repr
        t = min(res["csr"])
        base = base or t
        line = (f"  {n:2d} workers: {n_cand / t:10.0f} candidates/s (min {t:.2f} s, median "
                f"{np.median(res['csr']):.2f} s), efficiency {base / t / n:.2f}; glyco {n_cand / min(res['glyco']):.0f}/s")
        print(line)
        if n == 1:
            print(f"     CSC: {n_cand / min(res['csc']):.0f} candidates/s; valid rows {res['valid_fraction']:.2f}")
            per_peer = np.array(res["peer"]) / PEER_N
            per_ours = np.array(res["ours_sub"]) / PEER_N
            print(f"     Python-driven peer: {1e6 * per_peer.min():.1f} us/candidate (median "
                  f"{1e6 * np.median(per_peer):.1f}); ours {1e6 * per_ours.min():.1f} us (median "
                  f"{1e6 * np.median(per_ours):.1f}); ratio min {per_peer.min() / per_ours.min():.1f}x, "
                  f"median {np.median(per_peer) / np.median(per_ours):.1f}x (goal >= 10x)")
    print(f"ion-mobility parallel_extract, {IM_CAND} candidates, {IM_SLOTS} slots x 400 scans, {IM_CYCLES} cycles")
    base = None
    for n in counts:
        env = dict(os.environ, QUORVANE_NUM_THREADS=str(n))
        extra = ["--small"] if SMALL else []
        r = subprocess.run([sys.executable, __file__, "--child-im", str(n)] + extra, env=env, capture_output=True,
                           text=True, check=True)
        res = eval(r.stdout.strip().splitlines()[-1])  # noqa: S307 - our own child's repr
        t = min(res[400])
        base = base or t
        print(f"  {n:2d} workers: {IM_CAND / t:10.0f} candidates/s (min {t:.2f} s, median {np.median(res[400]):.2f} s), "
              f"efficiency {base / t / n:.2f}; valid rows {res['valid400']:.2f}")
        if n == 1:
            t8 = min(res[800])
            print(f"     twice the windows (800 scans): {IM_CAND / t8:.0f} candidates/s, time ratio {t8 / t:.2f} "
                  f"(routing is pre-indexed by scan)")


if __name__ == "__main__":
    main()
