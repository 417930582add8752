// Scoring-feature cores of submodule `features`, shared with selection and
// extraction: envelopes, centres, precursor features, additional features,
// correlation helpers, mobility correlation and detectability.
//
// Every core keeps no state, reads its inputs only (except
// `center_envelope_1d_core`, which rewrites its view) and allocates its result
// per call, so extraction workers call them concurrently. A length or index
// rule broken by the caller is a checked fault (bind::Panic), never a wild read.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "errors.hpp"
#include "views.hpp"

// ---------------------------------------------------------------------------
// Owned n-d results

// An owned n-d array; strides in elements from values.data().
template <class T, int N>
struct NdArray {
    std::vector<T> values;
    std::array<int64_t, N> shape{};
    std::array<int64_t, N> strides{};

    bind::View<const T, N> view() const {
        bind::View<const T, N> v;
        v.data = values.data();
        v.shape = shape;
        v.strides = strides;
        return v;
    }
    bind::View<T, N> view() {
        bind::View<T, N> v;
        v.data = values.data();
        v.shape = shape;
        v.strides = strides;
        return v;
    }
};

// A zero-filled vector of n elements sized from caller dimensions: a byte size
// past 2^63 is the "capacity overflow" fault, an unservable one std::bad_alloc.
template <class T>
std::vector<T> sized_vector(uint64_t n) {
    bind::checked_bytes(n, sizeof(T));
    return std::vector<T>(static_cast<size_t>(n));
}

// ---------------------------------------------------------------------------
// Envelopes (along the last axis of every profile)

// Every interior point lower than one of its two input neighbours becomes
// their float32 mean; a contiguous input keeps its memory order in the copy.
NdArray<float, 2> or_envelope_1d_core(const bind::View<const float, 2>& x);
NdArray<float, 3> or_envelope_2d_core(const bind::View<const float, 3>& x);
// Caps every point, outward from the centre, by the mean of the two points
// inward of it (as already capped); NaN-ignoring minimum. In place.
void center_envelope_1d_core(const bind::View<float, 2>& x);

// ---------------------------------------------------------------------------
// Centres

struct CenterOfMass {
    std::vector<float> scan_center_of_mass;   // along axis 1
    std::vector<float> frame_center_of_mass;  // along axis 2
};
// Per plane of (n, n_scans, n_frames): the centre of mass of its positive values.
CenterOfMass weighted_center_of_mass_1d_core(const bind::View<const float, 3>& dense);
// Per plane (i, j) of (n_a, n_b, n_scans, n_frames): the mean of its positive
// values weighted by exp(-0.1 * distance) from (scan_center[i, j],
// frame_center[i, j]). Result (n_a, n_b), C order; centre views smaller than
// (n_a, n_b) are a fault.
NdArray<double, 2> weighted_center_mean_2d_core(const bind::View<const float, 4>& dense,
                                                const bind::View<const float, 2>& scan_center,
                                                const bind::View<const float, 2>& frame_center);

// ---------------------------------------------------------------------------
// Precursor features

struct PrecursorFeatures {
    double weighted_mono_intensity;
    double weighted_top_intensity;
    double weighted_intensity_sum;
    double weighted_library_dot;
    double observed_precursor_mz;
    double mass_error_ppm;
    double abs_mass_error_ppm;
    double centre_mono_intensity;
    double centre_top_intensity;
    double centre_intensity_sum;
    double centre_library_dot;
    double total_isotope_correlation;
    double centre_isotope_correlation;
};
// dense_precursors: (channel >= 2, isotope = n, observation >= 1, scan, frame),
// channel 0 intensity, channel 1 m/z.
PrecursorFeatures precursor_features_core(std::span<const double> isotope_mz, std::span<const float> isotope_intensity,
                                          const bind::View<const float, 5>& dense_precursors,
                                          std::span<const float> observation_importance);

// ---------------------------------------------------------------------------
// Additional features

struct AdditionalFeatures {
    double log10_b_intensity;
    double log10_y_intensity;
    double correlation_mean;
    double correlation_median;
    double correlation_std;
    double n_correlation_gt_095;
    double n_correlation_gt_090;
    double n_correlation_gt_080;
    double n_correlation_gt_050;
    double n_correlation_gt_0;
    double hyperscore_observed;
    double hyperscore_library;
    double hyperscore_mass_weighted;
    int64_t longest_b_ladder;
    int64_t longest_y_ladder;
};

// Fragment type and number columns come as int32 (Python surface) or uint32
// (extraction's FragmentId fields); both instances compute the same values.
AdditionalFeatures calculate_additional_features_core(const bind::View<const float, 4>& xic_matrix,
                                                      const bind::View<const float, 4>& mz_matrix,
                                                      std::span<const double> fragment_mz_library,
                                                      std::span<const float> fragment_intensity_library,
                                                      std::span<const int32_t> fragment_types,
                                                      std::span<const int32_t> fragment_numbers);
