// Submodule `scores`.
#include "submodules.hpp"

void init_scores_module(bind::Module& m) { (void)m; }
