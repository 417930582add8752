// Submodule `numeric`.
#include "submodules.hpp"

void init_numeric_module(bind::Module& m) { (void)m; }
