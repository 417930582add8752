"""The shared borrow table and the panic exception, seen through both modules."""
import threading

import numpy as np
import pytest

import ostrel.native._lib as rawdata
import quorvane.native._lib as analysis

F32, I32 = np.float32, np.int32


def multiarray():
    major = int(np.__version__.split(".")[0])
    if major >= 2:
        from numpy._core import multiarray as m
    else:
        from numpy.core import multiarray as m
    return m


def fill_row(layout_ints, out_xic, out_mz):
    """transposed.fill_xic_row: five read-only arrays and two written in place."""
    edges = np.array([100.0, 200.0], F32)
    mzs = np.array([150.0, 160.0], F32)
    scans = np.array([0, 1], I32)
    rawdata.transposed.fill_xic_row(edges, mzs, scans, layout_ints, np.array([0, 2], I32), 0.0, 1000.0, 0, 2,
                                    out_xic, out_mz)


def panic_type():
    buf = np.zeros(2, F32)
    try:
        fill_row(buf, buf, np.zeros(2, F32))
    except BaseException as e:  # noqa: BLE001
        return type(e)
    raise AssertionError("no panic")


def test_one_capsule_serves_both_modules():
    cells = [np.zeros(2, np.float32)]
    scal = [np.zeros(1, d) for d in (np.int32, np.float32, np.float32, np.float64, np.uint32,
                                    np.int64, np.int64, np.int64, np.int64)]
    empty = lambda d: [np.zeros(0, d)]  # noqa: E731
    analysis.precursor_batch.create_precursor_batch(
        *scal, cells, empty(np.uint8), empty(np.float64), empty(np.float64), empty(np.float32), empty(np.int32))
    capsule = multiarray()._native_array_borrows
    fill_row(np.ones(2, F32), np.zeros(2, F32), np.zeros(2, F32))
    assert multiarray()._native_array_borrows is capsule
    assert type(capsule).__name__ == "PyCapsule"


def test_panic_is_a_base_exception_only():
    panic = panic_type()
    assert issubclass(panic, BaseException) and not issubclass(panic, Exception)
    assert panic.__name__ == "PanicException"
    assert panic is not type(pytest.raises(BaseException, analysis.psm_output.create_psm_output, 0, 2**63, 1).value)
    buf = np.zeros(2, F32)
    caught_by_exception = False
    try:
        try:
            fill_row(buf, buf, np.zeros(2, F32))
        except Exception:  # noqa: BLE001 - must not catch the panic
            caught_by_exception = True
    except BaseException as e:  # noqa: BLE001
        assert "already borrowed" in str(e)
    assert not caught_by_exception


@pytest.mark.parametrize("case, conflict", [
    ("same array in and out", True),
    ("overlapping views of one buffer", True),
    ("disjoint views of one buffer", False),
    ("the two outputs overlap", True),
    ("input read twice", False),
    ("reversed input over the output", True),
    ("reversed input beside the output", False),
    ("strided input spanning the output", True),
    ("strided input ending where the output starts", False),
    ("same memory through two owners", False),
])
def test_conflicts(case, conflict):
    buf = np.arange(8, dtype=F32)
    out_mz = np.zeros(2, F32)
    if case == "same array in and out":
        ints, out = buf[:2], buf[:2]
    elif case == "overlapping views of one buffer":
        ints, out = buf[0:2], buf[1:3]
    elif case == "disjoint views of one buffer":
        ints, out = buf[0:2], buf[2:4]
    elif case == "the two outputs overlap":
        ints, out, out_mz = np.ones(2, F32), buf[0:2], buf[1:3]
    elif case == "reversed input over the output":
        ints, out = buf[2::-1][:2], buf[1:3]  # elements 2, 1
    elif case == "reversed input beside the output":
        ints, out = buf[3:1:-1], buf[0:2]  # elements 3, 2
    elif case == "strided input spanning the output":  # elements 0 and 4 around the output's 2, 3
        ints, out = buf[0:5:4], buf[2:4]
    elif case == "strided input ending where the output starts":  # elements 0 and 2
        ints, out = buf[0:3:2], buf[3:5]
    elif case == "same memory through two owners":  # borrows are keyed by the memory's owner
        ints, out = buf[:2], np.frombuffer(buf.data, F32)[:2]
    else:
        ints, out = buf[:2], np.zeros(2, F32)
    before = buf.copy()
    if conflict:
        with pytest.raises(panic_type(), match="already borrowed"):
            fill_row(ints, out, out_mz)
        np.testing.assert_array_equal(buf, before)  # nothing written
    elif ints.flags.c_contiguous:
        fill_row(ints, out, out_mz)
    else:  # past the borrows, the kernel wants contiguous columns
        with pytest.raises(TypeError, match="not contiguous"):
            fill_row(ints, out, out_mz)


