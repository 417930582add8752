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
