"""What came back of the injected truth: clean targets, identifications, where targets are lost."""
from dataclasses import dataclass

import numpy as np

LOSS_STAGES = ("not selected", "selected at the wrong apex", "rejected by extraction", "lost in competition",
               "outscored by decoys")


def clean_targets(settings, library, truth, ion_mobility, snr=10.0, ppm=20.0):
    """Injected targets whose signal is clean on a road: bool per entry of truth.rows.

    Clean: the third most intense fragment's apex (one scan) is at least `snr` times the mean
    noise peak, and most fragments have no interference, that is no fragment of another injected
    precursor of the same MS2 window within `ppm`, eluting within two peak widths (and, on the
    ion-mobility road, within three scan widths).
    """
    windows = settings.ms2_windows()
    rows = truth.rows
    slot = np.searchsorted(windows[:, 1], library.mzs[rows], side="right")
    third = np.array([np.sort(library.fragment_ints[r])[-3] if len(library.fragment_ints[r]) >= 3 else 0.0
                      for r in rows])
    intense = truth.abundances * third >= snr * settings.noise_level
    clean = np.zeros(len(rows), bool)
    for i, r in enumerate(rows):
        near = (slot == slot[i]) & (np.abs(truth.apex_rts - truth.apex_rts[i]) < 4.0 * settings.sigma_rt)
        if ion_mobility:
            near &= np.abs(truth.apex_scans - truth.apex_scans[i]) < 3.0 * settings.sigma_scan
        near[i] = False
        mine = library.fragment_mzs[r]
        hit = np.zeros(len(mine), bool)
        for j in np.flatnonzero(near):
            other = library.fragment_mzs[rows[j]]
            hit |= np.min(np.abs(mine[:, None] - other[None, :]), axis=1) <= mine * ppm * 1e-6
        clean[i] = intense[i] and hit.sum() * 2 < len(mine)
    return clean


@dataclass
class RoadOutcome:
    road: str
    n_injected: int
    n_clean: int
    found_targets: int
    found_injected: int
    found_clean: int
    false_targets: int
    decoys_passing: int
    losses: dict
    apex_errors: np.ndarray   # retention-time error of found clean targets (s)

    @property
    def clean_recall(self):
        return self.found_clean / max(self.n_clean, 1)

    @property
    def fdp(self):
        return self.false_targets / max(self.found_targets, 1)


def candidate_rts(result, inputs):
    """Retention time (s) of every selection candidate, on the road's own clock."""
    c = result.candidates
    if c.rt_center_indices is not None:
        return inputs.reference_rts[c.rt_center_indices]
    return c.rt_centers


def evaluate(result, inputs, settings, library, truth, clean, fdr=0.01, apex_tol=None):
    """Counts at the FDR threshold and the stage at which each clean target that is not found is lost."""
    apex_tol = 2.0 * settings.sigma_rt if apex_tol is None else apex_tol
    found = result.q_values <= fdr
    injected = np.zeros(library.n, bool)
    injected[truth.rows] = True
    target = ~library.decoys
    c_rts = candidate_rts(result, inputs)
    cand = result.candidates
    count = len(cand.scores) // max(library.n, 1)
    losses = dict.fromkeys(LOSS_STAGES, 0)
    errors = []
    psm_of_candidate = np.full(len(cand.scores), -1, np.int64)
    psm_of_candidate[result.psm_candidate] = np.arange(len(result.psm_candidate))
    for i in np.flatnonzero(clean):
        row, apex = truth.rows[i], truth.apex_rts[i]
        best = result.best[row]
        if found[row]:
            errors.append(result.psm_rt[best] - apex)
            continue
        slots = np.arange(row * count, (row + 1) * count)
        slots = slots[cand.scores[slots] > 0]
        near = slots[np.abs(c_rts[slots] - apex) <= apex_tol]
        if len(slots) == 0:
            losses["not selected"] += 1
        elif len(near) == 0:
            losses["selected at the wrong apex"] += 1
        elif not np.isfinite(result.scores[[p for p in psm_of_candidate[near] if p >= 0]]).any():
            losses["rejected by extraction"] += 1
        elif abs(result.psm_rt[best] - apex) > apex_tol:
            losses["selected at the wrong apex"] += 1
        elif not result.kept[row]:
            losses["lost in competition"] += 1
        else:
            losses["outscored by decoys"] += 1
    return RoadOutcome(result.road, len(truth.rows), int(clean.sum()), int((found & target).sum()),
                       int((found & injected).sum()), int(found[truth.rows[clean]].sum()),
                       int((found & target & ~injected).sum()), int((found & library.decoys).sum()), losses,
                       np.array(errors))
