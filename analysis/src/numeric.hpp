// Numeric cores of submodule `numeric`, shared with selection and the scoring
// features: symmetric limits, fragment correlations, distances, resampling.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "views.hpp"

// Half-open index ranges [lo, hi) on the scan and the cycle axis.
struct SymmetricLimits {
    int32_t scan_lo, scan_hi;
    int32_t rt_lo, rt_hi;
};

// Extent of a peak in a score map (scans x cycles, any strides): the mobility
// and retention-time profiles around the centre, each grown symmetrically
// while it keeps falling. The f32 instance sums in f32 and compares in f64.
SymmetricLimits symmetric_limits_2d_impl(const bind::View<const double, 2>& a, int64_t scan_center,
                                         int64_t dia_cycle_center, double f_mobility, double f_rt,
                                         double center_fraction, int64_t min_size_mobility, int64_t max_size_mobility,
                                         int64_t min_size_rt, int64_t max_size_rt);
SymmetricLimits symmetric_limits_2d_impl(const bind::View<const float, 2>& a, int64_t scan_center,
                                         int64_t dia_cycle_center, double f_mobility, double f_rt,
                                         double center_fraction, int64_t min_size_mobility, int64_t max_size_mobility,
                                         int64_t min_size_rt, int64_t max_size_rt);
// The same expansion on a profile given directly: {lo, hi}.
std::array<int32_t, 2> symmetric_limits_1d_core(std::span<const double> profile, int64_t center, double f,
                                                double center_fraction, int64_t min_size, int64_t max_size);

// A C-ordered float32 cube (n0, n1, n2).
struct CubeF32 {
    std::vector<float> values;
    int64_t n0 = 0, n1 = 0, n2 = 0;
    float at(int64_t i, int64_t j, int64_t k) const { return values[static_cast<size_t>((i * n1 + j) * n2 + k)]; }
};

// Per observation, the correlation of every pair of fragment profiles of a
// cube (n_rows, n_obs, n_points): result (n_obs, n_rows, n_rows).
CubeF32 fragment_correlation_core(const bind::View<const double, 3>& cube);
// Between the rows of x (n_x, n_obs, n_points) and of y (n_y, >= n_obs,
// >= n_points): result (n_obs, n_x, n_y). A y too short is a checked fault.
CubeF32 fragment_correlation_different_core(const bind::View<const double, 3>& x, const bind::View<const double, 3>& y);

enum class DistanceMetric { Median, Variance, Overlap };
// "median", "variance" or "overlap"; NotImplementedError otherwise.
DistanceMetric parse_distance_metric(const std::string& metric);
// Distance of samples_1 - samples_2 (equal lengths); +inf without numbers.
double calculate_distance_core(DistanceMetric metric, std::span<const double> samples_1,
                               std::span<const double> samples_2);

// An owned float32 4-D array; strides in elements from `values.data() + offset`.
struct ArrayF32x4 {
    std::vector<float> values;
    std::array<int64_t, 4> shape{};
    std::array<int64_t, 4> strides{};
    int64_t offset = 0;
    bind::View<const float, 4> view() const;
};

// Linear resampling of the last axis to target_size points, with positions
// rounded to f32 before indices and weights are derived. A target equal to
// the current length gives a copy (keeping a contiguous input's layout).
ArrayF32x4 resample_interp_core(const bind::View<const float, 4>& dense, uint64_t target_size);
