"""Selection, routing and extraction: candidates of a synthetic run turned into feature rows."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "analysis"))
from _selection_builders import (im_selection_args, selection_args, synthetic_im_run,  # noqa: E402
                                 synthetic_run)

from quorvane.native._lib import extraction, selection  # noqa: E402


def route(batch, precursors):
    """prepare_extraction_candidates over the batch's own routing columns."""
    valid, scores, n = extraction.prepare_extraction_candidates(
        batch.scores, batch.precursor_indices, batch.ranks, precursors.precursor_indices,
        precursors.elution_group_indices, precursors.decoys, batch.precursor_row_indices, batch.output_indices)
    return valid, n


def show(out, label, cols):
    names = {0: "mob width", 1: "rt width", 2: "rt apex", 4: "mono int", 8: "ppm err", 15: "iso corr",
             17: "n obs", 18: "area corr", 28: "frag corr", 54: "hyperscore"}
    print(f"{label}: {out.valid.sum()} of {len(out.valid)} rows valid")
    print("  row  rank  " + "  ".join(f"{names[c]:>10}" for c in cols))
    for r in np.nonzero(out.valid)[0][:6]:
        print(f"  {r:>3}  {out.ranks[r]:>4}  " + "  ".join(f"{out.features[r, c]:>10.3g}" for c in cols))


# Retention-time road. Every window is a routing row (the MS1 row's isolation range [-2, -1] meets no
# precursor), so the feature kernel's frame grid, every n_rows-th time of the run, is one per cycle;
# window ids are the routing rows' numbers, which the quadrupole transfer looks up in mz_ranges.
run = synthetic_run(np.random.default_rng(2026), n_precursors=8)
run.mz_ranges = np.vstack([[[-2.0, -1.0]], run.mz_ranges]).astype(np.float32)
run.window_precursor_indices = np.r_[0, run.window_precursor_indices].astype(np.int64)
run.window_indices = np.arange(len(run.mz_ranges), dtype=np.int64)
index, precursors = run.csr(), run.batch()
batch = selection.run_selection(**selection_args(run, index, precursors))
valid, n = route(batch, precursors)
out = extraction.parallel_extract(
    index, run.reference_rts, True, run.mz_ranges, run.window_precursor_indices, run.window_indices,
    np.zeros(0, np.int32), np.zeros(1, np.float32), None, 3, 12, 15.0, 15.0, 5, False, False, 0.5, precursors, batch,
    valid, 64, False, 1.0)
print(f"retention-time run: {len(batch.scores)} candidates from selection, {n} routed to extraction")
show(out, "parallel_extract", [1, 2, 4, 8, 15, 17, 18, 28, 54])
best = out.valid & (out.ranks == 0)
print("  rank-0 apex minus injected apex:",
      np.round(out.features[best, 2] - run.apex_rts[np.isin(run.library["indices"], out.precursor_indices[best])], 2))

# Ion-mobility road: frame and scan rectangles from selection, one window per (slot, scan).
im = synthetic_im_run(np.random.default_rng(2027), n_precursors=5)
im_index, im_precursors = im.csr(), im.batch()
ib = selection.run_selection(**im_selection_args(im, im_index, im_precursors))
valid, n = route(ib, im_precursors)
cycle = np.zeros((1, im.frames_per_cycle, len(im.scan_mobilities), 2), np.float32)
cycle[0, im.window_precursor_indices, im.scan_indices] = im.mz_ranges
out = extraction.parallel_extract(
    im_index, im.reference_rts, True, im.mz_ranges, im.window_precursor_indices,
    np.arange(len(im.windows), dtype=np.int64), im.scan_indices, im.scan_mobilities, cycle, 3, 12, 15.0, 15.0, 5,
    False, False, 0.5, im_precursors, ib, valid, 64, False, 1.0)
print(f"\nion-mobility run: {len(ib.scores)} candidates, {n} routed")
show(out, "parallel_extract", [0, 1, 2, 4, 8, 15, 17, 18, 28, 54])
