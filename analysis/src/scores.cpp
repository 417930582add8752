// Submodule `scores`: peak widths, retention shift and the profile features
// of one candidate.
#include "scores.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "errors.hpp"
#include "features.hpp"
#include "simd.hpp"
#include "submodules.hpp"

namespace {

// ---------------------------------------------------------------------------
// Cores

// Half-maximum width of the L values p[0], p[stride], ...
typedef float v8f __attribute__((vector_size(32)));
// Comparing two v8f gives a v8i mask whose lanes are -1 where the test holds and 0 elsewhere; the
// selections and the counting below build on that.
typedef int32_t v8i __attribute__((vector_size(32)));

// A contiguous row in vector lanes. The maximum's value does not depend on
// the visiting order (NaN ignored; only the sign of a zero maximum could, and
// half of either zero counts the same values), and the count compares in
// float32 where half the maximum is exact in it.
VECTOR_CLONES bool contiguous_fwhm(const float* p, int64_t len, double width, double& out) {
    // Works in two passes, the maximum and then the count of values above half of it. On false,
    // out is left unset and row_fwhm has to redo the row in double. A row of NaN alone keeps the
    // maximum at -infinity, nothing compares above that, and the width is 0.
    const float ninf = -std::numeric_limits<float>::infinity();
    v8f m8 = {ninf, ninf, ninf, ninf, ninf, ninf, ninf, ninf};
    int64_t i = 0;
    for (; i + 8 <= len; i += 8) {
        v8f x;
        // memcpy serves as an unaligned load, since a row may start at an address that is not a
        // multiple of 32.
        std::memcpy(&x, p + i, sizeof(x));
        m8 = x > m8 ? x : m8;
    }
    float m = ninf;
    for (int t = 0; t < 8; ++t)
        if (m8[t] > m) m = m8[t];
    for (int64_t k = i; k < len; ++k)
        if (p[k] > m) m = p[k];
    // Halving a float32 is exact except at the bottom of its range, where the lowest bit of a
    // subnormal may be lost. The product in double shows when that happens, and only then is the
    // fast path given up.
    const double half = static_cast<double>(m) * 0.5;
    const float h = m * 0.5f;
    if (static_cast<double>(h) != half) return false;
    v8i c8 = {};
    for (i = 0; i + 8 <= len; i += 8) {
        v8f x;
        std::memcpy(&x, p + i, sizeof(x));
        // True lanes are -1, so subtracting the mask adds one per value above half.
        c8 -= (v8i)(x > h);
    }
    int64_t above = 0;
    for (int t = 0; t < 8; ++t) above += c8[t];
    for (int64_t k = i; k < len; ++k) above += p[k] > h ? 1 : 0;
    // The width is the share of points strictly above half the maximum: for 1, 4, 3, 2 half is 2,
    // two of four points exceed it, and the result is width * 0.5. The counted points need not be
    // adjacent.
    out = width * (static_cast<double>(above) / static_cast<double>(len));
    return true;
}

// Half-maximum width of the L values p[0], p[stride], ...
double row_fwhm(const float* p, int64_t stride, int64_t len, double width) {
    // An empty row gives NaN here, before either path divides by len.
    if (len == 0) return std::numeric_limits<double>::quiet_NaN();
    double fast;
    if (stride == 1 && contiguous_fwhm(p, len, width, fast)) return fast;
    // General path for strided rows and for halves that float32 cannot hold. It keeps the rules of
    // the fast path but compares in double.
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t k = 0; k < len; ++k) {
        const float v = p[k * stride];
        if (v > m) m = v;  // NaN never wins
    }
    const double half = static_cast<double>(m) * 0.5;
    uint64_t above = 0;
    for (int64_t k = 0; k < len; ++k) above += static_cast<double>(p[k * stride]) > half ? 1 : 0;
    return width * (static_cast<double>(above) / static_cast<double>(len));
}

