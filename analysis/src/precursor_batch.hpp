// The spectral library record `PrecursorBatch`.
#pragma once

#include <array>
#include <vector>

#include "binding.hpp"

inline constexpr int kPrecursorScalarColumns = 9;
inline constexpr int kPrecursorJaggedColumns = 6;

// Scalar columns: charges i32, precursor_rts f32, precursor_mobilities f32,
// precursor_mzs f64, precursor_indices u32, precursor_n_aas i64,
// precursor_quant_window_indices i64, elution_group_indices i64, decoys i64.
// Jagged columns (one 1-D array per precursor): isotopes f32,
// fragment_cardinality u8, fragment_mzs f64, theoretical_fragment_mzs f64,
// fragment_ints f32, fragment_ids i32. Every non-empty cell is contiguous and
// aligned, and a precursor's five fragment cells share one length.
struct PrecursorBatchState {
    std::array<bind::Ref, kPrecursorScalarColumns> scalars;
    std::array<std::vector<bind::Ref>, kPrecursorJaggedColumns> jagged;
    size_t n_precursors() const { return jagged[0].size(); }
};

enum PrecursorJagged { kIsotopes, kFragmentCardinality, kFragmentMzs, kTheoreticalFragmentMzs, kFragmentInts, kFragmentIds };

bind::ClassBase& precursor_batch_class();
