// Quadrupole transfer cores of submodule `quadrupole`, shared with extraction.
//
// A window [lo, hi] passes an ion at m/z x with T(x) = E(x, lo) - E(x, hi),
// where E(x, b) = 1 / (exp((x - b) / -0.2) + 1) is a logistic edge. Inputs are
// read-only, results are new; no state, so worker threads may call these
// concurrently. Every index taken from caller data is checked (a breach is the
// panic for an index out of range).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "numeric.hpp"  // CubeF32
#include "views.hpp"

// Logistic edges, value i against edge i (edges at least as long as values).
// The f32 form takes x - b in float32 and widens the difference; the other
// widens b and takes x - b in float64.
std::vector<double> logistic_edge_f32(std::span<const float> values, std::span<const float> edges);
std::vector<double> logistic_edge(std::span<const double> values, std::span<const float> edges);

// E(mzs[i], lower[i]) - E(mzs[i], upper[i]) in float64; no clamping, so an
// inverted window gives negative values. lower and upper at least len(mzs).
std::vector<double> window_transfer(std::span<const float> lower, std::span<const float> upper,
                                    std::span<const double> mzs);

// A float64 transfer array (n_isotopes, n_observations, n_scans), row-major:
// [i, o, s] is the fraction of isotope m/z i that window o passes at scan s.
struct QuadrupoleTransfer {
    std::vector<double> values;
    int64_t n_isotopes = 0, n_observations = 0, n_scans = 0;
    double at(int64_t i, int64_t o, int64_t s) const {
        return values[static_cast<size_t>((i * n_observations + o) * n_scans + s)];
    }
    // The array as a view (the `qtf` input of the template).
    bind::View<const double, 3> view() const {
        bind::View<const double, 3> v;
        v.data = values.data();
        v.shape = {n_isotopes, n_observations, n_scans};
        v.strides = {n_observations * n_scans, n_scans, 1};
        return v;
    }
};

// Entry i: T(mzs[i]) through row precursor_indices[i] of mz_ranges (columns 0
// and 1), x - b in float32. Every index is looked up, also those past len(mzs);
// precursor_indices shorter than mzs is an index fault.
std::vector<double> get_quadrupole_transfer_efficiency_core(const bind::View<const float, 2>& mz_ranges,
                                                            std::span<const uint64_t> precursor_indices,
                                                            std::span<const float> mzs);

// T of each float32 isotope m/z through each observation's row, the same for
// every scan (x - b in float32). With at least one isotope every observation
// index is looked up, even when n_scans is 0.
QuadrupoleTransfer get_quadrupole_transfer_function_core(const bind::View<const float, 2>& mz_ranges,
                                                         std::span<const uint64_t> observation_indices,
                                                         uint64_t n_scans, std::span<const float> isotope_mz);

// The same over float64 isotope m/z values, x - b in float64 (window_transfer).
QuadrupoleTransfer quadrupole_transfer_function_2d(const bind::View<const float, 2>& mz_ranges,
                                                   std::span<const uint64_t> observation_indices, uint64_t n_scans,
                                                   std::span<const double> isotope_mzs);

// Scan-resolved windows: [i, o, s] through cycle[0, observation_indices[o],
// scan_indices[s], 0..1], x - b in float64. Nothing is looked up when any of
// the three lists is empty.
QuadrupoleTransfer quadrupole_transfer_function_3d(const bind::View<const float, 4>& cycle,
                                                   std::span<const uint64_t> observation_indices,
                                                   std::span<const uint64_t> scan_indices,
                                                   std::span<const double> isotope_mzs);

// Index lists arrive from Python as int64: read as unsigned, so a negative
// entry is out of range.
inline std::span<const uint64_t> as_u64_indices(std::span<const int64_t> idx) {
    return {reinterpret_cast<const uint64_t*>(idx.data()), idx.size()};
}

// The expected precursor template (n_observations, max(n_qscans, n_dense_scans),
// n_rt): per cell the sum over isotopes k of f64(dense[0, k, o', s_d, t] *
// isotope_intensity[k] in f32) * qtf[k, o, s_q], accumulated in f64 from 0 and
// stored as f32. A dense observation axis of 1, and a scan axis of 1 in either
// input, are broadcast. Shape breaches (checked only when the template has a
// cell and qtf an isotope) are index faults. No isotopes give zeros.
CubeF32 calculate_template_single_core(const bind::View<const double, 3>& qtf,
                                       const bind::View<const float, 5>& dense_precursor_mz,
                                       std::span<const float> isotope_intensity);
