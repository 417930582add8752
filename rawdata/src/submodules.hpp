// Registration steps of the raw-data submodules, in registration order.
#pragma once

#include "binding.hpp"

void init_canonical_module(bind::Module& m);
void init_raw_module(bind::Module& m);
void init_sparse_module(bind::Module& m);
void init_tims_module(bind::Module& m);
void init_transposed_module(bind::Module& m);
void init_utils_module(bind::Module& m);
