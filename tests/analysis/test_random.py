"""Submodule random: seeding the process-global generator."""
import threading

import pytest

from quorvane.native._lib import random


def test_registration_and_docstring():
    assert random.__all__ == ["seed_rng"]
    assert random.seed_rng.__text_signature__ == "(seed)"
    doc = random.seed_rng.__doc__
    assert doc.startswith("Seed the process-global RNG.")
    assert "set_random_seed" in doc and "None" in doc and "seed : int" in doc


@pytest.mark.parametrize("seed", [0, 1, 42, 2**32, 2**64 - 1])
def test_seed_rng_accepts_the_unsigned_64_bit_range(seed):
    assert random.seed_rng(seed) is None
    assert random.seed_rng(seed=seed) is None


@pytest.mark.parametrize("seed, error", [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError),
                                         ("3", TypeError), (None, TypeError)])
def test_seed_rng_refuses_bad_seeds(seed, error):
    with pytest.raises(error) as e:
        random.seed_rng(seed)
    assert "while processing 'seed'" in getattr(e.value, "__notes__", [])
    assert random.seed_rng(7) is None  # the lock is not poisoned by a refused argument


def test_seed_rng_binding_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        random.seed_rng()
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        random.seed_rng(1, stream=2)


def test_seed_rng_from_many_threads():
    errors = []

    def work(k):
        try:
            for i in range(200):
                random.seed_rng(k * 1000 + i)
        except BaseException as exc:  # noqa: BLE001 - a panic would derive from BaseException
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
