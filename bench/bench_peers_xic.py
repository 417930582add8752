"""Chromatogram extraction against pyopenms on the same spectra held in memory.

Spectra: 2,000 spectra of 2,000 peaks (m/z 100 to 1,700, integer intensities) in one canonical
layout (mzs, ints, last_indices). Queries: 600 m/z values taken from peaks of the run, a window
of 20 ppm in total (10 ppm either side), over every spectrum.
- ours: ostrel.native._lib.canonical.get_xics, the highest peak per window and spectrum;
- pyopenms: ChromatogramExtractorAlgorithm.extractChromatograms on a SpectrumAccessOpenMS over an
  MSExperiment built once from the same peaks, "tophat" filter (the sum of the peaks in the window).
The semantics differ (highest peak against sum); the peaks are spread so that a window holds at
most one peak (checked), and then both give the same chromatograms (checked). pyopenms runs on
one thread; ours is timed with OSTREL_NUM_THREADS=1 and with every core, each in a subprocess.
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import json
import os
import pathlib
import subprocess
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _table import alternate, fmt_seconds, record  # noqa: E402

N_SPECTRA, N_PEAKS, N_QUERIES, PPM = 2000, 2000, 600, 10.0


def make_run(rng):
    # peaks on a grid of 0.8 m/z with a small jitter: far more than 20 ppm apart
    grid = np.arange(100.0, 1700.0, 0.8)
    mzs, ints = [], []
    for _ in range(N_SPECTRA):
        pick = np.sort(rng.choice(len(grid), N_PEAKS, replace=False))
        mzs.append((grid[pick] + rng.uniform(-0.002, 0.002, N_PEAKS)).astype(np.float32))
        ints.append(rng.integers(1, 5000, N_PEAKS).astype(np.float32))
    last = np.arange(1, N_SPECTRA + 1, dtype=np.int64) * N_PEAKS
    queries = np.sort(grid[rng.choice(len(grid), N_QUERIES, replace=False)])  # pyopenms needs them sorted
    return np.concatenate(mzs), np.concatenate(ints), last, queries


def ours(mzs, ints, last, ranges):
    import ostrel.native._lib as rawdata
    return rawdata.canonical.get_xics(mzs, ints, last, ranges)[1]


def openms_setup(mzs, ints, last, queries):
    import pyopenms as oms
    exp = oms.MSExperiment()
    start = 0
    for k, end in enumerate(last):
        s = oms.MSSpectrum()
        s.setRT(float(k))
        s.setMSLevel(2)
        s.set_peaks((mzs[start:end].astype(np.float64), ints[start:end].astype(np.float64)))
        exp.addSpectrum(s)
        start = end
    access = oms.SpectrumAccessOpenMS(exp)
    coords = []
    for i, mz in enumerate(queries):
        c = oms.ExtractionCoordinates()
        c.mz, c.rt_start, c.rt_end, c.ion_mobility, c.id = float(mz), -1.0, -1.0, -1.0, str(i).encode()
        coords.append(c)
    return oms, access, coords


def openms(oms, access, coords):
    out = [oms.OSChromatogram() for _ in coords]
    oms.ChromatogramExtractorAlgorithm().extractChromatograms(access, out, coords, 2 * PPM, True, -1.0, "tophat")
    return out


def child():
    rng = np.random.default_rng(5)
    mzs, ints, last, queries = make_run(rng)
    ranges = np.column_stack([queries * (1 - PPM * 1e-6), queries * (1 + PPM * 1e-6)])
    ((t_min, t_med),) = alternate([lambda: ours(mzs, ints, last, ranges)], repeat=7)
    print(json.dumps(dict(min=t_min, median=t_med)))


def main():
    rng = np.random.default_rng(5)
    mzs, ints, last, queries = make_run(rng)
    ranges = np.column_stack([queries * (1 - PPM * 1e-6), queries * (1 + PPM * 1e-6)])
    mine = ours(mzs, ints, last, ranges)
    # at most one peak per window and spectrum: the highest peak is the sum
    counts = np.zeros_like(mine)
    for i, (lo, hi) in enumerate(ranges[:50]):
        inside = (mzs >= lo) & (mzs <= hi)
        counts[i] = np.add.reduceat(inside.astype(np.float32), np.r_[0, last[:-1]])
    assert counts.max() <= 1
    oms, access, coords = openms_setup(mzs, ints, last, queries)
    theirs = openms(oms, access, coords)
    for i, chrom in enumerate(theirs):
        peer = np.zeros(N_SPECTRA)
        rt = np.asarray(chrom.getTimeArray().get_data(), int)
        peer[rt] = np.asarray(chrom.getIntensityArray().get_data())
        np.testing.assert_array_equal(mine[i], peer.astype(np.float32))
    print(f"{N_SPECTRA} spectra x {N_PEAKS} peaks, {N_QUERIES} chromatograms at {2 * PPM:.0f} ppm; results agree")
    ((p_min, p_med),) = alternate([lambda: openms(oms, access, coords)], repeat=3)
    here = pathlib.Path(__file__)
    for label, threads in (("1 thread", "1"), ("all cores", str(os.cpu_count()))):
        env = dict(os.environ, OSTREL_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, str(here), "--child"], env=env, capture_output=True, text=True,
                             check=True)
        t = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"  get_xics ({label}): min {fmt_seconds(t['min'])}, median {fmt_seconds(t['median'])};  "
              f"pyopenms: min {fmt_seconds(p_min)}, median {fmt_seconds(p_med)};  "
              f"ratio pyopenms / ours: min {p_min / t['min']:.1f}x, median {p_med / t['median']:.1f}x")
        record(f"chromatogram extraction vs pyopenms ({label})", t["min"], p_min, goal="peer/ours >= 1",
               peer_name="pyopenms")


if __name__ == "__main__":
    child() if "--child" in sys.argv else main()
