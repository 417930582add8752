"""2-D real FFTs and the FFT smoothing of dense XIC blocks."""
import numpy as np
from quorvane.native._lib import fft

rng = np.random.default_rng(4)
x = rng.standard_normal((3, 5)).astype(np.float32)
spec = fft.rfft2(x)
print("rfft2 of a (3, 5) map:", spec.shape, spec.dtype, "| max diff to numpy:",
      f"{np.abs(spec - np.fft.rfft2(x)).max():.1e}", "| irfft2 round trip:",
      f"{np.abs(fft.irfft2(spec, (3, 5)) - x).max():.1e}")

# A chromatogram with a noisy peak, smoothed by a 5-point kernel and brought to 40 points.
t = np.arange(60, dtype=np.float32)
peak = 100 * np.exp(-0.5 * ((t - 30) / 4) ** 2) + rng.normal(0, 8, t.size)
dense = np.stack([peak, 0.5 * peak]).astype(np.float32)[None, :, None, :]  # (1, 2, 1, 60)
kernel = np.array([1, 2, 3, 2, 1], np.float32) / 9
smooth = fft.smooth_and_resample_dense_1d_4d(dense, kernel, 40)
print("1-D smoothing (1, 2, 1, 60) -> ", smooth.shape, "| apex of raw trace at", int(np.argmax(dense[0, 0, 0])),
      "of 60, smoothed at", int(np.argmax(smooth[0, 0, 0])), "of 40")
print("  raw    :", np.round(dense[0, 0, 0, 24:36:2], 1))
print("  smooth :", np.round(smooth[0, 0, 0, 16:24], 1))

# Ion-mobility map: a 3 x 5 kernel over scans and RT; an identity kernel rotates by one.
imap = rng.random((1, 1, 4, 6)).astype(np.float32)
ident = fft.smooth_and_resample_dense_4d(imap, np.ones((1, 1), np.float32), 6)
print("2-D identity kernel equals the map rolled by (1, 1):",
      bool(np.allclose(ident, np.roll(imap, (-1, -1), axis=(2, 3)), atol=1e-6)))
const = fft.smooth_and_resample_dense_4d(np.full((1, 1, 4, 16), 2.0, np.float32),
                                         np.full((3, 5), 1 / 15, np.float32), 24)
print("constant map, kernel summing to 1, 16 -> 24 points: min", round(float(const.min()), 5),
      "max", round(float(const.max()), 5))
try:
    fft.smooth_and_resample_dense_1d_4d(dense, np.ones(41, np.float32), 40)
except ValueError as e:
    print("kernel longer than the target:", e)