// The weighted sum of the row widths of a (fragment, observation, point)
// profile shared by the two width cores.
float weighted_fwhm(const bind::View<const float, 3>& profile, std::span<const float> observation_importance,
                    double width, std::span<const float> fragment_intensity) {
    // Sums width times observation weight over the observations, multiplies by the fragment's
    // intensity and sums over the fragments, in float32. The weights are not normalised, so their
    // scale goes straight into the result. Rows without points are NaN and make the total NaN.
    const int64_t n_fragments = profile.shape[0], n_observations = profile.shape[1], n_points = profile.shape[2];
    if (n_fragments == 0) return 0.0f;
    // Checking the last index of each list once covers the unchecked accesses in the loops. It
    // comes after the return above, so a profile without fragments gives 0 whatever the length of
    // the lists.
    bind::check_index(static_cast<uint64_t>(n_fragments - 1), fragment_intensity.size());
    if (n_observations > 0) bind::check_index(static_cast<uint64_t>(n_observations - 1), observation_importance.size());
    float total = 0.0f;
    for (int64_t i = 0; i < n_fragments; ++i) {
        float obs_sum = 0.0f;
        for (int64_t j = 0; j < n_observations; ++j) {
            const float w = static_cast<float>(row_fwhm(&profile(i, j, 0), profile.strides[2], n_points, width));
            obs_sum += w * observation_importance[static_cast<size_t>(j)];
        }
        total += obs_sum * fragment_intensity[static_cast<size_t>(i)];
    }
    return total;
}

// First maximum along the frames of row (f, j); 0 below two frames.
int64_t apex_frame(const bind::View<const float, 3>& profile, int64_t f, int64_t j) {
    const int64_t n_frames = profile.shape[2];
    if (n_frames < 2) return 0;
    const float* p = &profile(f, j, 0);
    const int64_t st = profile.strides[2];
    int64_t best = 0;
    // The strict comparison keeps the earliest of equal maxima. A NaN in a later frame never wins,
    // while a NaN in frame 0 is never beaten and leaves the apex at 0.
    float top = p[0];
    for (int64_t k = 1; k < n_frames; ++k)
        if (p[k * st] > top) top = p[k * st], best = k;
    return best;
}

// apex_frame(profile, f, j) of every fragment f, eight fragments side by
// side as vector lanes (each lane the same strict comparisons in frame order).
VECTOR_CLONES void apex_frames(const bind::View<const float, 3>& profile, int64_t j, std::vector<int64_t>& out) {
    // The size of out decides how many fragments are read, so it must not exceed the profile's
    // first axis. Frame positions travel in int32 lanes, which is why longer profiles go through
    // apex_frame one fragment at a time.
    const int64_t n = static_cast<int64_t>(out.size()), n_frames = profile.shape[2], st = profile.strides[2];
    if (n_frames < 2 || n_frames > INT32_MAX) {
        for (int64_t f = 0; f < n; ++f) out[static_cast<size_t>(f)] = apex_frame(profile, f, j);
        return;
    }
    for (int64_t f0 = 0; f0 < n; f0 += 8) {
        // m is the number of real fragments in this block. For ten fragments the second block has
        // m = 2: lanes 1 to 7 all read fragment 9, and only the first two results are stored.
        const int64_t m = std::min<int64_t>(8, n - f0);
        const float* rows[8];
        for (int64_t l = 0; l < 8; ++l) rows[l] = &profile(f0 + std::min(l, m - 1), j, 0);  // spare lanes repeat
        v8f top = {rows[0][0], rows[1][0], rows[2][0], rows[3][0], rows[4][0], rows[5][0], rows[6][0], rows[7][0]};
        v8i best = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int64_t k = 1; k < n_frames; ++k) {
            const int64_t o = k * st;
            const v8f v = {rows[0][o], rows[1][o], rows[2][o], rows[3][o], rows[4][o], rows[5][o], rows[6][o], rows[7][o]};
            const v8i gt = v > top;
            // One mask updates value and position together, so best keeps pointing at the frame
            // that top came from.
            top = gt ? v : top;
            const int32_t k32 = static_cast<int32_t>(k);
            const v8i kv = {k32, k32, k32, k32, k32, k32, k32, k32};
            best = gt ? kv : best;
        }
        for (int64_t l = 0; l < m; ++l) out[static_cast<size_t>(f0 + l)] = best[l];
    }
}

// Median of integer positions (never NaN): middle element, or the mean of
// the two middle elements.
double median_of_positions(std::vector<int64_t>& v) {
    // Sorts v in place and needs at least one element, which get_rt_shift_core makes sure of. For
    // 4, 9, 3 the median is 4, for 4, 7 it is 5.5.
    for (size_t i = 1; i < v.size(); ++i)  // insertion sort: a handful of fragments
        for (size_t k = i; k > 0 && v[k] < v[k - 1]; --k) std::swap(v[k], v[k - 1]);
    const size_t c = v.size();
    if (c % 2 == 1) return static_cast<double>(v[c / 2]);
    return (static_cast<double>(v[c / 2 - 1]) + static_cast<double>(v[c / 2])) * 0.5;
}

