// Submodule `fragment_evidence`.
#include "submodules.hpp"

void init_fragment_evidence_module(bind::Module& m) { (void)m; }
