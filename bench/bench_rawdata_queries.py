"""transposed.get_xics at scale: worker scaling, bit-identity, and a vectorised NumPy peer.

Workload: one transposed window of 1,000 scans, 10,000 m/z bins and 10^7 peaks; 12,000 m/z
ranges of +-10 ppm (1,000 precursors x 12 fragments). The native call runs in subprocesses with
OSTREL_NUM_THREADS=1 and =2 (the pool size is fixed per process); the NumPy peer runs here,
single-threaded, over the first 1,200 ranges and is scaled to 12,000.

Run by hand:  PYTHONPATH=build/<tree> .venv/py313/bin/python bench/bench_rawdata_queries.py
"""
import _alloc  # noqa: F401  (first: pins malloc's thresholds before anything allocates)
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
BUILDERS = HERE.parent / "tests" / "rawdata" / "_query_builders.py"

N_SCANS, N_BINS, N_PEAKS, N_RANGES, PPM = 1000, 10_000, 10_000_000, 12_000, 10.0
PEER_RANGES = 1_200
REPEATS = 15

WORKER = """
import hashlib, json, sys, time
import numpy as np
import ostrel.native._lib as rawdata
data = np.load(sys.argv[1])
layout = [data[k] for k in ("bin_edges", "mzs", "scan_indices", "ints", "bin_indptr")]
ranges = data["ranges"]
times = []
for _ in range(int(sys.argv[2])):
    t = time.perf_counter()
    max_mzs, xics = rawdata.transposed.get_xics(*layout, ranges, 0, int(sys.argv[3]))
    times.append(time.perf_counter() - t)
digest = hashlib.sha256(max_mzs.tobytes() + xics.tobytes()).hexdigest()
print(json.dumps({"best": min(times), "digest": digest}))
"""


def load_builders():
    spec = importlib.util.spec_from_file_location("rawdata_spectra_builders", BUILDERS)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def run_native(path, workers):
    env = dict(os.environ, OSTREL_NUM_THREADS=str(workers))
    out = subprocess.run([sys.executable, "-c", WORKER, path, str(REPEATS), str(N_SCANS)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    sb = load_builders()
    rng = np.random.default_rng(2026)
    t = time.perf_counter()
    layout = sb.transposed_spectra(rng, N_SCANS, N_BINS, N_PEAKS, lo=100.0, hi=1100.0)
    centres = rng.uniform(150.0, 1050.0, N_RANGES)
    half = centres * PPM * 1e-6
    ranges = np.stack([centres - half, centres + half], axis=1)
    print(f"layout: {N_SCANS} scans, {N_BINS} bins, {N_PEAKS:.0e} peaks, {N_RANGES} ranges "
          f"(+-{PPM:g} ppm); built in {time.perf_counter() - t:.1f} s")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "layout.npz")
        names = ("bin_edges", "mzs", "scan_indices", "ints", "bin_indptr")
        np.savez(path, ranges=ranges, **dict(zip(names, layout)))
        one = run_native(path, 1)
        two = run_native(path, 2)

    identical = one["digest"] == two["digest"]
    efficiency = one["best"] / (2 * two["best"])
    print(f"native, 1 worker : {one['best'] * 1e3:8.1f} ms")
    print(f"native, 2 workers: {two['best'] * 1e3:8.1f} ms   bit-identical: {identical}   "
          f"parallel efficiency: {efficiency:.2f} (goal >= 0.8)")

    # The peer must agree with the native result on the ranges it runs.
    import ostrel.native._lib as rawdata

    sub = ranges[:PEER_RANGES]
    t = time.perf_counter()
    peer = sb.transposed_xics_numpy(layout, sub, 0, N_SCANS)
    peer_time = (time.perf_counter() - t) * (N_RANGES / PEER_RANGES)
    native_sub = rawdata.transposed.get_xics(*layout, sub, 0, N_SCANS)
    agree = all(np.array_equal(a, b, equal_nan=True) for a, b in zip(native_sub, peer))
    print(f"NumPy peer (scaled to {N_RANGES} ranges): {peer_time * 1e3:8.1f} ms   agrees: {agree}")
    print(f"speed-up over NumPy, single-threaded: {peer_time / one['best']:.1f}x (goal >= 10x)")


if __name__ == "__main__":
    main()
