// Submodule `selection`.
#include "submodules.hpp"

void init_selection_module(bind::Module& m) { (void)m; }
