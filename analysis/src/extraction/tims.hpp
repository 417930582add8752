// The ion-mobility road of extraction: the candidate loader over (cycle slot,
// scan) windows and the candidate feature assembler.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "extraction/kernels.hpp"
#include "xic_loader.hpp"

// The routing rows of each scan, in row order, built once per call so that a
// candidate visits only the rows of its scans.
class TimsScanIndex {
public:
    TimsScanIndex(std::span<const int32_t> scan_indices, size_t n_rows);
    bool usable() const { return usable_; }
    std::span<const uint32_t> rows_of(int64_t scan) const;

private:
    bool usable_ = false;
    int64_t first_scan_ = 0;
    std::vector<size_t> offsets_;
    std::vector<uint32_t> rows_;
};

// Routing of the ion-mobility index: window r is cycle slot
// window_precursor_indices[r] (0 = MS1) at scan scan_indices[r], isolation
// range row r of mz_ranges.
struct TimsRouting {
    std::span<const xic::CsrWindowView> windows;
    std::span<const float> rts;  // one per frame
    bool has_ms1 = false;
    bind::View<const float, 2> mz_ranges;
    std::span<const int64_t> window_precursor_indices;
    std::span<const int32_t> scan_indices;
    int64_t frames_per_cycle = 0;
    const TimsScanIndex* by_scan = nullptr;  // optional pre-index of the rows by scan
};

// The candidate's isotope and fragment XICs over scans [scan_start, scan_stop)
// and the cycles of frames [frame_start, frame_stop): blocks (2, queries,
// slots, scans, cycles) and the ascending MS2 slots, or "No MS1 spectra".
xic::CandidateXicsResult get_candidate_xics_tims_core(const TimsRouting& r, int64_t frame_start, int64_t frame_stop,
                                                      int64_t scan_start, int64_t scan_stop,
                                                      std::span<const double> isotope_mzs,
                                                      std::span<const float> fragment_mzs,
                                                      double precursor_mz_tolerance, double fragment_mz_tolerance,
                                                      double precursor_mz_lower, double precursor_mz_upper);

// One ion-mobility candidate, as the task hands it to the assembler.
struct TimsCandidate {
    bind::View<const float, 5> dense_precursors;
    bind::View<const float, 5> dense_fragments;
    std::span<const int64_t> frag_precursor_index;  // cycle slot per observation
    int64_t scan_start = 0, scan_stop = 0, scan_center = 0;
    int64_t rt_start_index = 0, rt_stop_index = 0, rt_center_index = 0;
    std::span<const float> isotope_ints;
    std::span<const double> isotope_mzs;
    FragmentSpans fragments;
    uint32_t precursor_index = 0;
    int64_t precursor_n_aas = 0;
};

struct TimsParams {
    bind::View<const float, 4> cycle;
    int64_t cycle_length = 0;
    std::span<const float> mobilities, rts;
    int64_t maximum_window_size = 0;
    bool use_all_fragments = false;
    double observation_importance_flatness_threshold = 0.0;
    uint64_t n_features = 0;
};

// Feature columns 0 to 60 and the fragment columns of an ion-mobility
// candidate, or nothing when it is rejected.
std::optional<ExtractResult> tims_extract_candidate_features_core(const TimsCandidate& c, const TimsParams& p);
