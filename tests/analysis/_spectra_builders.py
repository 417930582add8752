"""Synthetic spectra windows and NumPy oracles for the spectra-index tests."""
import math

import numpy as np


def csr_window(rng, n_spectra, peaks_per_spectrum, mz_lo=100.0, mz_hi=200.0, rt0=0.0, dt=1.0, grid=None):
    """A CSR window (rts, mzs, ints, last_indices): m/z ascending within each spectrum.

    With `grid`, m/z values are drawn from a coarse grid so that ties and equal m/z occur.
    """
    counts = rng.integers(0, 2 * peaks_per_spectrum + 1, n_spectra)
    mzs, ints = [], []
    for c in counts:
        if grid is None:
            mz = rng.uniform(mz_lo, mz_hi, c)
        else:
            mz = mz_lo + (mz_hi - mz_lo) * rng.integers(0, grid, c) / grid
        mzs.append(np.sort(mz.astype(np.float32)))
        ints.append(rng.integers(1, 50, c).astype(np.float32))
    rts = (rt0 + dt * np.arange(n_spectra)).astype(np.float32)
    last = np.cumsum(counts).astype(np.int64)
    cat = lambda parts: np.concatenate(parts).astype(np.float32) if parts else np.zeros(0, np.float32)  # noqa: E731
    return rts, cat(mzs), cat(ints), last


def csr_to_csc(window, bin_edges):
    """The same peaks in CSC form (rts, bin_edges, mzs, scan_indices, ints, bin_indptr).

    Peaks are grouped by bin (the bin whose [edge, next edge) holds the m/z), then by scan, then m/z.
    """
    rts, mzs, ints, last = window
    scans = np.repeat(np.arange(len(last), dtype=np.int32), np.diff(np.r_[0, last]))
    bins = np.clip(np.searchsorted(bin_edges, mzs, side="right") - 1, 0, len(bin_edges) - 2)
    order = np.lexsort((mzs, scans, bins))
    counts = np.bincount(bins, minlength=len(bin_edges) - 1)
    indptr = np.r_[0, np.cumsum(counts)].astype(np.int32)
    return (rts, bin_edges.astype(np.float32), mzs[order], scans[order], ints[order], indptr)


def retention_slice(rts, rt_start, rt_stop):
    r = rts.astype(np.float64)
    lo = int(np.sum(r < rt_start)) if not math.isnan(rt_start) else 0
    hi = int(np.sum(r < rt_stop)) if not math.isnan(rt_stop) else 0
    return lo, hi


def highest_peak(mzs, ints, lower, upper):
    """Index of the first maximum among peaks with lower <= m/z <= upper (a Python loop: NaN-exact)."""
    best = None
    for p in range(len(mzs)):
        m = mzs[p]
        if not (m <= upper) or m < lower:  # NaN upper: nothing; NaN lower: no lower limit
            continue
        if best is None or ints[p] > ints[best]:
            best = p
    return best


def dense_csr(windows, maps, query, rt_start, rt_stop, return_max_mz=True):
    """Oracle of the CSR dense gather: per spectrum searchsorted left/right and the first maximum."""
    query = np.asarray(query, np.float32)
    slices = [retention_slice(windows[m][0], rt_start, rt_stop) for m in maps]
    lens = [hi - lo for lo, hi in slices if hi > lo]
    t_max = max(lens) if lens else 1
    out = np.zeros((2 if return_max_mz else 1, len(query), len(maps), t_max), np.float32)
    for i, m in enumerate(maps):
        rts, mzs, ints, last = windows[m]
        lo, hi = slices[i]
        for k in range(lo, hi):
            s, e = (0 if k == 0 else last[k - 1]), last[k]
            if s >= e:
                continue
            mz, it = mzs[s:e], ints[s:e]
            for q, (a, b) in enumerate(query):
                if np.isnan(it).any() or np.isnan(a) or np.isnan(b):
                    p = highest_peak(mz, it, a, b)
                else:
                    bl = np.searchsorted(mz, a, "left")
                    cr = np.searchsorted(mz, b, "right")
                    p = None if cr <= bl else bl + int(np.argmax(it[bl:cr]))
                if p is not None:
                    out[0, q, i, k - lo] = it[p]
                    if return_max_mz:
                        out[1, q, i, k - lo] = mz[p]
    return out


def dense_csr_vectorised(rts, mzs, ints, last, query, rt_start, rt_stop):
    """One-window vectorised peer: offset keys, one searchsorted, np.maximum.reduceat.

    Returns the (n_query, n_points) channel-0 intensities (NaN-free input).
    """
    r = rts.astype(np.float64)
    lo, hi = int(np.searchsorted(r, rt_start, "left")), int(np.searchsorted(r, rt_stop, "left"))
    n = max(hi - lo, 0)
    if n == 0:
        return np.zeros((len(query), 1), np.float32)
    starts = np.r_[0, last[:-1]][lo:hi]
    ends = last[lo:hi]
    p0, p1 = int(starts[0]), int(ends[-1])
    big = 1e6
    spec = np.repeat(np.arange(n), ends - starts)
    keys = mzs[p0:p1].astype(np.float64) + spec * big
    lower = query[:, 0].astype(np.float64)[:, None] + np.arange(n)[None, :] * big
    upper = query[:, 1].astype(np.float64)[:, None] + np.arange(n)[None, :] * big
    b = np.searchsorted(keys, lower.ravel(), "left")
    c = np.searchsorted(keys, upper.ravel(), "right")
    vals = np.r_[ints[p0:p1], np.float32(0)]
    empty = c <= b
    # reduceat over interleaved (b, c) gives the maximum of vals[b:c] at the even positions
    red = np.maximum.reduceat(vals, np.stack([b, c], 1).ravel())[::2]
    red[empty] = 0
    return red.reshape(len(query), n).astype(np.float32)


def transpose_oracle(tof, indptr, n_tof, ints):
    """Stable-argsort transpose of push-expanded entries."""
    push = np.repeat(np.arange(len(indptr) - 1), np.diff(indptr)).astype(np.uint32)
    order = np.argsort(tof, kind="stable")
    tof_indptr = np.r_[0, np.cumsum(np.bincount(tof, minlength=n_tof))].astype(np.int64)
    return push[order], tof_indptr, ints[order]


def random_frame(rng, n_pushes, nnz, n_tof):
    """A push-major frame: push sizes from a multinomial, TOF indices with repeats."""
    sizes = rng.multinomial(nnz, np.full(n_pushes, 1.0 / n_pushes))
    indptr = np.r_[0, np.cumsum(sizes)].astype(np.int64)
    tof = rng.integers(0, n_tof, nnz).astype(np.uint32)
    ints = rng.integers(0, 2**16, nnz).astype(np.uint16)
    return tof, indptr, ints
