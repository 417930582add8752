// Isotope pattern cores of submodule `isotope`, shared with extraction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Carbon-13 pattern of a molecule with n_carbons carbons: max(n_isotopes, 0)
// binomial terms normalised to the monoisotopic one (entry 0 is 1.0, entries
// past n_carbons are 0.0). A negative n_carbons gives NaN everywhere (no
// monoisotopic term to divide by).
std::vector<double> get_carbon_isotope_distribution_core(int64_t n_carbons, int64_t n_isotopes, double p_c13);

// Work estimate (J*F + D*J*max(K, 1), saturating) below which the rows of
// effective_fragment_isotope_ints_core run on the calling thread.
inline constexpr uint64_t kEffectiveIsotopePoolCost = 50000;

// Row k, column f of the (J, F) row-major result: fragment_ints[f] times the
// sum over precursor isotopes i of w[i] * P(k | c_f, i), where w[i] =
// precursor_isotope_ints[i] * quadrupole_transfer_ratios[i] and P is the
// hypergeometric probability that a fragment holding c_f of the N carbons
// carries k of the i carbon-13 atoms. Raises ValueError for unequal lengths,
// a negative N or J, or a carbon count outside [0, N], in that order. Rows
// run on the module's pool above kEffectiveIsotopePoolCost; the result does
// not depend on the worker count.
std::vector<double> effective_fragment_isotope_ints_core(std::span<const double> precursor_isotope_ints,
                                                         std::span<const double> quadrupole_transfer_ratios,
                                                         std::span<const int64_t> fragment_carbon_counts,
                                                         std::span<const double> fragment_ints,
                                                         int64_t n_precursor_carbons, int64_t n_fragment_isotopes);
