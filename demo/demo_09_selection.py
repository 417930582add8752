"""Candidate selection: run_selection on a synthetic DIA run, top candidates next to the injected apex."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "analysis"))
from _selection_builders import selection_args, synthetic_run  # noqa: E402

from quorvane.native._lib import selection  # noqa: E402

# 1 MS1 + 3 MS2 windows, 150 cycles of 1 s; 8 precursors eluting as Gaussians at known times,
# each with 3 isotopes in MS1 and 6-12 fragments in the MS2 window of its m/z, over noise.
run = synthetic_run(np.random.default_rng(2026), n_precursors=8)
for layout, index in (("CSR", run.csr()), ("CSC", run.csc())):
    batch = selection.run_selection(**selection_args(run, index, run.batch()))
    print(f"{layout} index: {len(batch.scores)} candidate rows (3 per precursor)")
cc = 3
rt = batch.rt_centers.reshape(-1, cc)
score = batch.scores.reshape(-1, cc)
lo, hi = batch.rt_starts.reshape(-1, cc), batch.rt_stops.reshape(-1, cc)
print(" precursor  library rt  injected apex  best candidate rt [limits]   score   (2nd, 3rd scores)")
for p in range(len(run.apex_rts)):
    print(f" {batch.precursor_indices[p * cc]:>9}  {run.library['rts'][p]:>10.1f}  {run.apex_rts[p]:>13.1f}"
          f"  {rt[p, 0]:>17.2f} [{lo[p, 0]:.1f}, {hi[p, 0]:.1f}]  {score[p, 0]:>6.1f}   "
          f"({score[p, 1]:.2g}, {score[p, 2]:.2g})")
# The smoothing rolls the convolution back by ceil(k / 2) points (one more than the kernel's centre
# for the 5-point kernel here), so the best candidate sits about one spectrum before the apex.
print("max |best - apex|:", round(float(np.max(np.abs(rt[:, 0] - run.apex_rts))), 2), "s")

# The ion-mobility road: a DIA cycle of 3 frames (MS1 + 2 MS2 slots whose isolation ranges move with
# the scan), one window per (slot, scan), and precursors eluting as products of Gaussians over cycle
# and scan. Candidates come back as frame indices (cycle * 3 + 1) and absolute scans.
from _selection_builders import im_selection_args, synthetic_im_run  # noqa: E402

im = synthetic_im_run(np.random.default_rng(2027), n_precursors=5)
ib = selection.run_selection(**im_selection_args(im, im.csr(), im.batch()))
print(f"\nion-mobility run: {len(im.windows)} windows; {len(ib.scores)} candidate rows")
print(" precursor  apex frame  best frame [limits]  apex scan  best scan [limits]   score")
for p in range(len(im.apex_cycles)):
    k = p * cc
    print(f" {ib.precursor_indices[k]:>9}  {3 * im.apex_cycles[p] + 1:>10.1f}  {ib.rt_center_indices[k]:>10}"
          f" [{ib.rt_start_indices[k]}, {ib.rt_stop_indices[k]}]  {im.apex_scans[p]:>9.1f}  {ib.scan_centers[k]:>9}"
          f" [{ib.scan_starts[k]}, {ib.scan_stops[k]}]  {ib.scores[k]:>6.1f}")
