// Submodule `tof`.
#include "submodules.hpp"

void init_tof_module(bind::Module& m) { (void)m; }
