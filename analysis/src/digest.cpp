// Submodule `digest`.
#include "submodules.hpp"

void init_digest_module(bind::Module& m) { (void)m; }
