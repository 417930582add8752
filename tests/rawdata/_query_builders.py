"""Synthetic canonical, transposed and sparse spectra, with NumPy and plain-Python oracles.

The test modules load this file by path (see `load_builders`), so it never competes with
other helper modules of the same name elsewhere in the test tree.
"""
import os

import numpy as np
import pytest

F32, F64 = np.float32, np.float64

# Under the sanitizer build, operator new returns null for impossible sizes instead of
# throwing, so the MemoryError paths cannot be exercised there.
needs_real_allocator = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator does not throw bad_alloc")


def panic_type(fn):
    """The module's PanicException class, taken from a call that panics."""
    try:
        fn()
    except BaseException as e:  # noqa: BLE001 - the panic derives from BaseException
        assert not isinstance(e, Exception)
        return type(e)
    raise AssertionError("call did not fail")


def stepped(a):
    """A view of every second element of a doubled copy: same values, not contiguous."""
    big = np.repeat(np.asarray(a), 2)
    return big[::2]


# ---------------------------------------------------------------------------
# Canonical spectra: peaks concatenated, m/z ascending within a spectrum (NaN last)


def canonical_spectra(rng, n_spectra, mean_peaks, grid=None, nan_mz=0.0, nan_int=0.0, lo=100.0, hi=200.0):
    """(mzs, ints, last_indices); with `grid`, m/z from a coarse grid so equal values and ties occur."""
    counts = rng.integers(0, 2 * mean_peaks + 1, n_spectra)
    mzs, ints = [], []
    for c in counts:
        if grid is None:
            m = rng.uniform(lo, hi, c)
        else:
            m = lo + (hi - lo) * rng.integers(0, grid, c) / grid
        m = m.astype(F32)
        m[rng.random(c) < nan_mz] = np.nan
        mzs.append(np.sort(m))  # NumPy sorts NaN last
        i = rng.integers(1, 20, c).astype(F32)
        i[rng.random(c) < nan_int] = np.nan
        ints.append(i)
    cat = lambda parts: np.concatenate(parts).astype(F32) if len(parts) else np.zeros(0, F32)  # noqa: E731
    return cat(mzs), cat(ints), np.cumsum(counts).astype(np.int64)


def spectrum_slices(last):
    starts = np.r_[0, last[:-1]].astype(np.int64)
    return list(zip(starts.tolist(), np.asarray(last).tolist()))


def canonical_xic_oracle(mzs, ints, last, mz, tol):
    lower, upper = F32(mz - tol), F32(mz + tol)
    out = np.zeros(len(last), F32)
    for n, (s, e) in enumerate(spectrum_slices(last)):
        m = mzs[s:e]
        lo = np.searchsorted(m, lower, "left")
        hi = np.searchsorted(m, upper, "right")
        if hi > lo:
            out[n] = ints[s + lo:s + hi].max()  # NaN-propagating
    return out


def canonical_xics_oracle(mzs, ints, last, ranges):
    """(max_mzs, xics): float64 bounds against the widened float32 m/z; NumPy argmax picks the peak."""
    n_ranges = ranges.shape[0]
    xics = np.zeros((n_ranges, len(last)), F32)
    max_mzs = np.full((n_ranges, len(last)), np.nan, F32)
    for n, (s, e) in enumerate(spectrum_slices(last)):
        m = mzs[s:e].astype(F64)
        for r in range(n_ranges):
            lo = np.searchsorted(m, F64(ranges[r, 0]), "left")
            hi = np.searchsorted(m, F64(ranges[r, 1]), "right")
            if hi > lo:
                k = s + lo + int(np.argmax(ints[s + lo:s + hi]))
                xics[r, n] = ints[k]
                max_mzs[r, n] = mzs[k]
    return max_mzs, xics


def nearest(v, q):
    p = int(np.searchsorted(v, F32(q), "left"))
    if p == 0:
        return 0
    if p >= len(v):
        return len(v) - 1
    d_before = abs(F64(v[p - 1]) - F64(q))
    d_after = abs(F64(v[p]) - F64(q))
    return p - 1 if d_before < d_after else p


def closest_oracle(query_rts, query_mzs, rts, last, mzs, ints):
    out = np.full((3, len(query_rts)), np.nan, F32)
    bounds = spectrum_slices(last)
    for k, (qr, qm) in enumerate(zip(query_rts, query_mzs)):
        f = nearest(rts, qr)
        out[0, k] = rts[f]
        s, e = bounds[f]
        if e > s:
            j = s + nearest(mzs[s:e], qm)
            out[1, k], out[2, k] = mzs[j], ints[j]
    return tuple(out)


# ---------------------------------------------------------------------------
# Transposed spectra: peaks grouped by m/z bin (CSR over bins)


