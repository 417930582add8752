"""The demonstration's road at a larger size: time per stage at every worker count, peak memory.

Run: 1 MS1 + 24 MS2 windows (33 m/z wide), 40 mobility scans, 2,000 cycles (50 ms frames), a
library of 20,000 targets and 20,000 decoys of which 60 % of the targets are injected. The run is
built once (frames written and decoded as in the demonstration) and stored; each worker count then
runs in its own process (the pools read QUORVANE_NUM_THREADS when they start), loads the road
inputs and searches both roads three times. Reported per road: the minimum time per stage at 1
worker and at each worker count (the medians in a second table), parallel efficiency T1 / (n Tn)
of selection and extraction on the minima (goal >= 0.8), the share of each
stage, and the peak resident memory of the search: the spectra arrays that the index borrows (it
copies none) plus the peak growth of the process during the search, against twice the size of the
spectra index plus the output tables (the CandidateBatch and PsmOutput arrays).

Usage: bench_pipeline.py [n_targets [n_cycles]]  (defaults 20000 2000)
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import json
import os
import pathlib
import pickle
import subprocess
import sys
import statistics
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parent))
sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "demo"))
from _table import fmt_seconds, record_ratio  # noqa: E402

STAGES = ("index and batch", "selection", "extraction", "scoring", "competition", "q-values")
PARALLEL = ("selection", "extraction")
REPEAT = 3


def settings(n_cycles):
    from road.acquisition import RunSettings
    return RunSettings(n_cycles=n_cycles, n_ms2=24, n_scans=40, frame_time=0.05)


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def nbytes(*arrays):
    return sum(a.nbytes for a in arrays if isinstance(a, np.ndarray))


def output_bytes(result):
    c, p = result.candidates, result.psm
    cols = [getattr(c, n) for n in dir(c) if not n.startswith("_")]
    cols += [getattr(p, n) for n in dir(p) if not n.startswith("_")]
    return nbytes(*cols)


def child(path, repeat=REPEAT):
    """Searches both roads `repeat` times; min and median time per stage, peak memory of the first."""
    from road.search import SearchSettings, run_road
    from road.truth import clean_targets, evaluate
    with open(path, "rb") as f:
        syn = pickle.load(f)
    out = {}
    for road, inputs in syn["inputs"].items():
        index_bytes = sum(nbytes(*w) for w in inputs.windows)
        reset_peak()
        base = status_kb("VmRSS")
        peaks = {}
        result = run_road(road, inputs, syn["library"], SearchSettings(),
                          probe=lambda stage: peaks.__setitem__(stage, status_kb("VmHWM")))
        peak_kb = max(peaks.values()) - base
        times = {k: [v] for k, v in result.times.items()}
        clean = clean_targets(syn["settings"], syn["library"], syn["truth"], road == "ion mobility")
        o = evaluate(result, inputs, syn["settings"], syn["library"], syn["truth"], clean)
        out[road] = dict(peak_kb=peak_kb, index_bytes=index_bytes, output_bytes=output_bytes(result),
                         found=o.found_targets, clean=o.n_clean, found_clean=o.found_clean, fdp=o.fdp,
                         psms=len(result.scores))
        del result
        for _ in range(repeat - 1):
            for k, v in run_road(road, inputs, syn["library"], SearchSettings()).times.items():
                times[k].append(v)
        out[road]["times"] = {k: min(v) for k, v in times.items()}
        out[road]["medians"] = {k: statistics.median(v) for k, v in times.items()}
    print(json.dumps(out))


def build(path, n_targets, n_cycles):
    from road import simulate
    t = time.perf_counter()
    syn = simulate(19, n_targets, settings(n_cycles))
    print(f"run built in {time.perf_counter() - t:.0f} s: {len(syn.raw['blobs']):,} frames, "
          f"{int(syn.raw['n_peaks'].sum()):,} peaks; library {syn.library.n:,} precursors")
    for name, s in syn.times.items():
        print(f"  {name:30s} {s:7.2f} s")
    with open(path, "wb") as f:
        pickle.dump(dict(settings=syn.settings, library=syn.library, truth=syn.truth, inputs=syn.inputs), f,
                    protocol=5)


def worker_counts():
    n = os.cpu_count() or 1
    counts = [1]
    while counts[-1] * 2 < n:
        counts.append(counts[-1] * 2)
    return counts + ([n] if n > 1 else [])


def main():
    n_targets = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    n_cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "run.pickle")
        build(path, n_targets, n_cycles)
        runs = {}
        for n in worker_counts():
            env = dict(os.environ, QUORVANE_NUM_THREADS=str(n), OSTREL_NUM_THREADS=str(n))
            proc = subprocess.run([sys.executable, __file__, "--child", path], env=env, capture_output=True,
                                  text=True)
            if proc.returncode:
                sys.stderr.write(proc.stderr)
                raise SystemExit(f"search with {n} workers failed")
            runs[n] = json.loads(proc.stdout.strip().splitlines()[-1])
    counts = sorted(runs)
    for road in runs[1]:
        r1 = runs[1][road]
        print(f"\n{road} road: {r1['psms']:,} PSMs, targets found at 1% FDR {r1['found']:,}, clean found "
              f"{r1['found_clean']:,} / {r1['clean']:,}, empirical FDP {r1['fdp']:.2%}")
        print("  stage           " + "".join(f"{n:>10d}w" for n in counts) + "   share(1w)  share(max)")
        tot1 = sum(r1["times"].values())
        totn = sum(runs[counts[-1]][road]["times"].values())
        for stage in STAGES:
            ts = [runs[n][road]["times"][stage] for n in counts]
            print(f"  {stage:15s} " + "".join(f"{fmt_seconds(t):>11s}" for t in ts)
                  + f"   {ts[0] / tot1:8.1%}  {ts[-1] / totn:9.1%}")
        print("  medians:")
        for stage in PARALLEL:
            ts = [runs[n][road]["medians"][stage] for n in counts]
            print(f"  {stage:15s} " + "".join(f"{fmt_seconds(t):>11s}" for t in ts))
        for stage in PARALLEL:
            t1 = r1["times"][stage]
            effs = []
            for n in counts[1:]:
                tn = runs[n][road]["times"][stage]
                eff = t1 / (n * tn)
                effs.append(f"{n}w {eff:.2f}")
                record_ratio(f"pipeline {road}: {stage} at {n} workers", fmt_seconds(tn), f"{fmt_seconds(t1)} (1w)",
                             t1 / tn, f"efficiency >= 0.8 (speedup >= {0.8 * n:.1f})", eff >= 0.8)
            print(f"  parallel efficiency of {stage}: " + ", ".join(effs))
        for n in counts:
            r = runs[n][road]
            limit = 2 * (r["index_bytes"] + r["output_bytes"])
            peak = r["index_bytes"] + r["peak_kb"] * 1024
            print(f"  {n:2d} workers: peak memory {peak / 2**20:7.1f} MiB (index {r['index_bytes'] / 2**20:.1f} MiB + "
                  f"growth during the search {r['peak_kb'] / 1024:.1f} MiB); outputs {r['output_bytes'] / 2**20:.1f} "
                  f"MiB; limit 2 x (index + outputs) = {limit / 2**20:.1f} MiB")
        r = runs[counts[-1]][road]
        limit = 2 * (r["index_bytes"] + r["output_bytes"])
        peak = r["index_bytes"] + r["peak_kb"] * 1024
        record_ratio(f"pipeline {road}: peak memory at {counts[-1]} workers", f"{peak / 2**20:.0f} MiB",
                     f"{limit / 2**20:.0f} MiB (2x index+outputs)", limit / peak, "peak <= 2x (index + outputs)",
                     peak <= limit)


if __name__ == "__main__":
    child(sys.argv[2]) if "--child" in sys.argv else main()
