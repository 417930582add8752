"""Candidate routing, the extraction query and parallel_extract."""
import numpy as np
import pytest

import quorvane.native._lib as lib

ex = lib.extraction


# ---------------------------------------------------------------------------
# prepare_extraction_candidates

def route_reference(scores, cand_ids, prec_ids, rows_out, out_out, cutoff=0.0, apply_cutoff=False):
    """Dict-and-NumPy routing: last row wins, strict f32 threshold, NaN skipped."""
    rows = {int(p): j for j, p in enumerate(prec_ids)}
    t = np.float32(cutoff) if apply_cutoff else np.float32(0.0)
    kept, kept_scores = [], []
    for i, s in enumerate(np.asarray(scores, np.float32)):
        if not s > t:
            continue
        if int(cand_ids[i]) not in rows:
            raise KeyError(int(cand_ids[i]))
        rows_out[i] = rows[int(cand_ids[i])]
        out_out[i] = len(kept)
        kept.append(i)
        kept_scores.append(s)
    return np.array(kept, np.int64), np.array(kept_scores, np.float32), len(kept)


def routing_args(scores, cand_ids, prec_ids, extra_out=0):
    c, p = len(scores), len(prec_ids)
    return dict(
        candidate_scores=np.asarray(scores, np.float32),
        candidate_precursor_indices=np.asarray(cand_ids, np.uint32),
        candidate_ranks=np.zeros(c, np.uint8),
        precursor_indices=np.asarray(prec_ids, np.uint32),
        precursor_elution_group_indices=np.zeros(p, np.int64),
        precursor_decoys=np.zeros(p, np.int64),
        precursor_row_indices_out=np.full(c + extra_out, -7, np.int64),
        output_indices_out=np.full(c + extra_out, -7, np.int64),
    )


@pytest.mark.parametrize("cutoff, apply", [(0.0, False), (5.0, False), (2.0, True), (0.5, True), (-1.0, True)])
def test_routing_matches_reference(cutoff, apply):
    scores = [0.5, 0.0, -1.0, np.nan, 2.0, 0.7]
    args = routing_args(scores, [7, 9, 9, 7, 9, 3], [7, 9, 7, 3], extra_out=2)
    ref_rows, ref_out = args["precursor_row_indices_out"].copy(), args["output_indices_out"].copy()
    expected = route_reference(scores, args["candidate_precursor_indices"], args["precursor_indices"],
                               ref_rows, ref_out, cutoff, apply)
    kept, kept_scores, n = ex.prepare_extraction_candidates(**args, score_cutoff=cutoff, apply_cutoff=apply)
    assert kept.dtype == np.int64 and kept_scores.dtype == np.float32
    np.testing.assert_array_equal(kept, expected[0])
    np.testing.assert_array_equal(kept_scores, expected[1])
    assert n == expected[2]
    np.testing.assert_array_equal(args["precursor_row_indices_out"], ref_rows)
    np.testing.assert_array_equal(args["output_indices_out"], ref_out)


def test_routing_worked_example_and_ties():
    args = routing_args([0.5, 0.0, -1.0, np.nan, 2.0], [7, 7, 7, 7, 7], [7, 9, 7])
    kept, scores, n = ex.prepare_extraction_candidates(*args.values())
    assert kept.tolist() == [0, 4] and scores.tolist() == [0.5, 2.0] and n == 2
    assert args["output_indices_out"].tolist() == [0, -7, -7, -7, 1]
    assert args["precursor_row_indices_out"].tolist() == [2, -7, -7, -7, 2]  # last row of id 7
    # a float32 score equal to the float32 cutoff does not pass
    args = routing_args([0.1], [7], [7])
    assert ex.prepare_extraction_candidates(*args.values(), score_cutoff=0.1, apply_cutoff=True)[2] == 0
    # no candidates
    args = routing_args([], [], [])
    kept, scores, n = ex.prepare_extraction_candidates(*args.values())
    assert kept.shape == (0,) and scores.shape == (0,) and n == 0


def test_routing_unknown_precursor_keeps_earlier_writes():
    args = routing_args([1.0, -1.0, 1.0, 1.0, 1.0], [7, 5, 9, 42, 7], [7, 9])
    with pytest.raises(KeyError) as e:
        ex.prepare_extraction_candidates(*args.values())
    assert e.value.args == (42,)
    assert args["output_indices_out"].tolist() == [0, -7, 1, -7, -7]
    assert args["precursor_row_indices_out"].tolist() == [0, -7, 1, -7, -7]


@pytest.mark.parametrize("mutate, message", [
    (dict(candidate_precursor_indices=np.zeros(4, np.uint32)),
     "candidate_precursor_indices length (4) must match candidate_scores length (5)"),
    (dict(candidate_ranks=np.zeros(4, np.uint8)), "candidate_ranks length (4) must match candidate_scores length (5)"),
    (dict(precursor_elution_group_indices=np.zeros(3, np.int64)),
     "precursor_elution_group_indices length (3) must match precursor_indices length (2)"),
    (dict(precursor_decoys=np.zeros(1, np.int64)), "precursor_decoys length (1) must match precursor_indices length (2)"),
    (dict(precursor_row_indices_out=np.zeros(4, np.int64)),
     "precursor_row_indices_out capacity (4) must be at least candidate length (5)"),
    (dict(output_indices_out=np.zeros(3, np.int64)), "output_indices_out capacity (3) must be at least candidate length (5)"),
])
def test_routing_length_checks_write_nothing(mutate, message):
    args = routing_args([1.0] * 5, [7] * 5, [7, 9])
    args.update(mutate)
    before = [args[k].copy() for k in ("precursor_row_indices_out", "output_indices_out")]
    with pytest.raises(ValueError, match="^" + __import__("re").escape(message) + "$"):
        ex.prepare_extraction_candidates(**args)
    assert all(np.array_equal(b, args[k]) for b, k in zip(before, ("precursor_row_indices_out", "output_indices_out")))


def test_routing_argument_errors(analysis_panic):
    args = routing_args([1.0, 2.0], [7, 7], [7])
    bad = dict(args, candidate_scores=np.ones(4, np.float32)[::2])
    with pytest.raises(TypeError, match="not contiguous or is misaligned"):
        ex.prepare_extraction_candidates(**bad)
    with pytest.raises(TypeError):
        ex.prepare_extraction_candidates(**dict(args, candidate_scores=np.ones(2)))
    same = dict(args, output_indices_out=args["precursor_row_indices_out"])
    with pytest.raises(analysis_panic):
        ex.prepare_extraction_candidates(**same)


