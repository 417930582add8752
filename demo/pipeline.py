"""The whole search, end to end, on a synthetic ion-mobility DIA run whose truth is known.

A random proteome is digested into a library of targets and pseudo-reversed decoys; a DIA run
(480 cycles of 1 MS1 + 8 MS2 frames, 40 mobility scans each) injects 60% of the targets and is written as timsTOF
type-2 frames, decoded by the raw-data module and searched on the retention-time road (spectra
summed over mobility) and on the ion-mobility road: selection, extraction, a linear discriminant,
competition and q-values; the quantification loss is then fitted on a small multi-run set.
"""
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from road import ROADS, search, simulate  # noqa: E402
from road.acquisition import RunSettings  # noqa: E402
from road.quant import fit  # noqa: E402
from road.report import plot_chromatograms, summary  # noqa: E402

SEED, N_TARGETS, N_CYCLES = 19, 5000, 480


def main(out_dir=pathlib.Path(__file__).parent / "out"):
    t0 = time.perf_counter()
    syn = simulate(SEED, N_TARGETS, RunSettings(n_cycles=N_CYCLES))
    s = syn.settings
    print(f"library: {syn.library.n_targets} targets + {syn.library.n - syn.library.n_targets} decoys; run: "
          f"{s.n_cycles} cycles of 1 MS1 + {s.n_ms2} MS2 frames x {s.n_scans} scans, "
          f"{len(syn.raw['blobs'])} type-2 frames, {int(syn.raw['n_peaks'].sum()):,} peaks, "
          f"{sum(map(len, syn.raw['blobs'])) / 2**20:.1f} MiB")
    for name, t in syn.times.items():
        print(f"  {name:30s} {t:6.2f} s")
    results, outcomes, times = {}, [], []
    for road in ROADS:
        result, outcome, _ = search(syn, road)
        results[road] = result
        outcomes.append(outcome)
        times.append(result.times)
    t = time.perf_counter()
    rt = results[ROADS[0]]
    found = np.flatnonzero((rt.q_values <= 0.01) & ~syn.library.decoys)
    areas = np.array([np.sort(rt.psm.fragment_intensities[rt.best[r]])[::-1][:6] for r in found[:200]])
    start, end, points = fit(np.random.default_rng(SEED), np.maximum(areas, 1.0))
    for tm in times:
        tm["quantification (10 steps)"] = time.perf_counter() - t
    print()
    print(summary(outcomes, times))
    print(f"quantification: {len(areas)} precursors x 6 fragments x 4 runs, {points} points; "
          f"loss {start:.4f} -> {end:.4f} after 10 descent steps")
    out_dir.mkdir(exist_ok=True)
    clean_found = [r for r in syn.truth.rows if rt.q_values[r] <= 0.01][:3]
    path = plot_chromatograms(out_dir / "chromatograms.png", syn.inputs[ROADS[0]], s, syn.library, syn.truth, rt,
                              clean_found)
    print(f"picture: {path.resolve()}")
    print(f"whole demonstration: {time.perf_counter() - t0:.1f} s")


if __name__ == "__main__":
    main()
