"""Submodule `fingerprint`: the fused ModCode scan."""
import re

import numpy as np
import pytest

from quorvane.native._lib import fingerprint

MOD = 1 << 16


def reference(flat, lengths, max_len, row_index):
    n = len(lengths)
    aa = np.zeros((n, max_len), np.int32)
    rows = np.zeros((n, max_len), np.int32)
    mask = np.zeros((n, max_len), bool)
    o = 0
    for i, length in enumerate(lengths.tolist()):
        for j in range(min(max_len, length)):
            t = int(flat[o + j])
            code, uid = t & 0xFF, t >> 16
            aa[i, j], mask[i, j] = code, True
            site = (28 if j == 0 else 29) if code == 27 else code
            if site < row_index.shape[0] and uid < row_index.shape[1]:
                rows[i, j] = row_index[site, uid]
        o += length
    return aa, rows, mask


def check(flat, lengths, max_len, row_index):
    got = fingerprint.encode_fused(flat, lengths, max_len, row_index)
    assert isinstance(got, tuple) and len(got) == 3
    for g, want, dtype in zip(got, reference(flat, lengths, max_len, row_index), (np.int32, np.int32, bool)):
        assert g.dtype == dtype and g.shape == (len(lengths), max_len) and g.flags.c_contiguous
        np.testing.assert_array_equal(g, want)
    return got


def test_registration():
    assert fingerprint.__all__ == ["encode_fused"]
    assert fingerprint.__name__ == "quorvane.native._lib.fingerprint"
    assert fingerprint.encode_fused.__text_signature__ == "(flat, lengths, max_len, row_index)"


@pytest.fixture
def table():
    return np.arange(1000, 1150, dtype=np.int32).reshape(30, 5)


def test_single_sample(table):
    flat = np.array([27, 1, 3 + 4 * MOD, 27], np.uint32)
    aa, rows, mask = check(flat, np.array([4]), 6, table)
    assert aa[0].tolist() == [27, 1, 3, 27, 0, 0]
    assert mask[0].tolist() == [True, True, True, True, False, False]
    assert rows[0].tolist() == [table[28, 0], table[1, 0], table[3, 4], table[29, 0], 0, 0]


def test_max_len_cuts_but_offsets_use_full_lengths(table):
    flat = np.array([27, 1, 3 + 4 * MOD, 27, 27, 7, 27], np.uint32)
    aa, rows, mask = check(flat, np.array([4, 3]), 2, table)
    assert aa.tolist() == [[27, 1], [27, 7]]
    assert rows.tolist() == [[table[28, 0], table[1, 0]], [table[28, 0], table[7, 0]]]


@pytest.mark.parametrize("n_rows", [28, 29, 30])
def test_marker_rows_depend_on_table_height(table, n_rows):
    flat = np.array([27, 1, 27, 5, 27], np.uint32)  # a marker in the middle is a later marker too
    _, rows, _ = check(flat, np.array([5]), 5, table[:n_rows])
    assert rows[0, 0] == (table[28, 0] if n_rows > 28 else 0)
    assert rows[0, 2] == rows[0, 4] == (table[29, 0] if n_rows > 29 else 0)


def test_ids_beyond_table_and_ignored_bits(table):
    flat = np.array([27, 1 + 5 * MOD, 1 + 4 * MOD + 0xAB00, 27 + 2 * MOD], np.uint32)
    aa, rows, mask = check(flat, np.array([4]), 4, table)
    assert aa[0].tolist() == [27, 1, 1, 27] and mask[0].all()
    assert rows[0].tolist() == [table[28, 0], 0, table[1, 4], table[29, 2]]
    _, rows, _ = check(flat, np.array([4]), 4, np.zeros((30, 0), np.int32))
    assert (rows == 0).all()


