"""Submodule fft: 2-D real FFTs and the FFT smoothing of dense 4-D blocks."""
import threading

import numpy as np
import pytest
import scipy.fft

from quorvane.native._lib import fft

from conftest import raises_with_note

F32, C64 = np.float32, np.complex64


def rel_err(got, want):
    want = np.asarray(want)
    scale = np.linalg.norm(want)
    return np.abs(np.asarray(got) - want).max() / (scale if scale > 0 else 1.0)


def shift(k, length):
    c = (k + 1) // 2
    return c if c < length else 0


def smooth_4d_ref(dense, kernel, T):
    """Batched NumPy reconstruction of the 2-D smoothing (float64)."""
    n_scans, n_rts = dense.shape[2:]
    K = np.fft.rfft2(kernel.astype(np.float64), s=(n_scans, T))
    X = np.fft.rfft2(dense.astype(np.float64))
    n_copy = min(n_rts // 2 + 1, T // 2 + 1)
    Z = np.zeros(dense.shape[:3] + (T // 2 + 1,), np.complex128)
    Z[..., :n_copy] = X[..., :n_copy]
    Z *= K
    Y = np.fft.irfft2(Z, s=(n_scans, T))
    c0, c1 = shift(kernel.shape[0], n_scans), shift(kernel.shape[1], T)
    return np.roll(Y, (-c0, -c1), axis=(2, 3)) * (F32(T) / F32(n_rts))


def smooth_1d_ref(dense, kernel, T):
    n_rts = dense.shape[3]
    K = np.fft.rfft(np.pad(kernel.astype(np.float64), (0, T - len(kernel))))
    X = np.fft.rfft2(dense.astype(np.float64))
    n_copy = min(n_rts // 2 + 1, T // 2 + 1)
    Z = np.zeros(dense.shape[:3] + (T // 2 + 1,), np.complex128)
    Z[..., :n_copy] = X[..., :n_copy] * K[:n_copy]
    Y = np.fft.irfft2(Z, s=(dense.shape[2], T))
    return np.roll(Y, -shift(len(kernel), T), axis=3) * (F32(T) / F32(n_rts))


def assert_slices_close(got, want):
    """A smoothing result against its reconstruction, slice by slice."""
    assert got.dtype == F32 and got.flags.c_contiguous and got.shape == want.shape
    for i in range(want.shape[0]):
        for j in range(want.shape[1]):
            assert rel_err(got[i, j], want[i, j]) < 1e-5


def in_thread(fn):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", fn()))
    t.start()
    t.join()
    return out["r"]


def misaligned(a):
    """A copy of a whose data pointer is off by one byte."""
    buf = bytearray(a.nbytes + 1)
    m = np.frombuffer(buf, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    m[...] = a
    assert not m.flags.aligned
    return m


def test_registration_order_and_signatures():
    assert fft.__all__ == ["rfft2", "irfft2", "smooth_and_resample_dense_1d_4d", "smooth_and_resample_dense_4d"]
    assert fft.rfft2.__text_signature__ == fft.irfft2.__text_signature__ == "(x, s=None)"
    assert fft.smooth_and_resample_dense_4d.__text_signature__ == "(dense, kernel, target_rt_size)"
    assert fft.smooth_and_resample_dense_1d_4d.__text_signature__ == "(dense, kernel_1d, target_rt_size)"
    assert fft.rfft2.__doc__.endswith("2D real-to-complex FFT along the last two axes.")
    assert fft.irfft2.__doc__.endswith("2D complex-to-real inverse FFT along the last two axes.")
    assert "1D FFT convolution + resampling for a 4D dense array (non-TIMS)." in fft.smooth_and_resample_dense_1d_4d.__doc__
    assert ("2D FFT convolution + resampling for a 4D dense array with a scan axis (TIMS)."
            in fft.smooth_and_resample_dense_4d.__doc__)


# ---------------------------------------------------------------------------
# rfft2 / irfft2

# prime lengths from 31 on (37, 127, 31) take the chirp-convolution path
SHAPES = [(3, 5), (4, 6), (1, 7), (1, 8), (5, 1), (1, 1), (2, 2), (7, 9), (16, 33), (12, 64), (11, 13),
          (37, 10), (3, 127), (62, 31)]
SIZES = [None, "pad", "crop", (3, 4), (6, 7), (1, 2), (2, 1)]


def resolve(s, shape):
    if s == "pad":
        return (shape[0] + 2, shape[1] + 3)
    if s == "crop":
        return (max(1, shape[0] - 1), max(1, shape[1] - 2))
    return s


@pytest.mark.parametrize("peer", [np.fft, scipy.fft], ids=["numpy", "scipy"])
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("s", SIZES)
def test_rfft2_and_irfft2_match_peers(rng, peer, shape, s):
    s = resolve(s, shape)
    x = rng.standard_normal(shape).astype(F32)
    got = fft.rfft2(x, s)
    want = peer.rfft2(x, s)
    assert got.dtype == C64 and got.flags.c_contiguous and got.shape == want.shape
    assert rel_err(got, want) < 1e-5
    spec = (rng.standard_normal(got.shape) + 1j * rng.standard_normal(got.shape)).astype(C64)
    out_s = s or shape
    back = fft.irfft2(spec, out_s)
    want_back = peer.irfft2(spec, out_s)
    assert back.dtype == F32 and back.shape == tuple(out_s)
    assert rel_err(back, want_back) < 1e-5


@pytest.mark.parametrize("shape, spectrum", [((3, 5), (3, 3)), ((4, 6), (4, 4)), ((1, 1), (1, 1))])
def test_half_spectrum_shape(shape, spectrum):
    assert fft.rfft2(np.ones(shape, F32)).shape == spectrum


def test_padding_and_cropping_are_at_the_end(rng):
    x = rng.standard_normal((4, 6)).astype(F32)
    padded = np.zeros((7, 10), F32)
    padded[:4, :6] = x
    np.testing.assert_allclose(fft.rfft2(x, (7, 10)), fft.rfft2(padded), rtol=0, atol=1e-5)
    np.testing.assert_allclose(fft.rfft2(x, (2, 3)), fft.rfft2(np.ascontiguousarray(x[:2, :3])), rtol=0, atol=1e-6)
    spec = fft.rfft2(x)
    np.testing.assert_allclose(fft.irfft2(spec, (6, 6)), np.fft.irfft2(spec, (6, 6)), atol=1e-6)


# 16382 = 2 * 8191 and 118 = 2 * 59: even lengths whose half is a large prime
@pytest.mark.parametrize("shape", [(5, 8), (5, 9), (1, 7), (1, 2), (3, 1), (13, 17), (2, 1009), (1009, 3), (94, 6),
                                   (2, 16382), (2, 118)])
def test_round_trip(rng, shape):
    x = rng.standard_normal(shape).astype(F32)
    np.testing.assert_allclose(fft.irfft2(fft.rfft2(x), shape), x, rtol=0, atol=1e-5)


def test_default_inverse_width(rng):
    x = rng.standard_normal((4, 7)).astype(F32)
    spec = fft.rfft2(x)  # width 4: default output width 6, one column short
    back = fft.irfft2(spec)
    assert back.shape == (4, 6)
    assert rel_err(back, np.fft.irfft2(spec)) < 1e-5


@pytest.mark.parametrize("s1", [8, 9])
def test_inverse_ignores_imaginary_parts_of_dc_and_nyquist(rng, s1):
    spec = (rng.standard_normal((3, s1 // 2 + 1)) + 1j * rng.standard_normal((3, s1 // 2 + 1))).astype(C64)
    base = fft.irfft2(spec, (3, s1))
    changed = spec.copy()
    changed[:, 0] += 5j
    if s1 % 2 == 0:
        changed[:, -1] -= 3j
    assert np.array_equal(fft.irfft2(changed, (3, s1)), base)
    if s1 % 2 == 1:  # for odd widths the last bin is not a Nyquist bin
        changed[:, -1] -= 3j
        assert not np.allclose(fft.irfft2(changed, (3, s1)), base)


def test_one_row_input_is_a_plain_1d_transform(rng):
    x = rng.standard_normal((1, 11)).astype(F32)
    assert rel_err(fft.rfft2(x)[0], np.fft.rfft(x[0])) < 1e-5


@pytest.mark.parametrize("view", [lambda a: a[::-1, ::-2], lambda a: a.T, lambda a: a[1::2, ::-1], misaligned])
def test_strided_inputs_match_contiguous_copies(rng, view):
    x = view(rng.standard_normal((9, 14)).astype(F32))
    assert np.array_equal(fft.rfft2(x, (6, 9)), fft.rfft2(np.ascontiguousarray(x), (6, 9)))
    spec = view(fft.rfft2(rng.standard_normal((9, 14)).astype(F32), (9, 26)))
    assert np.array_equal(fft.irfft2(spec, (5, 12)), fft.irfft2(np.ascontiguousarray(spec), (5, 12)))


def test_inputs_are_not_modified(rng):
    x = rng.standard_normal((4, 6)).astype(F32)
    spec = fft.rfft2(x)
    x0, spec0 = x.copy(), spec.copy()
    fft.irfft2(spec)
    fft.irfft2(spec, (8, 9))
    assert np.array_equal(x, x0) and np.array_equal(spec, spec0)


def test_keyword_arguments():
    x = np.arange(12, dtype=F32).reshape(3, 4)
    assert np.array_equal(fft.rfft2(x=x, s=(3, 4)), fft.rfft2(x))
    assert np.array_equal(fft.irfft2(s=None, x=fft.rfft2(x)), fft.irfft2(fft.rfft2(x)))


@pytest.mark.parametrize("s, exc, text", [
    ([3, 4], TypeError, "not an instance of 'tuple'"),
    (3, TypeError, "not an instance of 'tuple'"),
    ((3,), ValueError, "length 1"),
    ((3, 4, 5), ValueError, "length 3"),
    ((3, 4.0), TypeError, "float"),
    ((3, -1), OverflowError, None),
])
def test_bad_s(s, exc, text):
    x = np.ones((3, 4), F32)
    for f, arg in ((fft.rfft2, x), (fft.irfft2, fft.rfft2(x))):
        with pytest.raises(exc, match=text) as e:
            f(arg, s)
        assert raises_with_note(e, "while processing 's'")
        if exc is ValueError:
            assert "2" in str(e.value)


@pytest.mark.parametrize("f, x", [
    (fft.rfft2, np.ones((3, 4))),
    (fft.rfft2, np.ones(4, F32)),
    (fft.rfft2, np.ones((3, 4), C64)),
    (fft.irfft2, np.ones((3, 4), F32)),
    (fft.irfft2, np.ones((3, 4), np.complex128)),
    (fft.irfft2, [[1.0, 2.0]]),
])
def test_bad_x_is_not_cast(f, x):
    with pytest.raises(TypeError) as e:
        f(x)
    assert raises_with_note(e, "while processing 'x'")


@pytest.mark.parametrize("call", [
    lambda: fft.rfft2(np.ones((3, 4), F32), (0, 4)),
    lambda: fft.rfft2(np.ones((3, 4), F32), (3, 0)),
    lambda: fft.rfft2(np.ones((0, 4), F32)),
    lambda: fft.rfft2(np.ones((3, 0), F32)),
    lambda: fft.irfft2(np.ones((3, 4), C64), (3, 0)),
    lambda: fft.irfft2(np.ones((0, 4), C64)),
    lambda: fft.irfft2(np.ones((3, 1), C64)),  # default width 0
    lambda: fft.irfft2(np.ones((3, 0), C64)),  # default width -2
])
def test_zero_length_transforms_raise_value_error(call):
    with pytest.raises(ValueError, match="Invalid number of FFT data points"):
        call()


def test_empty_input_with_sizes_gives_zeros():
    assert np.array_equal(fft.rfft2(np.ones((0, 4), F32), (2, 4)), np.zeros((2, 3), C64))
    assert np.array_equal(fft.irfft2(np.ones((3, 0), C64), (2, 4)), np.zeros((2, 4), F32))


def test_size_beyond_address_space_panics(analysis_panic):
    with pytest.raises(analysis_panic, match="capacity overflow"):
        fft.rfft2(np.ones((2, 2), F32), (2**40, 2**40))
    with pytest.raises(analysis_panic, match="capacity overflow"):
        fft.irfft2(np.ones((2, 2), C64), (2**40, 2**40))


def test_unallocatable_size_raises_memory_error():
    with pytest.raises(MemoryError):
        fft.rfft2(np.ones((2, 2), F32), (2**28, 2**28))
    with pytest.raises(MemoryError):
        fft.irfft2(np.ones((2, 2), C64), (2**28, 2**28))


def test_length_beyond_the_library_raises_value_error():
    with pytest.raises(ValueError, match="exceeds the largest supported length"):
        fft.rfft2(np.ones((2, 2), F32), (1, 2**33))


@pytest.mark.parametrize("f, x", [(fft.rfft2, np.ones((1, 1), F32)), (fft.irfft2, np.ones((1, 1), C64))])
@pytest.mark.parametrize("n", [536870923, 2 * 536870923])
def test_huge_length_with_a_large_prime_factor_raises_value_error(f, x, n):
    # 536870923 is a prime above 2^29: no fast plan exists, so the length (odd
    # or twice it) is refused instead of running for days
    with pytest.raises(ValueError, match=f"FFT length {n} exceeds 536870912 and has a prime factor above 1024"):
        f(x, (1, n))


@pytest.mark.parametrize("shape", [(6, 40), (5, 27)])
def test_plans_are_per_thread(rng, shape):
    x = rng.standard_normal(shape).astype(F32)
    here = fft.rfft2(x)
    a, b = in_thread(lambda: fft.rfft2(x)), in_thread(lambda: fft.rfft2(x))
    assert a.tobytes() == b.tobytes() == here.tobytes()
    back = fft.irfft2(here, shape)
    assert in_thread(lambda: fft.irfft2(here, shape)).tobytes() == back.tobytes()
    dense = rng.standard_normal((2, 3) + shape).astype(F32)
    kern = rng.standard_normal((3, 5)).astype(F32)
    smooth = fft.smooth_and_resample_dense_4d(dense, kern, 31)
    assert in_thread(lambda: fft.smooth_and_resample_dense_4d(dense, kern, 31)).tobytes() == smooth.tobytes()


def test_concurrent_threads_agree(rng):
    xs = [rng.standard_normal((8, n)).astype(F32) for n in (30, 31, 32)]
    want = [fft.irfft2(fft.rfft2(x), x.shape) for x in xs]
    results = [None] * 8
    barrier = threading.Barrier(8)

    def work(t):
        barrier.wait()
        results[t] = [[fft.irfft2(fft.rfft2(x), x.shape).tobytes() for x in xs] for _ in range(20)]

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert all(rep == [w.tobytes() for w in want] for rep in r)


# ---------------------------------------------------------------------------
# smooth_and_resample_dense_4d

CASES_4D = [
    # dense shape, kernel shape, T
    ((1, 2, 8, 20), (3, 5), 20),
    ((2, 3, 7, 21), (5, 9), 21),
    ((1, 2, 8, 20), (3, 5), 11),
    ((1, 2, 8, 20), (3, 4), 37),
    ((1, 1, 6, 33), (2, 6), 64),
    ((2, 1, 1, 16), (1, 3), 16),
    ((1, 2, 3, 10), (7, 5), 10),  # more kernel rows than scans: cropped, no scan shift
    ((1, 1, 4, 6), (3, 9), 6),  # kernel wider than T: cropped, no RT shift
    ((1, 15, 16, 32), (5, 9), 24),
    ((1, 2, 37, 31), (3, 5), 62),  # prime lengths on both axes
]


@pytest.mark.parametrize("shape, kshape, T", CASES_4D)
def test_smooth_4d_matches_numpy_reconstruction(rng, shape, kshape, T):
    dense = rng.standard_normal(shape).astype(F32)
    kernel = rng.standard_normal(kshape).astype(F32)
    assert_slices_close(fft.smooth_and_resample_dense_4d(dense, kernel, T), smooth_4d_ref(dense, kernel, T))


@pytest.mark.parametrize("n_scans", [1, 2, 5])
def test_identity_kernel_rotates_by_one(rng, n_scans):
    dense = rng.standard_normal((2, 2, n_scans, 12)).astype(F32)
    got = fft.smooth_and_resample_dense_4d(dense, np.ones((1, 1), F32), 12)
    want = np.roll(dense, (-1 if n_scans >= 2 else 0, -1), axis=(2, 3))
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5)


@pytest.mark.parametrize("T", [5, 16, 17, 40])
def test_constant_slices_stay_constant(T):
    dense = np.full((1, 2, 4, 16), 3.5, F32)
    kernel = np.full((3, 5), 1 / 15, F32)
    got = fft.smooth_and_resample_dense_4d(dense, kernel, T)
    np.testing.assert_allclose(got, 3.5, rtol=1e-5)
    got1 = fft.smooth_and_resample_dense_1d_4d(dense, np.full(5, 0.2, F32), T)
    np.testing.assert_allclose(got1, 3.5, rtol=1e-5)


def test_2d_delta_kernel_shifts(rng):
    # a delta at (a, b) moves the data by (a, b), then the roll moves it back by
    # ceil(k0/2), ceil(k1/2)
    dense = rng.standard_normal((1, 1, 6, 10)).astype(F32)
    kernel = np.zeros((3, 4), F32)
    kernel[0, 0] = 1
    got = fft.smooth_and_resample_dense_4d(dense, kernel, 10)
    np.testing.assert_allclose(got, np.roll(dense, (-2, -2), axis=(2, 3)), atol=1e-5)


def test_zero_kernel_gives_zeros(rng):
    dense = rng.standard_normal((1, 2, 4, 9)).astype(F32)
    assert not fft.smooth_and_resample_dense_4d(dense, np.zeros((3, 3), F32), 12).any()
    assert not fft.smooth_and_resample_dense_1d_4d(dense, np.zeros(3, F32), 12).any()


@pytest.mark.parametrize("f, kernel", [
    (fft.smooth_and_resample_dense_4d, np.ones((3, 3), F32)),
    (fft.smooth_and_resample_dense_1d_4d, np.ones(3, F32)),
])
@pytest.mark.parametrize("shape, T, out_shape", [
    ((0, 2, 4, 9), 9, (0, 2, 4, 9)),
    ((2, 0, 4, 9), 9, (2, 0, 4, 9)),
    ((1, 2, 0, 9), 9, (1, 2, 0, 9)),
    ((1, 2, 4, 9), 0, None),
    ((0, 2, 4, 0), 7, (0, 2, 4, 7)),
])
def test_empty_outputs(f, kernel, shape, T, out_shape):
    dense = np.ones(shape, F32)
    if T < kernel.shape[-1]:  # the 1-D kernel check comes first
        if f is fft.smooth_and_resample_dense_1d_4d:
            with pytest.raises(ValueError, match="kernel length 3 exceeds target_rt_size 0"):
                f(dense, kernel, T)
            return
        out_shape = shape[:3] + (0,)
    got = f(dense, kernel, T)
    assert got.shape == out_shape and got.dtype == F32


@pytest.mark.parametrize("f, kernel", [
    (fft.smooth_and_resample_dense_4d, np.ones((3, 3), F32)),
    (fft.smooth_and_resample_dense_1d_4d, np.ones(3, F32)),
])
def test_empty_rt_axis_with_a_target_raises(f, kernel):
    with pytest.raises(ValueError, match="empty retention-time axis"):
        f(np.ones((1, 2, 4, 0), F32), kernel, 8)


@pytest.mark.parametrize("view", [lambda a: a[::-1, :, ::-1, ::-2], lambda a: a.transpose(1, 0, 2, 3), misaligned])
def test_smoothing_strided_inputs_match_contiguous_copies(rng, view):
    dense = view(rng.standard_normal((3, 2, 6, 26)).astype(F32))
    kernel = rng.standard_normal((3, 5)).astype(F32)[::-1, ::-1]
    k1 = rng.standard_normal(10).astype(F32)[::-2]
    c_dense = np.ascontiguousarray(dense)
    assert np.array_equal(fft.smooth_and_resample_dense_4d(dense, kernel, 15),
                          fft.smooth_and_resample_dense_4d(c_dense, np.ascontiguousarray(kernel), 15))
    assert np.array_equal(fft.smooth_and_resample_dense_1d_4d(dense, k1, 15),
                          fft.smooth_and_resample_dense_1d_4d(c_dense, np.ascontiguousarray(k1), 15))


@pytest.mark.parametrize("f, kernel", [
    (fft.smooth_and_resample_dense_4d, np.ones((3, 3), F32)),
    (fft.smooth_and_resample_dense_1d_4d, np.ones(3, F32)),
])
def test_smoothing_argument_errors(f, kernel):
    dense = np.ones((1, 1, 2, 8), F32)
    with pytest.raises(OverflowError):
        f(dense, kernel, -1)
    with pytest.raises(TypeError) as e:
        f(dense.astype(np.float64), kernel, 8)
    assert raises_with_note(e, "while processing 'dense'")
    with pytest.raises(TypeError) as e:
        f(dense[0], kernel, 8)
    assert raises_with_note(e, "while processing 'dense'")
    with pytest.raises(TypeError):
        f(dense, kernel[None], 8)


def test_smoothing_sizes_beyond_memory(analysis_panic):
    base = np.zeros(4, F32)
    huge = np.lib.stride_tricks.as_strided(base, shape=(2**20, 2**20, 1, 4), strides=(0, 0, 0, 4))
    with pytest.raises(MemoryError):
        fft.smooth_and_resample_dense_4d(huge, np.ones((1, 1), F32), 2**20)
    with pytest.raises(MemoryError):
        fft.smooth_and_resample_dense_1d_4d(huge, np.ones(1, F32), 2**20)
    wide = np.lib.stride_tricks.as_strided(base, shape=(2**19, 2**20, 2**20, 1), strides=(0, 0, 0, 4))
    with pytest.raises(analysis_panic, match="capacity overflow"):
        fft.smooth_and_resample_dense_4d(wide, np.ones((1, 1), F32), 2**10)


# ---------------------------------------------------------------------------
# smooth_and_resample_dense_1d_4d

CASES_1D = [
    ((1, 15, 2, 256), 5, 256),
    ((1, 3, 2, 64), 5, 50),
    ((2, 2, 3, 31), 4, 31),
    ((2, 2, 3, 31), 3, 80),
    ((1, 2, 1, 17), 1, 9),
    ((1, 1, 5, 40), 40, 40),  # kernel as long as the target: accepted, no shift
    ((1, 2, 31, 127), 5, 131),
]


@pytest.mark.parametrize("shape, k, T", CASES_1D)
def test_smooth_1d_matches_numpy_reconstruction(rng, shape, k, T):
    dense = rng.standard_normal(shape).astype(F32)
    kernel = rng.standard_normal(k).astype(F32)
    assert_slices_close(fft.smooth_and_resample_dense_1d_4d(dense, kernel, T), smooth_1d_ref(dense, kernel, T))


def test_smooth_1d_is_row_by_row(rng):
    dense = rng.standard_normal((1, 1, 4, 30)).astype(F32)
    kernel = rng.standard_normal(5).astype(F32)
    got = fft.smooth_and_resample_dense_1d_4d(dense, kernel, 30)
    for r in range(4):
        row = np.fft.irfft(np.fft.rfft(dense[0, 0, r].astype(np.float64)) * np.fft.rfft(kernel, 30), 30)
        np.testing.assert_allclose(got[0, 0, r], np.roll(row, -3), atol=1e-5)


@pytest.mark.parametrize("k, c", [(1, 1), (2, 1), (3, 2), (4, 2), (5, 3)])
def test_1d_kernel_shift_is_half_length_rounded_up(rng, k, c):
    dense = rng.standard_normal((1, 1, 2, 16)).astype(F32)
    kernel = np.zeros(k, F32)
    kernel[0] = 1
    got = fft.smooth_and_resample_dense_1d_4d(dense, kernel, 16)
    np.testing.assert_allclose(got, np.roll(dense, -c, axis=3), atol=1e-5)


def test_kernel_length_limit():
    dense = np.ones((1, 1, 2, 8), F32)
    with pytest.raises(ValueError) as e:
        fft.smooth_and_resample_dense_1d_4d(dense, np.ones(7, F32), 6)
    assert str(e.value) == "kernel length 7 exceeds target_rt_size 6"
    assert fft.smooth_and_resample_dense_1d_4d(dense, np.ones(6, F32), 6).shape == (1, 1, 2, 6)


# ---------------------------------------------------------------------------
# Both smoothing cores over many lengths and block layouts

# (rows, n_rts, T): rows are the scans of the 2-D core and axis 2 of the 1-D
# one. Lengths cover the passes of the batched transforms (radices 2, 3, 4, 5
# and odd primes such as 7, 17, 29, 31, 37, 89), the chirp convolution of
# lengths with a larger prime factor (97, 131, 257), odd and even row counts
# and more rows than one batch.
SMOOTH_LENGTHS = [
    (1, 1, 1), (2, 2, 3), (3, 4, 2), (5, 7, 9), (7, 25, 27), (8, 29, 48), (12, 96, 64), (16, 128, 96),
    (17, 100, 243), (32, 256, 192), (45, 60, 50), (64, 128, 128), (2, 512, 384), (6, 31, 37), (31, 48, 40),
    (3, 178, 89), (5, 131, 97), (97, 40, 45), (2, 257, 514),
    (4, 20, 6), (9, 64, 30),  # truncated spectra whose bin T/2 carries an imaginary part the inverse drops
    (1, 66000, 65536),  # beyond the batched transforms' longest length on one axis
]


@pytest.mark.parametrize("rows, n_rts, T", SMOOTH_LENGTHS)
def test_smoothing_matches_float64_reference_across_lengths(rng, rows, n_rts, T):
    dense = rng.standard_normal((2, 3, rows, n_rts)).astype(F32)
    kernel = rng.standard_normal((3, 5)).astype(F32)
    k1 = rng.standard_normal(min(5, T)).astype(F32)
    for got, want in ((fft.smooth_and_resample_dense_4d(dense, kernel, T), smooth_4d_ref(dense, kernel, T)),
                      (fft.smooth_and_resample_dense_1d_4d(dense, k1, T), smooth_1d_ref(dense, k1, T))):
        assert got.shape == want.shape
        np.testing.assert_allclose(got, want, rtol=0, atol=4e-6 * np.abs(want).max())


@pytest.mark.parametrize("rows, n_rts, T", [(3, 48, 40), (45, 60, 50), (2, 31, 31)])
def test_each_slice_is_smoothed_on_its_own(rng, rows, n_rts, T):
    # slices share batched transforms: a slice's result must not depend on
    # where it sits in the block or on its neighbours, non-finite ones included
    dense = rng.standard_normal((3, 7, rows, n_rts)).astype(F32)
    poisoned = dense.copy()
    poisoned[1, 3, rows - 1, 0] = np.nan
    poisoned[2, 2, 0, 1] = np.inf
    keep = np.ones((3, 7), bool)
    keep[1, 3] = keep[2, 2] = False
    for f, kernel in ((fft.smooth_and_resample_dense_4d, rng.standard_normal((3, 5)).astype(F32)),
                      (fft.smooth_and_resample_dense_1d_4d, rng.standard_normal(5).astype(F32))):
        whole = f(dense, kernel, T)
        for i, j in [(0, 0), (1, 3), (2, 6)]:
            assert whole[i, j].tobytes() == f(dense[i:i + 1, j:j + 1], kernel, T)[0, 0].tobytes()
        got = f(poisoned, kernel, T)
        assert got[keep].tobytes() == whole[keep].tobytes()
        assert not np.isfinite(got[1, 3]).all() and not np.isfinite(got[2, 2]).all()