@pytest.mark.parametrize("out, conflict", [(slice(2, 4), False), (slice(1, 3), True), (slice(3, 5), True)])
def test_output_in_the_gap_between_two_inputs(out, conflict):
    """Two read-only views of one buffer, borrowed one after the other, with a gap between them; the
    output in the gap or across an edge."""
    buf = np.arange(8, dtype=F32)
    before = buf.copy()

    def call():  # bin edges and m/z values
        rawdata.transposed.fill_xic_row(buf[0:2], buf[4:6], np.array([0, 1], I32), np.ones(2, F32),
                                        np.array([0, 2], I32), 0.0, 1000.0, 0, 2, buf[out], np.zeros(2, F32))
    if conflict:
        with pytest.raises(panic_type(), match="already borrowed"):
            call()
        np.testing.assert_array_equal(buf, before)
    else:
        call()
        np.testing.assert_array_equal(buf[4:6], before[4:6])


def test_output_aliasing_a_late_input_under_another_dtype():
    """The bin offsets, the fifth array read, and the output are one buffer seen as int32 and float32."""
    offsets = np.array([0, 2], I32)
    with pytest.raises(panic_type(), match="already borrowed"):
        rawdata.transposed.fill_xic_row(np.array([100.0, 200.0], F32), np.array([150.0, 160.0], F32),
                                        np.array([0, 1], I32), np.ones(2, F32), offsets, 0.0, 1000.0, 0, 2,
                                        offsets.view(F32), np.zeros(2, F32))
    assert offsets.tolist() == [0, 2]


def test_read_only_output_is_refused_before_writing():
    out = np.zeros(2, F32)
    out.flags.writeable = False
    with pytest.raises(panic_type(), match="not writeable"):
        fill_row(np.ones(2, F32), out, np.zeros(2, F32))
    assert not out.any()


def test_borrows_are_released_after_errors():
    buf = np.zeros(2, F32)
    with pytest.raises(BaseException):
        fill_row(buf, buf, np.zeros(2, F32))
    with pytest.raises(TypeError):
        fill_row(np.ones(2, F32), np.zeros(2, np.float64), np.zeros(2, F32))
    fill_row(np.ones(2, F32), buf, np.zeros(2, F32))  # the earlier borrows are gone


# The ragged columns of a PrecursorBatch are borrowed as one batch by parallel_extract.

def tiny_index():
    """1 MS1 + 1 MS2 window, 4 cycles of 2 peaks."""
    last = np.arange(1, 5, dtype=np.int64) * 2
    window = (np.arange(4, dtype=F32), np.tile(np.array([500.0, 501.0], F32), 4), np.ones(8, F32), last)
    return analysis.xic_loader.build_csr_spectra_index([window, window])


def library(frag_ints, **cells):
    """A PrecursorBatch of len(frag_ints) precursors with 6 fragments each; cells given by name win."""
    n = len(frag_ints)
    columns = dict(isotopes=[np.array([1.0, 0.5, 0.2], F32) for _ in range(n)],
                   fragment_cardinality=[np.ones(6, np.uint8) for _ in range(n)],
                   fragment_mzs=[np.linspace(450.0, 550.0, 6) for _ in range(n)],
                   theoretical_fragment_mzs=[np.linspace(450.0, 550.0, 6) for _ in range(n)],
                   fragment_ints=frag_ints, fragment_ids=[np.arange(6, dtype=I32) for _ in range(n)])
    columns.update(cells)
    return analysis.precursor_batch.create_precursor_batch(
        np.full(n, 2, I32), np.zeros(n, F32), np.zeros(n, F32), np.full(n, 500.5), np.arange(n, dtype=np.uint32),
        np.full(n, 10, np.int64), np.full(n, -1, np.int64), np.zeros(n, np.int64), np.zeros(n, np.int64), *columns.values())


