// Submodule `dev.interference`.
#include "submodules.hpp"

void init_dev_interference_module(bind::Module& m) { (void)m; }
