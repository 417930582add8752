// Submodule `xic_loader`.
#include "submodules.hpp"

void init_xic_loader_module(bind::Module& m) { (void)m; }
