// Submodule `fdr`.
#include "submodules.hpp"

void init_fdr_module(bind::Module& m) { (void)m; }
