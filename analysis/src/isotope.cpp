// Submodule `isotope`.
#include "isotope.hpp"
#include "submodules.hpp"

void init_isotope_module(bind::Module& m) { (void)m; }
