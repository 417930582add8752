"""The record classes: a library batch, a candidate batch and an output record."""
import numpy as np
from quorvane.native._lib import candidate_batch, precursor_batch, psm_output

rng = np.random.default_rng(7)
n = 3
frag_counts = [4, 6, 5]
batch = precursor_batch.create_precursor_batch(
    np.array([2, 3, 2], np.int32), rng.uniform(10, 60, n).astype(np.float32), np.zeros(n, np.float32),
    rng.uniform(400, 900, n), np.arange(n, dtype=np.uint32), np.array([9, 12, 10]), np.full(n, -1),
    np.arange(n), np.zeros(n, np.int64),
    [np.array([1.0, 0.5, 0.2], np.float32) for _ in range(n)],
    [np.ones(k, np.uint8) for k in frag_counts],
    [np.sort(rng.uniform(200, 1200, k)) for k in frag_counts],
    [np.sort(rng.uniform(200, 1200, k)) for k in frag_counts],
    [rng.uniform(0, 1, k).astype(np.float32) for k in frag_counts],
    [np.arange(k, dtype=np.int32) for k in frag_counts],
)
print("PrecursorBatch: fragment_indptr", batch.fragment_indptr, "mzs", np.round(batch.precursor_mzs, 3))
cands = candidate_batch.CandidateBatch(4, ion_mobility=True)
print("CandidateBatch(4, ion_mobility=True): scores", cands.scores, "rt_start_indices", cands.rt_start_indices)
out = psm_output.create_psm_output(2, 5, 3)
print("PsmOutput(2, 5, 3): features", out.features.shape, "quant_window_indices", out.quant_window_indices)