// Stable ascending order of the first n intensities, then reversed: the most
// intense first, equal intensities with the higher index first.
std::vector<int64_t> fragment_order(std::span<const float> intensity, int64_t n) {
    // A NaN has no place in the ordering that less defines, so it is refused as soon as there are
    // two values to compare. The caller must have checked that n intensities exist.
    if (n >= 2)
        for (int64_t i = 0; i < n; ++i)
            if (std::isnan(intensity[static_cast<size_t>(i)])) bind::panic("NaN in fragment_intensity");
    std::vector<int64_t> order(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    auto less = [&](int64_t a, int64_t b) {
        return intensity[static_cast<size_t>(a)] < intensity[static_cast<size_t>(b)];
    };
    if (n <= 32) {
        // Insertion sort: stable, and cheap at fragment counts.
        for (size_t i = 1; i < order.size(); ++i) {
            // x moves left past strictly greater values only, so equal intensities keep their
            // index order, just as in the stable_sort branch.
            const int64_t x = order[i];
            size_t k = i;
            for (; k > 0 && less(x, order[k - 1]); --k) order[k] = order[k - 1];
            order[k] = x;
        }
    } else {
        std::stable_sort(order.begin(), order.end(), less);
    }
    // Intensities 5, 9, 5 sort to the indices 0, 2, 1 and come out as 1, 2, 0.
    std::reverse(order.begin(), order.end());
    return order;
}

// Centres row r of `src` (stride st, L values) into dst; returns its float32
// population standard deviation.
float center_row(const float* src, int64_t st, int64_t len, float* dst) {
    // With len = 0 nothing is read, so src may be null, and the result is NaN from 0 / 0.
    const float fl = static_cast<float>(len);
    float sum = 0.0f;
    for (int64_t k = 0; k < len; ++k) sum += src[k * st];
    const float mean = sum / fl;
    float ss = 0.0f;
    for (int64_t k = 0; k < len; ++k) {
        const float d = src[k * st] - mean;
        dst[k] = d;
        ss += d * d;
    }
    return std::sqrt(ss / fl);
}

// Correlation of the first (up to) three fragments of an ion series.
void ion_series(const std::vector<int64_t>& order, std::span<const uint8_t> fragment_type, uint8_t code,
                const std::vector<float>& wfc, float& correlation, float& count) {
    double sum = 0.0;
    int64_t len = 0;
    for (int64_t idx : order) {
        if (fragment_type[static_cast<size_t>(idx)] != code) continue;
        // order runs from the most intense fragment down, so the sum takes the three most intense
        // of the series while len goes on counting: five matches give the mean of three and a
        // count of 5.
        if (len < 3) sum += static_cast<double>(wfc[static_cast<size_t>(idx)]);
        ++len;
    }
    if (len == 0) {
        correlation = 0.0f;
        count = 0.0f;
        return;
    }
    correlation = static_cast<float>(sum / static_cast<double>(std::min<int64_t>(len, 3)));
    count = static_cast<float>(len);
}

// Centres the lanes of a point-major block (L points x ld lanes, ld a
// multiple of 8): per lane the float32 mean, the centred values and the
// population deviation, each lane the same operations as center_row.
VECTOR_CLONES void center_lanes(float* v, int64_t len, int64_t ld, float* sd) {
    // Value k of lane a sits at v[k * ld + a], so one load takes the same point of eight lanes.
    // The mean must be complete before the second pass overwrites the values in place.
    const float fl = static_cast<float>(len);
    const v8f zero = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int64_t a = 0; a < ld; a += 8) {
        v8f sum = zero;
        for (int64_t k = 0; k < len; ++k) {
            v8f x;
            std::memcpy(&x, v + k * ld + a, sizeof(x));
            sum += x;
        }
        const v8f mean = sum / fl;
        v8f ss = zero;
        for (int64_t k = 0; k < len; ++k) {
            v8f x;
            std::memcpy(&x, v + k * ld + a, sizeof(x));
            const v8f d = x - mean;
            std::memcpy(v + k * ld + a, &d, sizeof(d));
            ss += d * d;
        }
        const v8f q = ss / fl;
        for (int t = 0; t < 8; ++t) sd[a + t] = std::sqrt(q[t]);
    }
}

