"""tof.transpose: push-major TOF peaks to TOF-major order."""
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse

from quorvane.native._lib import tof

from _spectra_builders import random_frame, transpose_oracle

u32 = lambda *v: np.array(v, np.uint32)  # noqa: E731
u16 = lambda *v: np.array(v, np.uint16)  # noqa: E731
i64 = lambda *v: np.array(v, np.int64)  # noqa: E731

BAD_INDPTR = re.escape("push_indptr must start at 0, be non-decreasing and end at len(tof_indices)")


def check(result, expected):
    assert [r.dtype for r in result] == [np.uint32, np.int64, np.uint16]
    for r, e in zip(result, expected):
        np.testing.assert_array_equal(r, e)


def test_registration_and_signature():
    assert tof.__all__ == ["transpose"]
    assert tof.transpose.__text_signature__ == "(tof_indices, push_indptr, n_tof_indices, intensities)"


@pytest.mark.parametrize("args, expected", [
    ((u32(), i64(0), 0, u16()), (u32(), i64(0), u16())),
    ((u32(5, 1, 5), i64(0, 2, 3), 6, u16(10, 20, 30)), (u32(0, 0, 1), i64(0, 0, 1, 1, 1, 1, 3), u16(20, 10, 30))),
    # one push hitting one TOF index twice keeps its input order
    ((u32(2, 2, 0, 2), i64(0, 3, 4), 3, u16(1, 2, 3, 4)), (u32(0, 0, 0, 1), i64(0, 1, 1, 4), u16(3, 1, 2, 4))),
    # empty pushes, and more TOF indices than entries
    ((u32(4, 0), i64(0, 0, 1, 1, 2), 9, u16(7, 8)), (u32(3, 1), i64(0, 1, 1, 1, 1, 2, 2, 2, 2, 2), u16(8, 7))),
])
def test_examples(args, expected):
    check(tof.transpose(*args), expected)
    check(tof.transpose(tof_indices=args[0], push_indptr=args[1], n_tof_indices=args[2], intensities=args[3]),
          expected)


@pytest.mark.parametrize("args, exc, message", [
    ((u32(1, 2), i64(), 3, u16(1)), ValueError, "intensities and tof_indices must have the same length"),
    ((u32(1), i64(), 3, u16(1)), ValueError, r"push_indptr must have length n_pushes \+ 1 \(>= 1\)"),
    ((u32(1), i64(0, 1), 0, u16(1)), ValueError, "tof_indices contains an index >= n_tof_indices"),
    ((u32(0, 3), i64(0, 2), 3, u16(1, 1)), ValueError, "tof_indices contains an index >= n_tof_indices"),
    # the TOF check comes before the push_indptr check
    ((u32(0, 3), i64(1, 2), 3, u16(1, 1)), ValueError, "tof_indices contains an index >= n_tof_indices"),
    ((u32(0, 1, 2)[::2], i64(0, 2), 3, u16(1, 1)), TypeError, "The given array is not contiguous or is misaligned."),
    ((u32(0, 1), i64(0, 1, 2, 3)[::2], 3, u16(1, 1)), TypeError, "not contiguous"),
    ((u32(0, 1), i64(0, 2), 3, u16(1, 1, 1)[::2]), TypeError, "not contiguous"),
    # uncovered or doubly covered entries are refused instead of coming back as zeros
    ((u32(0, 1), i64(1, 2), 3, u16(1, 1)), ValueError, BAD_INDPTR),
    ((u32(0, 1), i64(0, 1), 3, u16(1, 1)), ValueError, BAD_INDPTR),
    ((u32(0, 1), i64(0, 2, 1, 2), 3, u16(1, 1)), ValueError, BAD_INDPTR),
    ((u32(0, 1, 2), i64(0, 2, 0, 3), 3, u16(1, 1, 1)), ValueError, BAD_INDPTR),
    # values past the entries that bound no non-empty push range are refused the same way
    ((u32(0, 1), i64(5), 3, u16(1, 1)), ValueError, BAD_INDPTR),
    ((u32(0, 1), i64(9, 2), 3, u16(1, 1)), ValueError, BAD_INDPTR),
    ((u32(), i64(3), 3, u16()), ValueError, BAD_INDPTR),
])
def test_checks_in_order(args, exc, message):
    with pytest.raises(exc, match=message):
        tof.transpose(*args)


def test_push_range_past_the_entries_panics(analysis_panic):
    for indptr in (i64(0, 5), i64(0, 1, 3, 2), i64(0, -1, 2)):
        with pytest.raises(analysis_panic):
            tof.transpose(u32(0, 1), indptr, 3, u16(1, 1))


def test_argument_types():
    with pytest.raises(OverflowError):
        tof.transpose(u32(), i64(0), -1, u16())
    with pytest.raises(TypeError) as e:
        tof.transpose(u32(), i64(0), 1, np.zeros(0, np.int16))
    assert "while processing 'intensities'" in e.value.__notes__
    with pytest.raises(TypeError) as e:
        tof.transpose(np.zeros(0, np.int64), i64(0), 1, u16())
    assert "while processing 'tof_indices'" in e.value.__notes__


@pytest.mark.parametrize("n_pushes, nnz, n_tof", [(1, 0, 5), (7, 50, 3), (900, 20_000, 400_000),
                                                  (900, 200_000, 5_000), (3, 100_000, 1),
                                                  (900, 2_200_000, 400_000)])
def test_matches_argsort_and_scipy(rng, n_pushes, nnz, n_tof):
    t, p, v = random_frame(rng, n_pushes, nnz, n_tof)
    got = tof.transpose(t, p, n_tof, v)
    check(got, transpose_oracle(t, p, n_tof, v))
    m = scipy.sparse.csr_matrix((v.astype(np.int64), t.astype(np.int64), p), shape=(n_pushes, n_tof)).tocsc()
    np.testing.assert_array_equal(got[0], m.indices)
    np.testing.assert_array_equal(got[1], m.indptr)
    np.testing.assert_array_equal(got[2], m.data)


SCRIPT = """
import hashlib, sys
import numpy as np
sys.path.insert(0, {here!r})
from _spectra_builders import random_frame
from quorvane.native._lib import tof
rng = np.random.default_rng(11)
h = hashlib.sha256()
# frames from 2**21 entries on are placed in TOF-index chunks on the pool
for n_pushes, nnz, n_tof in [(900, 300_000, 400_000), (900, 2_200_000, 400_000), (50, 2_100_000, 5),
                             (10, 2_100_000, 3), (2, 0, 4)]:
    t, p, v = random_frame(rng, n_pushes, nnz, n_tof)
    for r in tof.transpose(t, p, n_tof, v):
        h.update(r.tobytes())
print(h.hexdigest())
"""


def test_result_does_not_depend_on_the_worker_count():
    here = str(pathlib.Path(__file__).parent)
    script = SCRIPT.format(here=here)
    digests = set()
    for threads in ("1", "2", "4", "7"):
        env = dict(os.environ, QUORVANE_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
        digests.add(out.stdout.strip())
    assert len(digests) == 1