AdditionalFeatures calculate_additional_features_core(const bind::View<const float, 4>& xic_matrix,
                                                      const bind::View<const float, 4>& mz_matrix,
                                                      std::span<const double> fragment_mz_library,
                                                      std::span<const float> fragment_intensity_library,
                                                      std::span<const uint32_t> fragment_types,
                                                      std::span<const uint32_t> fragment_numbers);

// Median of a float32 slice (stable ascending sort of a copy); empty is a
// fault, a NaN among two or more values is the fault "NaN in median column".
float median_f32(std::span<const float> values);
// ln(N0!) + ln(N1!) + ln(S0 + 1e-8) + ln(S1 + 1e-8) over the type-0 and
// type-1 entries.
double hyperscore(std::span<const int32_t> types, std::span<const float> values);
double hyperscore(std::span<const uint32_t> types, std::span<const float> values);
// ln(n!): exact sum up to 19, Stirling's approximation from 20.
double log_factorial(uint64_t n);
// The longest run of consecutive numbers among the entries of the type.
int64_t longest_fragment_ladder(std::span<const int32_t> types, std::span<const int32_t> numbers, int32_t type_code);
int64_t longest_fragment_ladder(std::span<const uint32_t> types, std::span<const uint32_t> numbers,
                                uint32_t type_code);

// ---------------------------------------------------------------------------
// Correlation and array helpers

// Pearson correlation of x against the first len(x) values of y, in double
// precision. Fewer than two points, or a product of the raw centred sums of
// squares at or below 1e-6 (or NaN), give 0.0. Not clamped to [-1, 1].
inline double get_pearson_correlation_core(std::span<const float> x, std::span<const float> y) {
    const size_t n = x.size();
    if (n < 2) return 0.0;
    if (y.size() < n) bind::index_out_of_range(n - 1, y.size());
    double sx = 0.0, sy = 0.0;
    for (size_t i = 0; i < n; ++i) sx += static_cast<double>(x[i]);
    for (size_t i = 0; i < n; ++i) sy += static_cast<double>(y[i]);
    const double mx = sx / static_cast<double>(n);
    const double my = sy / static_cast<double>(n);
    double cov = 0.0, sxx = 0.0, syy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = static_cast<double>(x[i]) - mx;
        const double dy = static_cast<double>(y[i]) - my;
        cov += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    const double p = syy * sxx;
    return p > 1e-6 ? cov / std::sqrt(p) : 0.0;
}

// Per row of fragments (n_rows, n_cols): dot(row, t) / (|row| * |t| + 1e-4),
// |t| over all of t; t shorter than n_cols (with a row) is a fault.
std::vector<double> cosine_similarity_a1_core(std::span<const float> template_intensity,
                                              const bind::View<const float, 2>& fragments_intensity);
// a repeated n times; the size product is checked ("capacity overflow").
std::vector<int64_t> tile_core(std::span<const int64_t> a, uint64_t n);
// Per row: the mean of array[i, :] over its positive weights.
std::vector<float> weighted_mean_a1_core(const bind::View<const float, 2>& array,
                                         const bind::View<const float, 2>& weight_mask);

// ---------------------------------------------------------------------------
// Fragment mobility correlation

struct MobilityCorrelation {
    double fragment_scan_correlation;
    double template_scan_correlation;
};
// fragments_scan_profile (n_fragments, n_observations, n_scans); template at
// least (n_observations, n_scans). (0, 0) with fewer than 3 fragments holding
// a positive value.
MobilityCorrelation fragment_mobility_correlation_core(const bind::View<const float, 3>& fragments_scan_profile,
                                                       const bind::View<const float, 2>& template_scan_profile,
                                                       std::span<const float> observation_importance,
                                                       std::span<const float> fragment_intensity);

// ---------------------------------------------------------------------------
// Detectable fragment features

struct DetectableFragmentFeatures {
    float log_median_intensity_ratio = 0.0f;
    float detected_fraction = 0.0f;
    float detectable_cosine_similarity = 0.0f;
};
// fragment_xics (n_fragments, n_frames); the apex is searched in frames
// [apex_search_start, apex_search_stop).
DetectableFragmentFeatures detectable_fragment_features_core(const bind::View<const float, 2>& fragment_xics,
                                                             std::span<const float> predicted_fragment_intensities,
                                                             float ms2_detection_floor, uint64_t apex_search_start,
                                                             uint64_t apex_search_stop);