# ---------------------------------------------------------------------------
# prepare_extract_candidate

DELTA = 1.0033548378


def query_args(**kw):
    n = kw.pop("n_frags", 6)
    args = dict(output_index=5, rank=2, scan_start=0, scan_stop=2, scan_center=1, rt_start=0.1, rt_stop=9.5,
                rt_observed=4.25, precursor_index=77, charge=2, precursor_mz=500.0, n_aas=12,
                isotopes=np.array([1.0, 0.6, 0.3], np.float32),
                theoretical_fragment_mzs=np.linspace(200, 700, n), fragment_mzs=np.linspace(200, 700, n) + 0.001,
                fragment_ints=np.arange(1, n + 1, dtype=np.float32), fragment_ids=np.arange(n, dtype=np.int32),
                fragment_cardinality=np.ones(n, np.uint8), top_k_isotopes=3, top_k_fragments=4,
                exclude_shared_ions=False, delta_mz=0.5)
    args.update(kw)
    return args


def test_prepare_extract_candidate_valid_query():
    head, ids, rts, iso_ints, iso_mzs, frags, bounds = ex.prepare_extract_candidate(**query_args())
    assert head == (True, 77, 2, 12) and ids == (5, 0, 2, 1)
    assert rts == (float(np.float32(0.1)), float(np.float32(9.5)), 4.25) and rts[0] != 0.1
    np.testing.assert_array_equal(iso_ints, np.array([1.0, 0.6, 0.3], np.float32))
    assert iso_mzs.tolist() == [500.0, 500.0 + DELTA / 2, 500.0 + DELTA]
    assert bounds == (499.5, 500.5 + DELTA)
    assert [f.dtype for f in frags] == [np.float64, np.float64, np.float32, np.int32, np.uint8]
    assert frags[3].tolist() == [5, 4, 3, 2]  # the four most intense, most intense first


@pytest.mark.parametrize("kw, head, n_iso, bounds", [
    (dict(isotopes=np.zeros(0, np.float32)), (False, 77, 2, 12), 0, (0.0, 0.0)),
    (dict(top_k_isotopes=0), (True, 77, 2, 12), 0, (np.inf, -np.inf)),
    (dict(top_k_isotopes=2), (True, 77, 2, 12), 2, (499.5, 500.5 + DELTA / 2)),
    (dict(top_k_isotopes=5), (True, 77, 2, 12), 3, (499.5, 500.5 + DELTA)),
    (dict(charge=-2), (True, 77, 2, 12), 3, (499.5 - DELTA, 500.5)),
    (dict(n_frags=3), (False, 77, 2, 12), 0, (0.0, 0.0)),
    (dict(n_frags=4), (True, 77, 2, 12), 3, (499.5, 500.5 + DELTA)),
    (dict(n_aas=300), (True, 77, 2, 44), 3, (499.5, 500.5 + DELTA)),
    (dict(n_aas=-1), (True, 77, 2, 255), 3, (499.5, 500.5 + DELTA)),
])
def test_prepare_extract_candidate_table(kw, head, n_iso, bounds):
    r = ex.prepare_extract_candidate(**query_args(**kw))
    assert r[0] == head and len(r[3]) == len(r[4]) == n_iso and r[6] == bounds
    if not head[0]:
        assert r[1] == (5, 0, 0, 0) and r[2] == (0.0, 0.0, 0.0) and all(len(f) == 0 for f in r[5])


def test_prepare_extract_candidate_errors(analysis_panic):
    with pytest.raises(OverflowError):
        ex.prepare_extract_candidate(**query_args(rank=256))
    with pytest.raises(OverflowError):
        ex.prepare_extract_candidate(**query_args(precursor_index=-1))
    with pytest.raises(TypeError, match="not contiguous or is misaligned"):
        ex.prepare_extract_candidate(**query_args(isotopes=np.ones(6, np.float32)[::2]))
    assert not ex.prepare_extract_candidate(**query_args(isotopes=np.ones(6, np.float32)[:0:2]))[0][0]
    ints = np.arange(1, 7, dtype=np.float32)
    ints[2] = np.nan
    with pytest.raises(analysis_panic, match="NaN intensity in fragment filter"):
        ex.prepare_extract_candidate(**query_args(fragment_ints=ints))


# ---------------------------------------------------------------------------
# parallel_extract on the retention-time road

import os
import subprocess
import sys

from quorvane.native._lib import candidate_batch, precursor_batch, xic_loader

MS2 = np.array([[400, 500], [500, 600], [600, 700], [700, 800]], np.float32)
N_CYCLES = 100


def rt_run(seed=7, glyco_ids=False):
    """1 MS1 + 4 MS2 windows over 100 cycles; precursor 0 elutes at rt 50, precursor 1 has no signal."""
    rng = np.random.default_rng(seed)
    prec_mz = np.array([550.3, 650.2])
    frag_mz = [np.sort(rng.uniform(200, 1200, 9)) for _ in range(2)]
    frag_int = [rng.uniform(0.2, 1.0, 9).astype(np.float32) for _ in range(2)]
    iso = np.array([1.0, 0.55, 0.2], np.float32)
    windows = []
    for w in range(5):
        rts = (np.arange(N_CYCLES) + 0.2 * w).astype(np.float32)
        mzs, ints, last = [], [], []
        for t in rts:
            m = [rng.uniform(150, 1300, 25)]
            i = [rng.uniform(5, 40, 25)]
            e = 5e4 * np.exp(-((t - 50.0) ** 2) / (2 * 3.0 ** 2))
            if e > 1:
                if w == 0:
                    m.append(prec_mz[0] + np.arange(3) * DELTA / 2)
                    i.append(e * iso)
                elif MS2[w - 1, 0] <= prec_mz[0] < MS2[w - 1, 1]:
                    m.append(frag_mz[0])
                    i.append(e * frag_int[0])
            m, i = np.concatenate(m).astype(np.float32), np.concatenate(i).astype(np.float32)
            o = np.argsort(m, kind="stable")
            mzs.append(m[o]), ints.append(i[o]), last.append(len(m))
        windows.append((rts, np.concatenate(mzs), np.concatenate(ints), np.cumsum(last).astype(np.int64)))
    ids = [(np.arange(9) % 2 << 28 | (np.arange(9) + 1) << 16).astype(np.int32) for _ in range(2)]
    if glyco_ids:  # precursor 0: two type-9 and one type-10 fragment; precursor 1: glyco fragments only
        as_id = lambda t, n: np.uint32((t << 28) | (n << 16)).view(np.int32)  # noqa: E731
        ids[0][1], ids[0][4], ids[0][6] = as_id(9, 1), as_id(9, 2), as_id(10, 1)
        ids[1][:] = as_id(9, 3)
    lib = dict(charges=np.array([2, 2], np.int32), rts=np.zeros(2, np.float32), mobilities=np.zeros(2, np.float32),
               mzs=prec_mz, indices=np.array([11, 22], np.uint32), n_aas=np.array([9, 300], np.int64),
               quant=np.array([-1, -1], np.int64))
    batch = precursor_batch.create_precursor_batch(
        lib["charges"], lib["rts"], lib["mobilities"], lib["mzs"], lib["indices"], lib["n_aas"], lib["quant"],
        np.zeros(2, np.int64), np.zeros(2, np.int64), [iso, iso], [np.ones(9, np.uint8)] * 2,
        [f.astype(np.float64) for f in frag_mz], [f.astype(np.float64) for f in frag_mz], frag_int, ids)
    return windows, batch, lib


