// Target-decoy q-values, for callers beside the `fdr` submodule.
#pragma once

#include <span>

#include "binding.hpp"

// q-value of every sample, in input order: the lowest decoys / (targets +
// epsilon) over the prefixes of the ascending totalOrder of scores that
// contain it. scores and decoys have equal lengths.
bind::Buffer<double> calculate_q_values_core(std::span<const double> scores, std::span<const bind::NpBool> decoys,
                                             double epsilon);
