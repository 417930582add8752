// Submodule `features`.
#include "submodules.hpp"

void init_features_module(bind::Module& m) { (void)m; }
