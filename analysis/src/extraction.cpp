// Submodule `extraction`.
#include "submodules.hpp"

void init_extraction_module(bind::Module& m) { (void)m; }