def test_residue_codes_pass_through_unchanged(table):
    flat = np.array([0xFF, 28, 0, 200 + 3 * MOD], np.uint32)
    aa, rows, _ = check(flat, np.array([4]), 4, table)
    assert aa[0].tolist() == [255, 28, 0, 200]
    assert rows[0].tolist() == [0, table[28, 0], table[0, 0], 0]


def test_fortran_ordered_table_is_read_by_position(rng, table):
    flat = rng.integers(0, 30, 60).astype(np.uint32) | (rng.integers(0, 6, 60).astype(np.uint32) << 16)
    lengths = np.array([10, 0, 25, 25])
    c_order = fingerprint.encode_fused(flat, lengths, 20, table)
    f_order = check(flat, lengths, 20, np.asfortranarray(table))
    for a, b in zip(c_order, f_order):
        np.testing.assert_array_equal(a, b)


def test_random_batches(rng):
    for _ in range(20):
        lengths = rng.integers(0, 40, rng.integers(0, 30))
        total = int(lengths.sum())
        flat = rng.integers(0, 32, total).astype(np.uint32) | (rng.integers(0, 10, total).astype(np.uint32) << 16)
        table = rng.integers(-5, 500, (int(rng.integers(0, 32)), int(rng.integers(0, 9)))).astype(np.int32)
        check(flat, lengths, int(rng.integers(0, 45)), table)


def test_shapes_of_empty_results(table):
    for got in (fingerprint.encode_fused(np.zeros(0, np.uint32), np.zeros(0, np.int64), 7, table),
                fingerprint.encode_fused(np.zeros(3, np.uint32), np.array([1, 2]), 0, table)):
        assert [g.shape for g in got] in ([(0, 7)] * 3, [(2, 0)] * 3)


def test_only_read_tokens_must_exist(table):
    check(np.arange(5, dtype=np.uint32), np.array([10]), 5, table)


@pytest.mark.parametrize("flat, lengths, max_len, message", [
    ([], [3, 0], 0, "lengths exceed the flat modcode buffer"),
    ([27, 1, 27], [3, 1], 4, "lengths exceed the flat modcode buffer"),
    ([27, 1, 27], [2], 4, None),
    ([27, 1, 27], [2, -1], 0, "lengths must be non-negative"),
    ([27, 1, 27], [-1], 0, "lengths must be non-negative"),
    # An offset beyond the buffer is refused even when the sample reads nothing.
    ([27], [2**62, 2**62, 2**62, 2**62, 0], 0, "lengths exceed the flat modcode buffer"),
])
def test_length_errors(table, flat, lengths, max_len, message):
    args = (np.array(flat, np.uint32), np.array(lengths, np.int64), max_len, table)
    if message is None:
        check(*args)
        return
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        fingerprint.encode_fused(*args)


@pytest.mark.parametrize("name, bad, exc", [
    ("flat", np.zeros(3, np.int32), TypeError),
    ("lengths", np.zeros((1, 1), np.int64), TypeError),
    ("max_len", 2.0, TypeError),
    ("max_len", -1, OverflowError),
    ("max_len", 2**64, OverflowError),
    ("row_index", np.zeros(30, np.int32), TypeError),
    ("row_index", np.zeros((30, 2), np.int64), TypeError),
])
def test_argument_errors(table, name, bad, exc):
    args = dict(flat=np.zeros(3, np.uint32), lengths=np.array([3]), max_len=4, row_index=table)
    args[name] = bad
    with pytest.raises(exc) as e:
        fingerprint.encode_fused(**args)
    assert f"while processing '{name}'" in e.value.__notes__


@pytest.mark.parametrize("name", ["flat", "lengths", "row_index"])
def test_non_contiguous(table, name):
    args = dict(flat=np.zeros(6, np.uint32), lengths=np.array([3, 3]), max_len=4, row_index=table)
    args[name] = table[:, ::2] if name == "row_index" else np.repeat(args[name], 2)[::2]
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        fingerprint.encode_fused(**args)
