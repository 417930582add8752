// Gaussian weights of submodule `peakgroup`.
#pragma once

#include <cstdint>

// The separable 2-D Gaussian weight at RT offset a and mobility offset b:
// exp(-a^2 / (2 sigma_rt)) * exp(-b^2 / (2 sigma_mobility)) * norm, where
// norm = 1 / sqrt(2 pi sigma_rt sigma_mobility) (the sigmas act as variances).
double gaussian_norm(double sigma_rt, double sigma_mobility);
double gaussian_weight(double a, double b, double sigma_rt, double sigma_mobility, double norm);
