"""The record classes PrecursorBatch, CandidateBatch and PsmOutput."""
import gc
import weakref

import numpy as np
import pytest

from quorvane.native._lib import candidate_batch, precursor_batch, psm_output

CandidateBatch = candidate_batch.CandidateBatch
create_psm_output = psm_output.create_psm_output

PSM_FIELDS = [
    ("valid", np.bool_, 1), ("precursor_indices", np.uint32, 1), ("precursor_n_aas", np.uint8, 1),
    ("ranks", np.uint8, 1), ("quant_window_indices", np.int32, 1), ("features", np.float32, "f"),
    ("fragment_precursor_indices", np.uint32, "k"), ("theoretical_fragment_mzs", np.float64, "k"),
    ("fragment_mzs", np.float64, "k"), ("fragment_mzs_observed", np.float64, "k"),
    ("fragment_heights", np.float32, "k"), ("fragment_intensities", np.float32, "k"),
    ("fragment_mass_errors", np.float32, "k"), ("fragment_correlations", np.float32, "k"),
    ("fragment_ids", np.uint32, "k"),
]
CANDIDATE_COLUMNS = [
    ("precursor_indices", np.uint32), ("ranks", np.uint8), ("scores", np.float32),
    ("scan_centers", np.int64), ("scan_starts", np.int64), ("scan_stops", np.int64),
    ("rt_centers", np.float32), ("rt_starts", np.float32), ("rt_stops", np.float32),
    ("precursor_row_indices", np.int64), ("output_indices", np.int64),
]
IM_COLUMNS = ["rt_center_indices", "rt_start_indices", "rt_stop_indices"]


@pytest.mark.parametrize("n, n_features, top_k", [(0, 3, 2), (2, 0, 0), (2, 4, 3)])
def test_psm_output_shapes_dtypes_and_initial_values(n, n_features, top_k):
    out = create_psm_output(n, n_features, top_k)
    widths = {"f": n_features, "k": top_k}
    for name, dtype, kind in PSM_FIELDS:
        arr = getattr(out, name)
        assert arr.dtype == dtype, name
        assert arr.shape == ((n,) if kind == 1 else (n, widths[kind])), name
        assert arr.flags.c_contiguous and arr.flags.writeable
        expected = -1 if name == "quant_window_indices" else 0
        assert (arr == expected).all(), name
        assert type(arr.base).__module__ == "builtins"
    getters = [k for k, v in type(out).__dict__.items() if type(v).__name__ == "getset_descriptor"]
    assert getters == [f[0] for f in PSM_FIELDS]


def test_psm_output_getters_return_the_same_object():
    out = create_psm_output(2, 4, 3)
    assert out.features is out.features
    out.features[1, 2] = 5.0
    assert out.features[1, 2] == 5.0
    with pytest.raises(AttributeError):
        out.features = np.zeros((2, 4), np.float32)


@pytest.mark.parametrize("args", [(0, 2**63, 1), (0, 1, 2**63), (2**63, 1, 1), (2, 2**62, 1), (3, 1, 2**62)])
def test_psm_output_oversized_requests_panic(args, analysis_panic):
    with pytest.raises(analysis_panic):
        create_psm_output(*args)


def test_psm_output_exhausted_memory_is_memory_error():
    with pytest.raises(MemoryError):
        create_psm_output(2**61, 0, 0)


def test_psm_output_cannot_be_instantiated():
    with pytest.raises(TypeError):
        psm_output.PsmOutput()
    with pytest.raises(TypeError):
        class Sub(psm_output.PsmOutput):  # noqa: F841 - not subclassable
            pass


def test_candidate_batch_columns():
    for n in (0, 3):
        plain, im = CandidateBatch(n), CandidateBatch(n, ion_mobility=True)
        for name, dtype in CANDIDATE_COLUMNS:
            for b in (plain, im):
                arr = getattr(b, name)
                assert arr.dtype == dtype and arr.shape == (n,) and not arr.any()
        for name in IM_COLUMNS:
            assert getattr(plain, name) is None
            arr = getattr(im, name)
            assert arr.dtype == np.int64 and arr.shape == (n,) and not arr.any()
        assert len({id(getattr(im, c)) for c in IM_COLUMNS}) == 3
    assert CandidateBatch(2, np.bool_(True)).rt_stop_indices is not None


def test_candidate_batch_writes_are_visible():
    b = CandidateBatch(3)
    b.scores[1] = 2.5
    assert b.scores is b.scores and b.scores[1] == np.float32(2.5)


@pytest.mark.parametrize(
    "args, kwargs, exc, message, note",
    [
        ((), {}, TypeError, "CandidateBatch.__new__() missing 1 required positional argument: 'n_candidates'", None),
        ((1, False, 3), {}, TypeError,
         "CandidateBatch.__new__() takes from 1 to 2 positional arguments but 3 were given", None),
        ((3, 1), {}, TypeError, "'int' object is not an instance of 'bool'", "while processing 'ion_mobility'"),
        ((3,), {"ion_mobility": None}, TypeError, "'None' is not an instance of 'bool'",
         "while processing 'ion_mobility'"),
        ((-1,), {}, OverflowError, None, "while processing 'n_candidates'"),
        ((1.5,), {}, TypeError, None, "while processing 'n_candidates'"),
        ((1,), {"n": 2}, TypeError, "CandidateBatch.__new__() got an unexpected keyword argument 'n'", None),
    ],
)
def test_candidate_batch_refusals(args, kwargs, exc, message, note):
    with pytest.raises(exc) as ei:
        CandidateBatch(*args, **kwargs)
    if message is not None:
        assert str(ei.value) == message
    assert getattr(ei.value, "__notes__", None) == ([note] if note else None)