def transposed_spectra(rng, n_scans, n_bins, n_peaks, lo=100.0, hi=1100.0, grid=None, nan_mz=0.0, nan_int=0.0):
    """(bin_edges, mzs, scan_indices, ints, bin_indptr) with bins of equal width.

    With `grid`, intensities come from a few values so equal maxima occur within a scan.
    """
    edges = np.linspace(lo, hi, n_bins + 1).astype(F32)
    mzs = rng.uniform(lo, hi, n_peaks).astype(F32)
    scans = rng.integers(0, n_scans, n_peaks).astype(np.int32)
    if grid is None:
        ints = rng.uniform(0.0, 1000.0, n_peaks).astype(F32)
    else:
        ints = rng.integers(0, grid, n_peaks).astype(F32)
    bins = np.clip(np.searchsorted(edges, mzs, "right") - 1, 0, n_bins - 1)
    order = np.lexsort((mzs, scans, bins))
    mzs, scans, ints, bins = mzs[order], scans[order], ints[order], bins[order]
    mzs[rng.random(n_peaks) < nan_mz] = np.nan
    ints[rng.random(n_peaks) < nan_int] = np.nan
    indptr = np.r_[0, np.cumsum(np.bincount(bins, minlength=n_bins))].astype(np.int32)
    return edges, mzs, scans, ints, indptr


def fill_xic_row_reference(layout, lo, hi, rt_start, rt_end, xic_row, mz_row):
    """Plain-Python row kernel: visited bins by bisection of the edges, strict float32 max fold."""
    edges, mzs, scans, ints, indptr = layout
    n_bins = len(indptr) - 1
    e64 = edges.astype(F64)
    first = max(int(np.searchsorted(e64, lo, "right")) - 1, 0) if lo == lo else len(edges) - 1
    last = min(int(np.searchsorted(e64, hi, "right")) if hi == hi else len(edges), n_bins)
    if len(edges) == 0:
        first, last = 0, 0
    for b in range(first, last):
        for i in range(int(indptr[b]), int(indptr[b + 1])):
            m = F64(mzs[i])
            if lo > m or m > hi:
                continue
            s = int(scans[i])
            if not rt_start <= s < rt_end:
                continue
            j = s - rt_start
            if ints[i] > xic_row[j]:
                xic_row[j] = ints[i]
                if len(mz_row):
                    mz_row[j] = mzs[i]


def transposed_xics_reference(layout, ranges, rt_start, rt_end):
    n = rt_end - rt_start
    xics = np.zeros((len(ranges), n), F32)
    max_mzs = np.full((len(ranges), n), np.nan, F32)
    for r, (lo, hi) in enumerate(ranges[:, :2].tolist()):
        fill_xic_row_reference(layout, lo, hi, rt_start, rt_end, xics[r], max_mzs[r])
    return max_mzs, xics


def transposed_xics_numpy(layout, ranges, rt_start, rt_end):
    """Vectorised NumPy peer of transposed.get_xics for NaN-free layouts (the benchmark's peer).

    Per range: the visited bins' peaks by one slice, masks, a per-scan maximum with
    `np.maximum.at`, and the first peak reaching it (visit order) for the m/z.
    """
    edges, mzs, scans, ints, indptr = layout
    n_bins = len(indptr) - 1
    n = rt_end - rt_start
    e64 = edges.astype(F64)
    lo_all = np.maximum(np.searchsorted(e64, ranges[:, 0], "right") - 1, 0)
    hi_all = np.minimum(np.searchsorted(e64, ranges[:, 1], "right"), n_bins)
    xics = np.zeros((len(ranges), n), F32)
    max_mzs = np.full((len(ranges), n), np.nan, F32)
    for r in range(len(ranges)):
        if hi_all[r] <= lo_all[r]:
            continue
        p0, p1 = indptr[lo_all[r]], indptr[hi_all[r]]
        m, s, v = mzs[p0:p1], scans[p0:p1], ints[p0:p1]
        keep = (m.astype(F64) >= ranges[r, 0]) & (m.astype(F64) <= ranges[r, 1]) & (s >= rt_start) & (s < rt_end)
        keep &= v > 0
        m, j, v = m[keep], s[keep] - rt_start, v[keep]
        row = xics[r]
        np.maximum.at(row, j, v)
        winners = v == row[j]
        # The first winning peak per scan in visit order keeps its m/z.
        jw, mw = j[winners], m[winners]
        uniq, first = np.unique(jw, return_index=True)
        max_mzs[r, uniq] = mw[first]
    return max_mzs, xics


# ---------------------------------------------------------------------------
# Sparse patches (uint16 CSR rows)


def row_max_update(max_ints, rows):
    """Apply NaN-propagating row maxima to a copy of max_ints (strict increase only)."""
    out = np.array(max_ints, dtype=F32, copy=True)
    for i, row in enumerate(rows):
        if i >= len(out) or len(row) == 0:
            continue
        m = np.asarray(row, F32).max()
        if out[i] < m:
            out[i] = m
    return out


def sparse_patch(rng, n_rows, n_cols, density=0.5, nan_int=0.0):
    """(ints, rt_indptr, mzs, mz_indices): distinct ascending column m/z, rows of random columns."""
    mzs = np.sort(rng.choice(np.arange(400.0, 400.0 + 0.01 * 5 * n_cols, 0.01), n_cols, replace=False)).astype(F32)
    ints, idx, ptr = [], [], [0]
    for _ in range(n_rows):
        cols = np.flatnonzero(rng.random(n_cols) < density)
        idx.extend(cols.tolist())
        v = rng.uniform(0.0, 100.0, len(cols)).astype(F32)
        v[rng.random(len(cols)) < nan_int] = np.nan
        ints.extend(v.tolist())
        ptr.append(len(idx))
    return (np.array(ints, F32), np.array(ptr, np.uint16), mzs, np.array(idx, np.uint16))
