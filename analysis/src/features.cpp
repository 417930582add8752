// Submodule `features`.
#include "features.hpp"

#include "submodules.hpp"

namespace {
[[noreturn]] void pending() { bind::panic("not built yet"); }
}  // namespace

NdArray<float, 2> or_envelope_1d_core(const bind::View<const float, 2>&) { pending(); }
NdArray<float, 3> or_envelope_2d_core(const bind::View<const float, 3>&) { pending(); }
void center_envelope_1d_core(const bind::View<float, 2>&) { pending(); }
CenterOfMass weighted_center_of_mass_1d_core(const bind::View<const float, 3>&) { pending(); }
NdArray<double, 2> weighted_center_mean_2d_core(const bind::View<const float, 4>&, const bind::View<const float, 2>&,
                                                const bind::View<const float, 2>&) {
    pending();
}
PrecursorFeatures precursor_features_core(std::span<const double>, std::span<const float>,
                                          const bind::View<const float, 5>&, std::span<const float>) {
    pending();
}
AdditionalFeatures calculate_additional_features_core(const bind::View<const float, 4>&,
                                                      const bind::View<const float, 4>&, std::span<const double>,
                                                      std::span<const float>, std::span<const int32_t>,
                                                      std::span<const int32_t>) {
    pending();
}
AdditionalFeatures calculate_additional_features_core(const bind::View<const float, 4>&,
                                                      const bind::View<const float, 4>&, std::span<const double>,
                                                      std::span<const float>, std::span<const uint32_t>,
                                                      std::span<const uint32_t>) {
    pending();
}
float median_f32(std::span<const float>) { pending(); }
double hyperscore(std::span<const int32_t>, std::span<const float>) { pending(); }
double hyperscore(std::span<const uint32_t>, std::span<const float>) { pending(); }
double log_factorial(uint64_t) { pending(); }
int64_t longest_fragment_ladder(std::span<const int32_t>, std::span<const int32_t>, int32_t) { pending(); }
int64_t longest_fragment_ladder(std::span<const uint32_t>, std::span<const uint32_t>, uint32_t) { pending(); }
std::vector<double> cosine_similarity_a1_core(std::span<const float>, const bind::View<const float, 2>&) {
    pending();
}
std::vector<int64_t> tile_core(std::span<const int64_t>, uint64_t) { pending(); }
std::vector<float> weighted_mean_a1_core(const bind::View<const float, 2>&, const bind::View<const float, 2>&) {
    pending();
}
MobilityCorrelation fragment_mobility_correlation_core(const bind::View<const float, 3>&,
                                                       const bind::View<const float, 2>&, std::span<const float>,
                                                       std::span<const float>) {
    pending();
}
DetectableFragmentFeatures detectable_fragment_features_core(const bind::View<const float, 2>&,
                                                             std::span<const float>, float, uint64_t, uint64_t) {
    pending();
}

void init_features_module(bind::Module& m) { (void)m; }
