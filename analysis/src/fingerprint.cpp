// Submodule `fingerprint`.
#include "submodules.hpp"

void init_fingerprint_module(bind::Module& m) { (void)m; }
