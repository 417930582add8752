// Submodule `quadrupole`.
#include "quadrupole.hpp"
#include "submodules.hpp"

void init_quadrupole_module(bind::Module& m) { (void)m; }