// dot[a] = the float32 dot product of centred lane a with t, lanes side by side.
VECTOR_CLONES void template_lanes(const float* v, int64_t len, int64_t ld, const float* t, float* dot) {
    // The sums are not divided by len or by the deviations; the caller does that. Whole vectors
    // are written, so dot needs ld entries, spare lanes included.
    const v8f zero = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int64_t a0 = 0; a0 < ld; a0 += 8) {
        v8f acc = zero;
        for (int64_t k = 0; k < len; ++k) {
            v8f y;
            std::memcpy(&y, v + k * ld + a0, sizeof(y));
            acc += y * t[k];
        }
        std::memcpy(dot + a0, &acc, sizeof(acc));
    }
}

// corr[a][b] for b >= a of the centred lanes (row a of corr, n x n, mirrored):
// the float32 dot products over the points, lanes b side by side. Four rows a
// run together: independent accumulators, each summed in point order.
VECTOR_CLONES void correlation_lanes(const float* v, int64_t len, int64_t ld, const float* sd, int64_t n,
                                     float* corr) {
    // Expects values and deviations from center_lanes. The upper triangle is computed and
    // mirrored, so each of the n x n cells gets written and corr needs no clearing between calls.
    const float fl = static_cast<float>(len);
    const v8f zero = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int64_t b0 = 0; b0 < ld; b0 += 8) {
        v8f sdb;
        std::memcpy(&sdb, sd + b0, sizeof(sdb));
        // rows a with a / 8 * 8 <= b0
        const int64_t a_end = std::min<int64_t>(n, b0 + 8);
        // Rows past the block's last lane would fall wholly in the lower triangle. With n = 10 and
        // ld = 16, lanes 0 to 7 meet rows 0 to 7, and lanes 8 to 15 meet rows 0 to 9.
        for (int64_t a0 = 0; a0 < a_end; a0 += 4) {
            const int64_t m = std::min<int64_t>(4, a_end - a0);
            v8f acc[4] = {zero, zero, zero, zero};
            for (int64_t k = 0; k < len; ++k) {
                v8f y;
                std::memcpy(&y, v + k * ld + b0, sizeof(y));
                const float* x = v + k * ld + a0;  // a0 + 3 < ld: ld is a multiple of 8
                acc[0] += x[0] * y;
                acc[1] += x[1] * y;
                acc[2] += x[2] * y;
                acc[3] += x[3] * y;
            }
            for (int64_t l = 0; l < m; ++l) {
                const int64_t a = a0 + l;
                // Covariance over the product of the two deviations. The 1e-12 keeps the divisor
                // above zero, so a row of zeros correlates as 0 instead of NaN.
                const v8f c = (acc[l] / fl) / (sdb * sd[a] + 1e-12f);
                for (int64_t t = 0; t < 8; ++t) {
                    const int64_t bb = b0 + t;
                    // Skips lanes left of the diagonal, which the mirrored write covers, and spare
                    // lanes beyond n.
                    if (bb < a || bb >= n) continue;
                    corr[a * n + bb] = c[t];
                    corr[bb * n + a] = c[t];
                }
            }
        }
    }
}

}  // namespace

double get_peak_fwhm_core(std::span<const float> intensities, double width) {
    return row_fwhm(intensities.data(), 1, static_cast<int64_t>(intensities.size()), width);
}

// Takes the mobility span of the chosen scans as the full width and scales it by the profile's
// weighted shares. scan_stop is exclusive: for mobilities 1.2, 1.1, 1.0, 0.9 with start 1 and stop
// 3 the span is 1.1 - 1.0 = 0.1.
float get_mobility_fwhm_core(std::span<const float> mobilities,
                             const bind::View<const float, 3>& fragments_scan_profile,
                             std::span<const float> observation_importance, uint64_t scan_start, uint64_t scan_stop,
                             std::span<const float> fragment_intensity) {
    bind::check_index(scan_start, mobilities.size());
    // scan_stop - 1 on an unsigned 0 would wrap: refuse it as an index fault.
    if (scan_stop == 0) bind::index_out_of_range(UINT64_MAX, mobilities.size());
    bind::check_index(scan_stop - 1, mobilities.size());
    // First minus last keeps its sign, so the width is positive only where the last scan has the
    // lower mobility.
    const float diff = mobilities[scan_start] - mobilities[scan_stop - 1];
    return weighted_fwhm(fragments_scan_profile, observation_importance, static_cast<double>(diff),
                         fragment_intensity);
}

