// Root of the raw-data module `ostrel.native._lib`.
#include "submodules.hpp"

namespace {

void build_tree(bind::Module& root) {
    // Submodules are built in table order, which is also their order in the root's `__all__`.
    static constexpr struct {
        const char* name;
        bind::InitFn init;
    } kSubmodules[] = {
        {"canonical", init_canonical_module}, {"raw", init_raw_module},
        {"sparse", init_sparse_module},       {"tims", init_tims_module},
        {"transposed", init_transposed_module}, {"utils", init_utils_module},
    };
    for (const auto& s : kSubmodules) bind::add_named_submodule(root, s.name, s.init);
}

int exec_rawdata_module(PyObject* module) { return bind::exec_module(module, build_tree); }

// The interpreter keeps pointers to this table and the definition below, so both have static
// storage.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_rawdata_module)},
    {0, nullptr},
};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_lib", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace

// Multi-phase initialisation: only the definition is returned here, and the exec slot fills the
// module later.
extern "C" PyMODINIT_FUNC PyInit__lib(void) { return PyModuleDef_Init(&g_module); }
