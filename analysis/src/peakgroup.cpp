// Submodule `peakgroup`.
#include "submodules.hpp"

void init_peakgroup_module(bind::Module& m) { (void)m; }
