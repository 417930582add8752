// Submodule `quantums`.
#include "submodules.hpp"

void init_quantums_module(bind::Module& m) { (void)m; }
