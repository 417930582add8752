// Scoring-feature cores of submodule `scores`, called by extraction once per
// candidate: peak widths, retention shift and the profile features.
//
// The cores keep no state and allocate per call. A length or index rule
// broken by the caller is a checked fault (bind::Panic), never a wild read.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "views.hpp"

// Counting half-maximum width of one profile: width * (number of values
// above half the NaN-ignoring maximum) / length; NaN for an empty profile.
double get_peak_fwhm_core(std::span<const float> intensities, double width);

// Width of the fragment peaks along the scan axis, in mobility units
// (mobilities[scan_start] - mobilities[scan_stop - 1]), weighted by
// observation importance and fragment intensity; float32 accumulation.
float get_mobility_fwhm_core(std::span<const float> mobilities,
                             const bind::View<const float, 3>& fragments_scan_profile,
                             std::span<const float> observation_importance, uint64_t scan_start, uint64_t scan_stop,
                             std::span<const float> fragment_intensity);
// The same along the frame axis, in the unit of rt_width.
float get_rt_fwhm_core(const bind::View<const float, 3>& fragments_frame_profile,
                       std::span<const float> observation_importance, double rt_width,
                       std::span<const float> fragment_intensity);
// Observation-weighted offset, in frames, of the median fragment apex from
// the centre frame, over observations 0 .. n_observations - 1.
double get_rt_shift_core(const bind::View<const float, 3>& fragments_frame_profile,
                         std::span<const float> observation_importance, uint64_t n_observations);

// Rows 0 .. n_rows - 1 of profile[:, observation, :n_columns], centred by their
// float32 mean, with their float32 population standard deviations.
struct CenteredRows {
    std::vector<float> rows;  // n_rows x n_columns, row-major
    std::vector<float> std;   // n_rows
    int64_t n_rows = 0;
    int64_t n_columns = 0;
};
CenteredRows center_rows_f32(const bind::View<const float, 3>& profile, int64_t observation, int64_t n_rows,
                             int64_t n_columns);

struct ProfileFeatures {
    float mean_fragment_correlation;
    float top3_correlation;
    float template_correlation;
    float b_correlation;
    float b_count;
    float y_correlation;
    float y_count;
    float rt_fwhm;
    float mobility_fwhm;
    double rt_shift;
    std::vector<float> weighted_fragment_correlations;  // one per fragment
};

// fragments_frame_profile (n, n_observations, n_frames) defines n; fragment
// types: 0 = b ion, 1 = y ion. A NaN intensity is the fault
// "NaN in fragment_intensity".
ProfileFeatures profile_features_core(std::span<const float> mobilities, bool has_mobility,
                                      std::span<const float> fragment_intensity, std::span<const uint8_t> fragment_type,
                                      std::span<const float> observation_importance,
                                      const bind::View<const float, 3>& fragments_scan_profile,
                                      const bind::View<const float, 3>& fragments_frame_profile,
                                      const bind::View<const float, 2>& template_frame_profile, uint64_t scan_start,
                                      uint64_t scan_stop, double rt_width);
