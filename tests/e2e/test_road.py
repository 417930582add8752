"""The whole search on a small synthetic ion-mobility DIA run: statistical invariants of the road.

The run is seeded; the assertions are margins that a broken stage misses by far (a stage that
selects the wrong apex, drops MS1, misroutes windows or inverts scores loses most targets or lets
decoys through), not exact counts.
"""
import dataclasses
import math
import pathlib
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "demo"))
from road import ROADS, search, simulate  # noqa: E402
from road.acquisition import MS1_RANGE, RunSettings  # noqa: E402
from road.search import SearchSettings, selection_args  # noqa: E402
from road.quant import fit  # noqa: E402

from quorvane.native._lib import peakgroup, selection, xic_loader  # noqa: E402

RT, IM = ROADS
SETTINGS = RunSettings(n_cycles=120, n_ms2=8, n_scans=40)


@pytest.fixture(scope="module")
def run():
    return simulate(seed=7, n_targets=700, settings=SETTINGS)


@pytest.fixture(scope="module")
def searched(run):
    return {road: search(run, road) for road in ROADS}


@pytest.mark.parametrize("road", ROADS)
def test_clean_targets_found_and_false_discoveries_controlled(searched, road):
    result, outcome, clean = searched[road]
    assert outcome.n_clean > 0.6 * outcome.n_injected
    assert outcome.clean_recall >= 0.85, outcome.losses
    # nominal 1% plus a margin for a few hundred identifications
    assert outcome.fdp <= 0.03, (outcome.false_targets, outcome.found_targets)
    assert outcome.found_injected >= 0.8 * outcome.n_injected


@pytest.mark.parametrize("road", ROADS)
def test_decoys_behave_as_decoys(run, searched, road):
    result, outcome, _ = searched[road]
    lib = run.library
    # decoys pass at about the nominal rate among the found targets, never more than a few
    assert outcome.decoys_passing <= 0.01 * outcome.found_targets + 4
    # the decoys' best scores lie below the found targets' scores, like those of absent targets
    best = np.where(result.best >= 0, result.scores[np.maximum(result.best, 0)], -np.inf)
    found = (result.q_values <= 0.01) & ~lib.decoys
    floor = np.percentile(best[found], 5)
    injected = np.zeros(lib.n, bool)
    injected[run.truth.rows] = True
    absent = ~lib.decoys & ~injected
    assert np.mean(best[lib.decoys] > floor) < 0.02
    assert np.mean(best[absent] > floor) < 0.05
    # q-values never fall as the score falls
    order = np.argsort(-best[found])
    assert np.all(np.diff(result.q_values[found][order]) >= 0)


def test_candidate_retention_time_is_one_clock_on_the_rt_road(run, searched):
    """Selection and extraction read the same grid: a candidate's time is a time of that grid."""
    inputs = run.inputs[RT]
    fpc = SETTINGS.frames_per_cycle
    n_rows = len(inputs.mz_ranges)
    # one routing row per index window: selection's cycle length (the number of windows) is the
    # extraction's stride through rts, and every stride-th time is the MS1 spectrum of a cycle
    assert n_rows == len(inputs.windows) == fpc
    np.testing.assert_array_equal(inputs.reference_rts[::n_rows], inputs.windows[0][0])
    result, _, _ = searched[RT]
    cand = result.candidates
    ok = result.psm.valid.astype(bool)
    # extraction's observed retention time is selection's centre, bit for bit
    np.testing.assert_array_equal(result.psm.features[ok, 2], cand.rt_centers[result.psm_candidate[ok]])
    # the frame grid of a candidate window has one entry per cycle gathered in every window
    for c in result.psm_candidate[ok][:50]:
        a, b = cand.rt_starts[c], cand.rt_stops[c]
        lo, hi = np.searchsorted(inputs.reference_rts, [a, b], side="left")
        n_frames = math.ceil((hi - lo) / n_rows)
        for rts, *_ in inputs.windows:
            assert abs(int(np.sum((rts >= a) & (rts <= b))) - n_frames) <= 1
    # and found clean targets sit at their true apex, within two cycles
    _, outcome, _ = searched[RT]
    assert np.median(np.abs(outcome.apex_errors)) < 2 * SETTINGS.cycle_time


