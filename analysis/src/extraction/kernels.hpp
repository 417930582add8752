// Extraction kernels of submodule `extraction`: the per-candidate fragment
// filters, the quantification observation choice, the transfer-weighted
// template, fragment features, correlations, the mobility correlation, the
// row assembly both candidate roads share and the retention-time feature
// assembler `extract_candidate_features_core`.
//
// Every core is plain C++ over views and spans: no Python, no shared state.
// The extraction driver calls them from pool workers, one candidate at a time,
// with one `ExtractScratch` per worker.
//
// Layout of the submodule, every include pointing down: these kernels; the
// ion-mobility assembler (tims) and the N-glycopeptide pass (n_glyco); the
// driver; register.cpp, which adds the Python functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "features.hpp"
#include "quadrupole.hpp"
#include "views.hpp"

// Fault texts of n-d array accesses that have no message of their own.
inline constexpr const char* kArrayOutOfBounds = "ndarray: index out of bounds";
inline constexpr const char* kIndexBelowDim = "assertion failed: index < dim";

// The element count of a shape (bind::checked_shape: the shape-overflow fault).
template <size_t N>
size_t checked_cells(const std::array<int64_t, N>& shape, size_t item_size) {
    return static_cast<size_t>(bind::checked_shape(shape.data(), static_cast<int>(N), item_size));
}

// A C-order array of the given shape taking over its values, as many as the
// shape holds (a checked shape).
template <class T, int N>
NdArray<T, N> adopt_nd(const std::array<int64_t, N>& shape, std::vector<T>&& values) {
    NdArray<T, N> a;
    a.shape = shape;
    const uint64_t n = bind::checked_shape(shape.data(), N, sizeof(T), a.strides.data());
    if (values.size() != n) bind::panic("n-d result: {} values for {} cells", values.size(), n);
    a.values = std::move(values);
    return a;
}

// A zero-filled C-order array of the given shape.
template <class T, int N>
NdArray<T, N> zeros_nd(const std::array<int64_t, N>& shape) {
    return adopt_nd<T, N>(shape, std::vector<T>(checked_cells(shape, sizeof(T))));
}

// ---------------------------------------------------------------------------
// Fragment columns and filters

// A candidate's fragments as five borrowed parallel columns.
struct FragmentSpans {
    std::span<const double> theoretical_mzs;
    std::span<const double> mzs;
    std::span<const float> intensities;
    std::span<const int32_t> fragment_ids;
    std::span<const uint8_t> cardinalities;
};

// The same five columns, owned, of one common length.
struct FragmentColumns {
    std::vector<double> theoretical_mzs;
    std::vector<double> mzs;
    std::vector<float> intensities;
    std::vector<int32_t> fragment_ids;
    std::vector<uint8_t> cardinalities;

    size_t size() const { return intensities.size(); }
    FragmentSpans spans() const { return {theoretical_mzs, mzs, intensities, fragment_ids, cardinalities}; }
};

// Rows at the listed indices, in list order; an index past a column's end is
// the index fault of the first column (in field order) that is too short.
FragmentColumns gather_fragment_columns(const FragmentSpans& f, std::span<const uint64_t> index);
// Rows whose cardinality is at most max_cardinality, input order.
FragmentColumns fragment_filter_by_cardinality_core(const FragmentSpans& f, int64_t max_cardinality);
// Rows whose mask byte is non-zero (over the mask's length), input order,
// intensities rescaled to sum 1 (no guard: a zero sum gives NaN or inf).
FragmentColumns fragment_apply_mask_core(const FragmentSpans& f, std::span<const uint8_t> mask);
// The top_k most intense rows: the reverse of a stable ascending sort, so equal
// intensities come later row first. A NaN met by a comparison is the fault
// "NaN intensity in fragment filter".
FragmentColumns fragment_filter_top_k_core(const FragmentSpans& f, int64_t top_k);
// Optional shared-ion filter (cardinality <= 1), then top-k; valid when more
// than min_fragments rows remain.
std::pair<bool, FragmentColumns> filter_fragments_core(const FragmentSpans& f, bool exclude_shared_ions, int64_t top_k,
                                                       int64_t min_fragments);

// FragmentId fields: type (bits 31-28) and number (bits 27-16).
inline uint32_t fragment_type_of(int32_t id) { return static_cast<uint32_t>(id) >> 28; }
inline uint32_t fragment_number_of(int32_t id) { return (static_cast<uint32_t>(id) >> 16) & 0xFFFu; }