# (precursor row, rt_start, rt_stop, rt_center): the signal, the silent precursor, a noise stretch
CANDIDATES = [(0, 40.0, 60.0, 50.0), (1, 40.0, 60.0, 50.0), (0, 10.0, 25.0, 17.0)]


def candidates(lib, rows=CANDIDATES, ion_mobility=False, keep_all=False):
    """The candidate batch and its valid candidates: scores 3, 2, 1, 0, ... (only the first three are
    kept), or all 1 with keep_all."""
    cb = candidate_batch.CandidateBatch(len(rows), ion_mobility=ion_mobility)
    for i, (p, a, b, c) in enumerate(rows):
        cb.precursor_indices[i] = lib["indices"][p]
        cb.ranks[i] = i % 256
        cb.scores[i] = 1.0 if keep_all else 3.0 - i
        cb.rt_starts[i], cb.rt_stops[i], cb.rt_centers[i] = a, b, c
        cb.scan_starts[i], cb.scan_stops[i], cb.scan_centers[i] = 0, 1, 0
    valid, _, _ = ex.prepare_extraction_candidates(
        cb.scores, cb.precursor_indices, cb.ranks, lib["indices"], np.zeros(2, np.int64), np.zeros(2, np.int64),
        cb.precursor_row_indices, cb.output_indices)
    return cb, valid


# Every window is a routing row (the MS1 row's isolation range overlaps no precursor), so the feature
# kernel's frame grid, every n_rows-th retention time of the run, is one time per cycle.
MZ_RANGES = np.vstack([[[-2.0, -1.0]], MS2]).astype(np.float32)
REFERENCE_RTS = np.sort((np.arange(N_CYCLES)[:, None] + 0.2 * np.arange(5)).ravel()).astype(np.float32)


def extract_args(index, batch, cb, valid, **kw):
    args = dict(spectra=index, rts=REFERENCE_RTS, has_ms1=True, mz_ranges=MZ_RANGES,
                window_precursor_indices=np.arange(5, dtype=np.int64), window_indices=np.arange(5, dtype=np.int64),
                scan_indices=np.zeros(0, np.int32), mobilities=np.zeros(1, np.float32), cycle=None, top_k_isotopes=3,
                top_k_fragments=12, fragment_mz_tolerance=15.0, precursor_mz_tolerance=15.0, maximum_window_size=5,
                use_all_fragments=False, exclude_shared_ions=False, delta_mz=0.5, precursors=batch, candidate=cb,
                valid_indices=valid, n_features=64, glyco=False, ms2_detection_floor=1.0)
    args.update(kw)
    return args


PSM_FIELDS = ["valid", "precursor_indices", "precursor_n_aas", "ranks", "quant_window_indices", "features",
              "fragment_precursor_indices", "theoretical_fragment_mzs", "fragment_mzs", "fragment_mzs_observed",
              "fragment_heights", "fragment_intensities", "fragment_mass_errors", "fragment_correlations",
              "fragment_ids"]


def psm_arrays(out):
    return {f: getattr(out, f).copy() for f in PSM_FIELDS}


def assert_psm_equal(a, b):
    for f in PSM_FIELDS:
        np.testing.assert_array_equal(a[f], b[f], err_msg=f)


def ppm_bounds(mz, tol, width):
    c = tol / 1e6
    lo, hi = np.float32(1 - c), np.float32(1 + c)
    if width == 64:
        return np.column_stack([mz * np.float64(lo), mz * np.float64(hi)])
    m = np.asarray(mz, np.float32)
    return np.column_stack([m * lo, m * hi])


def reference_row(index, batch_args, cand, n_features=64, **kw):
    """A driver row composed from the query, SpectraIndex.get_dense and the feature kernel."""
    p, a, b, c = cand
    isotopes, theo, mzs, ints, ids, cards = batch_args[p]
    q = ex.prepare_extract_candidate(0, 0, 0, 1, 0, a, b, c, 0, 2, batch_args["mzs"][p], 0, isotopes, theo, mzs, ints,
                                     ids, cards, 3, 12, False, 0.5)
    (valid, pidx, _, _), (_, s0, s1, sc), (ra, rb, ro), iso_ints, iso_mzs, frags, (lo, hi) = q
    assert valid
    pre = index.get_dense(np.array([0]), ppm_bounds(iso_mzs, 15.0, 64).astype(np.float32), ra, rb)
    rows = [r for r in range(5) if MZ_RANGES[r, 1] >= lo and hi >= MZ_RANGES[r, 0]]
    frag = index.get_dense(np.array(rows), ppm_bounds(frags[1].astype(np.float32), 15.0, 32), ra, rb)
    dup = lambda x: np.ascontiguousarray(np.repeat(x[:, :, :, None, :], 2, axis=3))  # noqa: E731
    return ex.extract_candidate_features(
        dup(pre), dup(frag), np.array(rows, np.int64), s0, s1, sc, ra, rb, ro, iso_ints, iso_mzs, *frags, False, MZ_RANGES,
        np.zeros(1, np.float32), REFERENCE_RTS, 5, False, 0.05, batch_args["indices"][p], batch_args["n_aas"][p], -1,
        n_features, 1.0)


def library_cells(batch, lib):
    cells = {p: (batch.isotopes[p], batch.theoretical_fragment_mzs[p], batch.fragment_mzs[p], batch.fragment_ints[p],
                 batch.fragment_ids[p], batch.fragment_cardinality[p]) for p in range(2)}
    cells.update(mzs=lib["mzs"], indices=lib["indices"], n_aas=lib["n_aas"])
    return cells


