"""Frame decoding and spectra materialisation against memcpy and vectorised NumPy peers.

Run by hand: PYTHONPATH=<build dir> python bench/bench_tims.py
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import os
import pathlib
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads spinning would skew the timings
import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "rawdata"))
from _frame_builders import fast_type2_frame  # noqa: E402

from ostrel.native._lib import tims  # noqa: E402


def best_of(fn, repeats):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def numpy_decode(frame, scan_indices, tof_indices, intensities):
    """The frame decoder written with whole-array NumPy operations."""
    planes = np.frombuffer(frame, np.uint8).reshape(4, -1)
    words = np.ascontiguousarray(planes.T).view("<u4").ravel()
    n_scans = int(words[0])
    counts = (words[1:n_scans] >> 1).astype(np.int64)
    n_peaks = (len(words) - n_scans) // 2
    scan_indices[: n_scans - 1] = counts
    scan_indices[n_scans - 1] = n_peaks - counts.sum()
    intensities[:] = words[n_scans + 1 :: 2]
    sums = np.cumsum(words[n_scans::2], dtype=np.uint32)  # wraps modulo 2^32
    starts = np.cumsum(scan_indices) - scan_indices
    base = np.where(starts > 0, sums[np.maximum(starts - 1, 0)], 0).astype(np.uint32)
    np.subtract(sums, np.repeat(base, scan_indices), out=tof_indices)
    tof_indices -= np.uint32(1)


def bench_decode(rng):
    print("frame decoding, 1000 scans")
    print(f"{'peaks':>9} {'native ms':>10} {'memcpy ms':>10} {'numpy ms':>10} {'GB/s':>6} "
          f"{'vs memcpy':>9} {'vs numpy':>9}")
    for n_peaks in (10_000, 100_000, 1_000_000):
        frame, counts, tofs, ints = fast_type2_frame(rng, 1000, n_peaks)
        out = (np.empty(1000, np.int64), np.empty(n_peaks, np.uint32), np.empty(n_peaks, np.uint16))
        tims.parse_decompressed_bruker_binary_type2(frame, *out)
        assert (out[0] == counts).all() and (out[1] == tofs).all() and (out[2] == ints).all()
        peer = tuple(np.empty_like(a) for a in out)
        numpy_decode(frame, *peer)
        assert all((a == b).all() for a, b in zip(out, peer))
        decoded = sum(a.nbytes for a in out)
        src, dst = np.ones(decoded, np.uint8), np.empty(decoded, np.uint8)
        repeats = max(20, int(5e7 / n_peaks))

        def copy():
            np.copyto(dst, src)  # one memcpy of the decoded byte count

        t_native = best_of(lambda: tims.parse_decompressed_bruker_binary_type2(frame, *out), repeats)
        t_copy = best_of(copy, repeats)
        t_numpy = best_of(lambda: numpy_decode(frame, *peer), max(3, repeats // 10))
        print(f"{n_peaks:>9} {t_native * 1e3:>10.3f} {t_copy * 1e3:>10.3f} {t_numpy * 1e3:>10.3f} "
              f"{decoded / t_native / 1e9:>6.2f} {t_copy / t_native:>8.2f}x {t_numpy / t_native:>8.2f}x")


def numpy_spectra(starts, ends, frames, tofs, ints, corrections, lookup):
    """process_spectra_batch with NumPy: one stable lexsort over (spectrum, m/z) for the batch."""
    counts = ends - starts
    sid = np.repeat(np.arange(len(starts)), counts)
    idx = np.arange(counts.sum()) - np.repeat(np.cumsum(counts) - counts, counts) + np.repeat(starts, counts)
    mz = lookup[tofs[idx]]
    it = (ints[idx].astype(np.float64) * corrections[frames[sid]]).astype(np.float32)
    order = np.lexsort((mz, sid))
    mz, it, sid = mz[order], it[order], sid[order]
    new = np.r_[True, (mz[1:] != mz[:-1]) | (sid[1:] != sid[:-1])]
    heads = np.flatnonzero(new)
    out_mz, out_it = mz[heads], np.add.reduceat(it, heads) if len(heads) else it[:0]
    last = np.cumsum(np.bincount(sid[heads], minlength=len(starts)))
    return out_mz, out_it, last


def bench_spectra(rng):
    print("\nprocess_spectra_batch (lookup of 400,000 TOF bins)")
    print(f"{'peaks/spectrum':>14} {'spectra':>8} {'native ns/peak':>15} {'numpy ns/peak':>14} {'ratio':>7}")
    n_lookup = 400_000
    lookup = np.sort(rng.uniform(100, 1700, n_lookup)).astype(np.float32)
    for mean, n_spectra in ((100, 20_000), (2_000, 1_000), (50_000, 40)):
        counts = rng.poisson(mean, n_spectra).astype(np.int64)
        ends = np.cumsum(counts)
        starts = ends - counts
        n_peaks = int(ends[-1])
        # Peaks of a spectrum repeat TOF bins (summed scans), so many m/z collide.
        tofs = rng.integers(0, n_lookup, n_peaks).astype(np.uint32)
        tofs[rng.random(n_peaks) < 0.3] = tofs[0]
        ints = rng.integers(1, 5000, n_peaks).astype(np.uint16)
        frames = rng.integers(0, 10, n_spectra).astype(np.uint32)
        corrections = rng.uniform(0.8, 1.2, 10)
        args = (starts, ends, frames, tofs, ints, corrections, lookup)
        out = (np.empty(n_peaks, np.float32), np.empty(n_peaks, np.float32), np.empty(n_spectra, np.int64))
        total = tims.process_spectra_batch(*args, *out)
        p_mz, p_it, p_last = numpy_spectra(*args)
        assert total == len(p_mz) and (out[0][:total] == p_mz).all() and (out[2] == p_last).all()
        assert np.allclose(out[1][:total], p_it, rtol=1e-4)  # reduceat may sum in another order
        t_native = best_of(lambda: tims.process_spectra_batch(*args, *out), 5)
        t_numpy = best_of(lambda: numpy_spectra(*args), 3)
        print(f"{mean:>14} {n_spectra:>8} {t_native / n_peaks * 1e9:>15.2f} {t_numpy / n_peaks * 1e9:>14.2f} "
              f"{t_numpy / t_native:>6.1f}x")


def main():
    rng = np.random.default_rng(5)
    bench_decode(rng)
    bench_spectra(rng)


if __name__ == "__main__":
    main()
