// The N-glycopeptide second pass of extraction: a query over all library
// fragments with a budget widened by the glyco-type fragments, and the
// feature columns 64 to 71 computed from its gather.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "extraction/kernels.hpp"
#include "ms.hpp"
#include "views.hpp"

// The isotope ladder of a query: the first min(len, top_k_isotopes) library
// intensities, their m/z (i * DELTA_C12_C13) / charge + precursor_mz, and
// the ladder's span widened by delta_mz (NaN rungs ignored; an empty ladder
// spans [+inf, -inf]).
struct IsotopeLadder {
    std::vector<float> ints;
    std::vector<double> mzs;
    double mz_lower = 0.0, mz_upper = 0.0;
};
IsotopeLadder isotope_ladder(std::span<const float> isotopes, int64_t charge, double precursor_mz,
                             int64_t top_k_isotopes);
void set_ladder_span(IsotopeLadder& l, double delta_mz);

struct NGlycoQuery {
    std::vector<float> isotope_ints;
    std::vector<double> isotope_mzs;
    std::vector<float> fragment_mzs;    // kept fragments, filter order
    std::vector<uint32_t> fragment_ids;
    double mz_lower = 0.0, mz_upper = 0.0;
};

// None for an empty isotope list or when the fragment filter (minimum 3) finds
// the fragments invalid. top_k_fragments is the widened budget.
std::optional<NGlycoQuery> prepare_n_glyco_candidate(std::span<const float> isotopes, int64_t charge,
                                                     double precursor_mz, int64_t top_k_isotopes,
                                                     const FragmentSpans& fragments, bool exclude_shared_ions,
                                                     int64_t top_k_fragments, double delta_mz);

// The second gather of one candidate and what the feature columns read of
// the precursor's library entry (all of its fragments).
struct NGlycoGather {
    bind::View<const float, 5> dense_precursors;
    bind::View<const float, 5> dense_fragments;
    std::span<const int64_t> frag_precursor_index;  // window id (RT) or cycle slot (IM) per observation
    std::span<const int32_t> library_fragment_ids;
    std::span<const float> library_fragment_ints;
};

// Retention-time road: writes columns 64-66 (and 67-68, 69-71 as far as the
// vector reaches) of features; returns without writing when the pass finds
// too little signal.
void n_glyco_candidate_features(const NGlycoGather& g, const NGlycoQuery& q, int64_t scan_start, int64_t scan_stop,
                                float rt_start, float rt_stop, const bind::View<const float, 2>& mz_ranges,
                                std::span<const float> rts, int64_t maximum_window_size, bool use_all_fragments,
                                std::vector<float>& features);

// Ion-mobility road: the transfer over the cycle matrix and the frame grid
// taken by index from rts with the cycle length as stride.
void n_glyco_candidate_features_tims(const NGlycoGather& g, const NGlycoQuery& q, int64_t scan_start,
                                     int64_t scan_stop, int64_t rt_start_index, int64_t rt_stop_index,
                                     const bind::View<const float, 4>& cycle, int64_t cycle_length,
                                     std::span<const float> rts, int64_t maximum_window_size, bool use_all_fragments,
                                     std::vector<float>& features);
