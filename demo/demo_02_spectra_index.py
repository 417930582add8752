"""A synthetic run's spectra index and a few dense XICs gathered from it."""
import numpy as np
from quorvane.native._lib import tof, xic_loader

rng = np.random.default_rng(2)
n_spectra, cycle = 60, 2.0
rts = (np.arange(n_spectra) * cycle).astype(np.float32)
# two fragments eluting as a Gaussian around 60 s, on top of random noise peaks
targets = np.array([421.2345, 688.3712], np.float32)
profile = 1000.0 * np.exp(-0.5 * ((rts - 60.0) / 6.0) ** 2)


def window(scale):
    mzs, ints, last = [], [], []
    for k in range(n_spectra):
        noise = rng.uniform(300, 900, 40).astype(np.float32)
        mz = np.concatenate([noise, targets])
        it = np.concatenate([rng.uniform(1, 30, 40), scale * profile[k] * np.array([1.0, 0.6])]).astype(np.float32)
        order = np.argsort(mz, kind="stable")
        mzs.append(mz[order])
        ints.append(it[order])
        last.append(sum(len(m) for m in mzs))
    return rts, np.concatenate(mzs), np.concatenate(ints), np.array(last, np.int64)


windows = [window(0.2), window(1.0), window(0.5)]  # window 0 stands for MS1
index = xic_loader.build_csr_spectra_index(windows)
print(f"SpectraIndex layout={index.layout!r} n_windows={index.n_windows}, "
      f"{sum(len(w[1]) for w in windows)} peaks held without copying:",
      index._window_columns()["mzs"][1] is windows[1][1])

lo, hi = np.float32(1 - 15e-6), np.float32(1 + 15e-6)
query = np.stack([targets * lo, targets * hi], 1).astype(np.float32)
dense = index.get_dense(np.array([1, 2]), query, 44.0, 76.0)
print(f"get_dense(maps [1, 2], 2 fragments at 15 ppm, rt [44, 76)) -> shape {dense.shape}")
for q, mz in enumerate(targets):
    for i, w in enumerate((1, 2)):
        print(f"  {mz:9.4f} window {w}: " + " ".join(f"{v:6.0f}" for v in dense[0, q, i]))
print("  m/z of the chosen peaks (fragment 0, window 1):", np.unique(dense[1, 0, 0]))

t, p, v = np.array([5, 1, 5], np.uint32), np.array([0, 2, 3]), np.array([10, 20, 30], np.uint16)
print("tof.transpose(tof=[5, 1, 5], push_indptr=[0, 2, 3], n=6):", *(list(map(int, r)) for r in tof.transpose(t, p, 6, v)))
