// Submodule `ms`.
#include "submodules.hpp"

void init_ms_module(bind::Module& m) { (void)m; }