def extract(batch, index=None):
    """parallel_extract of one candidate per precursor; the features."""
    n = len(batch.fragment_ints)
    cb = analysis.candidate_batch.CandidateBatch(n)
    cb.scores[:] = 1.0
    cb.rt_starts[:], cb.rt_stops[:], cb.rt_centers[:] = 0.0, 3.0, 1.5
    cb.scan_stops[:] = 1
    cb.precursor_row_indices[:] = np.arange(n)
    cb.output_indices[:] = np.arange(n)
    out = analysis.extraction.parallel_extract(
        spectra=index or tiny_index(), rts=np.sort(np.tile(np.arange(4, dtype=F32), 2)), has_ms1=True,
        mz_ranges=np.array([[-2.0, -1.0], [400.0, 600.0]], F32), window_precursor_indices=np.arange(2, dtype=np.int64),
        window_indices=np.arange(2, dtype=np.int64), scan_indices=np.zeros(0, I32), mobilities=np.zeros(1, F32),
        cycle=None, top_k_isotopes=3, top_k_fragments=6, fragment_mz_tolerance=15.0, precursor_mz_tolerance=15.0,
        maximum_window_size=5, use_all_fragments=False, exclude_shared_ions=False, delta_mz=0.5, precursors=batch,
        candidate=cb, valid_indices=np.arange(n, dtype=np.int64), n_features=64, glyco=False, ms2_detection_floor=1.0)
    return out.features.copy()


class Sub(np.ndarray):
    pass


def test_batch_cells_sharing_memory_coexist():
    """Cells that repeat one array, overlap or reverse each other, or are of an ndarray subclass, read as copies do."""
    ints = np.linspace(0.2, 1.0, 12).astype(F32)
    shared = [ints[0:6], ints[0:6], ints[3:9], ints[6:12], ints[11:5:-1].copy()[::-1].copy(), ints[0:6]]
    copies = [c.copy() for c in shared]
    mzs = np.linspace(450.0, 550.0, 6)
    odd = dict(fragment_mzs=[mzs] * 6, theoretical_fragment_mzs=[mzs.view(Sub)] * 6)
    assert np.array_equal(extract(library(shared, **odd)), extract(library(copies)), equal_nan=True)


def test_batch_cell_made_unaligned_is_refused():
    cells = [np.ones(6, F32) for _ in range(3)]
    batch = library(cells)
    extract(batch)
    cells[1].flags.aligned = False  # after the batch was built
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        extract(batch)
    cells[1].flags.aligned = True
    extract(batch)


def test_batch_cell_written_by_another_thread_is_refused(analysis_panic):
    """A cell whose memory a native call in another thread writes (without the interpreter lock)
    conflicts with the batch; once that call is over, the batch is borrowed again."""
    max_ints = np.zeros(8000, F32)  # the writer's output; the middle cell is a view of it
    batch = library([np.ones(6, F32), max_ints[100:106], np.ones(6, F32)])
    index = tiny_index()
    reference = extract(batch, index)
    ints = np.ones(60000, F32)
    indptr = np.tile(np.array([0, 60000], np.uint16), 4000)  # every other row spans all the peaks
    outcomes = set()
    for _ in range(5):
        writer = threading.Thread(target=rawdata.sparse.update_max, args=(ints, indptr, max_ints))
        writer.start()
        while writer.is_alive():
            try:
                extract(batch, index)
                outcomes.add("read")
            except BaseException as e:  # noqa: BLE001 - the panic derives from BaseException
                assert type(e) is analysis_panic and "already borrowed" in str(e)
                outcomes.add("refused")
        writer.join()
        if "refused" in outcomes:
            break
    assert "refused" in outcomes
    assert np.array_equal(extract(batch, index), reference, equal_nan=True)
