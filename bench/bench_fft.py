"""FFT smoothing of dense XIC blocks against batched numpy.fft / scipy.fft.

The peers run the same steps on the whole block at once: rfft2 of the kernel
and of every slice, the copy of the low bins, the product, irfft2, np.roll by
the kernel shifts and the scale T / n_rts. Everything runs on one core; the
native timings include the Python entry. Also times the bare 2-D transforms.
"""
import os

for _v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "QUORVANE_NUM_THREADS"):
    os.environ[_v] = "1"

import timeit  # noqa: E402

import numpy as np  # noqa: E402
import scipy.fft  # noqa: E402

from quorvane.native._lib import fft  # noqa: E402


def shift(k, length):
    c = (k + 1) // 2
    return c if c < length else 0


def peer_4d(mod, dense, kernel, T):
    n_scans, n_rts = dense.shape[2:]
    K = mod.rfft2(kernel, s=(n_scans, T))
    X = mod.rfft2(dense)
    n_copy = min(n_rts // 2 + 1, T // 2 + 1)
    Z = np.zeros(dense.shape[:3] + (T // 2 + 1,), np.complex64)
    Z[..., :n_copy] = X[..., :n_copy]
    Z *= K
    Y = mod.irfft2(Z, s=(n_scans, T))
    Y = np.roll(Y, (-shift(kernel.shape[0], n_scans), -shift(kernel.shape[1], T)), axis=(2, 3))
    return (Y * (np.float32(T) / np.float32(n_rts))).astype(np.float32, copy=False)


def peer_1d(mod, dense, kernel, T):
    d2, n_rts = dense.shape[2:]
    K = mod.rfft(kernel, n=T)
    X = mod.rfft2(dense)
    n_copy = min(n_rts // 2 + 1, T // 2 + 1)
    Z = np.zeros(dense.shape[:3] + (T // 2 + 1,), np.complex64)
    Z[..., :n_copy] = X[..., :n_copy] * K[:n_copy]
    Y = mod.irfft2(Z, s=(d2, T))
    Y = np.roll(Y, -shift(len(kernel), T), axis=3)
    return (Y * (np.float32(T) / np.float32(n_rts))).astype(np.float32, copy=False)


def compare(title, native, peers, number, check, rounds=7):
    ref = native()
    for name, fn in peers.items():
        out = fn()
        err = np.abs(out - ref).max() / max(np.abs(out).max(), 1e-30)
        assert err < check, (name, err)
    # contenders alternate round by round; the best round of each counts
    fns = {"native": native, **peers}
    best = {name: float("inf") for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            best[name] = min(best[name], timeit.timeit(fn, number=number) / number * 1e6)
    print(f"{title}\n  native: {best['native']:9.1f} us")
    for name in peers:
        print(f"  {name:12s}{best[name]:9.1f} us   peer / native = {best[name] / best['native']:5.2f}")


def main():
    rng = np.random.default_rng(5)
    print(f"numpy {np.__version__}, scipy {scipy.__version__}")

    dense = rng.random((1, 15, 2, 256), dtype=np.float32)
    k1 = rng.random(5, dtype=np.float32)
    for T in (256, 200):
        compare(f"smooth_and_resample_dense_1d_4d (1, 15, 2, 256), 5-point kernel, T={T}",
                lambda: fft.smooth_and_resample_dense_1d_4d(dense, k1, T),
                {"numpy.fft": lambda: peer_1d(np.fft, dense, k1, T),
                 "scipy.fft": lambda: peer_1d(scipy.fft, dense, k1, T)}, 500, 1e-4)

    dense = rng.random((1, 15, 64, 128), dtype=np.float32)
    k2 = rng.random((5, 9), dtype=np.float32)
    for T in (128, 100):
        compare(f"smooth_and_resample_dense_4d (1, 15, 64, 128), 5x9 kernel, T={T}",
                lambda: fft.smooth_and_resample_dense_4d(dense, k2, T),
                {"numpy.fft": lambda: peer_4d(np.fft, dense, k2, T),
                 "scipy.fft": lambda: peer_4d(scipy.fft, dense, k2, T)}, 50, 1e-4)

    for shape in ((64, 128), (64, 127), (2, 256)):
        x = rng.random(shape, dtype=np.float32)
        compare(f"rfft2 {shape}", lambda: fft.rfft2(x),
                {"numpy.fft": lambda: np.fft.rfft2(x), "scipy.fft": lambda: scipy.fft.rfft2(x)}, 200, 1e-4)
        spec = fft.rfft2(x)
        compare(f"irfft2 {spec.shape} -> {shape}", lambda: fft.irfft2(spec, shape),
                {"numpy.fft": lambda: np.fft.irfft2(spec, shape), "scipy.fft": lambda: scipy.fft.irfft2(spec, shape)},
                200, 1e-4)


if __name__ == "__main__":
    main()
