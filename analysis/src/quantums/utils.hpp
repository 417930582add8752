// Shared pieces of the quantification loss: the read-only input view, the
// row access to `coefficient_indices`, the floor and sign rules.
//
// Included only by quantums.cpp (one translation unit).
#pragma once

#include <cstdint>

#include "binding.hpp"

namespace quantums {

using bind::Buffer;

// A contiguous run of caller elements. `at` bounds-checks: a position computed
// from caller data never addresses memory before it is checked.
template <class T>
struct Slice {
    const T* data = nullptr;
    uint64_t size = 0;
    T at(uint64_t i) const {
        bind::check_index(i, size);
        return data[i];
    }
    T operator[](uint64_t i) const { return data[i]; }
};

// `coefficient_indices` read by logical position [row, slot], whichever of
// the two contiguous memory orders the array has.
struct IndexMatrix {
    const int64_t* data = nullptr;
    uint64_t rows = 0;
    uint64_t width = 0;
    bool column_major = false;
    int64_t operator()(uint64_t r, uint64_t j) const {
        return column_major ? data[j * rows + r] : data[r * width + j];
    }
};

// One call's inputs, viewed in place (valid while the call holds its borrows).
struct QuantumsInputs {
    Slice<double> coefficients, log_quantities, e_c, e_s, average_e_c;
    IndexMatrix coefficient_indices;
    uint64_t width = 0;
    Slice<int64_t> group_entry_starts, group_entry_ends, group_high_quality_starts, group_high_quality_ends,
        group_selected_starts, group_run_counts, entry_base_starts, entry_base_ends, entry_current_starts,
        base_indices, base_reference_indices, current_rows_by_run, high_quality_run_codes, selected_rows_by_run;
    double min_corr_variance = 0, variance_floor = 0, accuracy_proportion = 0, variance_loss_weight = 0;
    uint64_t max_points = 0;
    double epsilon = 0;
    uint64_t rank_count = 0;
    double fail_loss = 0, var_overfit_ratio = 0;

    uint64_t n_features() const { return log_quantities.size; }
    uint64_t n_coefficients() const { return coefficients.size; }
};

// The floor of every lower bound: epsilon when epsilon > x, else x, so a NaN x
// stays NaN (std::max would replace it).
inline double floored(double x, double eps) { return (eps > x) ? eps : x; }

// 1, -1, or 0 for zero and NaN.
inline double sign_of(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }

// A zero-filled rows x cols buffer; the element count is a checked product.
inline Buffer<double> zero_matrix(uint64_t rows, uint64_t cols) { return Buffer<double>(bind::checked_mul(rows, cols)); }

// The result of one evaluation; the gradient is empty on the loss-only path.
struct LossResult {
    double loss = 0, slope_term = 0, gap_term = 0, variance_term = 0;
    uint64_t n_points = 0;
    Buffer<double> gradient;
};

}  // namespace quantums
