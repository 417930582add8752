"""Every callable of both modules, called with hostile arguments in child
processes: each outcome must be a return or a Python exception, never a
signal, a hang or a SystemError. FUZZ_SECONDS / FUZZ_CASES / FUZZ_SEED set the
budget (`make fuzz` runs a longer campaign by hand)."""
import os
import textwrap
import warnings

from _fuzz_engine import discover, run_campaign, summary

SECONDS = float(os.environ.get("FUZZ_SECONDS", "60"))
CASES = int(os.environ.get("FUZZ_CASES", "2000"))
SEED = int(os.environ.get("FUZZ_SEED", "20261229"))
JOBS = max(1, min(4, (os.cpu_count() or 2) // 2))
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def test_discovery_walks_submodules_classes_and_methods():
    names = {t.name: t for t in discover()}
    q = "quorvane.native._lib"
    assert names[f"{q}.ms.amean1"].params == [("array", True)]
    assert names[f"{q}.candidate_batch.CandidateBatch.__new__"].params == [("n_candidates", True),
                                                                          ("ion_mobility", False)]
    assert names[f"{q}.xic_loader.SpectraIndex.get_dense"].kind == "method"
    assert f"{q}.psm_output.PsmOutput.<attributes>" in names
    assert "ostrel.native._lib.tims.populate_cycle" in names


def test_engine_reports_crashes_and_hangs_with_their_arguments(tmp_path):
    victims = tmp_path / "victims.py"
    victims.write_text(textwrap.dedent("""
        import os, signal, time
        __all__ = ["crash_on_nan", "hang_on_huge", "big_on_request"]

        def crash_on_nan(x):
            if isinstance(x, float) and x != x:
                os.kill(os.getpid(), signal.SIGSEGV)

        def hang_on_huge(n):
            if isinstance(n, int) and n >= 2**63 - 1:
                time.sleep(600)

        def big_on_request(n):
            if isinstance(n, int) and n > 2**40:
                bytearray(n)  # MemoryError under the child's address-space limit: a sound outcome
    """))
    report = run_campaign(seed=3, batches=3, jobs=3, seconds=60, cases=300, stall_seconds=2,
                          workdir=str(tmp_path), extra=[str(victims)], only="victims.")
    by_target = {f.get("target"): f for f in report["failures"]}
    crash, hang = by_target["victims.crash_on_nan"], by_target["victims.hang_on_huge"]
    assert crash["outcome"] in ("signal SIGSEGV", "exit status 1 (sanitizer report: SEGV)")
    assert "nan" in crash["args"][0]
    assert hang["outcome"] == "hang" and int(hang["args"][0]) >= 2**63 - 1
    assert "victims.big_on_request" not in by_target
    # The batches went on after each culprit: the culprits' later cases and the other callable ran.
    assert report["done"]["victims.big_on_request"] == 300 and report["done"]["victims.crash_on_nan"] > 1
    assert set(report["done"]) == {"victims.crash_on_nan", "victims.hang_on_huge", "victims.big_on_request"}
    assert report["outcomes"].get("victims.big_on_request: MemoryError", 0) > 0


def test_every_callable_survives_hostile_arguments(tmp_path):
    seconds = SECONDS * (2 if UNDER_ASAN else 1)
    report = run_campaign(seed=SEED, batches=2 * JOBS, jobs=JOBS, seconds=seconds, cases=CASES,
                          stall_seconds=120 if UNDER_ASAN else 30, workdir=str(tmp_path))
    assert not report["failures"] and not report["findings"], summary(report)
    unreached = sorted(n for n, count in report["done"].items() if count == 0)
    functions = [t.name for t in discover() if t.kind in ("function", "constructor")]
    assert all(report["done"].get(n, 0) > 0 for n in functions)
    if unreached:  # methods of classes no seed or probed call made an instance of
        warnings.warn(f"fuzzing found no instance to call {', '.join(unreached)} on; "
                      "a seed in tests/fuzz/_fuzz_seeds.py can make one")
