"""Decode a synthetic timsTOF type-2 frame and materialise its spectra."""
import numpy as np
from ostrel.native._lib import raw, tims

# Four scans (pushes) of (TOF index, raw intensity) peaks; scan 1 is empty.
scans = [[(100, 5), (250, 7)], [], [(101, 4), (100, 3), (400, 9)], [(250, 2)]]
# The frame's 32-bit words: scan count, twice each scan's peak count but the
# last, then per peak the TOF delta within its scan (first: TOF + 1) and the intensity.
words = [len(scans)] + [2 * len(s) for s in scans[:-1]]
for scan in scans:
    prev = -1
    for tof, inten in scan:
        words += [(tof - prev) % 2**32, inten]
        prev = tof
frame = np.array(words, "<u4").view(np.uint8).reshape(-1, 4).T.tobytes()  # stored as four byte planes

n_peaks = sum(map(len, scans))
counts, tofs, ints = np.empty(len(scans), np.int64), np.empty(n_peaks, np.uint32), np.empty(n_peaks, np.uint16)
tims.parse_decompressed_bruker_binary_type2(frame, counts, tofs, ints)
print(f"decoded a {len(frame)}-byte frame: peaks per scan {counts.tolist()}, TOF {tofs.tolist()}, "
      f"intensities {ints.tolist()}")
push_indptr = np.r_[0, np.cumsum(counts)]
print("scan of each peak:", tims.indptr_lookup(push_indptr, n_peaks).tolist())

# Two spectra, scans 0-1 and scans 2-3, with an m/z per TOF index; TOF 100 and
# 101 fall on the same float32 m/z and merge.
lookup = (100.0 + 0.5 * np.arange(500)).astype(np.float32)
lookup[101] = lookup[100]
starts, ends = push_indptr[[0, 2]], push_indptr[[2, 4]]
out_mzs, out_ints, last = np.zeros(n_peaks, np.float32), np.zeros(n_peaks, np.float32), np.zeros(2, np.int64)
total = tims.process_spectra_batch(starts, ends, np.zeros(2, np.uint32), tofs, ints, np.array([1.5]), lookup,
                                   out_mzs, out_ints, last)
for i in range(2):
    lo, hi = (last[i - 1] if i else 0), last[i]
    print(f"spectrum {i}: m/z {out_mzs[lo:hi].tolist()} intensities {out_ints[lo:hi].tolist()}")
print(f"{total} merged peaks, last_indices {last.tolist()}")

mz, inten = raw.deduplicate_coarsened(np.array([500.0, 500.0 + 1e-6, 600.0]), np.array([1.0, 2.0, 4.0]))
print("deduplicate_coarsened:", mz.tolist(), inten.tolist())