@pytest.fixture(scope="module")
def rt_setup():
    windows, batch, lib = rt_run()
    return windows, batch, lib, xic_loader.build_csr_spectra_index(windows)


def test_rt_rows_equal_the_kernel_on_dense_blocks(rt_setup):
    windows, batch, lib, index = rt_setup
    cb, valid = candidates(lib)
    out = psm_arrays(ex.parallel_extract(**extract_args(index, batch, cb, valid)))
    cells = library_cells(batch, lib)
    for row, cand in enumerate(CANDIDATES):
        ref = reference_row(index, cells, cand)
        assert out["valid"][row] == ref[0], row
        np.testing.assert_array_equal(out["features"][row], ref[1])
        assert out["quant_window_indices"][row] == ref[2]
        for f, r in zip(PSM_FIELDS[6:13] + ["fragment_ids", "fragment_correlations"], ref[3:]):
            n = len(r)
            np.testing.assert_array_equal(out[f][row, :n], r, err_msg=f)
            assert not out[f][row, n:].any()
        # identity written for valid and rejected rows alike
        assert out["precursor_indices"][row] == lib["indices"][cand[0]] and out["ranks"][row] == row
        assert out["precursor_n_aas"][row] == lib["n_aas"][cand[0]] % 256
    # the eluting precursor is extracted at its apex, in the window holding its m/z; the silent
    # precursor and the noise stretch are rejected with fresh rows
    assert out["valid"].tolist() == [True, False, False] and out["quant_window_indices"][0] == 2
    assert out["features"][0, 2] == 50.0
    assert not out["features"][1].any() and out["quant_window_indices"][1] == -1


def test_rt_layouts_workers_and_order_agree(rt_setup):
    from _spectra_builders import csr_to_csc
    windows, batch, lib, index = rt_setup
    cb, valid = candidates(lib)
    ref = psm_arrays(ex.parallel_extract(**extract_args(index, batch, cb, valid)))
    csc = xic_loader.build_csc_spectra_index([csr_to_csc(w, np.arange(100.0, 1400.0, 50.0, dtype=np.float32))
                                              for w in windows])
    assert_psm_equal(psm_arrays(ex.parallel_extract(**extract_args(csc, batch, cb, valid))), ref)
    assert_psm_equal(psm_arrays(ex.parallel_extract(**extract_args(index, batch, cb, valid[::-1].copy()))), ref)


def test_rt_results_do_not_depend_on_worker_count(tmp_path):
    code = (
        "import sys, hashlib; sys.path.insert(0, %r); import test_extraction_driver as t; import numpy as np\n"
        "w, b, lib = t.rt_run(); idx = t.xic_loader.build_csr_spectra_index(w)\n"
        "cb, v = t.candidates(lib, t.CANDIDATES * 20)\n"
        "o = t.psm_arrays(t.ex.parallel_extract(**t.extract_args(idx, b, cb, v)))\n"
        "print(hashlib.sha256(b''.join(o[f].tobytes() for f in t.PSM_FIELDS)).hexdigest())\n"
    ) % os.path.dirname(__file__)
    digests = set()
    for n in ("1", "4"):
        env = dict(os.environ, QUORVANE_NUM_THREADS=n)
        r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=os.path.dirname(__file__))
        assert r.returncode == 0, r.stderr
        digests.add(r.stdout.strip())
    assert len(digests) == 1


def test_rt_edge_calls(rt_setup):
    windows, batch, lib, index = rt_setup
    cb, valid = candidates(lib)
    empty = ex.parallel_extract(**extract_args(index, batch, cb, np.zeros(0, np.int64), has_ms1=False))
    assert empty.features.shape == (0, 64) and empty.fragment_ids.shape == (0, 12)
    with pytest.raises(ValueError, match="^No MS1 spectra$"):
        ex.parallel_extract(**extract_args(index, batch, cb, valid, has_ms1=False))
    out = ex.parallel_extract(**extract_args(index, batch, cb, valid, top_k_fragments=0))
    assert out.fragment_ids.shape == (3, 0)
    a = ex.parallel_extract(**extract_args(index, batch, cb, valid))
    b = ex.parallel_extract(**extract_args(index, batch, cb, valid))
    assert a is not b and a.features is not b.features
    np.testing.assert_array_equal(a.features, b.features)


def test_duplicate_listing_owns_the_row(rt_setup):
    """A candidate listed twice, or a rejected one mapped onto an extracted row, leaves one whole outcome."""
    windows, batch, lib, index = rt_setup
    cb, valid = candidates(lib)
    ref = psm_arrays(ex.parallel_extract(**extract_args(index, batch, cb, valid)))
    twice = psm_arrays(ex.parallel_extract(**extract_args(index, batch, cb, np.array([0, 0, 1, 2]))))
    for f in PSM_FIELDS:
        np.testing.assert_array_equal(twice[f][:3], ref[f][:3], err_msg=f)
    cb.output_indices[1] = 0  # the rejected candidate now names row 0 after the extracted one
    mixed = psm_arrays(ex.parallel_extract(**extract_args(index, batch, cb, valid)))
    assert not mixed["valid"][0] and not mixed["features"][0].any() and mixed["quant_window_indices"][0] == -1
    assert mixed["precursor_indices"][0] == lib["indices"][1]


def test_rows_across_candidate_blocks(rt_setup):
    """A call of several thousand candidates (run in more than one block) writes the rows of the small
    call, and a row named again in a later block belongs to the later outcome."""
    windows, batch, lib, index = rt_setup
    cb, valid = candidates(lib)
    ref = psm_arrays(ex.parallel_extract(**extract_args(index, batch, cb, valid)))
    n = 1400
    cb, valid = candidates(lib, CANDIDATES * n, keep_all=True)
    assert len(valid) == 3 * n
    big = psm_arrays(ex.parallel_extract(**extract_args(index, batch, cb, valid)))
    ranks = np.arange(3 * n) % 256
    np.testing.assert_array_equal(big["ranks"], ranks)
    for f in PSM_FIELDS:
        if f != "ranks":
            np.testing.assert_array_equal(big[f], np.concatenate([ref[f]] * n), err_msg=f)
    cb.output_indices[len(valid) - 1] = 0  # the last candidate (rejected) also names row 0
    mixed = psm_arrays(ex.parallel_extract(**extract_args(index, batch, cb, valid)))
    assert not mixed["valid"][0] and not mixed["features"][0].any() and mixed["ranks"][0] == (len(valid) - 1) % 256
    assert_psm_equal({f: mixed[f][1:-1] for f in PSM_FIELDS}, {f: big[f][1:-1] for f in PSM_FIELDS})
    # no outcome names the last row any more: it stays a fresh row
    assert not mixed["precursor_indices"][-1] and mixed["quant_window_indices"][-1] == -1


