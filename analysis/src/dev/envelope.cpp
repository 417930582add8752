// Submodule `dev.envelope`.
#include "submodules.hpp"

void init_dev_envelope_module(bind::Module& m) { (void)m; }
