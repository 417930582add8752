// Submodule `sparse`.
#include "submodules.hpp"

void init_sparse_module(bind::Module& m) { (void)m; }