def bad_rt(kind):
    """Mutations of the valid call: (kwargs changes, candidate-batch edits)."""
    table = {
        "strided rts": (dict(rts=np.repeat(REFERENCE_RTS, 2)[::2]), None),
        "negative top_k": (dict(top_k_fragments=-1), None),
        "candidate past the end": (dict(valid_indices=np.array([0, 3])), None),
        "negative candidate": (dict(valid_indices=np.array([-1])), None),
        "precursor row": (None, lambda cb: (cb.precursor_row_indices.__setitem__(1, 2),
                                            cb.output_indices.__setitem__(1, -1))),
        "negative output": (None, lambda cb: cb.output_indices.__setitem__(2, -1)),
        "output past n_psm": (dict(valid_indices=np.array([0, 2])), None),
        "three mz_ranges columns": (dict(mz_ranges=np.zeros((5, 3), np.float32)), None),
        "no windows": (dict(spectra=xic_loader.build_csr_spectra_index([])), None),
        "short routing": (dict(window_indices=np.arange(4, dtype=np.int64)), None),
        "window number": (dict(window_precursor_indices=np.array([0, 1, 2, 3, 7])), None),
    }
    return table[kind]


@pytest.mark.parametrize("kind, exc, message", [
    ("strided rts", TypeError, "The given array is not contiguous or is misaligned."),
    ("negative top_k", ValueError, "psm fragment arrays must have at least top_k_fragments columns"),
    ("candidate past the end", ValueError, "valid_indices out of range [0, n_candidates)"),
    ("negative candidate", ValueError, "valid_indices out of range [0, n_candidates)"),
    ("precursor row", ValueError, "precursor_row_indices out of range [0, n_precursors)"),
    ("negative output", ValueError, "output_indices out of range [0, n_psm)"),
    ("output past n_psm", ValueError, "output_indices out of range [0, n_psm)"),
    ("three mz_ranges columns", ValueError, "mz_ranges must have 2 columns"),
    ("no windows", ValueError, "SpectraIndex must describe at least one window"),
    ("short routing", ValueError, "window_precursor_indices / window_indices shorter than mz_ranges rows"),
    ("window number", ValueError, "window_precursor_indices out of range [0, n_windows)"),
])
def test_rt_checks_in_order(rt_setup, kind, exc, message):
    windows, batch, lib, index = rt_setup
    cb, valid = candidates(lib)
    kw, edit = bad_rt(kind)
    if edit:
        edit(cb)
    with pytest.raises(exc) as e:
        ex.parallel_extract(**extract_args(index, batch, cb, valid, **(kw or {})))
    assert str(e.value) == message


def test_rt_conversion_and_feature_width_faults(rt_setup, analysis_panic):
    windows, batch, lib, index = rt_setup
    cb, valid = candidates(lib)
    with pytest.raises(TypeError):
        ex.parallel_extract(**extract_args(index, batch, cb, valid, scan_indices=np.zeros(0, np.float32)))
    with pytest.raises(TypeError):
        ex.parallel_extract(**extract_args(index, batch, batch, valid))
    with pytest.raises(OverflowError):
        ex.parallel_extract(**extract_args(index, batch, cb, valid, n_features=-1))
    with pytest.raises(analysis_panic):
        ex.parallel_extract(**extract_args(index, batch, cb, valid, n_features=60))
    # a narrow feature width only faults once a candidate is extracted
    cb, valid = candidates(lib, CANDIDATES[1:])
    assert ex.parallel_extract(**extract_args(index, batch, cb, valid, n_features=60)).features.shape == (2, 60)


@pytest.fixture(scope="module")
def glyco_setup():
    windows, batch, lib = rt_run(glyco_ids=True)
    return windows, batch, lib, xic_loader.build_csr_spectra_index(windows)


def test_glyco_pass_columns(glyco_setup, analysis_panic):
    windows, batch, lib, index = glyco_setup
    cb, valid = candidates(lib)
    plain = ex.parallel_extract(**extract_args(index, batch, cb, valid, n_features=72))
    glyco = ex.parallel_extract(**extract_args(index, batch, cb, valid, n_features=72, glyco=True))
    ids = batch.fragment_ids[0].view(np.uint32)
    backbone = ids[(ids >> 28 != 9) & (ids >> 28 != 10)]
    # the first pass sees the backbone fragments only: its fragment columns hold none of the glyco ids
    kept = glyco.fragment_ids[0][glyco.fragment_ids[0] != 0]
    assert glyco.valid[0] and set(kept) <= set(backbone) and len(kept) == len(backbone)
    assert not plain.features[0, 64:].any()
    # column 64: observed over library type-9 fragments (both elute with the precursor)
    assert glyco.features[0, 64] == 1.0 and glyco.features[0, 65] == 1.0 and glyco.features[0, 66] == 1.0
    assert 0 < glyco.features[0, 69] < 1 and 0 < glyco.features[0, 70] < 1
    # a precursor whose fragments are all glyco types has no backbone query: rejected
    assert not glyco.valid[1] and glyco.precursor_indices[1] == lib["indices"][1]
    widths = {}
    for n in (67, 68, 71):
        widths[n] = ex.parallel_extract(**extract_args(index, batch, cb, valid, n_features=n, glyco=True)).features[0]
        np.testing.assert_array_equal(widths[n][:64], glyco.features[0, :64])
    np.testing.assert_array_equal(widths[67][64:67], glyco.features[0, 64:67])
    np.testing.assert_array_equal(widths[71][64:69], glyco.features[0, 64:69])
    assert not widths[68][67] and not widths[71][69:].any()
    with pytest.raises(analysis_panic):
        ex.parallel_extract(**extract_args(index, batch, cb, valid, n_features=66, glyco=True))


# ---------------------------------------------------------------------------
# parallel_extract on the ion-mobility road

N_SCANS, N_SLOTS, IM_CYCLES = 20, 3, 30
FRAME_RTS = (np.arange(N_SLOTS * IM_CYCLES) * 0.1).astype(np.float32)
MOBILITIES = np.linspace(1.3, 0.7, N_SCANS).astype(np.float32)


