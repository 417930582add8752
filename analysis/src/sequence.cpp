// Submodule `sequence`.
#include "submodules.hpp"

void init_sequence_module(bind::Module& m) { (void)m; }
