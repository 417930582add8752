"""Valid arguments for the fuzzer to start its mutations from, by qualified
callable name. Optional: a callable without an entry starts from argument
types found by probing. Each entry returns a fresh tuple of arguments."""
import numpy as np

Q = "quorvane.native._lib"


def f32(*v):
    return np.array(v, np.float32)


def i32(*v):
    return np.array(v, np.int32)


def i64(*v):
    return np.array(v, np.int64)


def csr_window():
    return (f32(1, 2, 3), f32(100, 101, 100.5, 102, 100, 100.2), f32(1, 2, 3, 4, 5, 6), i64(2, 4, 6))


def csc_window():
    return (f32(1, 2, 3), f32(99, 100.5, 103), f32(100, 100, 100.2, 101, 100.5, 102), i32(0, 2, 2, 0, 1, 1),
            f32(1, 5, 6, 2, 3, 4), i32(0, 3, 6))


MASSES = np.array([71.03711, 156.10111, 114.04293])
RESIDUES = np.array([71.03711, 156.10111, 114.04293, 115.02694, 103.00919, 129.04259])

SEEDS = {
    f"{Q}.xic_loader.build_csr_spectra_index": lambda: ([csr_window(), csr_window()],),
    f"{Q}.xic_loader.build_csc_spectra_index": lambda: ([csc_window()],),
    f"{Q}.xic_loader.SpectraIndex.get_dense": lambda: (i64(0, 1), f32(99, 102, 100, 101).reshape(2, 2), 1.0,
                                                       3.0),
    f"{Q}.tof.transpose": lambda: (np.array([2, 0, 1, 2], np.uint32), i64(0, 2, 2, 4), 3,
                                   np.array([5, 6, 7, 8], np.uint16)),
    f"{Q}.digest.SpecificDigest.__new__": lambda: (i32(0, 5, 9, 14), MASSES, 1, 100, 1, 18.0106),
    f"{Q}.digest.SpecificCDigest.__new__": lambda: (i32(0, 3, 6), RESIDUES, 1, 100, 1, 18.0106),
    f"{Q}.digest.SpecificNDigest.__new__": lambda: (i32(0, 3, 6), RESIDUES, 1, 100, 1, 18.0106),
    f"{Q}.digest.SpecificDigest.next_batch": lambda: (4,),
    f"{Q}.digest.SpecificCDigest.next_batch": lambda: (4,),
    f"{Q}.digest.SpecificNDigest.next_batch": lambda: (4,),
}