def im_bounds(slot, scan):
    return [(-2.0, -1.0), (500.0 + 0.5 * scan, 600.0 + 0.5 * scan), (600.0 + 0.5 * scan, 700.0 + 0.5 * scan)][slot]


def im_run(seed=3, ms1_scans=range(N_SCANS), extra_window_scan=None, poison=None, rts_of=None):
    """A cycle of 1 MS1 + 2 MS2 slots x 20 scans, one index window per (slot, scan), 30 cycles.

    Precursor 0 (m/z 550.3) elutes at cycle 15 and scan 10 (a product Gaussian); precursor 1 is silent.
    `poison` = (slot, scan, cycle, value) sets the first signal peak of that spectrum to value.
    `rts_of(window number, rts)` replaces a window's retention times.
    """
    rng = np.random.default_rng(seed)
    windows_, prec = rt_run(seed)[1:], 550.3
    batch, lib = windows_
    frag_mz = batch.fragment_mzs[0].astype(np.float32)
    frag_int = batch.fragment_ints[0]
    iso = batch.isotopes[0]
    windows, mz_ranges, slots, scans = [], [], [], []
    for slot in range(N_SLOTS):
        for scan in range(N_SCANS):
            if slot == 0 and scan not in ms1_scans:
                continue
            frames = np.arange(IM_CYCLES) * N_SLOTS + slot
            mzs, ints, last = [], [], []
            for k in range(IM_CYCLES):
                m, i = [rng.uniform(150, 1300, 6)], [rng.uniform(1, 10, 6)]
                e = 4e4 * np.exp(-((k - 15) ** 2) / (2 * 2.5 ** 2) - ((scan - 10) ** 2) / (2 * 2.0 ** 2))
                if e > 1:
                    if slot == 0:
                        m.append(prec + np.arange(3) * DELTA / 2), i.append(e * iso)
                    elif im_bounds(slot, scan)[0] <= prec < im_bounds(slot, scan)[1]:
                        m.append(frag_mz), i.append(e * frag_int)
                    if poison is not None and poison[:3] == (slot, scan, k):
                        i[1] = i[1].astype(np.float32)
                        i[1][0] = poison[3]
                m, i = np.concatenate(m).astype(np.float32), np.concatenate(i).astype(np.float32)
                o = np.argsort(m, kind="stable")
                mzs.append(m[o]), ints.append(i[o]), last.append(len(m))
            rts = FRAME_RTS[frames] if rts_of is None else rts_of(len(windows), FRAME_RTS[frames])
            windows.append((rts, np.concatenate(mzs), np.concatenate(ints), np.cumsum(last).astype(np.int64)))
            mz_ranges.append(im_bounds(slot, scan)), slots.append(slot), scans.append(scan)
    if extra_window_scan is not None:  # a far-away scan label with one empty window
        windows.append((FRAME_RTS[:1], np.zeros(0, np.float32), np.zeros(0, np.float32), np.zeros(1, np.int64)))
        mz_ranges.append((-2.0, -1.0)), slots.append(0), scans.append(extra_window_scan)
    cycle = np.array([[[im_bounds(s, c) for c in range(N_SCANS)] for s in range(N_SLOTS)]], np.float32)
    routing = dict(mz_ranges=np.array(mz_ranges, np.float32), window_precursor_indices=np.array(slots, np.int64),
                   window_indices=np.arange(len(slots), dtype=np.int64), scan_indices=np.array(scans, np.int32),
                   cycle=cycle)
    return xic_loader.build_csr_spectra_index(windows), batch, lib, routing


# (precursor row, frame start, frame stop, frame centre, scan start, scan stop, scan centre)
IM_CANDIDATES = [(0, 30, 60, 45, 5, 16, 10), (1, 30, 60, 45, 5, 16, 10), (0, 30, 60, 45, 14, 20, 17)]


def im_candidates(lib, rows=IM_CANDIDATES):
    cb = candidate_batch.CandidateBatch(len(rows), ion_mobility=True)
    for i, (p, f0, f1, fc, s0, s1, sc) in enumerate(rows):
        cb.precursor_indices[i] = lib["indices"][p]
        cb.ranks[i], cb.scores[i] = i, 3.0 - i
        cb.rt_start_indices[i], cb.rt_stop_indices[i], cb.rt_center_indices[i] = f0, f1, fc
        cb.scan_starts[i], cb.scan_stops[i], cb.scan_centers[i] = s0, s1, sc
    valid, _, _ = ex.prepare_extraction_candidates(
        cb.scores, cb.precursor_indices, cb.ranks, lib["indices"], np.zeros(2, np.int64), np.zeros(2, np.int64),
        cb.precursor_row_indices, cb.output_indices)
    return cb, valid


def im_args(index, batch, cb, valid, routing, **kw):
    args = extract_args(index, batch, cb, valid, rts=FRAME_RTS, mobilities=MOBILITIES, **routing)
    args.update(kw)
    return args


@pytest.fixture(scope="module")
def im_setup():
    return im_run(ms1_scans=range(14))


def test_im_rows(im_setup):
    index, batch, lib, routing = im_setup
    cb, valid = im_candidates(lib)
    out = ex.parallel_extract(**im_args(index, batch, cb, valid, routing, n_features=72))
    # the eluting precursor is extracted; the silent one is rejected; the third candidate's scans
    # (14-19) hold fragment windows but no MS1-slot window: rejected
    assert out.valid.tolist() == [True, False, False]
    assert (out.quant_window_indices == -1).all()
    f = out.features[0]
    assert f[0] == MOBILITIES[5] - MOBILITIES[15] and f[1] == FRAME_RTS[59] - FRAME_RTS[30]
    assert f[2] == FRAME_RTS[45] and f[3] == MOBILITIES[10]
    assert f[4] > 0 and f[17] == 1.0 and not f[61:].any()  # one observation: slot 1
    assert out.precursor_indices.tolist() == [11, 22, 11] and out.ranks.tolist() == [0, 1, 2]
    kept = out.fragment_ids[0][out.fragment_heights[0] > 0]
    assert len(kept) >= 4 and (out.fragment_precursor_indices[0][:len(kept)] == 11).all()


def test_im_scan_pre_index_equals_row_walk(im_setup):
    index, batch, lib, routing = im_setup
    cb, valid = im_candidates(lib)
    ref = psm_arrays(ex.parallel_extract(**im_args(index, batch, cb, valid, routing)))
    # a far-away scan label makes the per-call pre-index too sparse: the plain row walk runs instead
    index2, batch2, lib2, routing2 = im_run(ms1_scans=range(14), extra_window_scan=1 << 30)
    cb2, valid2 = im_candidates(lib2)
    assert_psm_equal(psm_arrays(ex.parallel_extract(**im_args(index2, batch2, cb2, valid2, routing2))), ref)


