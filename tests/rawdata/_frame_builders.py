"""Builders of synthetic timsTOF data for the raw-data tests, benchmarks and demo.

A type-2 frame is written byte by byte: 32-bit words stored as four byte planes
(byte k of word i at offset k * N + i), word 0 the scan count, words 1 .. S-1
twice the peak count of scans 0 .. S-2 (bit 0 free), then one (TOF word,
intensity word) pair per peak. TOF words are deltas within a scan, the first one
being the TOF index plus one; only the low 16 bits of an intensity word count.
"""
import numpy as np

import ostrel.native._lib as rawdata

MASK32 = 0xFFFFFFFF


def frame_words(scans, count_bits=None, intensity_high=None):
    """The words of a frame holding `scans`, a list of lists of (tof, intensity).

    count_bits[s] sets bit 0 of the count word of scan s (ignored by a reader);
    intensity_high[j] fills the upper 16 bits of the j-th intensity word.
    """
    words = [len(scans)]
    for s, scan in enumerate(scans[:-1]):
        words.append(2 * len(scan) | (count_bits[s] if count_bits is not None else 0))
    j = 0
    for scan in scans:
        prev = -1
        for tof, inten in scan:
            high = int(intensity_high[j]) if intensity_high is not None else 0
            words += [(tof - prev) & MASK32, (inten & 0xFFFF) | (high << 16)]
            prev = tof
            j += 1
    return words


def planes(words):
    """Lays words out as the four byte planes of a frame."""
    return bytes((w >> (8 * k)) & 0xFF for k in range(4) for w in words)


def type2_frame(scans, count_bits=None, intensity_high=None):
    return planes(frame_words(scans, count_bits, intensity_high))


def output_arrays(n_scans, n_peaks, n_intensities=None, fill=0):
    """scan_indices, tof_indices and intensities of the given lengths, prefilled."""
    n_intensities = n_peaks if n_intensities is None else n_intensities
    return (np.full(n_scans, fill, np.int64), np.full(n_peaks, fill, np.uint32),
            np.full(n_intensities, fill, np.uint16))


def random_scans(rng, n_scans, mean_peaks, tof_max=400_000, empty_fraction=0.2):
    """Random scans of sorted distinct TOF indices, some of them empty."""
    scans = []
    for _ in range(n_scans):
        k = 0 if rng.random() < empty_fraction else int(rng.poisson(mean_peaks))
        tofs = np.sort(rng.choice(tof_max, size=k, replace=False)) if k else []
        scans.append([(int(t), int(rng.integers(0, 65536))) for t in tofs])
    return scans


def fast_type2_frame(rng, n_scans, n_peaks, tof_max=400_000):
    """A large frame built with NumPy (for benchmarks), with its expected decoding."""
    counts = rng.multinomial(n_peaks, np.full(n_scans, 1.0 / n_scans)).astype(np.int64)
    tofs = rng.integers(0, tof_max, n_peaks).astype(np.uint32)
    starts = np.r_[0, np.cumsum(counts)[:-1]]
    scan_of = np.repeat(np.arange(n_scans), counts)
    order = np.lexsort((tofs, scan_of))
    tofs = tofs[order]
    prev = np.empty(n_peaks, np.int64)
    prev[1:] = tofs[:-1]
    prev[starts[counts > 0]] = -1
    deltas = ((tofs.astype(np.int64) - prev) & MASK32).astype(np.uint32)
    ints = rng.integers(0, 65536, n_peaks).astype(np.uint32)
    words = np.empty(n_scans + 2 * n_peaks, np.uint32)
    words[0] = n_scans
    words[1:n_scans] = 2 * counts[:-1]
    words[n_scans::2] = deltas
    words[n_scans + 1 :: 2] = ints | (rng.integers(0, 65536, n_peaks).astype(np.uint32) << 16)
    frame = words.view(np.uint8).reshape(-1, 4).T.tobytes()
    return frame, counts, tofs, ints.astype(np.uint16)


_PANIC = []


def panic_type():
    """The raw-data module's PanicException class, taken from a call that panics."""
    if not _PANIC:
        ro = np.zeros(1, np.int64)
        ro.flags.writeable = False
        e = np.empty(0)
        try:
            rawdata.tims.build_quad_arrays(np.empty(0, np.int64), np.empty(0, np.int64), np.empty(0, bool), e, e,
                                           np.empty(0, np.int64), ro, np.empty(0), np.empty(0), np.empty(0, np.int64))
        except BaseException as exc:  # noqa: BLE001 - the panic derives from BaseException
            _PANIC.append(type(exc))
        else:
            raise AssertionError("call did not fail")
    return _PANIC[0]
