// Submodule `raw`.
#include "submodules.hpp"

void init_raw_module(bind::Module& m) { (void)m; }
