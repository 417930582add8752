"""Numeric kernels against the vectorised NumPy versions a user would write.

- peaks: find_peaks_2d + join_close_peaks on a 64 x 256 score map (top 15, tolerances 3/3);
- symmetric_limits_2d on a 36 x 128 score map (12 fragments x 3 observations as rows, 128 cycles);
- fragment_correlation on a 12 x 3 x 128 profile cube.

Per-call times (best of several repeats) and the ratio NumPy / native.
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import timeit

import numpy as np

from quorvane.native._lib import ms, numeric


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number * 1e6


# --- NumPy peers ---------------------------------------------------------------

def np_five_point(s):
    a, b, c, d, e = s[..., :-4], s[..., 1:-3], s[..., 2:-2], s[..., 3:-1], s[..., 4:]
    return (a < b) & (b < c) & (c > d) & (d > e)


def np_find_peaks_2d(s, top_n):
    mask = np_five_point(s)[2:-2, :] & np_five_point(s.T).T[:, 2:-2]
    rows, cols = np.nonzero(mask)
    rows, cols = rows + 2, cols + 2
    scores = s[rows, cols]
    order = np.argsort(scores, kind="stable")[::-1][:top_n]
    return rows[order], cols[order], scores[order]


def np_join_close_peaks(scans, cycles, scores, st, ct):
    close = (np.abs(scans[:, None] - scans[None, :]) <= st) & (np.abs(cycles[:, None] - cycles[None, :]) <= ct)
    beats = scores[:, None] > scores[None, :]
    n = len(scans)
    keep = np.ones(n, bool)
    for i in range(n):
        if not keep[i]:
            continue
        later = close[i, i + 1:] & keep[i + 1:]
        keep[i + 1:][later & beats[i, i + 1:]] = False
        if np.any(later & ~beats[i, i + 1:]):
            keep[i] = False
    return keep


def np_expand(p, c, f, cf, min_size, max_size):
    n = len(p)
    if c < 0 or c >= n:
        return c, c
    j = np.arange(min_size + 1, max(max_size, min_size + 1))
    if j.size == 0:
        w = min_size
    else:
        m = (p[np.maximum(c - j, 0)] + p[np.minimum(c + j, n - 1)]) * 0.5
        last = np.concatenate([[p[c]], m[:-1]])
        ok = (f * last > m) & (m > cf * p[c])
        bad = np.flatnonzero(~ok)
        w = min_size if bad.size and bad[0] == 0 else (j[bad[0] - 1] if bad.size else j[-1])
    return max(c - w, 0), min(c + w + 1, n)


def np_symmetric_limits_2d(a, sc, cc, fm=0.95, fr=0.95, cf=0.01, mins_m=3, maxs_m=20, mins_r=1, maxs_r=10):
    n_s, n_c = a.shape
    mob = a[:, max(cc - mins_r, 0):min(cc + mins_r, n_c)].sum(axis=1)
    rt = a[max(sc - mins_m, 0):min(sc + mins_m, n_s), :].sum(axis=0)
    return np_expand(mob, sc, fm, cf, mins_m, maxs_m), np_expand(rt, cc, fr, cf, mins_r, maxs_r)


def np_fragment_correlation(x):
    n = x.shape[2]
    c = x - x.mean(axis=2, keepdims=True)
    sd = np.sqrt((c * c).mean(axis=2))  # (rows, obs)
    co = c.transpose(1, 0, 2)  # (obs, rows, points)
    dot = (co @ co.transpose(0, 2, 1)) / n  # batched matmul (BLAS)
    return (dot / (sd.T[:, :, None] * sd.T[:, None, :] + 1e-12)).astype(np.float32)


# --- runs --------------------------------------------------------------------------

def main():
    rng = np.random.default_rng(11)
    rows = []

    # Peaks: a smooth map with a few dozen bumps.
    yy, xx = np.mgrid[0:64, 0:256]
    score_map = np.zeros((64, 256))
    for _ in range(40):
        cy, cx = rng.uniform(0, 64), rng.uniform(0, 256)
        score_map += rng.uniform(1, 10) * np.exp(-((yy - cy) ** 2 / 8 + (xx - cx) ** 2 / 18))
    score_map += rng.uniform(0, 1e-3, score_map.shape)

    def native_peaks():
        s, p, v = ms.find_peaks_2d(score_map, 15)
        return ms.join_close_peaks(s, p, v, 3, 3)

    def numpy_peaks():
        s, p, v = np_find_peaks_2d(score_map, 15)
        return np_join_close_peaks(s, p, v, 3, 3)

    assert np.array_equal(native_peaks(), numpy_peaks())
    rows.append(("find_peaks_2d + join_close_peaks, 64 x 256", best(native_peaks, 2000), best(numpy_peaks, 200)))

    # Symmetric limits around the apex of a smooth peak.
    limits_map = np.exp(-((np.arange(36)[:, None] - 17) ** 2 / 30.0 + (np.arange(128)[None, :] - 60) ** 2 / 200.0))
    limits_map += rng.uniform(0, 1e-3, limits_map.shape)
    native = numeric.symmetric_limits_2d(limits_map, 17, 60)
    peer = np_symmetric_limits_2d(limits_map, 17, 60)
    assert [tuple(native[0]), tuple(native[1])] == [tuple(peer[0]), tuple(peer[1])]
    rows.append(("symmetric_limits_2d, 36 x 128",
                 best(lambda: numeric.symmetric_limits_2d(limits_map, 17, 60), 20000),
                 best(lambda: np_symmetric_limits_2d(limits_map, 17, 60), 2000)))

    cube = rng.normal(0, 1, (12, 3, 128))
    np.testing.assert_allclose(numeric.fragment_correlation(cube), np_fragment_correlation(cube), atol=1e-6)
    rows.append(("fragment_correlation, 12 x 3 x 128",
                 best(lambda: numeric.fragment_correlation(cube), 5000),
                 best(lambda: np_fragment_correlation(cube), 1000)))

    print(f"{'kernel':45s} {'native us':>10s} {'numpy us':>10s} {'ratio':>7s}")
    for name, t_native, t_numpy in rows:
        print(f"{name:45s} {t_native:10.2f} {t_numpy:10.2f} {t_numpy / t_native:7.1f}x")


if __name__ == "__main__":
    main()