// ---------------------------------------------------------------------------
// Quantification observation choice

// Largest half-width around frame n / 2 that stays inside [0, n), capped at w.
inline int64_t centered_window_radius(int64_t n, int64_t w) {
    if (n <= 0 || w <= 0) return 0;
    const int64_t h = n / 2;
    int64_t r = w;
    if (h < r) r = h;
    if (n - 1 - h < r) r = n - 1 - h;
    return r;
}
// The template sum: every element in row-major order into one f32 from -0.0.
float template_sum_f32(const bind::View<const float, 3>& t);
// Whether the importance is too flat (or the template too weak) to choose by.
bool is_observation_importance_uninformative_core(float template_sum, std::span<const float> observation_importance,
                                                  double flatness_threshold);
std::vector<float> score_observations_by_fragment_set_core(const bind::View<const float, 3>& fragments_frame_profile,
                                                           std::span<const float> frame_rt,
                                                           std::span<const float> fragment_intensity_norm,
                                                           int64_t maximum_window_size);
int64_t select_quant_observation_index_core(const bind::View<const float, 3>& fragments_frame_profile,
                                            std::span<const float> frame_rt,
                                            std::span<const float> observation_importance, float template_sum,
                                            std::span<const float> fragment_intensity_norm,
                                            int64_t maximum_window_size, bool use_ms2_observation_fallback,
                                            double observation_importance_flatness_threshold,
                                            int64_t fixed_observation_index);

// ---------------------------------------------------------------------------
// Fragment filter by observation

struct ObservationFilterResult {
    FragmentColumns kept_fragments;        // rescaled intensities, input order
    NdArray<float, 4> masked_intensities;  // (n_kept, O, S, T); (0, 0, 0, 0) when rejected
    NdArray<float, 4> second_channel;      // (n_kept, O, S, T); (0, 0, 0, 0) when rejected
    bool accepted = false;
    std::vector<uint8_t> keep_mask;  // one 0/1 per offered fragment, both outcomes
};
ObservationFilterResult filter_fragments_by_observation_core(const bind::View<const double, 4>& qtf_mask,
                                                             const bind::View<const float, 5>& dense_fragments,
                                                             const FragmentSpans& fragments, int64_t min_fragments);
// Whether the library intensities of the kept fragments sum (f32, in order,
// from -0.0) to more than 0 and, when below_infinity, to less than +inf. The
// feature assemblers reject a candidate that fails it: its rescaled
// intensities would all be NaN or infinite, or all 0 for a sum of +inf.
bool kept_intensities_positive(std::span<const uint8_t> keep_mask, std::span<const float> intensities,
                               bool below_infinity = false);

// ---------------------------------------------------------------------------
// Template and observation weights

struct TemplateWeights {
    QuadrupoleTransfer qtf;       // (isotopes, observations, scans), taken over
    NdArray<double, 4> qtf_mean;  // (1, observations, scans, 1)
    NdArray<float, 3> template_;  // (observations, template scans, frames)
    std::vector<float> observation_weights;
};
TemplateWeights build_template_and_observation_weights_core(QuadrupoleTransfer&& qtf,
                                                            const bind::View<const float, 5>& dense_precursors,
                                                            std::span<const float> isotope_ints);

// ---------------------------------------------------------------------------
// Fragment correlations, intensity alignment, row means

std::pair<double, double> compute_fragment_correlations_core(std::span<const float> fragment_area_norm,
                                                             std::span<const float> fragment_intensity_norm,
                                                             std::span<const float> observed_fragment_height,
                                                             std::span<const uint8_t> fragment_height_mask_1d,
                                                             std::span<const uint8_t> fragment_mask);
std::vector<float> build_aligned_fragment_intensity_norm_core(std::span<const uint32_t> filtered_fragment_ids,
                                                              std::span<const int32_t> library_fragment_ids,
                                                              std::span<const float> library_fragment_ints);
// Per row, the mean of the values under strictly positive weights (0 without).
std::vector<double> weighted_row_mean(const bind::View<const double, 2>& values,
                                      const bind::View<const double, 2>& weights);
std::vector<float> weighted_row_mean_f32(const bind::View<const double, 2>& values,
                                         const bind::View<const double, 2>& weights);

