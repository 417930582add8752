// Submodule `random`.
#include "submodules.hpp"

void init_random_module(bind::Module& m) { (void)m; }
