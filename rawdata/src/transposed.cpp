// Submodule `transposed`.
#include "submodules.hpp"

void init_transposed_module(bind::Module& m) { (void)m; }
