// The candidate selection output record `CandidateBatch`.
#pragma once

#include <array>
#include <optional>

#include "binding.hpp"

inline constexpr int kCandidateColumns = 11;

// Columns in getter order: precursor_indices u32, ranks u8, scores f32,
// scan_centers/scan_starts/scan_stops i64, rt_centers/rt_starts/rt_stops f32,
// precursor_row_indices, output_indices i64; then the optional ion-mobility
// group rt_center_indices, rt_start_indices, rt_stop_indices (i64).
struct CandidateBatchArrays {
    std::array<bind::Ref, kCandidateColumns> columns;
    std::optional<std::array<bind::Ref, 3>> ion_mobility;
};

// Moves already-built arrays of one common length into a new CandidateBatch.
PyObject* new_candidate_batch_object(CandidateBatchArrays&& arrays);

// The class, for functions that take a CandidateBatch argument.
bind::ClassBase& candidate_batch_class();
// The CandidateBatch argument `name` of a call, held under a shared borrow.
const CandidateBatchArrays& candidate_batch_arg(bind::Args& a, const char* name);
// The stored arrays of an instance (borrowed references).
const CandidateBatchArrays& candidate_batch_arrays(PyObject* batch);
