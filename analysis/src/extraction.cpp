// Submodule `extraction`.
#include "extraction/driver.hpp"
#include "submodules.hpp"

// Fills the `extraction` submodule by passing m straight to the driver's registration.
void init_extraction_module(bind::Module& m) { register_extraction_driver(m); }
