"""Raw-data queries: canonical and transposed XICs, nearest peaks, sparse maxima, utilities."""
import numpy as np
from ostrel.native._lib import canonical, sparse, transposed, utils

f32 = np.float32
# Three spectra (the second one empty), m/z ascending within each.
mzs = np.array([500.00, 500.01, 650.20, 500.005, 650.19, 650.21], f32)
ints = np.array([10.0, 30.0, 5.0, 40.0, 8.0, 2.0], f32)
last = np.array([3, 3, 6], np.int64)
print("canonical.get_xic(500.005 +- 0.01):", canonical.get_xic(mzs, ints, last, 500.005, 0.01))
max_mzs, xics = canonical.get_xics(mzs, ints, last, np.array([[499.99, 500.02], [650.18, 650.22]]))
print("canonical.get_xics: xics", xics.tolist(), "max_mzs", np.round(max_mzs.astype(float), 3).tolist())
rts = np.array([1.0, 2.0, 3.0], f32)
c_rts, c_mzs, c_ints = canonical.get_closest(np.array([0.2, 2.9], f32), np.array([650.0, 500.0], f32), rts, last, mzs, ints)
print("canonical.get_closest: rts", c_rts, "mzs", np.round(c_mzs, 3), "ints", c_ints)

# The same peaks grouped by m/z bin (bins 500-600 and 600-700), each with its scan.
edges = np.array([500.0, 600.0, 700.0], f32)
t_mzs = np.array([500.00, 500.01, 500.005, 650.20, 650.19, 650.21], f32)
t_scans = np.array([0, 0, 2, 0, 2, 2], np.int32)
t_ints = np.array([10.0, 30.0, 40.0, 5.0, 8.0, 2.0], f32)
indptr = np.array([0, 3, 6], np.int32)
layout = (edges, t_mzs, t_scans, t_ints, indptr)
print("transposed.get_xic(650.2 +- 0.02, scans 0..3):", transposed.get_xic(*layout, 650.2, 0.02, 0, 3))
max_mzs, xics = transposed.get_xics(*layout, np.array([[499.99, 500.02], [650.18, 650.22]]), 0, 3)
print("transposed.get_xics: xics", xics.tolist(), "max_mzs", np.round(max_mzs.astype(float), 3).tolist())

# A sparse patch of two retention-time rows over three m/z columns.
running = np.zeros(2, f32)
sparse.update_max(np.array([3.0, 9.0, 4.0], f32), np.array([0, 2, 3], np.uint16), running)
print("sparse.update_max -> running maxima", running)

labels = utils.gap_cluster(np.array([1.0, 1.2, 3.0, 3.1, 9.0], f32), 0.5)
print("utils.gap_cluster(gap 0.5):", labels, "merged (<= 3 per group):",
      utils.merge_clusters(labels.astype(np.uint32), 3))
print("utils.threshold_mask([0, 0, 1, 0, 0, 0, 2]):", utils.threshold_mask(np.array([0, 0, 1, 0, 0, 0, 2.0])))
sorted_rts = np.array([1.0, 2.0, 2.0, 3.0, 5.0])
print("utils.search_range([2, 3]):", utils.search_range(sorted_rts, 2.0, 3.0),
      "get_closest_index(4.2):", utils.get_closest_index(sorted_rts, 4.2, int(np.searchsorted(sorted_rts, 4.2))))
