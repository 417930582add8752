"""Shared fixtures for the native-module tests."""
import numpy as np
import pytest

import ostrel.native._lib as rawdata
import quorvane.native._lib as analysis


def panic_type_of(fn):
    """The PanicException class of a module, taken from a call that panics."""
    try:
        fn()
    except BaseException as e:  # noqa: BLE001 - the panic derives from BaseException
        return type(e)
    raise AssertionError("call did not fail")


@pytest.fixture(scope="session")
def analysis_panic():
    return panic_type_of(lambda: analysis.psm_output.create_psm_output(0, 2**63, 1))


@pytest.fixture
def rng():
    return np.random.default_rng(20261226)


def raises_with_note(excinfo, note):
    """Whether a caught exception carries the given note."""
    return note in getattr(excinfo.value, "__notes__", [])


@pytest.fixture
def in_child():
    """Runs Python source in a child interpreter with a time limit; a call that
    hangs fails the test instead of stalling the suite. Returns its stdout."""
    import os
    import subprocess
    import sys

    def run(source, timeout=60):
        try:
            done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=timeout,
                                  env=os.environ.copy())
        except subprocess.TimeoutExpired:
            pytest.fail(f"no result within {timeout} s")
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
