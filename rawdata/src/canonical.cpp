// Submodule `canonical`.
#include "submodules.hpp"

void init_canonical_module(bind::Module& m) { (void)m; }
