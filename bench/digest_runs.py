"""Digests of whole selection and extraction results, to show that a kernel change keeps them bit-identical.

Runs, each hashed over all columns (sha256 of name, dtype, shape and bytes):
- wide-im, wide-im dense: the wide ion-mobility workload (bench/tims_wide.py, MS1 of about 40 and about
  350 peaks per spectrum), run_selection on the first 400 rows of its shuffled library, then
  parallel_extract of the candidates;
- test-im: the ion-mobility test run (tests/analysis/_selection_builders.synthetic_im_run), selection
  and the extraction of its candidates;
- test-rt: the retention-time test run (synthetic_run), selection on CSR and CSC;
- bench-im-extract: bench/bench_extraction.py's ion-mobility candidates (1,000, 400 scans);
- bench-rt-extract: bench/bench_extraction.py's retention-time candidates (small run).

Usage: python bench/digest_runs.py [--out FILE] [--check FILE]
Prints one "name digest" line per result; --check compares with a file written by --out.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "analysis"))

import tims_wide  # noqa: E402
from tims_wide import CANDIDATE_COLUMNS, digest_columns, psm_columns  # noqa: E402


def extract_from_selection(extraction, cb, indices, kwargs):
    """parallel_extract of a selection's candidates; `indices` the precursor batch's index column."""
    n_rows = len(indices)
    valid, _, _ = extraction.prepare_extraction_candidates(
        cb.scores, cb.precursor_indices, cb.ranks, np.asarray(indices, np.uint32), np.zeros(n_rows, np.int64),
        np.zeros(n_rows, np.int64), cb.precursor_row_indices, cb.output_indices)
    return extraction.parallel_extract(**dict(kwargs, candidate=cb, valid_indices=valid))


def wide_im(dense):
    from quorvane.native._lib import extraction, selection
    run = tims_wide.WideRun(dense)
    index = run.index()
    n = 400
    batch = run.batch(np.arange(n))
    cb = selection.run_selection(**run.selection_kwargs(index, batch))
    out = extract_from_selection(extraction, cb, np.arange(n), run.extraction_kwargs(index, batch, None, None))
    name = "wide-im" + (" dense" if dense else "")
    return {f"{name} selection": digest_columns(cb, CANDIDATE_COLUMNS),
            f"{name} extraction": digest_columns(out, psm_columns(out))}


def test_im():
    from _selection_builders import im_selection_args, synthetic_im_run
    from quorvane.native._lib import extraction, selection
    run = synthetic_im_run(np.random.default_rng(5), n_precursors=16, n_scans=32, n_cycles=40)
    index = run.csr()
    batch = run.batch()
    res = {}
    cb = selection.run_selection(**im_selection_args(run, index, batch))
    res["test-im selection"] = digest_columns(cb, CANDIDATE_COLUMNS)
    wide = selection.run_selection(**im_selection_args(run, index, batch, rt_tolerance=6.0, mobility_tolerance=0.4,
                                                        kernel=tims_wide.KERNEL, tims_kernel_size=5))
    res["test-im selection wide"] = digest_columns(wide, CANDIDATE_COLUMNS)
    n = run.library["indices"]
    fpc, n_scans = run.frames_per_cycle, len(run.scan_mobilities)
    cycle = np.zeros((1, fpc, n_scans, 2), np.float32)
    cycle[0] = run.mz_ranges.reshape(fpc, n_scans, 2)
    kw = dict(spectra=index, rts=run.reference_rts, has_ms1=True, mz_ranges=run.mz_ranges,
              window_precursor_indices=run.window_precursor_indices,
              window_indices=np.arange(len(run.windows), dtype=np.int64), scan_indices=run.scan_indices,
              mobilities=run.scan_mobilities, cycle=cycle, top_k_isotopes=3, top_k_fragments=12,
              fragment_mz_tolerance=15.0, precursor_mz_tolerance=15.0, maximum_window_size=5,
              use_all_fragments=False, exclude_shared_ions=False, delta_mz=0.5, precursors=batch, n_features=64,
              glyco=False, ms2_detection_floor=1.0)
    for name, c in (("", cb), (" wide", wide)):
        out = extract_from_selection(extraction, c, n, kw)
        res["test-im extraction" + name] = digest_columns(out, psm_columns(out))
    return res


def test_rt():
    from _selection_builders import selection_args, synthetic_run
    from quorvane.native._lib import selection
    run = synthetic_run(np.random.default_rng(3), n_precursors=40)
    batch = run.batch()
    res = {}
    for layout, index in (("csr", run.csr()), ("csc", run.csc())):
        cb = selection.run_selection(**selection_args(run, index, batch))
        res[f"test-rt selection {layout}"] = digest_columns(cb, CANDIDATE_COLUMNS)
    return res


def bench_extract():
    sys.argv.append("--small")
    import bench_extraction as be
    from quorvane.native._lib import extraction
    be.IM_CAND = 1000
    res = {}
    out = extraction.parallel_extract(**be.build_im(400))
    res["bench-im extraction"] = digest_columns(out, psm_columns(out))
    out = extraction.parallel_extract(**be.args(be.build()))
    res["bench-rt extraction"] = digest_columns(out, psm_columns(out))
    return res


def main():
    res = {}
    for f in (test_im, test_rt, lambda: wide_im(True), lambda: wide_im(False), bench_extract):
        res.update(f())
    lines = [f"{k} {v}" for k, v in res.items()]
    print("\n".join(lines))
    if "--out" in sys.argv:
        with open(sys.argv[sys.argv.index("--out") + 1], "w") as fh:
            fh.write("\n".join(lines) + "\n")
    if "--check" in sys.argv:
        with open(sys.argv[sys.argv.index("--check") + 1]) as fh:
            want = {}
            for line in fh:
                k, v = line.rstrip("\n").rsplit(" ", 1)
                want[k] = v
        bad = [k for k in res if want.get(k) != res[k]]
        print("digests match" if not bad else f"DIGESTS DIFFER: {bad}")
        sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
