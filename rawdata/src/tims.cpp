// Submodule `tims`.
#include "submodules.hpp"

void init_tims_module(bind::Module& m) { (void)m; }
