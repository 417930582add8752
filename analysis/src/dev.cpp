// Submodule `dev`: development helpers, grouped in two sub-submodules.
#include "submodules.hpp"

void init_dev_module(bind::Module& m) {
    bind::add_submodule(m, "envelope", "quorvane.native._lib.dev.envelope", init_dev_envelope_module);
    bind::add_submodule(m, "interference", "quorvane.native._lib.dev.interference", init_dev_interference_module);
}
