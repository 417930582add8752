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