float get_rt_fwhm_core(const bind::View<const float, 3>& fragments_frame_profile,
                       std::span<const float> observation_importance, double rt_width,
                       std::span<const float> fragment_intensity) {
    return weighted_fwhm(fragments_frame_profile, observation_importance, rt_width, fragment_intensity);
}

// For each observation, takes the median of the fragments' apex frames, subtracts the centre frame
// and sums the differences by weight. The result is in frames and goes negative for apexes before
// the centre. With 7 frames the centre is 3; apexes 4, 5, 4 have the median 4 and, at weight 0.5,
// add 0.5.
double get_rt_shift_core(const bind::View<const float, 3>& fragments_frame_profile,
                         std::span<const float> observation_importance, uint64_t n_observations) {
    const auto& p = fragments_frame_profile;
    const int64_t n_fragments = p.shape[0], n_frames = p.shape[2];
    // Returning before the checks lets a call without observations succeed even on an empty
    // profile.
    if (n_observations == 0) return 0.0;
    // Every visited observation needs a fragment, a weight and (with two
    // frames or more) a row of the profile.
    if (n_fragments == 0) bind::index_out_of_range(0, 0);
    bind::check_index(n_observations - 1, observation_importance.size());
    if (n_frames >= 2) bind::check_index(n_observations - 1, static_cast<uint64_t>(p.shape[1]));
    const double centre = std::floor(static_cast<double>(n_frames) * 0.5);
    // Below two frames every apex is frame 0 and so is their median.
    if (n_frames < 2) {
        // The centre is 0 here too, so the sum is 0 for finite weights; the loop still turns a NaN
        // or infinite weight into a NaN result.
        double shift = 0.0;
        for (uint64_t i = 0; i < n_observations; ++i)
            shift += static_cast<double>(observation_importance[i]) * (0.0 - centre);
        return shift;
    }
    // One vector serves all observations: the median reorders it, but apex_frames overwrites each
    // slot on the next round.
    std::vector<int64_t> apexes(static_cast<size_t>(n_fragments));
    double shift = 0.0;
    for (uint64_t i = 0; i < n_observations; ++i) {
        apex_frames(p, static_cast<int64_t>(i), apexes);
        const double median = median_of_positions(apexes);
        shift += static_cast<double>(observation_importance[i]) *
                 (static_cast<double>(static_cast<float>(median)) - centre);
    }
    return shift;
}

// Centres the first n_rows fragments of one observation over their first n_columns points, storing
// the rows back to back, and keeps each row's deviation. Without columns the deviations are NaN.
CenteredRows center_rows_f32(const bind::View<const float, 3>& profile, int64_t observation, int64_t n_rows,
                             int64_t n_columns) {
    CenteredRows out;
    out.n_rows = n_rows;
    out.n_columns = n_columns;
    out.rows = sized_vector<float>(bind::checked_mul(static_cast<uint64_t>(n_rows), static_cast<uint64_t>(n_columns)));
    out.std = sized_vector<float>(static_cast<uint64_t>(n_rows));
    if (n_rows > 0) {
        // The loop stays within the last row, the observation and the column range, so these three
        // checks cover it. With no rows nothing is read and nothing is checked.
        bind::check_index(static_cast<uint64_t>(n_rows - 1), static_cast<uint64_t>(profile.shape[0]));
        bind::check_index(static_cast<uint64_t>(observation), static_cast<uint64_t>(profile.shape[1]));
        bind::check_range(0, static_cast<uint64_t>(n_columns), static_cast<uint64_t>(profile.shape[2]));
    }
    for (int64_t r = 0; r < n_rows; ++r) {
        // An empty row has no element whose address could be taken, so center_row gets null and
        // does not read it.
        const float* src = n_columns > 0 ? &profile(r, observation, 0) : nullptr;
        out.std[static_cast<size_t>(r)] =
            center_row(src, profile.strides[2], n_columns, out.rows.data() + r * n_columns);
    }
    return out;
}

