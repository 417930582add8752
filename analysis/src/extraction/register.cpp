// Submodule `extraction`: the top of its layout, adding its 18 Python
// functions in order: the kernels' 15 (centered_window_radius to
// extract_candidate_features), then the driver's prepare_extraction_candidates,
// prepare_extract_candidate and parallel_extract.
#include "extraction/driver.hpp"
#include "extraction/kernels.hpp"
#include "submodules.hpp"

void init_extraction_module(bind::Module& m) {
    register_extraction_kernels(m);
    register_extraction_driver(m);
}
