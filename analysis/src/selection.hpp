// Candidate selection cores of submodule `selection`, shared by its two roads
// (retention time, ion mobility) and by the extraction driver.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ms.hpp"
#include "views.hpp"

namespace sel {

// NumPy's "left" insertion point of x in a (the number of leading elements
// below x), by the halving search that also fixes the result on unsorted
// input; elements widened to f64, or compared in f32.
size_t lower_bound_f64(std::span<const float> a, double x);
size_t lower_bound_f32(std::span<const float> a, float x);

// The retention-time window of center_rt +/- rt_tolerance on the grid
// all_rts, grown to at least min_n_rt_points * n_rts_per_cycle points, its
// length rounded up to whole blocks of multiply_alignment * n_rts_per_cycle
// points and kept inside the grid: (all_rts[start], all_rts[stop]). A position
// outside the grid (an empty grid) is the panic exception.
std::pair<float, float> get_rt_range_core(double center_rt, double rt_tolerance, std::span<const float> all_rts,
                                          int64_t min_n_rt_points, int64_t multiply_alignment,
                                          int64_t n_rts_per_cycle);

// The frame window of the ion-mobility road in whole DIA cycles of n_cycles
// frames: (n_cycles * start_cycle + 1, n_cycles * stop_cycle + 1). A zero
// n_cycles is the panic "attempt to divide by zero".
std::pair<int64_t, int64_t> get_frame_limits_core(float rt, double rt_tolerance, std::span<const float> rts,
                                                  int64_t n_cycles, int64_t optimize_size, int64_t min_size);

// One precursor's selection query on the retention-time road.
struct SelectionParameters {
    std::vector<double> isotope_mzs;
    std::vector<float> fragment_mzs;  // the kept fragments, at least 4
    float rt_start = 0.0f, rt_stop = 0.0f;
    int64_t scan_start = 0, scan_stop = 0, scan_max_index = 0;
};

// The same on the ion-mobility road: a frame window instead of an RT range.
struct TimsSelectionParameters {
    std::vector<double> isotope_mzs;
    std::vector<float> fragment_mzs;
    int64_t frame_start = 0, frame_stop = 0;
    int64_t scan_start = 0, scan_stop = 0;
    int64_t frame_max_index = 0, scan_max_index = 0;
};

// Nothing when 3 or fewer fragments are kept (cardinality below 2 with
// exclude_shared_ions, else all).
std::optional<SelectionParameters> setup_selection_parameters_core(
    std::span<const float> reference_rts, std::span<const float> mobilities, int64_t charge, float rt, float mobility,
    double mz, uint64_t n_isotopes, std::span<const uint8_t> fragment_cardinality, std::span<const float> fragment_mzs,
    int64_t optimize_size, double rt_tolerance, double mobility_tolerance, uint64_t top_k_precursors,
    bool exclude_shared_ions, int64_t kernel_size, int64_t cycle_len, double delta_c12_c13);
std::optional<TimsSelectionParameters> tims_setup_selection_parameters_core(
    std::span<const float> reference_rts, std::span<const float> mobilities, int64_t charge, float rt, float mobility,
    double mz, uint64_t n_isotopes, std::span<const uint8_t> fragment_cardinality, std::span<const float> fragment_mzs,
    int64_t n_cycles, int64_t optimize_size, double rt_tolerance, double mobility_tolerance,
    uint64_t top_k_precursors, bool exclude_shared_ions, int64_t kernel_size, double delta_c12_c13);

// A C-ordered float32 score map (rows = scans, cols = retention-time points).
struct ScoreMap {
    std::vector<float> data;
    int64_t rows = 0, cols = 0;
    bind::View<const float, 2> view() const;
};

// score[r, c] = sum over ions i (ascending, f32 from 0) of
// logf(block[0, i, r, c] + 1); only channel 0 is read.
ScoreMap compute_scores_core(const bind::View<const float, 4>& block);

// The candidates of one precursor, best first, in CandidateBatch column order.
struct CandidateColumns {
    std::vector<uint32_t> precursor_indices;
    std::vector<uint8_t> ranks;
    std::vector<float> scores;
    std::vector<uint32_t> scan_centers, scan_starts, scan_stops;
    std::vector<float> rt_centers, rt_starts, rt_stops;
    size_t size() const { return precursor_indices.size(); }
};

// How a score map becomes candidates (passed through to the peak search, the
// symmetric limits and the merge of overlapping candidates).
struct CandidateSettings {
    uint64_t candidate_count = 0;
    double f_mobility = 0.0, f_rt = 0.0, center_fraction = 0.0;
    int64_t min_size_mobility = 0, min_size_rt = 0, max_size_mobility = 0, max_size_rt = 0;
    bool join_close_candidates = false;
    double join_close_candidates_scan_threshold = 0.0, join_close_candidates_cycle_threshold = 0.0;
};

struct CoherenceSettings {
    int64_t half_window = 0;
    double floor = 0.0;
    uint64_t max_fragments = 0;
};

// The fragment block (d0, n_fragments, rows, cols) and weights of the
// coherence re-ranking of candidate peaks.
struct CoherenceInput {
    bind::View<const float, 4> fragments;
    std::span<const float> weights;
    CoherenceSettings settings;
};

// One weight per kept fragment (the intensity when finite and > 0, else 0);
// empty when the intensity count differs from n_fragments.
std::vector<float> collect_fragment_weights(std::span<const float> fragment_intensities,
                                            std::span<const uint8_t> fragment_cardinality, size_t n_fragments,
                                            bool exclude_shared_ions);

// Score map -> candidate columns (peak search, optional coherence re-ranking,
// joins, symmetric limits); float32 and float64 score maps.
CandidateColumns update_candidate_container_rows(const bind::View<const float, 2>& scores, uint32_t precursor_index,
                                                 int64_t scan_start_index, int64_t scan_max_index, float rt_start,
                                                 float rt_stop, const CandidateSettings& settings,
                                                 const CoherenceInput* coherence);
CandidateColumns update_candidate_container_rows(const bind::View<const double, 2>& scores, uint32_t precursor_index,
                                                 int64_t scan_start_index, int64_t scan_max_index, float rt_start,
                                                 float rt_stop, const CandidateSettings& settings,
                                                 const CoherenceInput* coherence);

// The selection tail of one precursor: map sums, resampling, FFT smoothing
// (2-D with has_mobility, else along RT with the kernel's column sums), log
// scores and the candidate step. Blocks too small for the kernel give no
// candidates.
CandidateColumns score_and_store_core(const bind::View<const float, 5>& dense_precursors_full,
                                      const bind::View<const float, 5>& dense_fragments_full,
                                      const bind::View<const float, 2>& kernel, bool has_mobility,
                                      uint32_t precursor_index, float rt_start, float rt_stop,
                                      int64_t mobility_start_index, int64_t scan_max_index,
                                      const CandidateSettings& settings, std::span<const float> fragment_weights,
                                      const CoherenceSettings& coherence);

}  // namespace sel
