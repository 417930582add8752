// Submodule `fft`.
#include "submodules.hpp"

void init_fft_module(bind::Module& m) { (void)m; }
