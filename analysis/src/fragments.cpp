// Submodule `fragments`.
#include "submodules.hpp"

void init_fragments_module(bind::Module& m) { (void)m; }