// Checks the shapes, sums the weighted correlation matrices of the observations into W, derives
// the correlation features from W, and gets widths and shift from the other cores. With neither
// fragments nor weights the two mean correlations divide 0 by 0 and come out NaN.
ProfileFeatures profile_features_core(std::span<const float> mobilities, bool has_mobility,
                                      std::span<const float> fragment_intensity, std::span<const uint8_t> fragment_type,
                                      std::span<const float> observation_importance,
                                      const bind::View<const float, 3>& fragments_scan_profile,
                                      const bind::View<const float, 3>& fragments_frame_profile,
                                      const bind::View<const float, 2>& template_frame_profile, uint64_t scan_start,
                                      uint64_t scan_stop, double rt_width) {
    const auto& fp = fragments_frame_profile;
    const int64_t n = fp.shape[0], n_obs = fp.shape[1], n_frames = fp.shape[2];
    const size_t un = static_cast<size_t>(n);
    const uint64_t n_weights = observation_importance.size();
    if (n > 0) {
        bind::check_index(un - 1, fragment_intensity.size());
        bind::check_index(un - 1, fragment_type.size());
        // The weight list and the observation axis are walked together.
        if (n_weights > static_cast<uint64_t>(n_obs)) bind::index_out_of_range(static_cast<uint64_t>(n_obs), n_obs);
        // Together with the line above, a mismatch in either direction faults, so from here on
        // n_weights equals n_obs whenever there are fragments.
        if (n_weights < static_cast<uint64_t>(n_obs)) bind::index_out_of_range(n_weights, n_weights);
    } else if (n_weights > 0) {
        bind::index_out_of_range(0, 0);  // the retention shift takes the median of no apexes
    }
    // A template with another frame count is not an error; its correlation just keeps the value
    // that out starts with.
    const bool with_template =
        n_weights == static_cast<uint64_t>(n_obs) && template_frame_profile.shape[1] == n_frames;
    if (with_template && n_frames > 0 && n_obs > 0)
        bind::check_index(static_cast<uint64_t>(n_obs - 1), static_cast<uint64_t>(template_frame_profile.shape[0]));

    ProfileFeatures out{};
    const std::vector<int64_t> order = fragment_order(fragment_intensity, n);

    // Per observation: centre the fragment rows (frame-major, fragments as
    // lanes), add the weighted correlation matrix into W (symmetric: the dot
    // products and deviations commute) and, with a matching template, its
    // weighted correlations into v.
    const uint64_t cells = bind::checked_mul(un, un);
    // Rounds the lane count up to a multiple of 8, as the vector loads need: 10 fragments get ld =
    // 16, 8 get 8. The spare lanes go through the arithmetic, but no result is taken from them.
    const size_t ld = (un + 7) / 8 * 8;
    std::vector<float> W = sized_vector<float>(cells), corr = sized_vector<float>(cells), v(un), sd(ld), dots(ld),
        centred, tmpl;
    if (n_weights > 0) centred = sized_vector<float>(bind::checked_mul(ld, static_cast<uint64_t>(n_frames)));
    if (n_weights > 0 && with_template) tmpl = sized_vector<float>(static_cast<uint64_t>(n_frames));
    for (int64_t j = 0; j < static_cast<int64_t>(n_weights); ++j) {
        // The block has to be filled again for each observation, because center_lanes overwrites
        // it in place.
        for (int64_t a = 0; a < n; ++a) {
            const float* row = n_frames > 0 ? &fp(a, j, 0) : nullptr;
            for (int64_t k = 0; k < n_frames; ++k)
                centred[static_cast<size_t>(k) * ld + static_cast<size_t>(a)] = row[k * fp.strides[2]];
        }
        // center_lanes must run first: correlation_lanes and template_lanes both read the centred
        // values, and sd enters both kinds of correlation.
        center_lanes(centred.data(), n_frames, static_cast<int64_t>(ld), sd.data());
        correlation_lanes(centred.data(), n_frames, static_cast<int64_t>(ld), sd.data(), n, corr.data());
        const float w = observation_importance[static_cast<size_t>(j)];
        for (size_t e = 0; e < un * un; ++e) W[e] = corr[e] * w + W[e];
        if (with_template) {
            const float* trow = n_frames > 0 ? &template_frame_profile(j, 0) : nullptr;
            // The template row is centred the same way, and tc follows the formula in
            // correlation_lanes, including the 1e-12 in the divisor.
            const float tsd = center_row(trow, template_frame_profile.strides[1], n_frames, tmpl.data());
            template_lanes(centred.data(), n_frames, static_cast<int64_t>(ld), tmpl.data(), dots.data());
            for (int64_t a = 0; a < n; ++a) {
                const float dot = dots[static_cast<size_t>(a)];
                const float tc = (dot / static_cast<float>(n_frames)) / (tsd * sd[static_cast<size_t>(a)] + 1e-12f);
                v[static_cast<size_t>(a)] = tc * w + v[static_cast<size_t>(a)];
            }
        }
    }

    // Each fragment's row of W is weighted by the intensities of all fragments, its own included.
    // The sum is not divided by the total intensity, so the scale of the intensities carries over
    // into the result.
    out.weighted_fragment_correlations.assign(un, 0.0f);
    for (size_t a = 0; a < un; ++a) {
        float s = 0.0f;
        for (size_t b = 0; b < un; ++b) s += W[a * un + b] * fragment_intensity[b];
        out.weighted_fragment_correlations[a] = s;
    }
    float total = 0.0f;
    for (float x : out.weighted_fragment_correlations) total += x;
    out.mean_fragment_correlation = total / static_cast<float>(n);

    // Mean over the m x m block of the most intense fragments, diagonal included. Two fragments
    // correlated at 0.5 under a single weight of 1 give about (1 + 0.5 + 0.5 + 1) / 4 = 0.75.
    const size_t m = std::min<size_t>(un, 3);
    float t3 = 0.0f;
    for (size_t a = 0; a < m; ++a)
        for (size_t b = 0; b < m; ++b) t3 += W[static_cast<size_t>(order[a]) * un + static_cast<size_t>(order[b])];
    out.top3_correlation = t3 / static_cast<float>(m * m);

    // Type code 0 feeds the b fields and code 1 the y fields. Fragments with other codes enter
    // neither, though they do count in the correlations above.
    ion_series(order, fragment_type, 0, out.weighted_fragment_correlations, out.b_correlation, out.b_count);
    ion_series(order, fragment_type, 1, out.weighted_fragment_correlations, out.y_correlation, out.y_count);

    out.rt_fwhm = get_rt_fwhm_core(fp, observation_importance, rt_width, fragment_intensity);

    if (with_template) {
        float tc = 0.0f;
        for (size_t a = 0; a < un; ++a) tc += v[a] * fragment_intensity[a];
        out.template_correlation = tc;
    }

    // Without mobility the scan bounds are neither used nor checked.
    out.mobility_fwhm = has_mobility ? get_mobility_fwhm_core(mobilities, fragments_scan_profile,
                                                              observation_importance, scan_start, scan_stop,
                                                              fragment_intensity)
                                     : 0.0f;
    out.rt_shift = get_rt_shift_core(fp, observation_importance, n_weights);
    return out;
}

