// Submodule `scores`.
#include "scores.hpp"

#include "errors.hpp"
#include "submodules.hpp"

namespace {
[[noreturn]] void pending() { bind::panic("not built yet"); }
}  // namespace

double get_peak_fwhm_core(std::span<const float>, double) { pending(); }
float get_mobility_fwhm_core(std::span<const float>, const bind::View<const float, 3>&, std::span<const float>,
                             uint64_t, uint64_t, std::span<const float>) {
    pending();
}
float get_rt_fwhm_core(const bind::View<const float, 3>&, std::span<const float>, double, std::span<const float>) {
    pending();
}
double get_rt_shift_core(const bind::View<const float, 3>&, std::span<const float>, uint64_t) { pending(); }
CenteredRows center_rows_f32(const bind::View<const float, 3>&, int64_t, int64_t, int64_t) { pending(); }
ProfileFeatures profile_features_core(std::span<const float>, bool, std::span<const float>, std::span<const uint8_t>,
                                      std::span<const float>, const bind::View<const float, 3>&,
                                      const bind::View<const float, 3>&, const bind::View<const float, 2>&, uint64_t,
                                      uint64_t, double) {
    pending();
}

void init_scores_module(bind::Module& m) { (void)m; }
