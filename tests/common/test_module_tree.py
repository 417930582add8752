"""Both module roots: submodule order, names, sys.modules entries, __version__."""
import importlib
import subprocess
import sys

import pytest

import ostrel.native._lib as rawdata
import quorvane.native._lib as analysis

ANALYSIS_SUBMODULES = [
    "candidate_batch", "deconfliction", "digest", "dev", "extraction", "fdr", "features", "fft",
    "fingerprint", "fragment_evidence", "fragments", "isotope", "ms", "numeric", "peakgroup",
    "precursor_batch", "psm_output", "quadrupole", "quantums", "random", "scores", "selection",
    "sequence", "tof", "xic_loader",
]
RAWDATA_SUBMODULES = ["canonical", "raw", "sparse", "tims", "transposed", "utils"]


def test_analysis_root():
    assert analysis.__all__ == ANALYSIS_SUBMODULES + ["__version__"]
    assert analysis.__version__ == "0.1.0"
    assert analysis.__doc__.startswith("Quorvane native extension module.")


@pytest.mark.parametrize("name", ANALYSIS_SUBMODULES)
def test_analysis_submodules_are_importable_by_name(name):
    sub = getattr(analysis, name)
    qualified = f"quorvane.native._lib.{name}"
    assert sub.__name__ == qualified
    assert sys.modules[qualified] is sub
    assert importlib.import_module(qualified) is sub


def test_dev_holds_two_submodules():
    assert analysis.dev.__all__ == ["envelope", "interference"]
    for name in ("envelope", "interference"):
        sub = getattr(analysis.dev, name)
        assert sub.__name__ == f"quorvane.native._lib.dev.{name}"
        assert sys.modules[sub.__name__] is sub


def test_submodule_all_lists_classes_before_functions():
    assert analysis.psm_output.__all__[:2] == ["PsmOutput", "create_psm_output"]
    assert analysis.precursor_batch.__all__[:2] == ["PrecursorBatch", "create_precursor_batch"]
    assert analysis.candidate_batch.__all__ == ["CandidateBatch"]


def test_extraction_registers_kernels_then_driver():
    assert analysis.extraction.__all__ == [
        "centered_window_radius", "fragment_filter_by_cardinality", "fragment_filter_top_k",
        "fragment_apply_mask", "filter_fragments", "build_aligned_fragment_intensity_norm",
        "is_observation_importance_uninformative", "compute_fragment_correlations",
        "score_observations_by_fragment_set", "select_quant_observation_index",
        "build_template_and_observation_weights", "filter_fragments_by_observation", "fragment_features",
        "calculate_mobility_correlation", "extract_candidate_features", "prepare_extraction_candidates",
        "prepare_extract_candidate", "parallel_extract",
    ]


def test_rawdata_root():
    assert rawdata.__all__ == RAWDATA_SUBMODULES + ["__version__"]
    assert rawdata.__version__ == "0.1.0"
    assert rawdata.__doc__ == ""
    for name in RAWDATA_SUBMODULES:
        sub = getattr(rawdata, name)
        assert sub.__name__ == f"ostrel.native._lib.{name}"
        assert sub.__name__ not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("ostrel.native._lib.tims")


def test_second_import_returns_the_cached_module():
    assert importlib.import_module("quorvane.native._lib") is analysis
    assert importlib.import_module("ostrel.native._lib") is rawdata


def test_function_metadata():
    fn = analysis.psm_output.create_psm_output
    assert fn.__text_signature__ == "(n_candidates, n_features, top_k)"
    assert fn.__module__ == "psm_output"  # functions are made while the submodule has its short name
    assert fn.__doc__.startswith("Allocate a [`PsmOutput`]")


def test_import_in_a_fresh_interpreter():
    code = "import ostrel.native._lib as o, quorvane.native._lib as q; print(len(q.__all__), len(o.__all__))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["26", "7"]