// ---------------------------------------------------------------------------
// Fragment features

struct FragmentFeatures {
    std::vector<double> fragment_mzs_observed;
    std::vector<double> fragment_mass_errors;
    std::vector<float> fragment_heights;
    std::vector<double> fragment_areas;
    int64_t n_observations = 0;
    double area_correlation = 0.0;
    double height_correlation = 0.0;
    double fraction_profile_positive = 0.0;
    double fraction_height_positive = 0.0;
    double intensity_fraction_profile_positive = 0.0;
    double intensity_fraction_height_positive = 0.0;
    double mean_observation_cosine = 0.0;
    double top3_mass_error = 0.0;
    double mean_mass_error = 0.0;
    double n_overlapping_fragments = 0.0;
    double overlapping_area_mean = 0.0;
    double overlapping_mass_error_mean = 0.0;
    double log_b_intensity = 0.0;
    double log_y_intensity = 0.0;
    double log_b_y_ratio = 0.0;
    int64_t quant_observation_index = -1;
};
FragmentFeatures fragment_features_core(const bind::View<const float, 4>& dense_intensities,
                                        const bind::View<const float, 4>& dense_mzs,
                                        const bind::View<const float, 3>& fragments_frame_profile,
                                        std::span<const float> frame_rt, std::span<const float> observation_importance,
                                        const bind::View<const float, 3>& template_,
                                        std::span<const double> fragment_mzs,
                                        std::span<const float> fragment_intensities,
                                        std::span<const int32_t> fragment_ids, int64_t precursor_n_aas,
                                        double observation_importance_flatness_threshold, float rt_scale,
                                        int64_t maximum_window_size, bool use_all_fragments,
                                        bool use_ms2_observation_fallback, int64_t fixed_observation_index);
// The same, also handing over the enveloped profile matrix of the
// quantification observation (n x frames) when one was chosen: the traces
// the retention-time assembler envelopes in place afterwards.
FragmentFeatures fragment_features_core(const bind::View<const float, 4>& dense_intensities,
                                        const bind::View<const float, 4>& dense_mzs,
                                        const bind::View<const float, 3>& fragments_frame_profile,
                                        std::span<const float> frame_rt, std::span<const float> observation_importance,
                                        const bind::View<const float, 3>& template_,
                                        std::span<const double> fragment_mzs,
                                        std::span<const float> fragment_intensities,
                                        std::span<const int32_t> fragment_ids, int64_t precursor_n_aas,
                                        double observation_importance_flatness_threshold, float rt_scale,
                                        int64_t maximum_window_size, bool use_all_fragments,
                                        bool use_ms2_observation_fallback, int64_t fixed_observation_index,
                                        NdArray<float, 2>* quant_profile);

// ---------------------------------------------------------------------------
// Mobility correlation

struct MobilityCorrelationResult {
    double fragment_fragment = 0.0;
    double fragment_template = 0.0;
    NdArray<float, 3> fragments_scan_profile;  // (fragments, observations, scans); (n, 1, 1) without mobility
};
MobilityCorrelationResult calculate_mobility_correlation_core(bool has_mobility,
                                                              const bind::View<const float, 4>& dense_fragment_ints,
                                                        const bind::View<const float, 3>& template_,
                                                        std::span<const float> observation_importance,
                                                        std::span<const float> frag_ints, uint64_t n_rt_fragments);

// ---------------------------------------------------------------------------
// Candidate feature vector (retention-time path)

// The owned result row of one candidate: written into one PsmOutput row,
// each field into the matrix of the same name.
struct ExtractResult {
    std::vector<float> features;  // n_features columns, unwritten ones 0
    std::vector<uint32_t> fragment_precursor_indices;
    std::vector<double> theoretical_fragment_mzs;
    std::vector<double> fragment_mzs;
    std::vector<double> fragment_mzs_observed;
    std::vector<float> fragment_heights;
    std::vector<float> fragment_intensities;
    std::vector<float> fragment_mass_errors;
    std::vector<uint32_t> fragment_ids;
    std::vector<float> fragment_correlations;
    int32_t quant_window_index = -1;
};

