// Scoring-feature cores of submodule `features`, shared with selection and
// extraction.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "errors.hpp"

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