def test_candidate_batch_capacity_overflow(analysis_panic):
    with pytest.raises(analysis_panic, match="capacity overflow"):
        CandidateBatch(2**61)


# --- PrecursorBatch -----------------------------------------------------------

def library(n=3, frag_counts=(4, 0, 5), iso_counts=(3, 1, 2)):
    rng = np.random.default_rng(5)
    scalars = [np.arange(n, dtype=np.int32), rng.random(n, np.float32), rng.random(n, np.float32),
               rng.random(n), np.arange(n, dtype=np.uint32), np.arange(n), np.arange(n), np.arange(n),
               np.zeros(n, np.int64)]
    jagged = [
        [rng.random(k, np.float32) for k in iso_counts],
        [rng.integers(1, 4, k).astype(np.uint8) for k in frag_counts],
        [rng.random(k) for k in frag_counts],
        [rng.random(k) for k in frag_counts],
        [rng.random(k, np.float32) for k in frag_counts],
        [np.arange(k, dtype=np.int32) for k in frag_counts],
    ]
    return scalars, jagged


JAGGED = ["isotopes", "fragment_cardinality", "fragment_mzs", "theoretical_fragment_mzs", "fragment_ints",
          "fragment_ids"]
SCALARS = ["charges", "precursor_rts", "precursor_mobilities", "precursor_mzs", "precursor_indices",
           "precursor_n_aas", "precursor_quant_window_indices", "elution_group_indices", "decoys"]


def test_precursor_batch_holds_the_callers_arrays():
    scalars, jagged = library()
    b = precursor_batch.create_precursor_batch(*scalars, *jagged)
    for name, arr in zip(SCALARS, scalars):
        assert getattr(b, name) is arr
    for name, cells in zip(JAGGED, jagged):
        got = getattr(b, name)
        assert got is not getattr(b, name) and all(x is y for x, y in zip(got, cells))
        flat = getattr(b, name + "_flat")
        np.testing.assert_array_equal(flat, np.concatenate(cells))
        assert flat.dtype == cells[0].dtype
    assert b.fragment_indptr.tolist() == [0, 4, 4, 9]
    assert b.isotopes_indptr.tolist() == [0, 3, 4, 6]
    assert b.fragment_indptr.dtype == np.int64


def test_precursor_batch_empty():
    scalars = [np.zeros(0, d) for d in (np.int32, np.float32, np.float32, np.float64, np.uint32,
                                        np.int64, np.int64, np.int64, np.int64)]
    b = precursor_batch.create_precursor_batch(*scalars, *[[]] * 6)
    assert b.fragment_indptr.tolist() == [0] and b.isotopes_indptr.tolist() == [0]
    assert b.fragment_mzs_flat.dtype == np.float64 and b.fragment_mzs_flat.size == 0
    assert b.fragment_cardinality_flat.dtype == np.uint8


def test_precursor_batch_other_scalar_lengths_are_accepted():
    scalars, jagged = library()
    scalars[3] = np.zeros(7)
    precursor_batch.create_precursor_batch(*scalars, *jagged)


def test_precursor_batch_cell_count_names_the_first_bad_column():
    scalars, jagged = library()
    jagged[2] = jagged[2][:2]
    jagged[5] = jagged[5][:1]
    with pytest.raises(ValueError, match=r"^fragment_mzs has 2 per-precursor cells but there are 3 precursors$"):
        precursor_batch.create_precursor_batch(*scalars, *jagged)


def test_precursor_batch_fragment_lengths_must_agree():
    scalars, jagged = library()
    jagged[4][2] = np.zeros(3, np.float32)
    msg = ("precursor 2: the 5 fragment arrays must share one length (fragment_mzs=5, cardinality=5, "
           "theoretical_fragment_mzs=5, fragment_ints=3, fragment_ids=5)")
    with pytest.raises(ValueError) as ei:
        precursor_batch.create_precursor_batch(*scalars, *jagged)
    assert str(ei.value) == msg


@pytest.mark.parametrize("cell, ok", [(np.arange(10.0)[::2], False), (np.arange(10.0)[::2][:1], True),
                                      (np.arange(10.0)[:0:2], True)])
def test_precursor_batch_cell_layout(cell, ok):
    scalars, jagged = library(frag_counts=(4, 0, cell.size))
    jagged[2][2] = cell
    call = lambda: precursor_batch.create_precursor_batch(*scalars, *jagged)  # noqa: E731
    if ok:
        call()
    else:
        with pytest.raises(ValueError, match="requires C-contiguous, aligned per-precursor arrays"):
            call()


@pytest.mark.parametrize("position, value, message", [
    (0, np.zeros(3, np.int64), "'ndarray' object is not an instance of 'ndarray'"),
    (3, [1.0, 2.0], "'list' object is not an instance of 'ndarray'"),
    (9, "abc", None),
    (10, 5, "'int' object is not an instance of 'Sequence'"),
    (11, [np.zeros(2, np.float32)], "'ndarray' object is not an instance of 'ndarray'"),
])
def test_precursor_batch_argument_refusals(position, value, message):
    scalars, jagged = library()
    args = scalars + jagged
    args[position] = value
    names = SCALARS + JAGGED
    with pytest.raises(TypeError) as ei:
        precursor_batch.create_precursor_batch(*args)
    if message:
        assert str(ei.value) == message
    assert ei.value.__notes__ == [f"while processing '{names[position]}'"]


def test_returned_arrays_outlive_their_record_and_free_their_buffer():
    out = create_psm_output(4, 2, 2)
    features = out.features
    holder = weakref.ref(features.base)
    del out
    gc.collect()
    features[:] = 1.0
    assert features.sum() == 8.0 and holder() is not None
    del features
    gc.collect()
    assert holder() is None
