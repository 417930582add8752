// Submodule `candidate_batch`: the per-candidate selection output.
#include "candidate_batch.hpp"

#include "submodules.hpp"

namespace {

// Holds the arrays of one candidate selection and exposes them to Python as read-only properties.
// Instances arise in two ways: `construct` allocates zero-filled arrays for a Python call, and
// `new_candidate_batch_object` moves in arrays already built in C++. Both end in the same state,
// which the getters and the two C++ accessors read without copying array data. The class object
// itself comes from `the_class`, shared by registration, argument checks and creation.
struct CandidateBatchState {
    CandidateBatchArrays arrays;
};

// Position is the only link between a name here, its type in `kColumnTypes` and its slot in
// `columns`, so all three must be reordered together: slot 1 is `ranks`, stored as U8.
constexpr const char* kColumnNames[kCandidateColumns] = {
    "precursor_indices", "ranks",      "scores",   "scan_centers",          "scan_starts",    "scan_stops",
    "rt_centers",        "rt_starts",  "rt_stops", "precursor_row_indices", "output_indices",
};
constexpr const char* kIonMobilityNames[3] = {"rt_center_indices", "rt_start_indices", "rt_stop_indices"};

constexpr bind::DType kColumnTypes[kCandidateColumns] = {
    bind::DType::U32, bind::DType::U8,  bind::DType::F32, bind::DType::I64, bind::DType::I64, bind::DType::I64,
    bind::DType::F32, bind::DType::F32, bind::DType::F32, bind::DType::I64, bind::DType::I64,
};

constexpr char kCandidateBatchDoc[] =
    "CandidateBatch(n_candidates, ion_mobility=False)\n--\n\n"
    "The per-candidate selection output arrays, all length `n_candidates`.\n\n"
    "The two routing columns, filled by `prepare_extraction_candidates` (terse names, so spelled out):\n"
    "- `precursor_row_indices[c]` \u2014 the row of candidate `c`'s precursor in the flat `PrecursorBatch`.\n"
    "- `output_indices[c]` \u2014 candidate `c`'s destination row in `PsmOutput` (`0..n_valid-1`, valid order).";

CandidateBatchState construct(bind::Args& a) {
    uint64_t n_candidates = a.u64("n_candidates");
    bool ion_mobility = a.boolean("ion_mobility");
    // Must precede the cast to `int64_t` below: a count of 2^63 would otherwise become a negative
    // length.
    if (n_candidates > static_cast<uint64_t>(INT64_MAX)) bind::panic("array shape is too large: ({},)", n_candidates);
    bind::checked_bytes(n_candidates, 8);  // "capacity overflow" for the widest column
    const auto n = static_cast<int64_t>(n_candidates);
    CandidateBatchState s;
    for (int i = 0; i < kCandidateColumns; ++i) s.arrays.columns[i] = bind::Ref::steal(bind::zeros(kColumnTypes[i], {n}));
    if (ion_mobility) {
        // The group is filled before it is moved into the optional, so the state holds either all
        // three arrays or none.
        std::array<bind::Ref, 3> group;
        for (auto& g : group) g = bind::Ref::steal(bind::zeros(bind::DType::I64, {n}));
        s.arrays.ion_mobility = std::move(group);
    }
    return s;
}

bind::Class<CandidateBatchState>& the_class() {
    static bind::Class<CandidateBatchState> cls("CandidateBatch", "quorvane.native._lib.candidate_batch",
                                           kCandidateBatchDoc, [](bind::Class<CandidateBatchState>& c) {
        // `i` is captured by value because the getters run long after this loop has ended.
        for (int i = 0; i < kCandidateColumns; ++i)
            c.getter(kColumnNames[i], [i](CandidateBatchState& s) { return s.arrays.columns[i].new_ref(); });
        for (int i = 0; i < 3; ++i)
            c.getter(kIonMobilityNames[i], [i](CandidateBatchState& s) {
                // A batch made without ion mobility answers None here rather than raising.
                return s.arrays.ion_mobility ? (*s.arrays.ion_mobility)[i].new_ref() : bind::none();
            });
        c.constructor<construct>();
    });
    return cls;
}

}  // namespace

bind::ClassBase& candidate_batch_class() { return the_class(); }

const CandidateBatchArrays& candidate_batch_arg(bind::Args& a, const char* name) {
    return a.instance<CandidateBatchState>(name, the_class()).arrays;
}

const CandidateBatchArrays& candidate_batch_arrays(PyObject* batch) {
    return bind::Class<CandidateBatchState>::state(batch).arrays;
}

// Types, lengths and column order are taken as given; the caller must follow the layout that
// `construct` produces.
PyObject* new_candidate_batch_object(CandidateBatchArrays&& arrays) {
    return the_class().create(CandidateBatchState{std::move(arrays)});
}

void init_candidate_batch_module(bind::Module& m) { m.add_class(the_class()); }
