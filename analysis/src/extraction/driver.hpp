// The extraction driver: candidate routing, the per-candidate query, and
// `parallel_extract` on the retention-time and ion-mobility roads.
#pragma once

#include "binding.hpp"

// Adds prepare_extraction_candidates, prepare_extract_candidate and
// parallel_extract, in that order, after the extraction kernels.
void register_extraction_driver(bind::Module& m);
