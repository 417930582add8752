// Root of the analysis module `quorvane.native._lib`.
#include "submodules.hpp"

namespace {

// Fills the root module from one table, pairing each Python-visible submodule name with the
// function that populates it. A new submodule needs an entry here as well as its init function,
// otherwise nothing attaches it to the root.
void build_tree(bind::Module& root) {
    static constexpr struct {
        const char* name;
        bind::InitFn init;
    } kSubmodules[] = {
        {"candidate_batch", init_candidate_batch_module},
        {"deconfliction", init_deconfliction_module},
        {"digest", init_digest_module},
        {"dev", init_dev_module},
        {"extraction", init_extraction_module},
        {"fdr", init_fdr_module},
        {"features", init_features_module},
        {"fft", init_fft_module},
        {"fingerprint", init_fingerprint_module},
        {"fragment_evidence", init_fragment_evidence_module},
        {"fragments", init_fragments_module},
        {"isotope", init_isotope_module},
        {"ms", init_ms_module},
        {"numeric", init_numeric_module},
        {"peakgroup", init_peakgroup_module},
        {"precursor_batch", init_precursor_batch_module},
        {"psm_output", init_psm_output_module},
        {"quadrupole", init_quadrupole_module},
        {"quantums", init_quantums_module},
        {"random", init_random_module},
        {"scores", init_scores_module},
        {"selection", init_selection_module},
        {"sequence", init_sequence_module},
        {"tof", init_tof_module},
        {"xic_loader", init_xic_loader_module},
    };
    for (const auto& s : kSubmodules) bind::add_named_submodule(root, s.name, s.init);
}

// Adapts build_tree to the int-returning signature that CPython expects of an exec slot.
int exec_lib_module(PyObject* module) { return bind::exec_module(module, build_tree); }

// The zero entry ends the array; CPython walks the slots until it meets it.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_lib_module)},
    {0, nullptr},
};

// Fields are positional: after the doc string come the state size (0, no per-module state), the
// method table (null, since the root defines no functions itself) and the slots.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    "Quorvane native extension module.\n\nThis module is imported as `quorvane.native._lib` in Python; its per-domain\n"
    "submodules are re-exported through the `quorvane.native` package.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Multi-phase initialisation: this returns the definition, and the interpreter then creates the
// module and runs the exec slot, so build_tree has not run yet when this returns.
extern "C" PyMODINIT_FUNC PyInit__lib(void) { return PyModuleDef_Init(&g_module); }
