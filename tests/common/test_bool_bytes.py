"""Bool arrays whose True entries hold other bytes than 1. NumPy counts any
non-zero byte as True, and such arrays arise from views and copies of uint8
data; every entry that takes a bool array reads them as True."""
import numpy as np
import pytest

from ostrel.native._lib import tims
from quorvane.native._lib import deconfliction, extraction, fdr, numeric

F32 = np.float32


def bools(values, byte):
    """A bool array whose True entries hold `byte`."""
    raw = np.where(np.asarray(values, bool), byte, 0).astype(np.uint8)
    return raw.view(bool)


def plain(x):
    """Results as comparable Python values; a bool array's entries as byte != 0."""
    if isinstance(x, (tuple, list)):
        return [plain(v) for v in x]
    if isinstance(x, np.ndarray):
        return (x.view(np.uint8) != 0).tolist() if x.dtype == bool else x.tolist()
    return x


def q_values(b):
    scores = np.array([0.5, 0.1, 0.9, 0.3, 0.7, 0.2, 0.4])
    return fdr.calculate_q_values(scores, b([1, 0, 1, 0, 0, 1, 0]), 0.5)


def compete_for_fragments(b):
    # One window of four co-eluting PSMs with the same fragments: the first
    # valid one clears the others.
    valid = b([0, 1, 1, 1])
    mz = np.tile([100.0, 200.0, 300.0], 4)
    deconfliction.compete_for_fragments(1, np.array([0], np.int64), np.array([4], np.int64), np.zeros(4),
                                        valid, np.arange(0, 13, 3, dtype=np.int64), mz)
    return valid


def compete_precursors(b):
    selected = b([0, 1, 1])
    mz = np.tile([100.0, 200.0, 300.0], 3)
    deconfliction.compete_precursors(np.array([1.0, 1.5, 9.0]), mz, np.arange(0, 10, 3, dtype=np.int64),
                                     np.array([1.0, 2.0, 3.0]), selected, 1.0, 10.0)
    return selected


def connected_traces(b):
    m = np.full((4, 4), np.inf)
    m[0, 1] = m[1, 2] = m[2, 3] = 1.0
    visited = b([0, 0, 1, 0])  # the walk stops at a trace already visited
    numeric.check_connected_traces(m, 0, visited)
    return visited


def fragment_columns():
    return (np.array([1.0, 2.0, 3.0, 4.0]), np.array([1.5, 2.5, 3.5, 4.5]), np.array([4, 3, 2, 1], F32),
            np.array([7, 8, 9, 10], np.int32), np.array([1, 1, 2, 1], np.uint8))


def apply_mask(b):
    return extraction.fragment_apply_mask(*fragment_columns(), b([1, 0, 1, 1]))


def fragment_correlations(b):
    area, norm, height = np.array([2, 4, 5, 9], F32), np.array([1, 2, 3, 4], F32), np.array([5, 1, 4, 2], F32)
    return extraction.compute_fragment_correlations(area, norm, height, b([1, 0, 1, 1]), b([1, 1, 0, 1]))


def indptr_lookup(b):
    return tims.indptr_lookup(np.array([0, 3], np.int64), 4, b([1, 0, 1, 1]), b([0, 1, 1]))


def quad_arrays(b):
    out = (np.zeros(6, np.int64), np.zeros(5), np.zeros(5), np.zeros(5, np.int64))
    written = tims.build_quad_arrays(np.array([4, 9, 12], np.int64), np.array([8, 12, 20], np.int64),
                                     b([1, 0, 1]), np.array([10.0, 20.0, 30.0]), np.array([1.0, 2.0, 3.0]),
                                     np.array([5, 6, 7], np.int64), *out)
    return written, out


def populate_cycle(b):
    cycle, frames = np.zeros((3, 2, 2)), b([1, 1, 0, 1])
    tims.populate_cycle(cycle, frames, np.array([0, 2], np.int32), np.array([0, 1], np.int32),
                        np.array([2, 2], np.int32), np.array([400.0, 500.0]), np.array([410.0, 510.0]))
    return cycle, frames


ENTRIES = [q_values, compete_for_fragments, compete_precursors, connected_traces, apply_mask,
           fragment_correlations, indptr_lookup, quad_arrays, populate_cycle]


@pytest.mark.parametrize("byte", [2, 128, 255])
@pytest.mark.parametrize("entry", ENTRIES, ids=lambda f: f.__name__)
def test_true_bytes_read_as_true(entry, byte):
    clean = plain(entry(lambda v: np.array(v, bool)))
    assert plain(entry(lambda v: bools(v, byte))) == clean


@pytest.mark.parametrize("byte", [1, 2, 128, 255])
def test_q_values_count_every_decoy(byte):
    assert fdr.calculate_q_values(np.arange(2.0), bools([0, 1], byte), 0.0).tolist() == [0.0, 1.0]
