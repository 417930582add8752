// The extraction output record `PsmOutput`.
#pragma once

#include <array>

#include "binding.hpp"

inline constexpr int32_t NO_FIXED_QUANT_WINDOW_INDEX = -1;
inline constexpr int kPsmOutputFields = 15;

// The fifteen arrays in field order: valid, precursor_indices, precursor_n_aas,
// ranks, quant_window_indices, features, then the nine (n, top_k) fragment matrices.
using PsmOutputArrays = std::array<bind::Ref, kPsmOutputFields>;

// New zeroed arrays (quant_window_indices at -1); needs the interpreter lock.
PsmOutputArrays create_psm_output_core(uint64_t n_candidates, uint64_t n_features, uint64_t top_k);
// Moves the arrays into a new PsmOutput instance.
PyObject* new_psm_output_object(PsmOutputArrays&& arrays);
