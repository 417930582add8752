// Submodule `utils`.
#include "submodules.hpp"

void init_utils_module(bind::Module& m) { (void)m; }
