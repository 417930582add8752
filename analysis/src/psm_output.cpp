// Submodule `psm_output`: the record that candidate extraction fills.
#include "psm_output.hpp"

#include "submodules.hpp"

namespace {

// Allocates the fifteen result arrays of an extraction and wraps them in a Python object that
// shares their buffers. create_psm_output reads the three sizes, create_psm_output_core checks
// them and allocates, and new_psm_output_object moves the references into a PsmOutputState. The
// two later steps are also callable from other C++ code, so arrays can be made first and wrapped
// afterwards. An array's position is its identity throughout, linking the allocation, the name
// table and the getters.
struct PsmOutputState {
    PsmOutputArrays arrays;
};

constexpr const char* kFieldNames[kPsmOutputFields] = {
    "valid",
    "precursor_indices",
    "precursor_n_aas",
    "ranks",
    "quant_window_indices",
    "features",
    "fragment_precursor_indices",
    "theoretical_fragment_mzs",
    "fragment_mzs",
    "fragment_mzs_observed",
    "fragment_heights",
    "fragment_intensities",
    "fragment_mass_errors",
    "fragment_correlations",
    "fragment_ids",
};

// Entry i is the type of field 6 + i: entry 3 belongs to field 9, fragment_mzs_observed, and entry
// 8 to field 14, fragment_ids. Reordering the fragment names requires the same change here.
constexpr bind::DType kMatrixTypes[9] = {
    bind::DType::U32, bind::DType::F64, bind::DType::F64, bind::DType::F64, bind::DType::F32,
    bind::DType::F32, bind::DType::F32, bind::DType::F32, bind::DType::U32,
};

constexpr char kPsmOutputDoc[] =
    "The 15 in-place PSM output arrays the `parallel_extract_*` kernels populate.\n\n"
    "The field order is the kernels' output-argument order. Each field holds one array\n"
    "that the kernel mutates in place, so the record holds it by reference, and each\n"
    "getter hands back that same array: Python reads the buffer the kernel writes.\n"
    "The field declarations below are the whole dtype contract:\n\n"
    "- valid: bool (n,)\n- precursor_indices: uint32 (n,)\n- precursor_n_aas: uint8 (n,)\n"
    "- ranks: uint8 (n,)\n- quant_window_indices: int32 (n,), -1 without a fixed window\n"
    "- features: float32 (n, n_features)\n- fragment_precursor_indices: uint32 (n, top_k)\n"
    "- theoretical_fragment_mzs, fragment_mzs, fragment_mzs_observed: float64 (n, top_k)\n"
    "- fragment_heights, fragment_intensities, fragment_mass_errors, fragment_correlations: "
    "float32 (n, top_k)\n- fragment_ids: uint32 (n, top_k)";

bind::Class<PsmOutputState>& psm_output_class() {
    static bind::Class<PsmOutputState> cls("PsmOutput", "quorvane.native._lib.psm_output", kPsmOutputDoc, [](bind::Class<PsmOutputState>& c) {
        for (int i = 0; i < kPsmOutputFields; ++i)
            c.getter(kFieldNames[i], [i](PsmOutputState& s) { return s.arrays[i].new_ref(); });
    });
    return cls;
}

// The element count of an (n, width) matrix, which must fit a signed 64-bit
// size even when n is 0.
void check_matrix_shape(uint64_t n, uint64_t width) {
    uint64_t count;
    // Counting zero rows as one keeps the width under test. With n = 0 and a width of 2^63 the
    // plain product would be 0 and pass, yet the width would not fit the signed dimension it is
    // later cast to.
    if (__builtin_mul_overflow(n > 0 ? n : 1, width, &count) || count > static_cast<uint64_t>(INT64_MAX))
        bind::panic("array shape is too large: ({}, {})", n, width);
}

PyObject* create_psm_output(bind::Args& a) {
    uint64_t n = a.u64("n_candidates");
    uint64_t n_features = a.u64("n_features");
    uint64_t top_k = a.u64("top_k");
    return new_psm_output_object(create_psm_output_core(n, n_features, top_k));
}

constexpr char kCreatePsmOutputDoc[] =
    "create_psm_output(n_candidates, n_features, top_k)\n--\n\n"
    "Allocate a [`PsmOutput`] with zeroed arrays for `parallel_extract_*` to populate in place.\n\n"
    "Dtypes/shapes mirror the retired Python `create_psm_output`: 5 length-`n_candidates` 1-D columns,\n"
    "a `(n_candidates, n_features)` feature matrix, and 9 `(n_candidates, top_k)` fragment matrices.\n"
    "Everything starts at zero except `quant_window_indices`, which starts at the\n"
    "`NO_FIXED_QUANT_WINDOW_INDEX` (`-1`) sentinel.";

}  // namespace

PsmOutputArrays create_psm_output_core(uint64_t n_candidates, uint64_t n_features, uint64_t top_k) {
    using bind::DType;
    // Has to precede the cast below, since a count of 2^63 or more has no int64_t equivalent.
    if (n_candidates > static_cast<uint64_t>(INT64_MAX)) bind::panic("array shape is too large: ({},)", n_candidates);
    const auto n = static_cast<int64_t>(n_candidates);
    PsmOutputArrays out;
    out[0] = bind::Ref::steal(bind::zeros(DType::Bool, {n}));
    out[1] = bind::Ref::steal(bind::zeros(DType::U32, {n}));
    out[2] = bind::Ref::steal(bind::zeros(DType::U8, {n}));
    out[3] = bind::Ref::steal(bind::zeros(DType::U8, {n}));
    // Filling bytewise works because -1 in two's complement has every bit set, so four 0xFF bytes
    // read as NO_FIXED_QUANT_WINDOW_INDEX. A sentinel such as -2 could not be written this way.
    out[4] = bind::Ref::steal(bind::filled_bytes(DType::I32, {n}, 0xFF));
    // Runs before n_features is cast to a signed dimension on the next line.
    check_matrix_shape(n_candidates, n_features);
    out[5] = bind::Ref::steal(bind::zeros(DType::F32, {n, static_cast<int64_t>(n_features)}));
    // One check covers the nine matrices below, which all have the shape (n, top_k). A top_k of 0
    // is accepted and gives matrices without columns.
    check_matrix_shape(n_candidates, top_k);
    for (int i = 0; i < 9; ++i)
        out[6 + i] = bind::Ref::steal(bind::zeros(kMatrixTypes[i], {n, static_cast<int64_t>(top_k)}));
    return out;
}

PyObject* new_psm_output_object(PsmOutputArrays&& arrays) {
    // Only the references move, so the arrays seen from Python are the very ones passed in.
    return psm_output_class().create(PsmOutputState{std::move(arrays)});
}

void init_psm_output_module(bind::Module& m) {
    m.add_class(psm_output_class());
    m.def<create_psm_output>(kCreatePsmOutputDoc);
}
