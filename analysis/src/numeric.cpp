// Submodule `numeric`: distances and connected traces, resampling, index
// wrapping, symmetric limits and fragment correlations.
#include "numeric.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "submodules.hpp"

#include "simd.hpp"

namespace {

// Stands for "no distance": the distance functions return it when nothing can be compared, and
// check_connected_traces reads it as "no connection".
constexpr double kInf = std::numeric_limits<double>::infinity();

// Low 32 bits of an exact integer value.
inline int32_t low32(__int128 v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Grows [c - w, c + w] on the profile while the mean of the two edge values
// keeps falling by the factor f and stays above cf * P[c]. Edge positions
// are clipped to the profile, so the boundary value is reused at the ends.
template <class T>
std::array<int32_t, 2> expand(const T* p, int64_t n, int64_t c, double f, double cf, int64_t min_size,
                              int64_t max_size) {
    // The unsigned comparison rejects a negative c and c >= n in one test, and also covers n == 0.
    // The result is then the empty range {c, c}, so p[c] is not read.
    if (static_cast<uint64_t>(c) >= static_cast<uint64_t>(n)) return {low32(c), low32(c)};
    const double vc = static_cast<double>(p[c]);
    // The floor is fixed from the centre value for the whole search, while last moves with each
    // accepted step. With p[c] = 200 and cf = 0.01, growth stops once the edge mean is 2 or lower.
    const double floor = cf * vc;
    double last = vc;
    // The half-width starts at min_size without any test of the profile, so min_size is the
    // smallest result even where the values do not fall.
    int64_t w = min_size;
    // min_size + 1 would overflow at the largest int64_t, so in that case the loop is skipped and
    // w stays at min_size.
    if (min_size < std::numeric_limits<int64_t>::max()) {
        bool prev_clipped_accepted = false;
        // max_size is exclusive: with min_size = 1 and max_size = 10 the loop tries j = 2 to 9,
        // and the widest result is c - 9 to c + 9.
        for (int64_t j = min_size + 1; j < max_size; ++j) {
            // 128-bit arithmetic keeps c - j and c + j exact for 64-bit arguments of any size.
            // Clipping happens before the values are narrowed to an index.
            const __int128 l = static_cast<__int128>(c) - j;
            const __int128 r = static_cast<__int128>(c) + j;
            const __int128 left = l < 0 ? 0 : l;
            const __int128 right = r > n - 1 ? n - 1 : r;
            // Only a negative min_size can put an edge outside the profile.
            bind::check_index(static_cast<uint64_t>(left), static_cast<uint64_t>(n));
            bind::check_index(static_cast<uint64_t>(right), static_cast<uint64_t>(n));
            double m;
            // For float the edge sum is rounded in float and only then widened, so the float and
            // double instantiations can differ in the last bits and thus in where they stop.
            if constexpr (std::is_same_v<T, float>)
                m = static_cast<double>(p[static_cast<int64_t>(left)] + p[static_cast<int64_t>(right)]) * 0.5;
            else
                m = (p[static_cast<int64_t>(left)] + p[static_cast<int64_t>(right)]) * 0.5;
            // Written as a negated "and" so that a NaN in m, last or floor also ends the growth.
            // With f = 0.95 and last = 100, a step is accepted only if m is below 95 and above the
            // floor.
            if (!(f * last > m && m > floor)) break;
            w = j;
            last = m;
            // Once both edges are clipped the mean no longer changes: a second
            // accepted clipped step means every later step is accepted too.
            const bool clipped = left == 0 && right == n - 1;
            // Both steps saw the same mean m, so the second acceptance proved f * m > m and m >
            // floor, and neither side can change any more. The width is set to what the full loop
            // would reach, without walking up to a possibly huge max_size.
            if (clipped && prev_clipped_accepted) {
                w = max_size - 1;
                break;
            }
            prev_clipped_accepted = clipped;
        }
    }
    // The result is half-open, hence the + 1 on the upper end. With n = 100, c = 5 and w = 9 the
    // raw range -4 to 15 is clipped to [0, 15), so the two sides of the centre need not be equally
    // long.
    const __int128 lo = std::max<__int128>(static_cast<__int128>(c) - w, 0);
    const __int128 hi = std::min<__int128>(static_cast<__int128>(c) + w + 1, n);
    return {low32(lo), low32(hi)};
}

// [center - min_size, center + min_size) clipped to [0, n); empty when the
// end is negative or the clipped start is not below the stop.
struct Window {
    int64_t start = 0, stop = 0;
    bool empty = true;
};
// Unlike the range from expand, this window leaves out center + min_size itself: centre 10 with
// min_size 3 gives [7, 13), and min_size 1 covers only center - 1 and center. A min_size of 0 or
// less gives an empty window.
Window profile_window(int64_t center, int64_t min_size, int64_t n) {
    const __int128 s = static_cast<__int128>(center) - min_size;
    const __int128 e = static_cast<__int128>(center) + min_size;
    Window w;
    w.start = static_cast<int64_t>(std::clamp<__int128>(s, 0, n));
    // The stop is clipped only from above, so it can be negative or lose its sign when narrowed.
    // For that reason the test for an empty window looks at the wide value e. Use start and stop
    // only when empty is false.
    w.stop = static_cast<int64_t>(std::min<__int128>(e, n));
    w.empty = e < 0 || w.start >= w.stop;
    return w;
}

// Reduces the map to one profile per axis and runs expand on each. The windows cross over: the
// cycle window selects what is summed into the mobility profile, and the scan window what is
// summed into the retention-time profile. Both use min_size, not the limits found on the other
// axis, so the two results do not depend on each other.
template <class T>
SymmetricLimits limits_2d(const bind::View<const T, 2>& a, int64_t scan_center, int64_t cycle_center,
                          double f_mobility, double f_rt, double center_fraction, int64_t min_size_mobility,
                          int64_t max_size_mobility, int64_t min_size_rt, int64_t max_size_rt) {
    const int64_t n_scans = a.shape[0], n_cycles = a.shape[1];
    // Mobility profile: per scan, the sum over the cycle window, ascending.
    std::vector<T> mobility(static_cast<size_t>(n_scans), T(0));
    // If this window is empty the profile stays all zero. In expand the test m > floor is then 0 >
    // 0 for a finite center_fraction, so the first step fails and the half-width remains min_size.
    const Window cw = profile_window(cycle_center, min_size_rt, n_cycles);
    if (!cw.empty) {
        for (int64_t s = 0; s < n_scans; ++s) {
            // The running sum has the element type T, so a float map accumulates and rounds in
            // float. Widening it or changing the order of the additions would change the profile
            // and could move the limits.
            T sum = T(0);
            for (int64_t t = cw.start; t < cw.stop; ++t) sum += a(s, t);
            mobility[s] = sum;
        }
    }
    // Retention-time profile: per cycle, the sum over the scan window, ascending.
    std::vector<T> rt(static_cast<size_t>(n_cycles), T(0));
    const Window sw = profile_window(scan_center, min_size_mobility, n_scans);
    if (!sw.empty) {
        // Scans form the outer loop so that each is read along its cycles. Every rt[t] still
        // receives its scans in ascending order, which fixes the rounding.
        for (int64_t s = sw.start; s < sw.stop; ++s)
            for (int64_t t = 0; t < n_cycles; ++t) rt[t] += a(s, t);
    }
    const auto scan = expand(mobility.data(), n_scans, scan_center, f_mobility, center_fraction, min_size_mobility,
                             max_size_mobility);
    const auto cyc = expand(rt.data(), n_cycles, cycle_center, f_rt, center_fraction, min_size_rt, max_size_rt);
    // Each pair is half-open, start then stop, with the scan limits before the cycle limits.
    return {scan[0], scan[1], cyc[0], cyc[1]};
}

}  // namespace

// The double and float overloads differ only in the view they take. Both forward to limits_2d,
// which lets the template itself stay private to this translation unit.
SymmetricLimits symmetric_limits_2d_impl(const bind::View<const double, 2>& a, int64_t scan_center,
                                         int64_t dia_cycle_center, double f_mobility, double f_rt,
                                         double center_fraction, int64_t min_size_mobility, int64_t max_size_mobility,
                                         int64_t min_size_rt, int64_t max_size_rt) {
    return limits_2d(a, scan_center, dia_cycle_center, f_mobility, f_rt, center_fraction, min_size_mobility,
                     max_size_mobility, min_size_rt, max_size_rt);
}

SymmetricLimits symmetric_limits_2d_impl(const bind::View<const float, 2>& a, int64_t scan_center,
                                         int64_t dia_cycle_center, double f_mobility, double f_rt,
                                         double center_fraction, int64_t min_size_mobility, int64_t max_size_mobility,
                                         int64_t min_size_rt, int64_t max_size_rt) {
    return limits_2d(a, scan_center, dia_cycle_center, f_mobility, f_rt, center_fraction, min_size_mobility,
                     max_size_mobility, min_size_rt, max_size_rt);
}

// Runs the same search as the 2-D limits on a profile the caller already has, so the half-open
// result, the clipping and the {center, center} answer for a centre outside the profile apply here
// too.
std::array<int32_t, 2> symmetric_limits_1d_core(std::span<const double> profile, int64_t center, double f,
                                                double center_fraction, int64_t min_size, int64_t max_size) {
    return expand(profile.data(), static_cast<int64_t>(profile.size()), center, f, center_fraction, min_size,
                  max_size);
}

// ---------------------------------------------------------------------------
// Correlations

namespace {

// Four doubles in one GCC/Clang vector. Arithmetic on it works lane by lane, and a scalar operand
// is spread over all four lanes.
typedef double v4d __attribute__((vector_size(32)));

// Rounds up to a multiple of four and leaves exact multiples alone: 5 becomes 8, 8 stays 8 and 0
// stays 0. pad16 does the same for sixteen.
inline int64_t pad4(int64_t n) { return (n + 3) / 4 * 4; }
inline int64_t pad16(int64_t n) { return (n + 15) / 16 * 16; }

// Observation k of a profile cube, centred, in point-major layout: row t
// holds point t of every profile (ld columns, zero beyond the profiles), and
// the population standard deviation of each profile. Each profile's sums run
// sequentially in t from 0.0; vector lanes only ever run different profiles.
// The buffers are reused from one observation to the next.
struct CenteredObservation {
    // Point t of profile r is at values[t * ld + r], so neighbouring doubles belong to different
    // profiles and can be loaded as one vector.
    std::vector<double> values;     // n_points x ld
    std::vector<double> deviation;  // ld (the means, until centring is done)
    int64_t ld = 0;                 // a multiple of 16
    // used is never larger than ld. Centring runs over all ld columns in steps of sixteen, while
    // the products need only the first used columns: six profiles give ld = 16 and used = 8.
    int64_t used = 0;               // profiles rounded up to a multiple of 4
};

// (No helper functions take or return vectors here: the clones are built
// for different targets, and vector arguments would cross their ABIs.)
//
// Subtracts the column means (given in dev) from v (n_points x ld, ld a
// multiple of 16) and replaces them with the population standard
// deviations; sixteen columns at a time, in four independent vector chains.
VECTOR_CLONES void center_columns(double* v, int64_t ld, int64_t n_points, double* dev) {
    const double np = static_cast<double>(n_points);
    const v4d zero = {0.0, 0.0, 0.0, 0.0};
    for (int64_t r = 0; r < ld; r += 16) {
        v4d m0, m1, m2, m3;
        // memcpy serves as an unaligned load, since the vector buffers are not guaranteed to start
        // on a 32-byte boundary. All sixteen means are held in m0 to m3 before the same slots of
        // dev are overwritten below.
        std::memcpy(&m0, dev + r, sizeof(m0));
        std::memcpy(&m1, dev + r + 4, sizeof(m1));
        std::memcpy(&m2, dev + r + 8, sizeof(m2));
        std::memcpy(&m3, dev + r + 12, sizeof(m3));
        v4d q0 = zero, q1 = zero, q2 = zero, q3 = zero;
        for (int64_t t = 0; t < n_points; ++t) {
            // Column r of point t. The loads reach up to row + 15, which stays inside the row only
            // because ld is a multiple of 16.
            double* row = v + t * ld + r;
            v4d x0, x1, x2, x3;
            std::memcpy(&x0, row, sizeof(x0));
            std::memcpy(&x1, row + 4, sizeof(x1));
            std::memcpy(&x2, row + 8, sizeof(x2));
            std::memcpy(&x3, row + 12, sizeof(x3));
            x0 -= m0;
            x1 -= m1;
            x2 -= m2;
            x3 -= m3;
            // The centred values go back in place, and the same pass adds up their squares, so
            // each row is loaded only once.
            std::memcpy(row, &x0, sizeof(x0));
            std::memcpy(row + 4, &x1, sizeof(x1));
            std::memcpy(row + 8, &x2, sizeof(x2));
            std::memcpy(row + 12, &x3, sizeof(x3));
            q0 += x0 * x0;
            q1 += x1 * x1;
            q2 += x2 * x2;
            q3 += x3 * x3;
        }
        // Dividing by the number of points, not by one less, gives the population variance.
        // Centred values -1, 0 and 1 give 2 / 3.
        q0 /= np;
        q1 /= np;
        q2 /= np;
        q3 /= np;
        std::memcpy(dev + r, &q0, sizeof(q0));
        std::memcpy(dev + r + 4, &q1, sizeof(q1));
        std::memcpy(dev + r + 8, &q2, sizeof(q2));
        std::memcpy(dev + r + 12, &q3, sizeof(q3));
    }
    // Up to here dev holds variances. Padding columns have a variance of 0 and so keep a deviation
    // of 0.
    for (int64_t r = 0; r < ld; ++r) dev[r] = std::sqrt(dev[r]);
}

// Copies observation k into the point-major layout, summing each profile on
// the way (four profiles side by side), then centres it.
void center_observation(const bind::View<const double, 3>& cube, int64_t k, int64_t n_rows, int64_t n_points,
                        CenteredObservation& c) {
    // The two paddings serve different loops: ld is the row length that center_columns needs, used
    // is the block size that gram_blocks and correlation_row need.
    c.ld = pad16(n_rows);
    c.used = pad4(n_rows);
    const int64_t ld = c.ld;
    // Padded rows times points: a checked size (a broadcast cube can be far
    // larger than its memory).
    const uint64_t cells = bind::checked_mul(static_cast<uint64_t>(ld), static_cast<uint64_t>(n_points));
    bind::checked_bytes(cells, sizeof(double));
    // Later observations of the same call have the same size, so the buffer is kept and only the
    // columns of real profiles are overwritten.
    if (c.values.size() != cells) c.values.assign(cells, 0.0);
    // Used first for the means and then for the deviations. The padding columns need a mean of 0
    // here, or centring would move them away from 0.
    c.deviation.assign(static_cast<size_t>(ld), 0.0);
    double* dst = c.values.data();
    double* mean = c.deviation.data();
    const double np = static_cast<double>(n_points);
    // Strides count elements, not bytes, so t * s2 indexes the double pointer directly and the
    // points need not be contiguous.
    const int64_t s2 = cube.strides[2];
    int64_t r = 0;
    // Takes four profiles at a time and leaves up to three for the loop below. With six rows, 0 to
    // 3 are handled here and 4 and 5 one by one. Each profile has its own sum, so the grouping
    // does not affect its value.
    for (; r + 4 <= n_rows; r += 4) {
        const double* p0 = &cube(r, k, 0);
        const double* p1 = &cube(r + 1, k, 0);
        const double* p2 = &cube(r + 2, k, 0);
        const double* p3 = &cube(r + 3, k, 0);
        double s0 = 0.0, s1 = 0.0, s2s = 0.0, s3 = 0.0;
        for (int64_t t = 0; t < n_points; ++t) {
            double* d = dst + t * ld + r;
            const double x0 = p0[t * s2], x1 = p1[t * s2], x2 = p2[t * s2], x3 = p3[t * s2];
            d[0] = x0;
            d[1] = x1;
            d[2] = x2;
            d[3] = x3;
            s0 += x0;
            s1 += x1;
            s2s += x2;
            s3 += x3;
        }
        mean[r] = s0 / np;
        mean[r + 1] = s1 / np;
        mean[r + 2] = s2s / np;
        mean[r + 3] = s3 / np;
    }
    // The remaining profiles go through the same steps in the same order of t, so a profile's mean
    // does not depend on whether it landed in a group of four.
    for (; r < n_rows; ++r) {
        const double* src = &cube(r, k, 0);
        double s = 0.0;
        for (int64_t t = 0; t < n_points; ++t) {
            dst[t * ld + r] = src[t * s2];
            s += src[t * s2];
        }
        mean[r] = s / np;
    }
    // The padding columns were zeroed when the buffer was first sized (the
    // sizes are fixed for one call), and centring leaves them at 0 - 0 = 0.
    center_columns(dst, ld, n_points, mean);
}

// Blocks of G[i][j] = sum over t of a[t][i] * b[t][j] for i < na and j < nb
// (both multiples of 4), each entry one sequential sum in t from 0.0 (the
// lanes run different (i, j) pairs, never different t). a and b are
// point-major with row lengths lda and ldb; g is na x nb. upper_only skips
// the blocks below the diagonal.
VECTOR_CLONES void gram_blocks(const double* a, int64_t lda, int64_t na, const double* b, int64_t ldb,
                               int64_t nb, int64_t n_points, bool upper_only, double* g) {
    const v4d zero = {0.0, 0.0, 0.0, 0.0};
    for (int64_t i = 0; i < na; i += 4) {
        // With upper_only the row of blocks starts at the diagonal block, which is computed in
        // full. Callers can therefore read row i from column i / 4 * 4 onwards, while everything
        // further left keeps whatever g held before.
        int64_t j = upper_only ? i : 0;
        // 4 x 8 tiles (eight independent accumulators), then a 4 x 4 tail.
        for (; j + 8 <= nb; j += 8) {
            v4d c0 = zero, c1 = zero, c2 = zero, c3 = zero, d0 = zero, d1 = zero, d2 = zero, d3 = zero;
            for (int64_t t = 0; t < n_points; ++t) {
                // at[0] to at[3] are four neighbouring rows of G at point t. Each is multiplied as
                // a scalar with a vector of b columns, so one tile fills four rows at once.
                const double* at = a + t * lda + i;
                v4d bl, bh;
                std::memcpy(&bl, b + t * ldb + j, sizeof(bl));
                std::memcpy(&bh, b + t * ldb + j + 4, sizeof(bh));
                c0 += at[0] * bl;
                d0 += at[0] * bh;
                c1 += at[1] * bl;
                d1 += at[1] * bh;
                c2 += at[2] * bl;
                d2 += at[2] * bh;
                c3 += at[3] * bl;
                d3 += at[3] * bh;
            }
            // g is packed with nb entries per row. The sums stay in local accumulators over all
            // points and are stored once, so g is overwritten and not added to.
            std::memcpy(g + (i + 0) * nb + j, &c0, sizeof(c0));
            std::memcpy(g + (i + 0) * nb + j + 4, &d0, sizeof(d0));
            std::memcpy(g + (i + 1) * nb + j, &c1, sizeof(c1));
            std::memcpy(g + (i + 1) * nb + j + 4, &d1, sizeof(d1));
            std::memcpy(g + (i + 2) * nb + j, &c2, sizeof(c2));
            std::memcpy(g + (i + 2) * nb + j + 4, &d2, sizeof(d2));
            std::memcpy(g + (i + 3) * nb + j, &c3, sizeof(c3));
            std::memcpy(g + (i + 3) * nb + j + 4, &d3, sizeof(d3));
        }
        // Runs at most once per i, because the columns left over are a multiple of 4 and fewer
        // than 8. With nb = 12 and i = 0, columns 0 to 7 form a tile and 8 to 11 come here.
        for (; j < nb; j += 4) {
            v4d c0 = zero, c1 = zero, c2 = zero, c3 = zero;
            for (int64_t t = 0; t < n_points; ++t) {
                const double* at = a + t * lda + i;
                v4d bt;
                std::memcpy(&bt, b + t * ldb + j, sizeof(bt));
                c0 += at[0] * bt;
                c1 += at[1] * bt;
                c2 += at[2] * bt;
                c3 += at[3] * bt;
            }
            std::memcpy(g + (i + 0) * nb + j, &c0, sizeof(c0));
            std::memcpy(g + (i + 1) * nb + j, &c1, sizeof(c1));
            std::memcpy(g + (i + 2) * nb + j, &c2, sizeof(c2));
            std::memcpy(g + (i + 3) * nb + j, &c3, sizeof(c3));
        }
    }
}

// out[j] = (g[j] / np) / (dev_i * dev[j] + 1e-12) for j in [0, n), n a
// multiple of 4; the divisions are the expensive part, four per step.
VECTOR_CLONES void correlation_row(const double* g, double np, double dev_i, const double* dev, int64_t n,
                                   double* out) {
    for (int64_t j = 0; j < n; j += 4) {
        v4d x, d;
        std::memcpy(&x, g + j, sizeof(x));
        std::memcpy(&d, dev + j, sizeof(d));
        // The 1e-12 keeps a flat profile from dividing 0 by 0: its centred values are 0, so the
        // result is 0. For 1, 2, 3 against 2, 4, 6 the product sum is 4, and 4 / 3 over 0.8165 *
        // 1.6330 comes out just below 1.
        const v4d r = (x / np) / (dev_i * d + 1e-12);
        std::memcpy(out + j, &r, sizeof(r));
    }
}

CubeF32 new_cube(int64_t n0, int64_t n1, int64_t n2) {
    // The element count and its size in bytes are both checked before the allocation, since large
    // shapes can have a product that does not fit.
    const uint64_t count = bind::checked_mul(bind::checked_mul(n0, n1), n2);
    bind::checked_bytes(count, sizeof(float));
    CubeF32 c;
    c.values.resize(count);
    c.n0 = n0, c.n1 = n1, c.n2 = n2;
    return c;
}

}  // namespace

// Gives one n_rows x n_rows matrix per observation, so the observation axis moves from second
// place in the input to first in the output. Each observation is centred, multiplied with itself
// and then scaled row by row, with the work buffers carried over.
CubeF32 fragment_correlation_core(const bind::View<const double, 3>& cube) {
    const int64_t n_rows = cube.shape[0], n_obs = cube.shape[1], n_points = cube.shape[2];
    CubeF32 out = new_cube(n_obs, n_rows, n_rows);
    const double np = static_cast<double>(n_points);
    // Sized on the first observation: a cube without observations gives an
    // empty result whatever its row count.
    std::vector<double> g, row;
    CenteredObservation c;
    for (int64_t k = 0; k < n_obs; ++k) {
        // correlation_row writes in steps of four, so the scratch row needs room for the padded
        // width and not just n_rows.
        if (k == 0) row.resize(static_cast<size_t>(pad4(n_rows)));
        center_observation(cube, k, n_rows, n_points, c);
        g.assign(static_cast<size_t>(c.used * c.used), 0.0);
        // The products commute and every sum runs in the same order, so the
        // matrix is exactly symmetric: compute the upper blocks and mirror.
        gram_blocks(c.values.data(), c.ld, c.used, c.values.data(), c.ld, c.used, n_points, true, g.data());
        float* res = out.values.data() + k * n_rows * n_rows;
        for (int64_t i = 0; i < n_rows; ++i) {
            // From the start of i's block: the entries left of it were not computed.
            const int64_t j0 = i / 4 * 4;
            // Both pointers start at column j0, which makes row[0] column j0 and leaves a length
            // that is still a multiple of 4. For i = 6 and used = 8, j0 is 4, four entries are
            // computed and column 7 is found at row[3].
            correlation_row(g.data() + i * c.used + j0, np, c.deviation[i], c.deviation.data() + j0, c.used - j0,
                            row.data());
            // Entries from j0 up to i were already written as mirrors by earlier rows, and padding
            // columns from n_rows on are dropped.
            for (int64_t j = i; j < n_rows; ++j) {
                // All arithmetic is done in double and narrowed only here. Storing the same v
                // twice makes the float matrix exactly symmetric.
                const float v = static_cast<float>(row[j - j0]);
                res[i * n_rows + j] = v;
                res[j * n_rows + i] = v;
            }
        }
    }
    return out;
}

CubeF32 fragment_correlation_different_core(const bind::View<const double, 3>& x,
                                            const bind::View<const double, 3>& y) {
    const int64_t n_x = x.shape[0], n_obs = x.shape[1], n_points = x.shape[2];
    const int64_t n_y = y.shape[0];
    // y is read on observations [0, n_obs) and points [0, n_points); a shorter
    // y fails at the first position the centring would read.
    if (n_obs > 0 && n_y > 0 && n_points > 0) {
        const auto y_obs = static_cast<uint64_t>(y.shape[1]), y_points = static_cast<uint64_t>(y.shape[2]);
        // check_index is called with an index equal to the length, which is out of range. The
        // tests follow the order of reading: observation 0 is read through all its points before
        // observation 1 is touched. If x has 3 observations of 8 points and y has 2 of 6, the
        // point index 6 is reported first.
        if (y_obs == 0) bind::check_index(0, 0);
        if (y_points < static_cast<uint64_t>(n_points)) bind::check_index(y_points, y_points);
        if (y_obs < static_cast<uint64_t>(n_obs)) bind::check_index(y_obs, y_obs);
    }
    // Rows belong to x and columns to y, so swapping the arguments transposes each matrix.
    CubeF32 out = new_cube(n_obs, n_x, n_y);
    const double np = static_cast<double>(n_points);
    std::vector<double> g, row;
    // Two separate buffers are needed, as the row counts of x and y, and with them ld and used,
    // may differ.
    CenteredObservation cx, cy;
    for (int64_t k = 0; k < n_obs; ++k) {
        if (k == 0) row.resize(static_cast<size_t>(pad4(n_y)));
        center_observation(x, k, n_x, n_points, cx);
        center_observation(y, k, n_y, n_points, cy);
        g.assign(static_cast<size_t>(cx.used * cy.used), 0.0);
        // Here the matrix has no symmetry to exploit, so upper_only is false and every block is
        // computed. The rows read below therefore start at column 0.
        gram_blocks(cx.values.data(), cx.ld, cx.used, cy.values.data(), cy.ld, cy.used, n_points, false, g.data());
        float* res = out.values.data() + k * n_x * n_y;
        for (int64_t i = 0; i < n_x; ++i) {
            correlation_row(g.data() + i * cy.used, np, cx.deviation[i], cy.deviation.data(), cy.used, row.data());
            for (int64_t j = 0; j < n_y; ++j) res[i * n_y + j] = static_cast<float>(row[j]);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Distances

DistanceMetric parse_distance_metric(const std::string& metric) {
    // The names are matched exactly, including case. Any other text raises the NotImplemented
    // error below and never falls back to a default metric.
    if (metric == "median") return DistanceMetric::Median;
    if (metric == "variance") return DistanceMetric::Variance;
    if (metric == "overlap") return DistanceMetric::Overlap;
    throw bind::Error(bind::ErrorKind::NotImplemented, fmt::format("distance metric {} not implemented", metric));
}

double calculate_distance_core(DistanceMetric metric, std::span<const double> samples_1,
                               std::span<const double> samples_2) {
    // Only the common length is compared and a longer input's tail is ignored. The Python wrapper
    // calculate_distance rejects unequal lengths before coming here.
    const size_t m = std::min(samples_1.size(), samples_2.size());
    std::vector<double> kept;
    kept.reserve(m);
    for (size_t i = 0; i < m; ++i) {
        const double d = samples_1[i] - samples_2[i];
        // A difference is NaN if either sample is NaN, and also for two infinities of the same
        // sign. Such pairs are left out for every metric, the count included.
        if (!std::isnan(d)) kept.push_back(d);
    }
    // This applies to Overlap as well: no usable pair yields inf, not a count of 0.
    if (kept.empty()) return kInf;
    const size_t c = kept.size();
    double r;
    switch (metric) {
        // The median is taken over signed differences, so it can be negative and changes sign when
        // the samples are swapped.
        case DistanceMetric::Median: {
            if (c == 1) {
                r = kept[0];
                break;
            }
            // The comparison is a valid ordering only without NaN. The filter above ensures that,
            // and the check in the comparator stops the program flow if the filter is ever
            // changed.
            std::stable_sort(kept.begin(), kept.end(), [](double a, double b) {
                if (std::isnan(a) || std::isnan(b)) bind::panic("no NaNs after filter");
                return a < b;
            });
            // Differences 3, -1, 2 sort to -1, 2, 3 and give 2. For an even count the middle two
            // are averaged, so 1, 2, 4, 9 gives 3.
            r = c % 2 == 1 ? kept[c / 2] : (kept[c / 2 - 1] + kept[c / 2]) * 0.5;
            break;
        }
        // Population variance in two passes, the mean first. An infinite difference makes the mean
        // infinite and v - mean NaN, which the return statement turns into inf.
        case DistanceMetric::Variance: {
            double sum = 0.0;
            for (double v : kept) sum += v;
            const double mean = sum / static_cast<double>(c);
            double sq = 0.0;
            for (double v : kept) sq += (v - mean) * (v - mean);
            r = sq / static_cast<double>(c);
            break;
        }
        // Returns the number of usable pairs, so more shared values mean a larger result.
        case DistanceMetric::Overlap:
        default: r = static_cast<double>(c); break;
    }
    // A NaN can still arise from kept values, for example as the average of -inf and inf in an
    // even-sized median. Mapping it to inf means callers never receive NaN.
    return std::isnan(r) ? kInf : r;
}

// ---------------------------------------------------------------------------
// Resampling

bind::View<const float, 4> ArrayF32x4::view() const {
    bind::View<const float, 4> v;
    // offset leads to logical element [0, 0, 0, 0], which is not the start of the buffer when a
    // stride is negative.
    v.data = values.data() + offset;
    v.shape = shape;
    v.strides = strides;
    // C order unless the buffer kept an input's other memory order.
    int64_t c_expected = 1, f_expected = 1;
    bool c_order = true, f_order = true;
    for (int d = 0; d < 4; ++d) {
        // One loop checks both orders: c runs from the last axis backwards and d from the first
        // axis forwards. Axes of length 1 are skipped, as their stride is never used to move.
        // Shape (2, 3, 4, 5) counts as C order with strides 60, 20, 5, 1.
        const int c = 3 - d;
        if (shape[c] != 1 && strides[c] != c_expected) c_order = false;
        if (shape[d] != 1 && strides[d] != f_expected) f_order = false;
        c_expected *= shape[c];
        f_expected *= shape[d];
    }
    v.c_contiguous = c_order || v.size() == 0;
    v.f_contiguous = f_order || v.size() == 0;
    return v;
}

namespace {

// Whether the view covers one dense block of memory in some axis order (any
// signs of the strides); gives the offset of its lowest element.
bool dense_in_memory(const bind::View<const float, 4>& d, int64_t& low) {
    // Sorting the axes by stride size finds the memory order. The smallest stride must then be 1
    // and each further one the product of the lengths before it. A gap fails the test, and so does
    // a stride of 0 on an axis longer than 1.
    std::array<int, 4> order{0, 1, 2, 3};
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return std::llabs(d.strides[a]) < std::llabs(d.strides[b]); });
    int64_t expected = 1;
    low = 0;
    for (int ax : order) {
        if (d.shape[ax] == 1) continue;
        if (std::llabs(d.strides[ax]) != expected) return false;
        expected *= d.shape[ax];
        // A negative stride places the axis's last index lowest in memory. For lengths 2 and 3
        // with strides -3 and 1, low becomes -3. The value is meaningful only if the function
        // returns true.
        if (d.strides[ax] < 0) low += d.strides[ax] * (d.shape[ax] - 1);
    }
    return true;
}

ArrayF32x4 c_ordered(int64_t d0, int64_t d1, int64_t d2, int64_t n3) {
    const uint64_t count = bind::checked_mul(bind::checked_mul(bind::checked_mul(d0, d1), d2), n3);
    bind::checked_bytes(count, sizeof(float));
    ArrayF32x4 out;
    out.values.resize(count);
    out.shape = {d0, d1, d2, n3};
    // An empty shape whose other axes overflow is the shape-overflow fault:
    // its strides (and byte strides) must fit like those of any array.
    bind::checked_shape(out.shape.data(), 4, sizeof(float), out.strides.data());
    return out;
}

}  // namespace

ArrayF32x4 resample_interp_core(const bind::View<const float, 4>& dense, uint64_t target_size) {
    const int64_t d0 = dense.shape[0], d1 = dense.shape[1], d2 = dense.shape[2];
    const auto n = static_cast<uint64_t>(dense.shape[3]);
    // No interpolation is needed when the length already matches, but the result is still a copy
    // that owns its values.
    if (target_size == n) {
        int64_t low = 0;
        // The block is copied in memory order together with the input's strides, so the result
        // keeps the layout. The size test comes first because dense_in_memory is meant for
        // non-empty views.
        if (dense.size() > 0 && dense_in_memory(dense, low)) {
            ArrayF32x4 out;
            const float* first = dense.data + low;
            out.values.assign(first, first + dense.size());
            out.shape = dense.shape;
            out.strides = dense.strides;
            // Undoes the shift to the lowest element. With low = -3 the copy starts three elements
            // before the input's first one, so logical element 0 sits at index 3 of the copy.
            out.offset = -low;
            return out;
        }
        // Empty views and those with gaps or repeated elements are gathered one by one, and come
        // out in C order.
        ArrayF32x4 out = c_ordered(d0, d1, d2, dense.shape[3]);
        size_t o = 0;
        for (int64_t a = 0; a < d0; ++a)
            for (int64_t b = 0; b < d1; ++b)
                for (int64_t c = 0; c < d2; ++c)
                    for (int64_t t = 0; t < dense.shape[3]; ++t) out.values[o++] = dense(a, b, c, t);
        return out;
    }
    // Checks for eight bytes per position, the width of the index vectors built below.
    bind::checked_bytes(target_size, sizeof(double));
    const uint64_t T = target_size;
    // A zero target fails here even if a leading axis is empty, because this test comes before the
    // early return.
    if (T == 0) bind::check_index(T - 1, T);  // no last position to overwrite
    // No line to resample: return before computing positions for nothing,
    // which for a huge target_size would walk (and hold) every one of them.
    if (d0 == 0 || d1 == 0 || d2 == 0) return c_ordered(d0, d1, d2, static_cast<int64_t>(T));
    // Positions in f32, then indices and weights from them.
    std::vector<float> x(T);
    if (T == 1) {
        x[0] = 0.0f;
    } else {
        // The first and last input points map onto the first and last output points. With n = 3
        // and T = 5 the step is 0.5 and the positions are 0, 0.5, 1, 1.5 and 2.
        const double step = static_cast<double>(n - 1) / static_cast<double>(T - 1);
        for (uint64_t t = 0; t < T; ++t) x[t] = static_cast<float>(static_cast<double>(t) * step);
        // Sets the end exactly, since (T - 1) * step may miss n - 1 by a rounding error.
        x[T - 1] = static_cast<float>(static_cast<double>(n - 1));
    }
    std::vector<uint64_t> i0(T), i1(T);
    std::vector<float> w(T);
    for (uint64_t t = 0; t < T; ++t) {
        // The index comes from the position after rounding to float, not from the exact one, so a
        // position rounded up to a whole number selects the next interval.
        const auto k = static_cast<uint64_t>(bind::saturating_cast<int64_t>(static_cast<double>(x[t])));
        if (k + 1 < n) {
            i0[t] = k;
            i1[t] = k + 1;
        } else {
            // At or beyond the last element there is no right neighbour, so both sides read the
            // last one. In the example with n = 3, position 2 gives i0 = i1 = 2 and weight 0.
            i0[t] = i1[t] = n - 1;
        }
        // The weight is measured from the index actually chosen, so this has to follow the
        // clamping above. Position 1.5 gives i0 = 1, i1 = 2 and weight 0.5.
        w[t] = x[t] - static_cast<float>(i0[t]);
    }
    ArrayF32x4 out = c_ordered(d0, d1, d2, static_cast<int64_t>(T));
    if (out.values.empty()) return out;
    // Every line reads the same positions: check them once.
    for (uint64_t t = 0; t < T; ++t) {
        // With n = 0 the n - 1 used above wraps to the largest uint64_t, and this check rejects it
        // before a line is read.
        bind::check_index(i1[t], n);
        bind::check_index(i0[t], n);
    }
    const int64_t s3 = dense.strides[3];
    float* o = out.values.data();
    for (int64_t a = 0; a < d0; ++a)
        for (int64_t b = 0; b < d1; ++b)
            for (int64_t c = 0; c < d2; ++c) {
                const float* line = &dense(a, b, c, 0);
                for (uint64_t t = 0; t < T; ++t) {
                    // The index is made signed before it is multiplied, since s3 can be negative
                    // for a reversed axis.
                    const float hi = line[static_cast<int64_t>(i1[t]) * s3];
                    const float lo = line[static_cast<int64_t>(i0[t]) * s3];
                    // Both products are formed in float, like the positions and weights, and using
                    // double here would change the rounding. With w = 0.5, lo = 1 and hi = 3 the
                    // output is 1.5 + 0.5 = 2.
                    const float wh = w[t] * hi;
                    const float wl = (1.0f - w[t]) * lo;
                    *o++ = wh + wl;
                }
            }
    return out;
}

// ---------------------------------------------------------------------------
// Python functions

namespace {

PyObject* cube_array(CubeF32&& c) {
    // The sizes are read out before the values are moved into the array.
    const int64_t n0 = c.n0, n1 = c.n1, n2 = c.n2;
    return bind::to_array(std::move(c.values), {n0, n1, n2});
}

PyObject* limits_array(int32_t lo, int32_t hi) { return bind::to_array(std::vector<int32_t>{lo, hi}); }

PyObject* calculate_distance(bind::Args& a) {
    const std::string metric = a.str("metric");
    auto s1 = a.read<double, 1>("samples_1");
    auto s2 = a.read<double, 1>("samples_2");
    const auto x = s1.span();
    const auto y = s2.span();
    if (x.size() != y.size()) bind::value_error("samples_1 and samples_2 must have the same length");
    // The metric is parsed only after the length check, so for a call with both mistakes the
    // length error is the one raised.
    return bind::to_py(calculate_distance_core(parse_distance_metric(metric), x, y));
}
// The first line, followed by a line of two dashes, is CPython's convention for a text signature;
// the help text starts after it. Keep that shape and the argument names in step with the function.
constexpr char kCalculateDistanceDoc[] =
    "calculate_distance(metric, samples_1, samples_2)\n--\n\n"
    "Distance between two sample arrays under the given metric.\n\n"
    "Parameters\n----------\n"
    "metric : str\n"
    "    One of \"median\", \"variance\" or \"overlap\": the median or the population\n"
    "    variance of the non-NaN differences ``samples_1 - samples_2``, or their count.\n"
    "samples_1, samples_2 : numpy.ndarray\n    1-D float64 arrays of equal length.\n\n"
    "Returns\n-------\nfloat\n"
    "    The distance; inf if all differences are NaN or the reduction is NaN.";

PyObject* create_distance_matrix(bind::Args& a) {
    auto samples = a.read<double, 2>("samples");
    const std::string metric_text = a.str("metric");
    // Parsed before the loops, so an unknown metric fails even for zero or one row, where no pair
    // would be compared.
    const DistanceMetric metric = parse_distance_metric(metric_text);
    (void)samples.span();
    const int64_t n = samples.shape[0], m = samples.shape[1];
    const uint64_t cells = bind::checked_mul(n, n);
    bind::checked_bytes(cells, sizeof(double));
    // Filling with inf in advance gives the diagonal and the lower triangle their final values, as
    // the loop below writes only entries with i < j.
    std::vector<double> out(cells, kInf);
    // Logical rows, whatever the memory order.
    std::vector<double> rows(static_cast<size_t>(n * m));
    for (int64_t i = 0; i < n; ++i)
        for (int64_t k = 0; k < m; ++k) rows[i * m + k] = samples(i, k);
    // The spans point into rows, which must not be resized while they are in use.
    const auto row = [&](int64_t i) { return std::span<const double>(rows.data() + i * m, static_cast<size_t>(m)); };
    // Visits each unordered pair once, which makes 6 distances for 4 rows.
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = i + 1; j < n; ++j) out[i * n + j] = calculate_distance_core(metric, row(i), row(j));
    return bind::to_array(std::move(out), {n, n});
}
constexpr char kCreateDistanceMatrixDoc[] =
    "create_distance_matrix(samples, metric)\n--\n\n"
    "Upper-triangular pairwise distance matrix between sample rows.\n\n"
    "Parameters\n----------\n"
    "samples : numpy.ndarray\n    C-contiguous float64 matrix (n_samples, n_features).\n"
    "metric : str\n    One of \"median\", \"variance\" or \"overlap\" (see `calculate_distance`).\n\n"
    "Returns\n-------\nnumpy.ndarray\n"
    "    float64 (n_samples, n_samples); entry [i, j] for i < j is the distance of rows\n"
    "    i and j, the diagonal and the lower triangle are inf.";

PyObject* check_connected_traces(bind::Args& a) {
    auto matrix = a.read<double, 2>("matrix");
    const int64_t trace_index = a.i64("trace_index");
    auto visited = a.write<bind::NpBool, 1>("visited");
    const int64_t n = matrix.shape[0];
    if (matrix.shape[1] != n) bind::value_error("matrix must be square");
    (void)matrix.span();
    const auto vis = visited.span();
    if (static_cast<int64_t>(vis.size()) != n) bind::value_error("visited length must equal matrix dimension");
    // trace_index is used as a row number below without another test, so it has to be checked
    // here.
    if (trace_index < 0 || trace_index >= n) bind::value_error("trace_index out of range");
    // The start is pushed without being marked. It becomes visited only if an entry, on the
    // diagonal or from another reached trace, leads to it.
    std::vector<int64_t> stack{trace_index};
    while (!stack.empty()) {
        const int64_t u = stack.back();
        stack.pop_back();
        for (int64_t v = 0; v < n; ++v) {
            // Any value other than +inf counts as a connection, including NaN and -inf. Traces
            // marked before the call are neither marked again nor followed, so the caller's
            // earlier marks limit the walk.
            if (matrix(u, v) != kInf && !vis[v]) {
                // Marking at the time of the push, not of the pop, keeps a trace from being put on
                // the stack again by another row. This bounds the stack and ends the loop even if
                // connections form a cycle.
                vis[v] = true;
                stack.push_back(v);
            }
        }
    }
    return bind::none();
}
constexpr char kCheckConnectedTracesDoc[] =
    "check_connected_traces(matrix, trace_index, visited)\n--\n\n"
    "Depth-first mark of traces connected to `trace_index` in a distance matrix.\n\n"
    "Parameters\n----------\n"
    "matrix : numpy.ndarray\n"
    "    Square float64 distance matrix; non-inf entries indicate connections\n"
    "    (from the row index to the column index).\n"
    "trace_index : int\n    The trace to start from.\n"
    "visited : numpy.ndarray\n"
    "    1-D bool array of the matrix dimension, mutated in place to mark the\n"
    "    connected component.\n\n"
    "Returns\n-------\nNone";

PyObject* resample_interp(bind::Args& a) {
    auto dense = a.read<float, 4>("dense");
    const uint64_t target = a.u64("target_size");
    // Allocated on the heap because the returned array points into its values. Ownership goes to
    // wrap_buffer along with the deleter that frees it.
    auto* owned = new ArrayF32x4(resample_interp_core(dense, target));
    int64_t byte_strides[4];
    // ArrayF32x4 counts strides in elements, while the wrapper takes bytes: an element stride of
    // -3 becomes -12.
    for (int d = 0; d < 4; ++d) byte_strides[d] = owned->strides[d] * static_cast<int64_t>(sizeof(float));
    // The data pointer goes to the logical first element, which can lie inside the buffer. An
    // empty result passes null for both the data and the strides.
    float* data = owned->values.empty() ? nullptr : owned->values.data() + owned->offset;
    return bind::wrap_buffer(bind::DType::F32, data, 4, owned->shape.data(), data ? byte_strides : nullptr, owned,
                             [](void* p) { delete static_cast<ArrayF32x4*>(p); });
}
constexpr char kResampleInterpDoc[] =
    "resample_interp(dense, target_size)\n--\n\n"
    "Resample the last axis of a 4-D array with linear interpolation.\n\n"
    "The linear-interpolation pre-step of the FFT smoothing path. Gather indices and\n"
    "weights are derived from float32 positions, so the gather is bit-for-bit\n"
    "identical to the float32 reference.\n\n"
    "Parameters\n----------\n"
    "dense : numpy.ndarray\n    float32 array (d0, d1, d2, n_rts).\n"
    "target_size : int\n    Target length of the last axis.\n\n"
    "Returns\n-------\nnumpy.ndarray\n"
    "    float32 array (d0, d1, d2, target_size); a copy of `dense` when the last axis\n"
    "    already equals `target_size`.";

// Clamps and does not wrap around: with limit 10, -3 becomes 0, 12 becomes 10 and 10 itself is
// allowed. The test for negative v comes first, so with a negative limit a negative v still gives
// 0.
inline int64_t wrap_value(int64_t v, int64_t limit) { return v < 0 ? 0 : (v > limit ? limit : v); }

PyObject* wrap0(bind::Args& a) {
    const int64_t value = a.i64("value");
    const int64_t limit = a.i64("limit");
    return bind::to_py(wrap_value(value, limit));
}
constexpr char kWrap0Doc[] = "wrap0(value, limit)\n--\n\n";

PyObject* wrap1(bind::Args& a) {
    auto values = a.read<int64_t, 1>("values");
    const int64_t limit = a.i64("limit");
    std::vector<int64_t> out(static_cast<size_t>(values.len()));
    for (int64_t i = 0; i < values.len(); ++i) out[i] = wrap_value(values[i], limit);
    return bind::to_array(std::move(out));
}
constexpr char kWrap1Doc[] =
    "wrap1(values, limit)\n--\n\n"
    "Elementwise `wrap0` over an int64 array: each value clamped to [0, limit].\n\n"
    "Returns a fresh array instead of changing `values`.";

PyObject* symmetric_limits_1d(bind::Args& a) {
    auto array = a.read<double, 1>("array_1d");
    const int64_t center = a.i64("center");
    const double f = a.f64("f");
    const double center_fraction = a.f64("center_fraction");
    const int64_t min_size = a.i64("min_size");
    const int64_t max_size = a.i64("max_size");
    // The values are read through a plain span, which needs aligned neighbours. With fewer than
    // two elements the stride has no effect, so such arrays skip the test.
    if (array.len() > 1 && !(array.strides[0] == 1 && array.aligned)) bind::panic("C-contiguous f64 array");
    const std::span<const double> profile(array.data, static_cast<size_t>(array.len()));
    const auto r = symmetric_limits_1d_core(profile, center, f, center_fraction, min_size, max_size);
    return limits_array(r[0], r[1]);
}
constexpr char kSymmetricLimits1dDoc[] =
    "symmetric_limits_1d(array_1d, center, f=0.95, center_fraction=0.01, min_size=1, max_size=10)\n--\n\n";

// T selects both the element type accepted from Python and the matching symmetric_limits_2d_impl
// overload. The map is read in its own precision and not converted.
template <class T>
PyObject* symmetric_limits_2d(bind::Args& a) {
    auto map = a.read<T, 2>("a");
    const int64_t scan_center = a.i64("scan_center");
    const int64_t cycle_center = a.i64("dia_cycle_center");
    const double f_mobility = a.f64("f_mobility");
    const double f_rt = a.f64("f_rt");
    const double center_fraction = a.f64("center_fraction");
    const int64_t min_size_mobility = a.i64("min_size_mobility");
    const int64_t max_size_mobility = a.i64("max_size_mobility");
    const int64_t min_size_rt = a.i64("min_size_rt");
    const int64_t max_size_rt = a.i64("max_size_rt");
    const SymmetricLimits r =
        symmetric_limits_2d_impl(map, scan_center, cycle_center, f_mobility, f_rt, center_fraction,
                                 min_size_mobility, max_size_mobility, min_size_rt, max_size_rt);
    // Each array is held in a Ref until both exist, and release() then hands them to the tuple.
    bind::Ref scans = bind::Ref::steal(limits_array(r.scan_lo, r.scan_hi));
    bind::Ref cycles = bind::Ref::steal(limits_array(r.rt_lo, r.rt_hi));
    return bind::tuple({scans.release(), cycles.release()});
}
constexpr char kSymmetricLimits2dDoc[] =
    "symmetric_limits_2d(a, scan_center, dia_cycle_center, f_mobility=0.95, f_rt=0.95, center_fraction=0.01, "
    "min_size_mobility=3, max_size_mobility=20, min_size_rt=1, max_size_rt=10)\n--\n\n";
constexpr char kSymmetricLimits2dF32Doc[] =
    "symmetric_limits_2d_f32(a, scan_center, dia_cycle_center, f_mobility=0.95, f_rt=0.95, center_fraction=0.01, "
    "min_size_mobility=3, max_size_mobility=20, min_size_rt=1, max_size_rt=10)\n--\n\n"
    "Float32 score-map variant of `symmetric_limits_2d`.\n\n"
    "For the score maps that selection produces in float32, without widening them: the\n"
    "profile sums accumulate in float32 and the halved edge sum is widened to float64\n"
    "only at the halving, so its rounding differs from the float64 path. It exists to\n"
    "exercise `symmetric_limits_2d_impl` on float32.";

PyObject* fragment_correlation(bind::Args& a) {
    auto cube = a.read<double, 3>("fragments_profile");
    // Without points each mean would be 0 / 0, and the whole result would be NaN.
    if (cube.shape[2] == 0) bind::value_error("n_data_points is zero");
    return cube_array(fragment_correlation_core(cube));
}
constexpr char kFragmentCorrelationDoc[] =
    "fragment_correlation(fragments_profile)\n--\n\n"
    "Port of `numeric.fragment_correlation`.";

PyObject* fragment_correlation_different(bind::Args& a) {
    auto x = a.read<double, 3>("x");
    auto y = a.read<double, 3>("y");
    // Observations and points must match exactly, while the number of rows may differ. The core
    // function itself objects only to a y that is too short.
    if (x.shape[1] != y.shape[1] || x.shape[2] != y.shape[2]) bind::value_error("x and y do not have the same shape");
    if (x.shape[2] == 0) bind::value_error("n_data_points is zero");
    return cube_array(fragment_correlation_different_core(x, y));
}
constexpr char kFragmentCorrelationDifferentDoc[] =
    "fragment_correlation_different(x, y)\n--\n\n"
    "Port of `numeric.fragment_correlation_different`.";

PyObject* save_corrcoeff(bind::Args& a) {
    auto xv = a.read<double, 1>("x");
    auto yv = a.read<double, 1>("y");
    const auto x = xv.span();
    const auto y = yv.span();
    // Tested before the means are formed, since an empty input would divide 0 by 0.
    if (x.empty()) bind::value_error("x is empty");
    if (x.size() != y.size()) bind::value_error("x and y do not have the same shape");
    const size_t n = x.size();
    double sx = 0.0, sy = 0.0;
    for (size_t i = 0; i < n; ++i) sx += x[i];
    for (size_t i = 0; i < n; ++i) sy += y[i];
    const double mx = sx / static_cast<double>(n), my = sy / static_cast<double>(n);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    // Needs both means, so it is a second pass after the sums.
    for (size_t i = 0; i < n; ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    // The sums are not divided by n, since n cancels between numerator and root. The 1e-12 makes
    // constant input give 0 instead of 0 / 0. For 1, 2, 3 against 3, 2, 1, sxy is -2 and sxx and
    // syy are 2, which gives almost exactly -1.
    return bind::to_py(sxy / (std::sqrt(sxx * syy) + 1e-12));
}
constexpr char kSaveCorrcoeffDoc[] =
    "save_corrcoeff(x, y)\n--\n\n"
    "Port of `numeric.save_corrcoeff`.";

}  // namespace

// Binds each wrapper to its docstring. A new Python function needs a line here, and its
// docstring's first line must match the arguments the wrapper reads.
void init_numeric_module(bind::Module& m) {
    m.def<calculate_distance>(kCalculateDistanceDoc);
    m.def<create_distance_matrix>(kCreateDistanceMatrixDoc);
    m.def<check_connected_traces>(kCheckConnectedTracesDoc);
    m.def<resample_interp>(kResampleInterpDoc);
    m.def<wrap0>(kWrap0Doc);
    m.def<wrap1>(kWrap1Doc);
    m.def<symmetric_limits_1d>(kSymmetricLimits1dDoc);
    m.def<symmetric_limits_2d<double>>(kSymmetricLimits2dDoc);
    // The same template is registered a second time for float, with a docstring that carries its
    // own name, symmetric_limits_2d_f32.
    m.def<symmetric_limits_2d<float>>(kSymmetricLimits2dF32Doc);
    m.def<fragment_correlation>(kFragmentCorrelationDoc);
    m.def<fragment_correlation_different>(kFragmentCorrelationDifferentDoc);
    m.def<save_corrcoeff>(kSaveCorrcoeffDoc);
}