// Per-call settings shared read-only by every candidate of one call.
struct ExtractParams {
    bool has_mobility = false;
    bind::View<const float, 2> mz_ranges;  // (window rows, >= 2)
    std::span<const float> mobilities;
    std::span<const float> rts;
    int64_t maximum_window_size = 3;
    bool use_all_fragments = false;
    double observation_importance_flatness_threshold = 0.05;
    uint64_t n_features = 64;
    float ms2_detection_floor = 0.0f;
    bool reject_infinite_library_sum = false;  // parallel_extract: a kept sum of +inf rejects too
};

// One candidate: its gathered blocks, its window and its library columns.
struct ExtractCandidate {
    bind::View<const float, 5> dense_precursors;  // (channel, isotope, observation, scan, frame)
    bind::View<const float, 5> dense_fragments;   // (channel, fragment, observation, scan, frame)
    std::span<const int64_t> frag_precursor_index;
    uint64_t scan_start = 0, scan_stop = 0, scan_center = 0;
    float rt_start = 0.0f, rt_stop = 0.0f, rt_observed = 0.0f;
    std::span<const float> isotope_ints;
    std::span<const double> isotope_mzs;
    FragmentSpans fragments;
    uint32_t precursor_index = 0;
    int64_t n_aas = 0;
    int64_t quant_window_index = -1;
};

// Scratch buffers a worker keeps across candidates (their capacity is reused;
// contents never carry over). One per worker; never shared between threads.
struct ExtractScratch {
    std::vector<float> m3;
    std::vector<float> fragment_max_profile;
    std::vector<float> normalised;
};

// The frame times of a retention-time window: every r-th entry of rts from
// the left insertion point of rt_start below that of rt_stop, r = n_rows
// (1 below 1), found by bisection with float32 comparisons.
std::vector<float> candidate_frame_rt(std::span<const float> rts, float rt_start, float rt_stop, int64_t n_rows);

// One retention time per DIA cycle: rts[start], rts[start + step], ... below
// stop, step the cycle length (1 below 2); an index past rts is a fault.
std::vector<float> frame_grid_by_index(std::span<const float> rts, int64_t start, int64_t stop, int64_t cycle_length);

// Steps both candidate assemblers share: the fragment frame profiles (the
// kept block summed over its scans), the template frame profile (summed over
// scans, OR-enveloped), the centre envelope of the traces at observation q.
NdArray<float, 3> fragment_frame_profiles(const ObservationFilterResult& ofr);
NdArray<float, 2> template_frame_profile(const bind::View<const float, 3>& tmpl);
void center_quant_traces(NdArray<float, 3>& ffp, int64_t q);
// The traces at observation q set to their centre envelope already computed
// (an n x frames matrix); without one, center_quant_traces.
void set_quant_traces(NdArray<float, 3>& ffp, int64_t q, const NdArray<float, 2>& enveloped);

// What both candidate assemblers have computed when they write a row: the
// values of columns 0-3, and the inputs of the profile and additional features.
struct ExtractHead {
    float mobility_width, rt_width, rt_observed, mobility_observed;
};
struct ExtractTail {
    const PrecursorFeatures* precursor;
    FragmentFeatures* fragment;
    const MobilityCorrelationResult* mobility;
    const ObservationFilterResult* observation_filter;
    bind::View<const float, 3> fragments_frame_profile;  // after the centre envelope
    bind::View<const float, 2> template_frame_profile;
    std::span<const float> observation_importance;
    bool has_mobility;
    std::span<const float> mobilities;
    uint64_t scan_start, scan_stop;
    double rt_width;
    uint32_t precursor_index;
    uint64_t n_features;
    uint64_t n_offered;  // fragments offered to the observation filter (column 25's divisor)
};
// Profile and additional features, the fragment columns and feature columns
// 0 to 60 of one candidate.
ExtractResult assemble_extract_result(const ExtractHead& head, const ExtractTail& t);

// The candidate's row, or nothing when it is rejected (fewer than 2 fragments
// or no frame; fewer than 2 fragments with signal; kept library intensities
// that do not sum to more than 0). Reads its inputs only and touches no Python
// object, so pool workers call it concurrently (each with its own scratch, or
// none). Faults are bind::Panic with the messages of the kernels; an
// n_features below 61 faults after every kernel ran.
std::optional<ExtractResult> extract_candidate_features_core(const ExtractCandidate& c, const ExtractParams& p,
                                                             ExtractScratch* scratch = nullptr);

namespace bind {
class Module;
}
// Adds the Python functions of the kernels, centered_window_radius to
// extract_candidate_features, in their order.
void register_extraction_kernels(bind::Module& m);