// ---------------------------------------------------------------------------
// Wrappers

namespace {

PyObject* get_peak_fwhm(bind::Args& a) {
    // The span does not own its values, so the array handle stays a named local until the core has
    // returned.
    auto intensities = a.read<float, 1>("intensities");
    const double width = a.f64("width");
    auto values = intensities.span();
    return bind::to_py(get_peak_fwhm_core(values, width));
}
// In the form that CPython splits into signature and text at the `--` line, so the parameter names
// have to be kept in step with the arguments read above.
constexpr const char* kGetPeakFwhmDoc =
    "get_peak_fwhm(intensities, width)\n--\n\n"
    "Port of `scores.get_peak_fwhm`.";

PyObject* get_mobility_fwhm(bind::Args& a) {
    auto mobilities = a.read<float, 1>("mobilities");
    auto profile = a.read<float, 3>("fragments_scan_profile");
    auto importance = a.read<float, 1>("observation_importance");
    const uint64_t scan_start = a.u64("scan_start");
    const uint64_t scan_stop = a.u64("scan_stop");
    auto intensity = a.read<float, 1>("fragment_intensity");
    auto mob = mobilities.span();
    auto imp = importance.span();
    auto fi = intensity.span();
    return bind::to_py(get_mobility_fwhm_core(mob, profile, imp, scan_start, scan_stop, fi));
}
constexpr const char* kGetMobilityFwhmDoc =
    "get_mobility_fwhm(mobilities, fragments_scan_profile, observation_importance, scan_start, scan_stop, "
    "fragment_intensity)\n--\n\n"
    "Port of `scores.get_mobility_fwhm`.";

PyObject* get_rt_fwhm(bind::Args& a) {
    auto profile = a.read<float, 3>("fragments_frame_profile");
    auto importance = a.read<float, 1>("observation_importance");
    const double rt_width = a.f64("rt_width");
    auto intensity = a.read<float, 1>("fragment_intensity");
    auto imp = importance.span();
    auto fi = intensity.span();
    return bind::to_py(get_rt_fwhm_core(profile, imp, rt_width, fi));
}
constexpr const char* kGetRtFwhmDoc =
    "get_rt_fwhm(fragments_frame_profile, observation_importance, rt_width, fragment_intensity)\n--\n\n"
    "Port of `scores.get_rt_fwhm`.";

PyObject* get_rt_shift(bind::Args& a) {
    auto profile = a.read<float, 3>("fragments_frame_profile");
    auto importance = a.read<float, 1>("observation_importance");
    // Comes from the caller and not from the profile's shape, so the core checks it against both
    // the weights and the profile.
    const uint64_t n_observations = a.u64("n_observations");
    return bind::to_py(get_rt_shift_core(profile, importance.span(), n_observations));
}
constexpr const char* kGetRtShiftDoc =
    "get_rt_shift(fragments_frame_profile, observation_importance, n_observations)\n--\n\n"
    "Port of `scores.get_rt_shift`.";

PyObject* profile_features(bind::Args& a) {
    auto mobilities = a.read<float, 1>("mobilities");
    const bool has_mobility = a.boolean("has_mobility");
    auto intensity = a.read<float, 1>("fragment_intensity");
    auto types = a.read<uint8_t, 1>("fragment_type");
    auto importance = a.read<float, 1>("observation_importance");
    auto scan_profile = a.read<float, 3>("fragments_scan_profile");
    auto frame_profile = a.read<float, 3>("fragments_frame_profile");
    auto template_profile = a.read<float, 2>("template_frame_profile");
    const uint64_t scan_start = a.u64("scan_start");
    const uint64_t scan_stop = a.u64("scan_stop");
    const double rt_width = a.f64("rt_width");
    auto mob = mobilities.span();
    auto fi = intensity.span();
    auto ft = types.span();
    auto imp = importance.span();
    ProfileFeatures f = profile_features_core(mob, has_mobility, fi, ft, imp, scan_profile, frame_profile,
                                              template_profile, scan_start, scan_stop, rt_width);
    // The vector is moved out first; after that only scalar fields of f are read. A braced list is
    // evaluated from left to right, so release() gives up the array after the scalars have been
    // built.
    bind::Ref vec = bind::Ref::steal(bind::to_array(std::move(f.weighted_fragment_correlations)));
    // Grouped by position: three correlations, the b and y figures, the two widths, the shift,
    // then the per-fragment vector. Code that unpacks the tuple depends on this order.
    return bind::tuple({
        bind::tuple({bind::to_py(f.mean_fragment_correlation), bind::to_py(f.top3_correlation),
                     bind::to_py(f.template_correlation)}),
        bind::tuple({bind::to_py(f.b_correlation), bind::to_py(f.b_count), bind::to_py(f.y_correlation),
                     bind::to_py(f.y_count)}),
        bind::tuple({bind::to_py(f.rt_fwhm), bind::to_py(f.mobility_fwhm)}),
        bind::to_py(f.rt_shift),
        vec.release(),
    });
}
constexpr const char* kProfileFeaturesDoc =
    "profile_features(mobilities, has_mobility, fragment_intensity, fragment_type, observation_importance, "
    "fragments_scan_profile, fragments_frame_profile, template_frame_profile, scan_start, scan_stop, rt_width)"
    "\n--\n\n"
    "Port of `scores.profile_features`.";

}  // namespace

void init_scores_module(bind::Module& m) {
    m.def<get_peak_fwhm>(kGetPeakFwhmDoc);
    m.def<get_mobility_fwhm>(kGetMobilityFwhmDoc);
    m.def<get_rt_fwhm>(kGetRtFwhmDoc);
    m.def<get_rt_shift>(kGetRtShiftDoc);
    m.def<profile_features>(kProfileFeaturesDoc);
}
