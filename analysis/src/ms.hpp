// Mass-spectrometry helpers and the peak cores of submodule `ms`, shared with
// candidate selection.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "views.hpp"

// The 13C-12C spacing of isotope ladders, in Da.
inline constexpr double DELTA_C12_C13 = 1.0033548378;

// One flag per peak or candidate: 1 kept, 0 joined into another one.
using KeepMask = std::vector<uint8_t>;

// m/z of isotope peaks 0 .. n-1: (i * delta_c12_c13) / charge + mono_mz, in f64.
std::vector<double> construct_isotope_mzs_values(double mono_mz, int64_t charge, uint64_t n_isotopes,
                                                 double delta_c12_c13);

// The scan window covering [mobility_start, mobility_stop] on a mobility grid,
// padded to a multiple of optimize_size: (upper scan, lower scan).
std::pair<int64_t, int64_t> get_scan_indices_values(double mobility_start, double mobility_stop,
                                                    std::span<const float> mobilities, int64_t scan_max_index,
                                                    int64_t optimize_size);

// Strict five-point local maxima, best first (ties: later discovery first).
struct PeakList {
    std::vector<int64_t> scans;
    std::vector<int64_t> peaks;
    std::vector<double> scores;
};
// both_axes false: row 0 only; true: maxima along both the row and the column.
PeakList find_peaks_core(const bind::View<const double, 2>& scores, uint64_t top_n, bool both_axes);

// Drops the weaker of two peaks within both tolerances (the earlier on ties).
// peak_cycles and peak_scores need at least len(peak_scans) entries.
KeepMask join_close_peaks_core(std::span<const int64_t> peak_scans, std::span<const int64_t> peak_cycles,
                               std::span<const double> peak_scores, int64_t scan_tolerance, int64_t cycle_tolerance);

// Merges a later candidate into an earlier one whose scan and cycle ranges it
// covers by more than the given fractions; widens the earlier rows in place.
// The shapes are checked before anything is written.
KeepMask join_overlapping_candidates_core(const bind::View<int32_t, 2>& scan_limits,
                                          const bind::View<int32_t, 2>& cycle_limits, double p_scan_overlap,
                                          double p_cycle_overlap);
