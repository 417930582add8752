"""The demonstration's summary table and its picture of fragment chromatograms."""
import numpy as np
import ostrel.native._lib as rawdata

from .truth import LOSS_STAGES


def summary(outcomes, times, fdr=0.01):
    lines = [f"{'':34s}" + "".join(f"{o.road:>18s}" for o in outcomes)]

    def row(label, values):
        lines.append(f"{label:34s}" + "".join(f"{v:>18}" for v in values))

    row("injected targets", [o.n_injected for o in outcomes])
    row("  with a clean signal", [o.n_clean for o in outcomes])
    row(f"targets found at {fdr:.0%} FDR", [o.found_targets for o in outcomes])
    row("  injected", [o.found_injected for o in outcomes])
    row("  clean (recall)", [f"{o.found_clean} ({o.clean_recall:.1%})" for o in outcomes])
    row("  not injected (false)", [o.false_targets for o in outcomes])
    row("decoys passing", [o.decoys_passing for o in outcomes])
    row("empirical FDP among found", [f"{o.fdp:.2%}" for o in outcomes])
    row("apex error of found clean (s)",
        [f"{np.median(np.abs(o.apex_errors)):.2f} median" if len(o.apex_errors) else "-" for o in outcomes])
    lines.append("clean targets lost, by stage:")
    for stage in LOSS_STAGES:
        row("  " + stage, [o.losses[stage] for o in outcomes])
    lines.append("time per stage (s):")
    stages = list(dict.fromkeys(k for t in times for k in t))
    for stage in stages:
        row("  " + stage, [f"{t.get(stage, 0.0):.2f}" for t in times])
    return "\n".join(lines)


def plot_chromatograms(path, inputs, settings, library, truth, result, rows, n_fragments=6, ppm=15.0):
    """Fragment XICs of a few precursors on the retention-time road, selected candidate marked."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    windows = settings.ms2_windows()
    fig, axes = plt.subplots(1, len(rows), figsize=(4.2 * len(rows), 3.4), squeeze=False)
    for ax, row in zip(axes[0], rows):
        slot = 1 + int(np.searchsorted(windows[:, 1], library.mzs[row], side="right"))
        rts, mzs, ints, last = inputs.windows[slot]
        frag = library.fragment_mzs[row]
        top = np.argsort(-library.fragment_ints[row], kind="stable")[:n_fragments]
        bounds = np.column_stack([frag[top] * (1 - ppm * 1e-6), frag[top] * (1 + ppm * 1e-6)])
        _, xics = rawdata.canonical.get_xics(mzs, ints, last, bounds)
        k = int(np.flatnonzero(truth.rows == row)[0])
        apex = truth.apex_rts[k]
        span = (rts > apex - 30) & (rts < apex + 30)
        for f, xic in zip(top, xics):
            ax.plot(rts[span], xic[span], lw=1.2, label=f"{frag[f]:.2f}")
        best = result.best[row]
        if best >= 0:
            c = result.psm_candidate[best]
            cb = result.candidates
            ax.axvspan(cb.rt_starts[c], cb.rt_stops[c], color="0.85", zorder=0, label="candidate")
            ax.axvline(cb.rt_centers[c], color="k", ls="--", lw=1)
        ax.axvline(apex, color="tab:red", ls=":", lw=1, label="true apex")
        ax.set_title(f"{library.sequences[row]} {int(library.charges[row])}+ (q = {result.q_values[row]:.3g})",
                     fontsize=8)
        ax.set_xlabel("retention time (s)")
        ax.legend(fontsize=6)
    axes[0, 0].set_ylabel("intensity (summed over mobility)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path
