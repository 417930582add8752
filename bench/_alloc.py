"""Pins glibc malloc's thresholds before any timing: `import _alloc` first in every benchmark.

By default glibc serves blocks above a dynamic threshold (128 KiB, raised by every freed mapped
block up to 32 MiB) with a fresh mmap and returns freed heap tops above 128 KiB to the system. A
temporary of ~1 MB is then either reused from the heap or mapped and page-faulted on every call,
depending on what the process allocated before: the same NumPy expression measures 1.6 ms or
4.5 ms. With the thresholds fixed, blocks below 1 GiB come from the heap and freed memory stays
in the process, so repeated calls reuse warm pages on both sides of a comparison.

The same settings go into the environment (glibc reads these variables at process start), so
child processes that a benchmark starts, and those of bench/run_all.py, are pinned from their
first allocation. Values already in the environment are kept.
"""
import ctypes
import os

M_TRIM_THRESHOLD, M_TOP_PAD, M_MMAP_THRESHOLD = -1, -2, -3

# mallopt takes an int: every value stays below 2 GiB.
SETTINGS = (
    ("MALLOC_MMAP_THRESHOLD_", M_MMAP_THRESHOLD, 1 << 30),  # also turns the dynamic threshold off
    ("MALLOC_TRIM_THRESHOLD_", M_TRIM_THRESHOLD, 1 << 30),
    ("MALLOC_TOP_PAD_", M_TOP_PAD, 64 << 20),
)
ENV = {name: str(value) for name, _, value in SETTINGS}


def pin():
    """Exports the settings for children and applies them to this process; False without glibc."""
    for name, value in ENV.items():
        os.environ.setdefault(name, value)
    mallopt = getattr(ctypes.CDLL(None), "mallopt", None)
    if mallopt is None:
        return False
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    return all(mallopt(param, int(os.environ[name])) == 1 for name, param, _ in SETTINGS)


PINNED = pin()