def halving_count(a, x):
    """The count of a's values below x that the halving search gives, whatever a holds."""
    base, n = 0, len(a)
    while n > 1:
        half = n // 2
        base += half if a[base + half] < x else 0
        n -= half
    return base + int(n == 1 and a[base] < x)


def test_im_row_searches_on_disordered_rts():
    # Windows whose times are shuffled, hold NaN or ties, searched side by side: each must gather
    # what the same window with sorted times and the same two counts gathers.
    rng = np.random.default_rng(11)
    rt_a, rt_b = FRAME_RTS[30], FRAME_RTS[60]  # the frame bounds of every candidate
    disordered = {}

    def messy(w, rts):
        kind = w % 4
        if kind == 0:
            return rts
        a = rts[::-1].copy() if kind == 1 else rng.permutation(rts)
        if kind == 3:
            a[rng.choice(len(a), 12, replace=False)] = np.r_[np.full(10, np.nan), a[:2]]
        disordered[w] = a
        return a

    def sorted_like(w, rts):
        a = disordered.get(w)
        if a is None:
            return rts
        j0, k0 = halving_count(a, rt_a), halving_count(a, rt_b)
        if k0 <= j0:
            j0 = k0 = 0
        return np.r_[np.full(j0, rt_a - 1), np.full(k0 - j0, rt_a), np.full(len(a) - k0, rt_b)].astype(np.float32)

    messy_run = im_run(ms1_scans=range(14), rts_of=messy)
    assert any(np.isnan(a).any() for a in disordered.values())
    sorted_run = im_run(ms1_scans=range(14), rts_of=sorted_like)
    outs = []
    for index, batch, lib, routing in (messy_run, sorted_run):
        cb, valid = im_candidates(lib)
        outs.append(psm_arrays(ex.parallel_extract(**im_args(index, batch, cb, valid, routing))))
    assert_psm_equal(*outs)
    assert outs[0]["valid"].any()


def test_im_glyco_widths(im_setup, analysis_panic):
    index, batch, lib, routing = im_setup
    cb, valid = im_candidates(lib)
    out = ex.parallel_extract(**im_args(index, batch, cb, valid, routing, n_features=72, glyco=True))
    plain = ex.parallel_extract(**im_args(index, batch, cb, valid, routing, n_features=72))
    np.testing.assert_array_equal(out.features[:, :64], plain.features[:, :64])
    assert out.features[0, 66] == 1.0  # every kept fragment with an id has a positive area
    with pytest.raises(analysis_panic):
        ex.parallel_extract(**im_args(index, batch, cb, valid, routing, n_features=66, glyco=True))


def im_mutation(kind, routing):
    r = dict(routing)
    n = len(r["scan_indices"])
    table = {
        "csc index": dict(spectra=xic_loader.build_csc_spectra_index([]), mz_ranges=np.zeros((1, 3), np.float32)),
        "rt batch": dict(candidate=candidate_batch.CandidateBatch(3), mz_ranges=np.zeros((1, 3), np.float32)),
        "three columns": dict(mz_ranges=np.zeros((n, 3), np.float32), window_indices=np.zeros(0, np.int64)),
        "short routing": dict(window_indices=np.zeros(n - 1, np.int64)),
        "rows per window": dict(mz_ranges=r["mz_ranges"][:-1]),
        "scan per window": dict(scan_indices=r["scan_indices"][:-1]),
        "empty rts": dict(rts=np.zeros(0, np.float32)),
        "cycle last axis": dict(cycle=np.zeros((1, 3, 20, 1), np.float32)),
        "cycle no slot": dict(cycle=np.zeros((1, 0, 20, 2), np.float32)),
        "slot past cycle": dict(cycle=np.zeros((1, 2, 20, 3), np.float32)),
        "frame stop": dict(rts=FRAME_RTS[:59]),
        "scan stop": dict(cycle=np.zeros((1, 3, 15, 2), np.float32)),
        "mobility grid": dict(mobilities=MOBILITIES[:10]),
    }
    return table[kind]


@pytest.mark.parametrize("kind, message", [
    ("csc index", "expected a CSR SpectraIndex, got layout csc"),
    ("rt batch", "this kernel requires an ion-mobility CandidateBatch (rt_start_indices missing); build it with "
                 "CandidateBatch(n_candidates, ion_mobility=True)"),
    ("three columns", "mz_ranges must have 2 columns"),
    ("short routing", "window_precursor_indices / window_indices shorter than mz_ranges rows"),
    ("rows per window", "mz_ranges must have one row per window"),
    ("scan per window", "scan_indices must have one entry per window"),
    ("empty rts", "rts (reference RT grid) must be non-empty"),
    ("cycle last axis", "cycle must have shape (>=1, >=1, n_scans, 2)"),
    ("cycle no slot", "cycle must have shape (>=1, >=1, n_scans, 2)"),
    ("slot past cycle", "window_precursor_indices out of range [0, cycle.shape[1])"),
    ("frame stop", "frame index columns out of range [0, rts.len())"),
    ("scan stop", "scan (mobility) index columns out of range"),
    ("mobility grid", "scan (mobility) index columns out of range"),
])
def test_im_checks_in_order(im_setup, kind, message):
    index, batch, lib, routing = im_setup
    cb, valid = im_candidates(lib)
    with pytest.raises(ValueError) as e:
        ex.parallel_extract(**im_args(index, batch, cb, valid, routing, **im_mutation(kind, routing)))
    assert str(e.value) == message


# ---------------------------------------------------------------------------
# One bad peak: its candidate is rejected, every other row stays as it was

# Candidates 0 and 1 of precursor 0 differ in their start only: the bad peak (cycle 41) lies in the
# window of candidate 0 alone.
POISON_CANDIDATES = [(0, 40.0, 60.0, 50.0), (0, 42.0, 60.0, 50.0), (1, 40.0, 60.0, 50.0)]
# The same on the ion-mobility road: frames 30-59 are cycles 10-19, frames 36-59 cycles 12-19.
IM_POISON_CANDIDATES = [(0, 30, 60, 45, 5, 16, 10), (0, 36, 60, 45, 5, 16, 10), (1, 30, 60, 45, 5, 16, 10)]