def test_frame_ids_start_at_one_on_the_im_road(run, searched):
    """reference_rts[0] is a placeholder: frame n_cycles x cycle + 1 is the MS1 frame of a cycle."""
    inputs = run.inputs[IM]
    fpc, S = SETTINGS.frames_per_cycle, SETTINGS.n_scans
    ms1_rts = inputs.windows[0][0]
    np.testing.assert_array_equal(inputs.reference_rts[1::fpc], ms1_rts)
    lib = run.library
    t_end = SETTINGS.n_cycles * SETTINGS.cycle_time
    middle = [r for r in run.truth.rows if 0.3 * t_end < lib.rts[r] < 0.7 * t_end]
    for row in middle[:20]:
        start, stop = selection.get_frame_limits(lib.rts[row], 18.0, inputs.reference_rts, fpc, 8, 5)
        assert (start - 1) % fpc == 0 and (stop - 1) % fpc == 0
        a, b = inputs.reference_rts[start], inputs.reference_rts[min(stop, len(inputs.reference_rts) - 1)]
        # every slot's window yields the same cycles for these bounds, MS1 included
        first = [int(np.searchsorted(inputs.windows[slot * S][0], a)) for slot in range(fpc)]
        count = [int(np.searchsorted(inputs.windows[slot * S][0], b)) - f for slot, f in enumerate(first)]
        assert len(set(first)) == 1 and len(set(count)) == 1 and count[0] == (stop - start) // fpc
    result, outcome, _ = searched[IM]
    ok = result.psm.valid.astype(bool)
    np.testing.assert_array_equal(result.psm.features[ok, 2],
                                  inputs.reference_rts[result.candidates.rt_center_indices[result.psm_candidate[ok]]])
    assert np.median(np.abs(outcome.apex_errors)) < 1.5 * SETTINGS.cycle_time


def test_ms1_rows_are_never_fragment_rows(run, searched):
    inputs = run.inputs[IM]
    ms1 = inputs.window_precursor_indices == 0
    np.testing.assert_array_equal(inputs.mz_ranges[ms1], np.tile(np.float32(MS1_RANGE), (ms1.sum(), 1)))
    assert (inputs.mz_ranges[~ms1, 0] >= SETTINGS.ms2_range[0]).all()
    result, _, _ = searched[IM]
    ok = result.psm.valid.astype(bool)
    # the observations are the MS2 windows that overlap the isotope span, never an MS1 row
    lib = run.library
    rows = result.psm_row[ok]
    lo = lib.mzs[rows] - 0.5
    hi = lib.mzs[rows] + 2 * 1.0033548378 / lib.charges[rows] + 0.5
    w = SETTINGS.ms2_windows()
    expected = ((w[None, :, 1] >= lo[:, None]) & (hi[:, None] >= w[None, :, 0])).sum(axis=1)
    np.testing.assert_array_equal(result.psm.features[ok, 17], expected)
    np.testing.assert_array_equal(run.inputs[RT].mz_ranges[0], np.float32(MS1_RANGE))


def test_mobility_tolerance_below_one_block_gives_no_candidates(run):
    inputs = run.inputs[IM]
    index = xic_loader.build_csr_spectra_index(inputs.windows)
    rows = run.truth.rows[:30]
    batch = run.library.batch(rows)
    step = abs(float(np.diff(inputs.scan_mobilities[:2])[0]))
    counts = {}
    for tol_scans in (3, 10):  # a window of 6 scans, below one 8-scan block, and of 20 scans
        s = SearchSettings(mobility_tolerance=tol_scans * step, optimize_size=8)
        cand = selection.run_selection(**selection_args(inputs, index, batch, s, True))
        counts[tol_scans] = int((cand.scores > 0).sum())
        if tol_scans == 10:
            widths = (cand.scan_stops - cand.scan_starts)[cand.scores > 0]
            assert widths.max() <= 16
    assert counts[3] == 0 and counts[10] >= len(rows)


def test_selection_kernel_takes_variances():
    s = SearchSettings(kernel_rt_sigma=1.5, kernel_width=5)
    k = peakgroup.build_gaussian_kernel(1, 5, s.kernel_rt_sigma ** 2, 1.0)[0].astype(np.float64)
    # a Gaussian of standard deviation 1.5 points: exp(-d^2 / (2 * 1.5^2)) relative to the centre
    np.testing.assert_allclose(k / k[2], np.exp(-(np.arange(5) - 2.0) ** 2 / (2 * 1.5 ** 2)), rtol=1e-6)


def test_quantification_loss_falls_on_identified_fragments(searched):
    result, _, _ = searched[RT]
    rows = np.flatnonzero(result.q_values <= 0.01)[:60]
    areas = np.array([np.sort(result.psm.fragment_intensities[result.best[r]])[::-1][:6] for r in rows])
    start, end, points = fit(np.random.default_rng(1), np.maximum(areas, 1.0))
    assert points > 0 and np.isfinite(start) and end < start
