// Submodule `deconfliction`.
#include "submodules.hpp"

void init_deconfliction_module(bind::Module& m) { (void)m; }