def poisoned_rt_windows(windows, window, mz, value, cycle=41):
    """A copy of the windows with the peak at `mz` (float32) of one spectrum set to value."""
    out = [tuple(a.copy() for a in w) for w in windows]
    rts, mzs, ints, last = out[window]
    lo = last[cycle - 1]
    k = lo + int(np.flatnonzero(mzs[lo:last[cycle]] == np.float32(mz))[0])
    ints[k] = value
    return out


def assert_only_row_rejected(out, ref, row):
    assert ref["valid"][row] and not out["valid"][row]
    assert not out["features"][row].any() and out["quant_window_indices"][row] == -1
    assert out["precursor_indices"][row] == ref["precursor_indices"][row]
    keep = np.arange(len(ref["valid"])) != row
    assert ref["valid"][keep].any()
    for f in PSM_FIELDS:
        np.testing.assert_array_equal(out[f][keep], ref[f][keep], err_msg=f)


@pytest.mark.parametrize("value", [np.inf, np.nan])
@pytest.mark.parametrize("block", ["precursor", "fragment"])
def test_rt_bad_peak_rejects_its_candidate_only(rt_setup, block, value):
    windows, batch, lib, index = rt_setup
    cb, valid = candidates(lib, POISON_CANDIDATES)
    ref = psm_arrays(ex.parallel_extract(**extract_args(index, batch, cb, valid)))
    # the monoisotopic peak in the MS1 window, or the first fragment in the MS2 window holding 550.3
    window, mz = (0, lib["mzs"][0]) if block == "precursor" else (2, batch.fragment_mzs[0][0])
    bad = xic_loader.build_csr_spectra_index(poisoned_rt_windows(windows, window, mz, value))
    assert_only_row_rejected(psm_arrays(ex.parallel_extract(**extract_args(bad, batch, cb, valid))), ref, 0)


@pytest.mark.parametrize("value", [np.inf, np.nan])
@pytest.mark.parametrize("slot", [0, 1])
def test_im_bad_peak_rejects_its_candidate_only(im_setup, slot, value):
    index, batch, lib, routing = im_setup
    cb, valid = im_candidates(lib, IM_POISON_CANDIDATES)
    ref = psm_arrays(ex.parallel_extract(**im_args(index, batch, cb, valid, routing)))
    bad = im_run(ms1_scans=range(14), poison=(slot, 10, 11, value))
    cb, valid = im_candidates(bad[2], IM_POISON_CANDIDATES)
    assert_only_row_rejected(psm_arrays(ex.parallel_extract(**im_args(bad[0], bad[1], cb, valid, bad[3]))), ref, 0)


def huge_library_batch(batch, lib):
    """The run's library with precursor 0's fragment intensities at 3e38: finite, but any two sum
    to +inf in float32."""
    cells = [list(getattr(batch, k)) for k in ("isotopes", "fragment_cardinality", "fragment_mzs",
                                                "theoretical_fragment_mzs", "fragment_ints", "fragment_ids")]
    cells[4][0] = np.full_like(cells[4][0], 3e38)
    return precursor_batch.create_precursor_batch(
        lib["charges"], lib["rts"], lib["mobilities"], lib["mzs"], lib["indices"], lib["n_aas"], lib["quant"],
        np.zeros(2, np.int64), np.zeros(2, np.int64), *cells)


@pytest.mark.parametrize("road", ["rt", "im"])
def test_infinite_library_sum_rejects_its_candidates(rt_setup, im_setup, road):
    if road == "rt":
        windows, batch, lib, index = rt_setup
        cb, valid = candidates(lib, POISON_CANDIDATES)
        call = lambda b: psm_arrays(ex.parallel_extract(**extract_args(index, b, cb, valid)))  # noqa: E731
    else:
        index, batch, lib, routing = im_setup
        cb, valid = im_candidates(lib, IM_POISON_CANDIDATES)
        call = lambda b: psm_arrays(ex.parallel_extract(**im_args(index, b, cb, valid, routing)))  # noqa: E731
    ref = call(batch)
    out = call(huge_library_batch(batch, lib))
    # every candidate of precursor 0 is rejected with a fresh row; precursor 1's row is unchanged
    p0 = np.array([c[0] == 0 for c in (POISON_CANDIDATES if road == "rt" else IM_POISON_CANDIDATES)])
    assert ref["valid"][p0].any() and not out["valid"][p0].any()
    assert not out["features"][p0].any() and (out["quant_window_indices"][p0] == -1).all()
    np.testing.assert_array_equal(out["precursor_indices"], ref["precursor_indices"])
    for f in PSM_FIELDS:
        np.testing.assert_array_equal(out[f][~p0], ref[f][~p0], err_msg=f)


SELECTION_COLUMNS = ["precursor_indices", "ranks", "scores", "scan_centers", "scan_starts", "scan_stops",
                     "rt_centers", "rt_starts", "rt_stops"]


def poison_busiest(windows, mz, value):
    """A copy of the windows with the middle peak at `mz` (float32) of the window holding most of them
    set to value."""
    out = [tuple(a.copy() for a in w) for w in windows]
    positions = [np.flatnonzero(w[1] == np.float32(mz)) for w in out]
    k = max(range(len(out)), key=lambda j: len(positions[j]))
    out[k][2][positions[k][len(positions[k]) // 2]] = value
    return out


@pytest.mark.parametrize("value", [np.inf, np.nan])
@pytest.mark.parametrize("block", ["precursor", "fragment"])
@pytest.mark.parametrize("road", ["rt", "im"])
def test_selection_survives_a_bad_peak(road, block, value):
    """Selection keeps every other precursor's candidates and scores the bad one finitely."""
    from _selection_builders import im_selection_args, selection_args, synthetic_im_run, synthetic_run
    from quorvane.native._lib import selection
    rng = np.random.default_rng(5)
    run, args = (synthetic_run(rng), selection_args) if road == "rt" else (synthetic_im_run(rng), im_selection_args)
    ref = selection.run_selection(**args(run, run.csr(), run.batch()))
    mz = run.library["mzs"][0] if block == "precursor" else run.library["fragment_mzs"][0][0]
    bad = type(run)(**{**run.__dict__, "windows": poison_busiest(run.windows, mz, value)})
    out = selection.run_selection(**args(bad, bad.csr(), bad.batch()))
    assert np.isfinite(out.scores).all() and (out.scores >= 0).all()
    for c in SELECTION_COLUMNS:  # rows 0-2 are precursor 0's candidates
        np.testing.assert_array_equal(getattr(out, c)[3:], getattr(ref, c)[3:], err_msg=c)
