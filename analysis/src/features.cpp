// Submodule `features`: envelopes, centres, precursor and additional
// features, correlation helpers, mobility correlation and detectability.
#include "features.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <cstring>
#include <memory>

#include "numeric.hpp"
#include "simd.hpp"
#include "submodules.hpp"

namespace {

// Computes the numeric features of a candidate from dense blocks of intensity and m/z, and exposes
// the routines to Python. The core functions take strided views and return plain structs or
// arrays; the wrappers at the end unpack arguments, call one core and pack its result. The helpers
// at the top come in scalar and vector forms that must agree value for value, so the order of the
// float32 and float64 sums is part of the result. Cells that are not positive count as no signal
// in the weighted means, and results without enough signal fall back to fixed values instead of
// dividing by zero. The only state kept between calls is a per-thread cache of sorting networks.
constexpr float kInfF = std::numeric_limits<float>::infinity();

// C-order strides of a shape, or F-order ones when the view's own strides
// are column-major (a contiguous input keeps its memory order in a copy).
template <int N>
std::array<int64_t, N> copy_strides(const std::array<int64_t, N>& shape, const std::array<int64_t, N>& strides) {
    // Builds both candidate layouts, counted in elements. Shape {2, 3} gives c = {3, 1} and f =
    // {1, 2}; an input with strides {1, 2} matches f alone and so gets column-major output.
    std::array<int64_t, N> c{}, f{};
    int64_t s = 1;
    for (int d = N - 1; d >= 0; --d) c[d] = s, s *= shape[d];
    s = 1;
    for (int d = 0; d < N; ++d) f[d] = s, s *= shape[d];
    auto matches = [&](const std::array<int64_t, N>& want) {
        // Axes of length 0 or 1 are skipped because their stride is not used to reach another
        // element, so it may hold any value without ruling a layout out.
        for (int d = 0; d < N; ++d)
            if (shape[d] > 1 && strides[d] != want[d]) return false;
        return true;
    };
    // C order wins when both layouts match, as they do for a shape with a single long axis;
    // strides that match neither, such as those of a sliced input, also get C order.
    if (!matches(c) && matches(f)) return f;
    return c;
}

// The or-envelope of one lane (n points, input stride si, output stride so).
void or_envelope_lane(const float* x, int64_t si, float* out, int64_t so, int64_t n) {
    // The plain copy settles the two end points, which have only one neighbour, and lanes shorter
    // than 3.
    for (int64_t j = 0; j < n; ++j) out[j * so] = x[j * si];
    if (n < 3) return;
    for (int64_t j = 1; j + 1 < n; ++j) {
        // Neighbours are read from the input, not from out, so one replacement does not feed the
        // next. One larger neighbour is enough: [4, 1, 2] turns its middle into 3, and [4, 3, 0]
        // lowers its middle to 2. A NaN centre fails both comparisons and stays.
        const float l = x[(j - 1) * si], c = x[j * si], r = x[(j + 1) * si];
        if (l > c || r > c) out[j * so] = (l + r) * 0.5f;
    }
}

// NaN-ignoring minimum that keeps v on ties.
inline float capmin(float cap, float v) {
    // The order of the tests decides the NaN cases: a NaN v takes the cap, even a NaN one, and a
    // NaN cap leaves v alone. The <= keeps v's own bits on a tie, which shows for -0.0 against
    // +0.0.
    if (std::isnan(v)) return cap;
    if (std::isnan(cap)) return v;
    return v <= cap ? v : cap;
}

// GCC and Clang vector extensions: 8 floats or 4 doubles in 32 bytes. Arithmetic and comparisons
// work lane by lane, and a comparison yields a mask that ?: uses to select per lane.
typedef float v8f __attribute__((vector_size(32)));
typedef double v4d __attribute__((vector_size(32)));

// x = capmin(cap, x), lane by lane for vectors: a NaN value takes the cap, a
// NaN cap the value.
__attribute__((always_inline)) inline void cap_at(float& x, float cap) { x = capmin(cap, x); }
// (v8fu: the same vector at float alignment, for buffers of plain floats)
typedef float v8fu __attribute__((vector_size(32), aligned(4)));
// Computes the scalar capmin without branches. r is the plain minimum with ties to x, r2 restores
// x where the cap is NaN, and the last select puts the cap where x is NaN. That select must come
// last so that two NaNs end as the cap, as in the scalar form.
__attribute__((always_inline)) inline void cap_at(v8fu& x, const v8f& cap) {
    const v8f r = x <= cap ? x : cap;
    const v8f r2 = cap != cap ? x : r;
    x = x != x ? cap : r2;
}

// The centre envelope of one lane, at(k) its point k: outwards from the
// middle, each point capped by the mean of its two inner neighbours. Shared
// by the scalar lane and the vector lanes (V float or a float vector).
template <class V, class At>
__attribute__((always_inline)) inline void center_envelope_steps(At at, int64_t n) {
    // A single point has no neighbour to be capped by, and the odd branch would read at(-1) for n
    // = 1.
    if (n < 2) return;
    const int64_t c = n / 2;
    // An even lane has two middle points, c - 1 and c, and both stay unchanged. The first point
    // outside each is capped by that middle point itself, later ones by means of two. [5, 1, 2, 4]
    // becomes [1, 1, 2, 2].
    if (n % 2 == 0) {
        V cap = at(c - 1);
        for (int64_t k = c - 2; k >= 0; --k) {
            cap_at(at(k), cap);
            // The mean uses the value just capped, so the limit carries outwards; computing it
            // before cap_at would let a tall outer point raise the cap of the next one.
            cap = (at(k) + at(k + 1)) * 0.5f;
        }
        cap = at(c);
        for (int64_t k = c + 1; k < n; ++k) {
            cap_at(at(k), cap);
            cap = (at(k) + at(k - 1)) * 0.5f;
        }
    } else {
        // An odd lane has one fixed middle point. The point beside it is compared with the mean of
        // itself and the middle, so 8 beside 6 becomes 7, not 6; points further out use their two
        // inner neighbours. [9, 2, 6, 4, 5] becomes [4, 2, 6, 4, 5].
        V s = at(c - 1) + at(c);
        for (int64_t k = c - 1; k >= 0; --k) {
            cap_at(at(k), s * 0.5f);
            s = at(k) + at(k + 1);
        }
        // The right half starts from at(c), which the left half does not write, so the two halves
        // are independent of each other.
        s = at(c) + at(c + 1);
        for (int64_t k = c + 1; k < n; ++k) {
            cap_at(at(k), s * 0.5f);
            s = at(k) + at(k - 1);
        }
    }
}

void center_envelope_lane(float* x, int64_t st, int64_t n) {
    center_envelope_steps<float>([&](int64_t k) -> float& { return x[k * st]; }, n);
}

// Weighted centre mean of plane (i, j) of a (n_a, n_b, scans, frames) block.
double center_mean_plane(const bind::View<const float, 4>& d, int64_t i, int64_t j, double cs, double cf) {
    // Averages the positive cells of one plane with weights that fall with distance from (cs, cf).
    // The centre may be fractional or lie outside the plane, since it enters only through the
    // distance.
    const int64_t n_scans = d.shape[2], n_frames = d.shape[3];
    double sum = 0.0, total = 0.0;
    for (int64_t s = 0; s < n_scans; ++s) {
        const float* row = &d(i, j, s, 0);
        const double ds = static_cast<double>(s) - cs;
        for (int64_t f = 0; f < n_frames; ++f) {
            const float v = row[f * d.strides[3]];
            // Written as a negated test so that NaN is skipped together with zero and negative
            // cells.
            if (!(v > 0.0f)) continue;
            const double df = static_cast<double>(f) - cf;
            // The weight is e^(-distance / 10): 1 at the centre and about 0.37 ten cells away.
            // precursor_features_core evaluates the same expression into a table, so a change here
            // has to be made there too.
            const double w = std::exp(std::sqrt(df * df + ds * ds) * -0.1);
            sum += static_cast<double>(v) * w;
            total += w;
        }
    }
    // A plane without a positive cell has total 0 and yields 0 instead of 0/0.
    return total > 0.0 ? sum / total : 0.0;
}

// Channel c of a 5-D block as a 4-D view.
bind::View<const float, 4> channel(const bind::View<const float, 5>& d, int64_t c) {
    // The result points into the memory of d and copies nothing, so it must not outlive that
    // block. The channel index is not checked here; precursor_features_core first makes sure that
    // two channels exist.
    bind::View<const float, 4> v;
    v.data = d.data + c * d.strides[0];
    for (int k = 0; k < 4; ++k) v.shape[k] = d.shape[k + 1], v.strides[k] = d.strides[k + 1];
    return v;
}

// Correlation of Y with the library pattern L (double), 1e-12 guard.
double isotope_correlation(const std::vector<double>& y, const std::vector<double>& l) {
    // Pearson correlation from centred sums. Both vectors must have the same non-zero length.
    const size_t n = y.size();
    double sy = 0.0, sl = 0.0;
    for (double v : y) sy += v;
    for (double v : l) sl += v;
    const double my = sy / static_cast<double>(n), ml = sl / static_cast<double>(n);
    double num = 0.0, sll = 0.0, syy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double dy = y[i] - my, dl = l[i] - ml;
        num += dl * dy;
        sll += dl * dl;
        syy += dy * dy;
    }
    // With a flat y or l, or a single isotope, the numerator and the root are 0 and the small
    // constant turns 0/0 into 0.
    return num / (std::sqrt(sll * syy) + 1e-12);
}

// Stable ascending sort of a small float run: insertion sort at small sizes.
template <class T>
void stable_sort_small(std::vector<T>& v) {
    // Both callers remove or refuse NaN beforehand, because neither branch gives a defined order
    // with one. The insertion loop shifts only strictly greater values, so equal ones keep their
    // order, as std::stable_sort also guarantees for longer runs.
    if (v.size() <= 32) {
        for (size_t i = 1; i < v.size(); ++i) {
            const T x = v[i];
            size_t k = i;
            for (; k > 0 && x < v[k - 1]; --k) v[k] = v[k - 1];
            v[k] = x;
        }
    } else {
        std::stable_sort(v.begin(), v.end());
    }
}

// Batcher's odd-even merge network for n inputs: compare-exchange pairs (i < j).
std::vector<std::pair<uint32_t, uint32_t>> merge_network(uint32_t n) {
    // For n = 4 the pairs are (0,1), (2,3), (0,2), (1,3), (1,2): sorted runs of length p are
    // merged into runs of 2p. The division by 2p drops pairs that would join two different merged
    // blocks, and the bounds on i + j + k let n be other than a power of two.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (uint32_t p = 1; p < n; p <<= 1)
        for (uint32_t k = p; k >= 1; k >>= 1)
            for (uint32_t j = k % p; j + k < n; j += 2 * k)
                for (uint32_t i = 0; i < k && i + j + k < n; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) pairs.emplace_back(i + j, i + j + k);
    return pairs;
}

// Sorts every column of the n x ld block (rows contiguous, ld a multiple of
// 8) with the network. Valid as a stable sort of a column whose equal values
// are identical bits, i.e. without NaN and without -0.0 beside +0.0.
VECTOR_CLONES void sort_columns(float* v, int64_t ld, const std::vector<std::pair<uint32_t, uint32_t>>& net) {
    // The pairs must run in the order of the list, since later ones rely on the partial order made
    // by earlier ones. Each pair handles whole rows, so all columns are sorted by the same
    // comparisons at once.
    for (const auto& [i, j] : net) {
        float* a = v + static_cast<int64_t>(i) * ld;
        float* b = v + static_cast<int64_t>(j) * ld;
        for (int64_t f = 0; f < ld; f += 8) {
            v8f x, y;
            // memcpy loads and stores carry no alignment requirement, whereas dereferencing a v8f
            // pointer would need 32-byte alignment.
            std::memcpy(&x, a + f, sizeof(x));
            std::memcpy(&y, b + f, sizeof(y));
            // On equality the two values swap places, which is invisible as long as equal means
            // the same bits. A column mixing -0.0 and +0.0 breaks that, and median_profile
            // recomputes such columns.
            const v8f lo = x < y ? x : y, hi = x < y ? y : x;
            std::memcpy(a + f, &lo, sizeof(lo));
            std::memcpy(b + f, &hi, sizeof(hi));
        }
    }
}

// Flags over a float run: bit 0 a NaN, bit 1 a -0.0 (bitwise, vector lanes).
typedef uint32_t v8u __attribute__((vector_size(32)));
// Works on the bit patterns as unsigned integers, so that infinities pass as ordinary values and
// -0.0 can be told from +0.0, which a float comparison cannot do.
VECTOR_CLONES unsigned nan_negzero_flags(const float* x, size_t n) {
    const v8u absmask = {0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu,
                         0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu};
    const v8u inf = absmask - 0x7fffffu;  // 0x7f800000
    const v8u negzero = absmask + 1u;     // 0x80000000
    v8u nan_acc = {}, nz_acc = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8u b;
        std::memcpy(&b, x + i, sizeof(b));
        // With the sign removed, a NaN is any pattern above that of infinity: 0x7fc00000 is
        // flagged, 0x7f800000 is not. The accumulators only gather bits, so one hit anywhere in
        // the run survives to the end.
        nan_acc |= (v8u)((b & absmask) > inf);
        nz_acc |= (v8u)(b == negzero);
    }
    unsigned flags = 0;
    for (int t = 0; t < 8; ++t) flags |= (nan_acc[t] ? 1u : 0u) | (nz_acc[t] ? 2u : 0u);
    // The last n % 8 values go through the same two tests one at a time.
    for (; i < n; ++i) {
        uint32_t b;
        std::memcpy(&b, x + i, sizeof(b));
        flags |= ((b & 0x7fffffffu) > 0x7f800000u ? 1u : 0u) | (b == 0x80000000u ? 2u : 0u);
    }
    return flags;
}

// dst[i] = src[i] / d in float32, vector lanes.
VECTOR_CLONES void divide_run(const float* src, float d, float* dst, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8f x;
        std::memcpy(&x, src + i, sizeof(x));
        x = x / d;
        std::memcpy(dst + i, &x, sizeof(x));
    }
    // The tail performs the same float32 division as the lanes, so a value's result does not
    // depend on its position in the run.
    for (; i < n; ++i) dst[i] = src[i] / d;
}

// P[f] = median_f32 of column f of U (n x L, row-major), for every f.
void median_profile(const std::vector<float>& U, size_t n, size_t L, std::vector<float>& P) {
    // One fragment is its own median. This return comes before the NaN test, just as median_f32
    // returns a single value unchecked, so a NaN in a lone row passes into P.
    if (n == 1) {
        std::copy(U.begin(), U.begin() + static_cast<std::ptrdiff_t>(L), P.begin());
        return;
    }
    // One pass over the values: a NaN faults; a -0.0 sends its column to the
    // stable median below.
    const unsigned flags = nan_negzero_flags(U.data(), n * L);
    // NaN must be refused before any sorting: the compare-exchange steps and std::stable_sort
    // below both need values with a consistent order.
    if (flags & 1u) bind::panic("NaN in median column");
    const bool any_negzero = (flags & 2u) != 0;
    // Rounds the row length up to a multiple of 8, for example 13 to 16, so that sort_columns can
    // work in whole vectors.
    const size_t ld = (L + 7) / 8 * 8;
    // Scratch without value-initialisation: every entry read is written first.
    auto sorted_buf = std::make_unique_for_overwrite<float[]>(n * ld);
    float* sorted = sorted_buf.get();
    for (size_t k = 0; k < n; ++k) {
        std::copy(U.data() + k * L, U.data() + (k + 1) * L, sorted + k * ld);
        // The padding columns get defined values because the network reads and exchanges them too;
        // the loops that fill P stop at L and ignore them.
        std::fill(sorted + k * ld + L, sorted + (k + 1) * ld, 0.0f);
    }
    if (n <= 64) {
        // The network of each size is built once per thread.
        thread_local std::vector<std::pair<uint32_t, uint32_t>> networks[65];
        // The table has 65 entries so that n indexes it directly up to 64. An empty entry means
        // not built yet: n is at least 2 here, and every such network has at least one pair.
        auto& net = networks[n];
        if (net.empty()) net = merge_network(static_cast<uint32_t>(n));
        sort_columns(sorted, static_cast<int64_t>(ld), net);
    } else {
        // Above 64 rows each column is gathered into col, sorted and written back, leaving sorted
        // in the same layout as the network does, so the median step below serves both.
        std::vector<float> col(n);
        for (size_t f = 0; f < L; ++f) {
            for (size_t k = 0; k < n; ++k) col[k] = sorted[k * ld + f];
            std::stable_sort(col.begin(), col.end());
            for (size_t k = 0; k < n; ++k) sorted[k * ld + f] = col[k];
        }
    }
    // With 4 rows c is 2 and the median is the mean of sorted rows 1 and 2; with 5 rows it is row
    // 2 alone.
    const size_t c = n / 2;
    for (size_t f = 0; f < L; ++f)
        P[f] = n % 2 == 1 ? sorted[c * ld + f] : (sorted[(c - 1) * ld + f] + sorted[c * ld + f]) * 0.5f;
    // A column holding -0.0 may order it against +0.0 by position: take the
    // stable median there.
    if (!any_negzero) return;
    // Works from U, not from sorted, because the network may already have reordered the zeros of a
    // column and the stable sort needs them in input order.
    std::vector<float> col(n);
    for (size_t f = 0; f < L; ++f) {
        bool negzero = false;
        // -0.0 compares equal to 0.0, so the sign bit has to be tested as well.
        for (size_t k = 0; k < n; ++k) negzero |= std::signbit(U[k * L + f]) && U[k * L + f] == 0.0f;
        if (!negzero) continue;
        for (size_t k = 0; k < n; ++k) col[k] = U[k * L + f];
        P[f] = median_f32(col);
    }
}

// get_pearson_correlation_core(P, U[k]) for every row k at once: the same
// operations per row, with the rows as independent lanes.
VECTOR_CLONES void profile_correlations(const std::vector<float>& P, const std::vector<float>& U, size_t n, size_t L,
                                        std::vector<double>& out) {
    // Two points are the least that can vary together; shorter profiles, including L = 0, give 0
    // for every fragment.
    if (L < 2) {
        std::fill(out.begin(), out.end(), 0.0);
        return;
    }
    // Rounds the number of rows up to a multiple of 4 so that the last group fills a vector, for
    // example 5 rows to 8 lanes.
    const size_t nl = (n + 3) / 4 * 4;
    auto ut_buf = std::make_unique_for_overwrite<double[]>(L * nl);  // point-major, rows as lanes
    double* ut = ut_buf.get();
    // Transposes so that the rows' values for one point lie side by side, which lets a single load
    // fetch point f of four rows. The spare lanes are set to 0 because they are loaded as well.
    for (size_t f = 0; f < L; ++f) {
        for (size_t k = 0; k < n; ++k) ut[f * nl + k] = static_cast<double>(U[k * L + f]);
        for (size_t k = n; k < nl; ++k) ut[f * nl + k] = 0.0;
    }
    // The mean and squared deviation of the profile are the same for all rows and are computed
    // once, before the loop over groups.
    double sx = 0.0;
    for (size_t f = 0; f < L; ++f) sx += static_cast<double>(P[f]);
    const double dl = static_cast<double>(L);
    const double mx = sx / dl;
    double sxx = 0.0;
    for (size_t f = 0; f < L; ++f) {
        const double dx = static_cast<double>(P[f]) - mx;
        sxx += dx * dx;
    }
    const v4d zero = {0.0, 0.0, 0.0, 0.0};
    for (size_t k0 = 0; k0 < nl; k0 += 4) {
        v4d sy = zero;
        for (size_t f = 0; f < L; ++f) {
            v4d y;
            std::memcpy(&y, ut + f * nl + k0, sizeof(y));
            sy += y;
        }
        const v4d my = sy / dl;
        v4d cov = zero, syy = zero;
        // A second pass over the points, since the deviations need the finished mean of each lane.
        // Every lane adds its points in order of f, so a row's rounding does not depend on the
        // other rows in its group.
        for (size_t f = 0; f < L; ++f) {
            v4d y;
            std::memcpy(&y, ut + f * nl + k0, sizeof(y));
            const double dx = static_cast<double>(P[f]) - mx;
            const v4d dy = y - my;
            cov += dx * dy;
            syy += dy * dy;
        }
        // The bound k0 + q < n keeps the padding lanes out of the output, which has n entries.
        for (size_t q = 0; q < 4 && k0 + q < n; ++q) {
            const double p = syy[q] * sxx;
            // A flat row or a flat profile makes p zero and gets correlation 0. A NaN p fails the
            // comparison and gives 0 as well, and so does a product so small that the quotient
            // would be mostly rounding error.
            out[k0 + q] = p > 1e-6 ? cov[q] / std::sqrt(p) : 0.0;
        }
    }
}

// Equals 2 * ln(1e-8), which is what the formula of hyperscore_impl yields with no fragment of
// either type. The value and the 1e-8 offsets have to change together.
constexpr double kEmptyHyperscore = -36.841361487904734;

// Adds ln(n0!) + ln(n1!) to the logs of the intensity sums of types 0 and 1. For types {0, 1, 1}
// and values {2, 3, 4} that is 0 + ln 2 + ln 2 + ln 7, about 3.33.
template <class I>
double hyperscore_impl(std::span<const I> types, std::span<const float> values) {
    if (types.empty()) return kEmptyHyperscore;
    uint64_t n0 = 0, n1 = 0;
    double s0 = 0.0, s1 = 0.0;
    for (size_t i = 0; i < types.size(); ++i) {
        const I t = types[i];
        // Other types are skipped before the index check, so a values list that is too short
        // faults only where an entry is really needed.
        if (t != 0 && t != 1) continue;
        bind::check_index(i, values.size());
        if (t == 0) ++n0, s0 += static_cast<double>(values[i]);
        else ++n1, s1 += static_cast<double>(values[i]);
    }
    // The 1e-8 offsets keep the log finite when one of the two types is absent, at the price of a
    // strong penalty of about -18.4 for it.
    return ((log_factorial(n0) + log_factorial(n1)) + std::log(s0 + 1e-8)) + std::log(s1 + 1e-8);
}

// Length of the longest run of consecutive numbers among the fragments of one type. The numbers
// may come in any order, as they are collected and sorted first.
template <class I>
int64_t ladder_impl(std::span<const I> types, std::span<const I> numbers, I type_code) {
    std::vector<I> got;
    got.reserve(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i] != type_code) continue;
        bind::check_index(i, numbers.size());
        got.push_back(numbers[i]);
    }
    // Zero or one match is its own answer, and below this point best can start at 1.
    if (got.size() < 2) return static_cast<int64_t>(got.size());
    std::sort(got.begin(), got.end());
    int64_t best = 1, run = 1;
    for (size_t k = 1; k < got.size(); ++k) {
        // b == a + 1 in wrapping 32-bit arithmetic
        const uint32_t next = static_cast<uint32_t>(got[k - 1]) + 1u;
        // A repeated number is not a successor and restarts the run: 3, 4, 4, 5 gives 2. The
        // unsigned addition avoids signed overflow at the largest int32 value.
        if (static_cast<uint32_t>(got[k]) == next) {
            ++run;
            best = std::max(best, run);
        } else {
            run = 1;
        }
    }
    return best;
}

// Flattens each fragment's observations, scans and frames into one trace of L points, then derives
// every feature from three things: the unit-norm traces U, the per-fragment sums q, s and wmz, and
// their comparison with the library columns. The correlation part covers all fragments, the scores
// and ladders only those with a positive intensity sum.
template <class I>
AdditionalFeatures additional_features_impl(const bind::View<const float, 4>& xic,
                                            const bind::View<const float, 4>& mzm,
                                            std::span<const double> mz_library, std::span<const float> int_library,
                                            std::span<const I> types, std::span<const I> numbers) {
    const int64_t n = xic.shape[0];
    // Checked products, because a wrapped size would allocate short buffers that the copy loops
    // then overrun.
    const uint64_t len64 = bind::checked_mul(bind::checked_mul(static_cast<uint64_t>(xic.shape[1]),
                                                               static_cast<uint64_t>(xic.shape[2])),
                                             static_cast<uint64_t>(xic.shape[3]));
    const size_t L = static_cast<size_t>(len64), un = static_cast<size_t>(n);
    // 1. Row-major copies of intensities and m/z.
    if (n > 0 && L > 0)
        for (int d = 0; d < 4; ++d)
            if (mzm.shape[d] < xic.shape[d])
                bind::index_out_of_range(static_cast<uint64_t>(mzm.shape[d]), static_cast<uint64_t>(mzm.shape[d]));
    const size_t cells = static_cast<size_t>(bind::checked_mul(un, L));
    // R and M may stay uninitialised because the copy loop writes each of their cells. U must
    // start at zero, since fragments without signal are not written in step 2.
    auto r_buf = std::make_unique_for_overwrite<float[]>(cells), m_buf = std::make_unique_for_overwrite<float[]>(cells);
    float* R = r_buf.get();
    float* M = m_buf.get();
    std::vector<float> U(cells, 0.0f);
    if (L > 0)
        for (int64_t k = 0; k < n; ++k) {
            // f counts straight through a fragment's cells in row-major order for both matrices,
            // so R[f] and M[f] describe the same cell even when the two views have different
            // strides.
            size_t f = static_cast<size_t>(k) * L;
            for (int64_t a = 0; a < xic.shape[1]; ++a)
                for (int64_t b = 0; b < xic.shape[2]; ++b) {
                    const float* xr = &xic(k, a, b, 0);
                    const float* mr = &mzm(k, a, b, 0);
                    for (int64_t c = 0; c < xic.shape[3]; ++c, ++f) {
                        R[f] = xr[c * xic.strides[3]];
                        M[f] = mr[c * mzm.strides[3]];
                    }
                }
        }
    // Without fragments the first column's median faults (step 3): raised
    // before the point loops, which would have no fragment to visit.
    if (un == 0 && L > 0) bind::index_out_of_range(0, 0);
    // 2. Unit-norm traces. The per-fragment sums (squares and intensities,
    // float32 from -0.0, and the float64 intensity-weighted m/z) run with the
    // fragments interleaved: independent chains, each in point order.
    std::vector<float> q(un, -0.0f), s(un, -0.0f);
    std::vector<double> wmz(un, 0.0);
    for (size_t f = 0; f < L; ++f)
        for (size_t k = 0; k < un; ++k) {
            const float r = R[k * L + f];
            q[k] += r * r;
            s[k] += r;
            // Widened before multiplying: a float32 product with an m/z in the hundreds would lose
            // digits that matter at ppm level.
            wmz[k] += static_cast<double>(r) * static_cast<double>(M[k * L + f]);
        }
    for (size_t k = 0; k < un; ++k) {
        // A fragment with no signal, or with a NaN, keeps its zero trace, which avoids dividing by
        // zero. It still takes part in the median and in the correlation statistics, where its
        // correlation comes out as 0.
        if (!(q[k] > 0.0f)) continue;
        const float root = std::sqrt(q[k]);
        // Dividing by the root of the squared sum gives unit length: a trace (3, 4) becomes (0.6,
        // 0.8). Without it the strongest fragments would dominate the median profile.
        divide_run(R + k * L, root, U.data() + k * L, L);
    }
    // 3. Median profile.
    std::vector<float> P(L);
    if (L > 0) median_profile(U, un, L, P);
    // 4-5. Correlations with the profile and their statistics.
    std::vector<double> corr(un), v;
    profile_correlations(P, U, un, L, corr);
    v.reserve(un);
    for (size_t k = 0; k < un; ++k) {
        // The round trip through float32 decides values at the thresholds below: 0.95 becomes
        // 0.94999999 and is not counted as above 0.95, while 0.8 becomes 0.80000001 and is counted
        // as above 0.8.
        const double c = static_cast<double>(static_cast<float>(corr[k]));
        if (!std::isnan(c)) v.push_back(c);
    }
    // Value-initialised, so with no usable correlation the statistics and counts stay 0.
    AdditionalFeatures out{};
    const size_t t = v.size();
    if (t > 0) {
        double sum = 0.0;
        for (double x : v) sum += x;
        out.correlation_mean = sum / static_cast<double>(t);
        // One value is its own median, and its deviation stays 0, since the sample formula would
        // divide by t - 1 = 0.
        if (t == 1) {
            out.correlation_median = v[0];
        } else {
            std::vector<double> sorted = v;  // no NaN left: a plain order
            // Sorts a copy, so that the sums over v below still run in fragment order.
            stable_sort_small(sorted);
            out.correlation_median =
                t % 2 == 1 ? sorted[t / 2] : (sorted[t / 2 - 1] + sorted[t / 2]) * 0.5;
            double ss = 0.0;
            for (double x : v) ss += (x - out.correlation_mean) * (x - out.correlation_mean);
            out.correlation_std = std::sqrt(ss / static_cast<double>(t - 1));
        }
        for (double x : v) {
            // The counts are cumulative, not bins: a correlation of 0.97 adds one to all five.
            out.n_correlation_gt_095 += x > 0.95 ? 1.0 : 0.0;
            out.n_correlation_gt_090 += x > 0.9 ? 1.0 : 0.0;
            out.n_correlation_gt_080 += x > 0.8 ? 1.0 : 0.0;
            out.n_correlation_gt_050 += x > 0.5 ? 1.0 : 0.0;
            out.n_correlation_gt_0 += x > 0.0 ? 1.0 : 0.0;
        }
    }
    // 6. Mass errors of the fragments with a positive intensity sum.
    std::vector<float> e(un, 0.0f);
    for (size_t k = 0; k < un; ++k) {
        if (!(s[k] > 0.0f)) continue;
        // The library is indexed only for fragments with signal, so a list that is too short
        // faults only if a fragment beyond its end was observed.
        bind::check_index(k, mz_library.size());
        const double mz_obs = wmz[k] / static_cast<double>(s[k]);
        const double lib = mz_library[k];
        // An intensity-weighted m/z of 500.005 against a library value of 500 gives 10 ppm. A
        // non-finite observation or a library value that is not positive leaves the error at 0,
        // which step 8 weighs like a perfect match.
        if (std::isfinite(mz_obs) && lib > 0.0) e[k] = static_cast<float>(((mz_obs - lib) / lib) * 1000000.0);
    }
    // 7. The selected fragments (positive intensity sum), column by column.
    std::vector<size_t> sel;
    // sel keeps ascending fragment order; all columns built below are parallel to it, entry i
    // belonging to fragment sel[i].
    sel.reserve(un);
    for (size_t k = 0; k < un; ++k)
        if (s[k] > 0.0f) sel.push_back(k);
    std::vector<I> sel_types(sel.size()), sel_numbers(sel.size());
    std::vector<float> sel_sums(sel.size()), sel_lib(sel.size()), sel_err(sel.size());
    // Separate loops fix the order of faults: types that are too short are reported before
    // int_library, and int_library before numbers.
    for (size_t i = 0; i < sel.size(); ++i) {
        bind::check_index(sel[i], types.size());
        sel_types[i] = types[sel[i]];
    }
    for (size_t i = 0; i < sel.size(); ++i) sel_sums[i] = s[sel[i]];
    for (size_t i = 0; i < sel.size(); ++i) {
        bind::check_index(sel[i], int_library.size());
        sel_lib[i] = int_library[sel[i]];
    }
    for (size_t i = 0; i < sel.size(); ++i) {
        bind::check_index(sel[i], numbers.size());
        sel_numbers[i] = numbers[sel[i]];
    }
    for (size_t i = 0; i < sel.size(); ++i) sel_err[i] = e[sel[i]];
    // 8. Hyperscores.
    const std::span<const I> st(sel_types);
    out.hyperscore_observed = hyperscore(st, sel_sums);
    out.hyperscore_library = hyperscore(st, sel_lib);
    {
        uint64_t n0 = 0, n1 = 0;
        double w0 = 0.0, w1 = 0.0;
        for (size_t i = 0; i < sel.size(); ++i) {
            // The gain falls with the absolute error: 1 at 0 ppm, 0.5 at 1 ppm, 0.1 at 9 ppm. It
            // scales only the intensity sums; the factorial terms still count each fragment in
            // full.
            const double g = 1.0 / (static_cast<double>(std::fabs(sel_err[i])) + 1.0);
            const double wi = static_cast<double>(sel_sums[i]) * g;
            if (sel_types[i] == 0) ++n0, w0 += wi;
            else if (sel_types[i] == 1) ++n1, w1 += wi;
        }
        // The same formula as hyperscore_impl. With nothing selected it gives 2 * ln(1e-8), so no
        // separate empty case is needed here.
        out.hyperscore_mass_weighted =
            ((log_factorial(n0) + log_factorial(n1)) + std::log(w0 + 1e-8)) + std::log(w1 + 1e-8);
    }
    // 9. Ladders.
    out.longest_b_ladder = longest_fragment_ladder(st, std::span<const I>(sel_numbers), I{0});
    out.longest_y_ladder = longest_fragment_ladder(st, std::span<const I>(sel_numbers), I{1});
    // 10. Summed b and y intensities.
    if (sel.empty()) {
        // -6 is log10(1e-6), the value the formula below gives for two zero sums.
        out.log10_b_intensity = out.log10_y_intensity = -6.0;
    } else {
        double s0 = 0.0, s1 = 0.0;
        for (size_t i = 0; i < sel.size(); ++i) {
            if (sel_types[i] == 0) s0 += static_cast<double>(sel_sums[i]);
            else if (sel_types[i] == 1) s1 += static_cast<double>(sel_sums[i]);
        }
        // The offset keeps the logarithm finite when one of the types has no intensity.
        out.log10_b_intensity = std::log10(s0 + 1e-6);
        out.log10_y_intensity = std::log10(s1 + 1e-6);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Envelopes

NdArray<float, 2> or_envelope_1d_core(const bind::View<const float, 2>& x) {
    NdArray<float, 2> out;
    out.shape = x.shape;
    // The output takes the input's memory order where it is contiguous. Its strides are passed on
    // to the lane routine and count elements, not bytes.
    out.strides = copy_strides<2>(x.shape, x.strides);
    out.values.resize(static_cast<size_t>(x.size()));
    if (x.empty()) return out;  // nothing to visit, however long the other axes
    for (int64_t i = 0; i < x.shape[0]; ++i)
        or_envelope_lane(x.data + i * x.strides[0], x.strides[1], out.values.data() + i * out.strides[0],
                         out.strides[1], x.shape[1]);
    return out;
}

// Smooths along the last axis only; the first two axes merely select the lane, and no value
// crosses from one lane into another.
NdArray<float, 3> or_envelope_2d_core(const bind::View<const float, 3>& x) {
    NdArray<float, 3> out;
    out.shape = x.shape;
    out.strides = copy_strides<3>(x.shape, x.strides);
    out.values.resize(static_cast<size_t>(x.size()));
    if (x.empty()) return out;
    for (int64_t a = 0; a < x.shape[0]; ++a)
        for (int64_t b = 0; b < x.shape[1]; ++b)
            or_envelope_lane(x.data + a * x.strides[0] + b * x.strides[1], x.strides[2],
                             out.values.data() + a * out.strides[0] + b * out.strides[1], out.strides[2], x.shape[2]);
    return out;
}

namespace {

// The centre envelope of up to 8 rows of n contiguous points (row k at
// x + k * ld), rows as vector lanes; each lane runs the scalar lane's steps.
// buf holds 8 * n floats, point-major.
VECTOR_CLONES void center_envelope_rows8(float* x, int64_t ld, int64_t rows, int64_t n, float* buf) {
    // Zeroing first gives the lanes beyond rows defined contents. They run through the same steps
    // as zeros and are not copied back.
    std::fill(buf, buf + 8 * n, 0.0f);
    for (int64_t l = 0; l < rows; ++l)
        for (int64_t k = 0; k < n; ++k) buf[8 * k + l] = x[l * ld + k];
    // Point k of all eight rows fills floats 8k to 8k + 7, which is one v8fu. The reduced
    // alignment of that type allows buf to be an ordinary float array.
    v8fu* pts = reinterpret_cast<v8fu*>(buf);
    center_envelope_steps<v8f>([&](int64_t k) -> v8fu& { return pts[k]; }, n);
    // Copies back just the real rows, so a final group of 3 does not write past the block.
    for (int64_t l = 0; l < rows; ++l)
        for (int64_t k = 0; k < n; ++k) x[l * ld + k] = buf[8 * k + l];
}

}  // namespace

// Works in place on each row. The vector path and the scalar path run the same template of steps,
// so which one is taken does not change the values.
void center_envelope_1d_core(const bind::View<float, 2>& x) {
    const int64_t rows = x.shape[0], n = x.shape[1];
    // Must precede the buffers and the loops: rows with fewer than two points have nothing to cap.
    if (n < 2) return;
    // Rows of contiguous points that do not overlap run 8 at a time.
    if (rows > 1 && x.strides[1] == 1 && x.strides[0] >= n) {
        float stack_buf[8 * 128];  // the usual frame counts need no heap
        // Stays empty for up to 128 points, where the 4 KiB stack buffer is used. Both sizes must
        // keep the relation of 8 floats per point that center_envelope_rows8 expects.
        std::vector<float> heap_buf(n > 128 ? static_cast<size_t>(n) * 8 : 0);
        float* buf = n > 128 ? heap_buf.data() : stack_buf;
        // 19 rows run as groups of 8, 8 and 3. One buffer serves all groups, since each group
        // refills it.
        for (int64_t i = 0; i < rows; i += 8)
            center_envelope_rows8(x.data + i * x.strides[0], x.strides[0], std::min<int64_t>(8, rows - i), n, buf);
        return;
    }
    // Overlapping or strided rows are handled one after another, so a row sees what earlier rows
    // wrote into shared cells; loading several at once would miss that.
    for (int64_t i = 0; i < rows; ++i) center_envelope_lane(x.data + i * x.strides[0], x.strides[1], n);
}

// ---------------------------------------------------------------------------
// Centres

CenterOfMass weighted_center_of_mass_1d_core(const bind::View<const float, 3>& dense) {
    // The centre is the intensity-weighted mean index on each axis: intensities 1 at frame 2 and 3
    // at frame 4 give (2 + 12) / 4 = 3.5.
    const int64_t n = dense.shape[0];
    CenterOfMass out;
    out.scan_center_of_mass = sized_vector<float>(static_cast<uint64_t>(n));
    out.frame_center_of_mass = sized_vector<float>(static_cast<uint64_t>(n));
    if (dense.empty()) return out;  // no cell to weigh, however long the other axes
    for (int64_t i = 0; i < n; ++i) {
        double w = 0.0, ss = 0.0, sf = 0.0;
        uint64_t counted = 0;
        for (int64_t s = 0; s < dense.shape[1]; ++s)
            for (int64_t f = 0; f < dense.shape[2]; ++f) {
                const float v = dense(i, s, f);
                // Negative values and NaN are left out. A negative weight could push the centre
                // outside the block, and a NaN would spoil all three sums.
                if (!(v > 0.0f)) continue;
                const double dv = static_cast<double>(v);
                w += dv;
                ss += dv * static_cast<double>(s);
                sf += dv * static_cast<double>(f);
                ++counted;
            }
        // Without a positive cell there is no centre, and the entry is left as it was allocated
        // instead of becoming 0/0.
        if (counted == 0 || !(w > 0.0)) continue;
        out.scan_center_of_mass[static_cast<size_t>(i)] = static_cast<float>(ss / w);
        out.frame_center_of_mass[static_cast<size_t>(i)] = static_cast<float>(sf / w);
    }
    return out;
}

NdArray<double, 2> weighted_center_mean_2d_core(const bind::View<const float, 4>& dense,
                                                const bind::View<const float, 2>& scan_center,
                                                const bind::View<const float, 2>& frame_center) {
    const int64_t n_a = dense.shape[0], n_b = dense.shape[1];
    if (n_a > 0 && n_b > 0) {
        // Testing the last index of each axis covers all smaller ones, so the loops below can read
        // the centres unchecked. It also runs when the planes themselves are empty.
        for (const auto* c : {&scan_center, &frame_center}) {
            bind::check_index(static_cast<uint64_t>(n_a - 1), static_cast<uint64_t>(c->shape[0]));
            bind::check_index(static_cast<uint64_t>(n_b - 1), static_cast<uint64_t>(c->shape[1]));
        }
    }
    NdArray<double, 2> out;
    out.shape = {n_a, n_b};
    // Strides in elements; nd_to_array converts them to bytes when the result goes to Python.
    out.strides = {n_b, 1};
    out.values = sized_vector<double>(bind::checked_mul(static_cast<uint64_t>(n_a), static_cast<uint64_t>(n_b)));
    if (dense.empty()) return out;  // every plane empty: all means 0, however long the other axes
    for (int64_t i = 0; i < n_a; ++i)
        for (int64_t j = 0; j < n_b; ++j)
            out.values[static_cast<size_t>(i * n_b + j)] =
                center_mean_plane(dense, i, j, static_cast<double>(scan_center(i, j)),
                                  static_cast<double>(frame_center(i, j)));
    return out;
}

// ---------------------------------------------------------------------------
// Precursor features

namespace {

// Per lane l: the sums over cells (s, f), in order, of value * weight and of
// weight over the positive values rows[l][s * ss + f * fs], weights
// w[s * T + f]. A cell that is not positive adds +0.0 to both sums, which
// leaves them as they are (they start at +0.0 and every term is >= +0.0 or
// NaN): each lane is the scalar loop that skips the cell.
VECTOR_CLONES void masked_weighted_sums4(const float* const* rows, int64_t ss, int64_t fs, int64_t S, int64_t T,
                                         const double* w, double* sum, double* total) {
    const v4d zero = {0.0, 0.0, 0.0, 0.0};
    v4d sv = zero, tv = zero;
    for (int64_t s = 0; s < S; ++s) {
        // All four planes must share the strides ss and fs, which holds for planes of one 5-D
        // block.
        const float *r0 = rows[0] + s * ss, *r1 = rows[1] + s * ss, *r2 = rows[2] + s * ss, *r3 = rows[3] + s * ss;
        const double* ws = w + s * T;
        for (int64_t f = 0; f < T; ++f) {
            const v4d v = {static_cast<double>(r0[f * fs]), static_cast<double>(r1[f * fs]),
                           static_cast<double>(r2[f * fs]), static_cast<double>(r3[f * fs])};
            const v4d wk = {ws[f], ws[f], ws[f], ws[f]};
            const auto pos = v > zero;
            // The product is formed for every cell and then selected, so a NaN cell is harmless:
            // its comparison is false and zero is added in its place.
            sv += pos ? v * wk : zero;
            tv += pos ? wk : zero;
        }
    }
    std::memcpy(sum, &sv, sizeof(sv));
    std::memcpy(total, &tv, sizeof(tv));
}

}  // namespace

// Produces two families of values. The weighted ones come from float32 totals per isotope and
// observation, combined with observation_importance; the centre ones from distance-weighted means
// of observation 0 in float64. Mass errors use the centre means of the m/z channel, and both
// families are correlated with the library isotope pattern.
PrecursorFeatures precursor_features_core(std::span<const double> isotope_mz, std::span<const float> isotope_intensity,
                                          const bind::View<const float, 5>& dense_precursors,
                                          std::span<const float> observation_importance) {
    const auto& D = dense_precursors;
    const size_t n = isotope_intensity.size();
    // The checks come before any work because later lines read isotope 0, channel 1 and
    // observation 0 without testing again.
    if (n == 0) bind::index_out_of_range(0, 0);
    if (D.shape[0] < 2) bind::panic("assertion failed: index < dim");
    if (static_cast<uint64_t>(D.shape[1]) != n)
        bind::index_out_of_range(std::min<uint64_t>(n, static_cast<uint64_t>(D.shape[1])),
                                 static_cast<uint64_t>(D.shape[1]));
    const int64_t B = D.shape[2], n_scans = D.shape[3], n_frames = D.shape[4];
    if (B == 0) bind::index_out_of_range(0, 0);
    const size_t m = observation_importance.size();
    // More weights than observations would read past a row of X. With one observation this is
    // allowed, because all weights then go to that single column.
    if (B > 1 && m > static_cast<size_t>(B))
        bind::index_out_of_range(static_cast<uint64_t>(B), static_cast<uint64_t>(B));
    const size_t ub = static_cast<size_t>(B);

    // Observed totals X (n x B): per scan a float32 sum over frames, then over scans.
    std::vector<float> X = sized_vector<float>(bind::checked_mul(n, ub));
    if (n_scans > 0 && n_frames > 0)
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < ub; ++j) {
                float total = 0.0f;
                for (int64_t s = 0; s < n_scans; ++s) {
                    const float* row = &D(0, i, j, s, 0);
                    // Each scan is summed on its own before joining the total. One running float32
                    // sum over all cells could round differently.
                    float rs = 0.0f;
                    for (int64_t f = 0; f < n_frames; ++f) rs += row[f * D.strides[4]];
                    total += rs;
                }
                X[i * ub + j] = total;
            }
    // Importance weighting.
    std::vector<float> P(n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        float p = 0.0f;
        // With B = 1 every weight multiplies the same column, giving X times the sum of the
        // weights. With fewer weights than observations, those without a weight add nothing.
        for (size_t j = 0; j < m; ++j) p += observation_importance[j] * X[i * ub + (B == 1 ? 0 : j)];
        P[i] = p;
    }
    size_t t = 0;
    // The strict comparison keeps the first of several equal maxima, so {0.4, 0.4} selects isotope
    // 0.
    for (size_t k = 1; k < n; ++k)
        if (isotope_intensity[k] > isotope_intensity[t]) t = k;

    PrecursorFeatures out{};
    float psum = 0.0f, pdot = 0.0f;
    for (size_t i = 0; i < n; ++i) psum += P[i];
    for (size_t i = 0; i < n; ++i) pdot += P[i] * isotope_intensity[i];
    out.weighted_mono_intensity = P[0];
    out.weighted_top_intensity = P[t];
    out.weighted_intensity_sum = psum;
    out.weighted_library_dot = pdot;

    // Centre means of observation 0 (the only one used), around the point
    // (scan n_scans, frame B).
    const double sc = static_cast<double>(static_cast<float>(n_scans));
    const double fc = static_cast<double>(static_cast<float>(B));
    const bind::View<const float, 4> d_int = channel(D, 0), d_mz = channel(D, 1);
    // Every plane shares the centre, so each cell's weight is computed once
    // and reused: the same exp of the same value. The planes (intensity and
    // m/z of every isotope) run four at a time as vector lanes.
    std::vector<double> weights;
    std::vector<double> A(n, 0.0), Z(n, 0.0);
    if (n_scans > 0 && n_frames > 0) {
        weights = sized_vector<double>(bind::checked_mul(static_cast<uint64_t>(n_scans), static_cast<uint64_t>(n_frames)));
        for (int64_t s = 0; s < n_scans; ++s)
            for (int64_t f = 0; f < n_frames; ++f) {
                const double ds = static_cast<double>(s) - sc, df = static_cast<double>(f) - fc;
                weights[static_cast<size_t>(s * n_frames + f)] = std::exp(std::sqrt(df * df + ds * ds) * -0.1);
            }
        // Even plane numbers are intensities and odd ones m/z: planes 0, 1, 2 fill A[0], Z[0],
        // A[1].
        const size_t planes = 2 * n;
        for (size_t p0 = 0; p0 < planes; p0 += 4) {
            const float* rows[4];
            for (size_t l = 0; l < 4; ++l) {
                // With 3 isotopes there are 6 planes, so the second group takes planes 4, 5, 5, 5.
                // The repeats just give the spare lanes a valid pointer.
                const size_t q = std::min(p0 + l, planes - 1);  // spare lanes repeat
                rows[l] = q % 2 == 0 ? &d_int(static_cast<int64_t>(q / 2), 0, 0, 0)
                                     : &d_mz(static_cast<int64_t>(q / 2), 0, 0, 0);
            }
            double sum[4], total[4];
            masked_weighted_sums4(rows, D.strides[3], D.strides[4], n_scans, n_frames, weights.data(), sum, total);
            // The bound on planes discards the results of the repeated lanes.
            for (size_t l = 0; l < 4 && p0 + l < planes; ++l) {
                const size_t q = p0 + l;
                (q % 2 == 0 ? A : Z)[q / 2] = total[l] > 0.0 ? sum[l] / total[l] : 0.0;
            }
        }
    }
    // Library-weighted ppm error over isotopes with an observed m/z.
    double e_ppm = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Z is 0 when no cell of the m/z plane was positive. Such an isotope would otherwise
        // contribute an error of minus one million ppm.
        if (!(Z[i] > 0.0)) continue;
        bind::check_index(i, isotope_mz.size());
        // The weights are not rescaled for skipped isotopes: with library intensities 0.6 and 0.4,
        // a 5 ppm error on the first and no m/z for the second, the sum is 3 ppm.
        e_ppm += static_cast<double>(isotope_intensity[i]) * ((Z[i] - isotope_mz[i]) / isotope_mz[i] * 1e6);
    }
    const float err = static_cast<float>(e_ppm);
    out.mass_error_ppm = err;
    out.abs_mass_error_ppm = std::fabs(err);
    // Needed although the loop above checks too, since that loop skips isotopes without a signal
    // and may not have tested any index.
    bind::check_index(0, isotope_mz.size());
    // Shifts the first isotope's library m/z by the combined error: 500 with 10 ppm gives 500.005.
    // With no observed m/z the error is 0 and the library value is returned.
    out.observed_precursor_mz = ((1e-6 * static_cast<double>(err)) * isotope_mz[0]) + isotope_mz[0];

    double asum = 0.0, adot = 0.0;
    for (size_t i = 0; i < n; ++i) asum += A[i];
    for (size_t i = 0; i < n; ++i) adot += static_cast<double>(isotope_intensity[i]) * A[i];
    out.centre_mono_intensity = A[0];
    out.centre_top_intensity = A[t];
    out.centre_intensity_sum = asum;
    out.centre_library_dot = adot;

    // T sums the observations without importance weights, unlike P, so the total correlation does
    // not depend on observation_importance.
    std::vector<double> T(n), Lb(n);
    for (size_t i = 0; i < n; ++i) {
        float ts = 0.0f;
        for (size_t j = 0; j < ub; ++j) ts += X[i * ub + j];
        T[i] = static_cast<double>(ts);
        Lb[i] = static_cast<double>(isotope_intensity[i]);
    }
    out.total_isotope_correlation = isotope_correlation(T, Lb);
    out.centre_isotope_correlation = isotope_correlation(A, Lb);
    return out;
}

// ---------------------------------------------------------------------------
// Additional features

float median_f32(std::span<const float> values) {
    // An empty input has no median and faults. A single value is returned before the NaN test, so
    // a lone NaN comes back as it is.
    if (values.empty()) bind::index_out_of_range(0, 0);
    if (values.size() == 1) return values[0];
    // Every value meets a comparison in a sort of two or more values, so a
    // NaN is refused up front and the sort runs a strict weak order.
    for (float v : values)
        if (std::isnan(v)) bind::panic("NaN in median column");
    // Sorting a copy leaves the caller's data in order.
    std::vector<float> sorted(values.begin(), values.end());
    stable_sort_small(sorted);
    const size_t c = sorted.size();
    if (c % 2 == 1) return sorted[c / 2];
    // With an even count the two middle values are averaged: {3, 1, 2, 10} gives 2.5.
    return (sorted[c / 2 - 1] + sorted[c / 2]) * 0.5f;
}

double log_factorial(uint64_t n) {
    if (n < 2) return 0.0;
    // Up to 19 the logs are summed directly; from 20 on Stirling's approximation replaces the sum.
    // At n = 20 it gives about 42.331 where the exact value is about 42.336, so there is a small
    // step at the switch.
    if (n <= 19) {
        double acc = -0.0;
        for (uint64_t i = 2; i <= n; ++i) acc += std::log(static_cast<double>(i));
        return acc;
    }
    const double x = static_cast<double>(n);
    return (std::log(x) * x - x) + std::log(x * 6.283185307179586) * 0.5;
}

// The signed and unsigned overloads forward to one template, so the two label types score alike.
double hyperscore(std::span<const int32_t> types, std::span<const float> values) {
    return hyperscore_impl(types, values);
}
double hyperscore(std::span<const uint32_t> types, std::span<const float> values) {
    return hyperscore_impl(types, values);
}

int64_t longest_fragment_ladder(std::span<const int32_t> types, std::span<const int32_t> numbers, int32_t type_code) {
    return ladder_impl(types, numbers, type_code);
}
int64_t longest_fragment_ladder(std::span<const uint32_t> types, std::span<const uint32_t> numbers,
                                uint32_t type_code) {
    return ladder_impl(types, numbers, type_code);
}

AdditionalFeatures calculate_additional_features_core(const bind::View<const float, 4>& xic_matrix,
                                                      const bind::View<const float, 4>& mz_matrix,
                                                      std::span<const double> fragment_mz_library,
                                                      std::span<const float> fragment_intensity_library,
                                                      std::span<const int32_t> fragment_types,
                                                      std::span<const int32_t> fragment_numbers) {
    return additional_features_impl(xic_matrix, mz_matrix, fragment_mz_library, fragment_intensity_library,
                                    fragment_types, fragment_numbers);
}
AdditionalFeatures calculate_additional_features_core(const bind::View<const float, 4>& xic_matrix,
                                                      const bind::View<const float, 4>& mz_matrix,
                                                      std::span<const double> fragment_mz_library,
                                                      std::span<const float> fragment_intensity_library,
                                                      std::span<const uint32_t> fragment_types,
                                                      std::span<const uint32_t> fragment_numbers) {
    return additional_features_impl(xic_matrix, mz_matrix, fragment_mz_library, fragment_intensity_library,
                                    fragment_types, fragment_numbers);
}

// ---------------------------------------------------------------------------
// Correlation and array helpers

std::vector<double> cosine_similarity_a1_core(std::span<const float> template_intensity,
                                              const bind::View<const float, 2>& fragments_intensity) {
    const auto& F = fragments_intensity;
    const int64_t n_rows = F.shape[0], n_cols = F.shape[1];
    // The template norm covers its full length, even where it is longer than a row, while the dot
    // product uses just the first n_cols entries.
    float tt = 0.0f;
    for (float v : template_intensity) tt += v * v;
    const float norm_t = std::sqrt(tt);
    if (n_cols > 0 && n_rows > 0) bind::check_index(static_cast<uint64_t>(n_cols - 1), template_intensity.size());
    std::vector<double> out = sized_vector<double>(static_cast<uint64_t>(n_rows));
    for (int64_t i = 0; i < n_rows; ++i) {
        float dot = 0.0f, sq = 0.0f;
        for (int64_t j = 0; j < n_cols; ++j) {
            const float v = F(i, j);
            dot += v * template_intensity[static_cast<size_t>(j)];
            sq += v * v;
        }
        // The 1e-4 gives 0 for an all-zero row or template. It also lowers small products
        // slightly: two identical unit vectors score about 0.9999.
        out[static_cast<size_t>(i)] =
            static_cast<double>(dot) / (static_cast<double>(std::sqrt(sq) * norm_t) + 1e-4);
    }
    return out;
}

std::vector<int64_t> tile_core(std::span<const int64_t> a, uint64_t n) {
    // Checked before allocating: a wrapped product would size a short buffer.
    const uint64_t total = bind::checked_mul(a.size(), n);
    bind::checked_bytes(total, sizeof(int64_t));
    std::vector<int64_t> out;
    out.reserve(static_cast<size_t>(total));
    // [1, 2] with n = 3 gives [1, 2, 1, 2, 1, 2]. The test for an empty a ends the loop at once;
    // otherwise a huge n, which passes the size check when a is empty, would be counted through.
    for (uint64_t i = 0; i < n && !a.empty(); ++i) out.insert(out.end(), a.begin(), a.end());
    return out;
}

std::vector<float> weighted_mean_a1_core(const bind::View<const float, 2>& array,
                                         const bind::View<const float, 2>& weight_mask) {
    const int64_t n_rows = array.shape[0], n_cols = array.shape[1];
    if (n_rows > 0 && n_cols > 0) {
        // Only the last row and column are tested, which covers all others. A larger mask is
        // accepted and its surplus ignored.
        bind::check_index(static_cast<uint64_t>(n_rows - 1), static_cast<uint64_t>(weight_mask.shape[0]));
        bind::check_index(static_cast<uint64_t>(n_cols - 1), static_cast<uint64_t>(weight_mask.shape[1]));
    }
    std::vector<float> out = sized_vector<float>(static_cast<uint64_t>(n_rows));
    for (int64_t i = 0; i < n_rows; ++i) {
        double num = 0.0, den = 0.0;
        for (int64_t j = 0; j < n_cols; ++j) {
            const float w = weight_mask(i, j);
            // Weights that are not positive, NaN included, drop the cell from both sums. Values 2
            // and 4 with weights 1 and 3 give 14 / 4 = 3.5.
            if (!(w > 0.0f)) continue;
            num += static_cast<double>(array(i, j) * w);
            den += static_cast<double>(w);
        }
        // A row without a positive weight is left as allocated, avoiding 0/0.
        if (den > 0.0) out[static_cast<size_t>(i)] = static_cast<float>(num / den);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Fragment mobility correlation

MobilityCorrelation fragment_mobility_correlation_core(const bind::View<const float, 3>& fragments_scan_profile,
                                                       const bind::View<const float, 2>& template_scan_profile,
                                                       std::span<const float> observation_importance,
                                                       std::span<const float> fragment_intensity) {
    const auto& F = fragments_scan_profile;
    const int64_t n_fragments = F.shape[0], n_obs = F.shape[1], n_scans = F.shape[2];
    if (F.empty()) return {0.0, 0.0};  // no fragment has a positive value, however many there are
    // Collects the fragments with at least one positive value in any observation, in ascending
    // order. All later steps index by position k in this list, and kept[k] leads back to the input
    // row.
    std::vector<int64_t> kept;
    for (int64_t f = 0; f < n_fragments; ++f) {
        bool positive = false;
        for (int64_t o = 0; o < n_obs && !positive; ++o)
            for (int64_t s = 0; s < n_scans; ++s)
                if (F(f, o, s) > 0.0f) {
                    positive = true;
                    break;
                }
        if (positive) kept.push_back(f);
    }
    const int64_t K = static_cast<int64_t>(kept.size());
    // With fewer than three profiles both correlations are reported as 0.
    if (K < 3) return {0.0, 0.0};
    // kept is ascending, so checking its last entry covers every fragment used below. The
    // intensities of dropped fragments need not exist beyond that.
    bind::check_index(static_cast<uint64_t>(kept.back()), fragment_intensity.size());
    bind::check_index(static_cast<uint64_t>(n_obs - 1), observation_importance.size());
    bind::check_index(static_cast<uint64_t>(n_obs - 1), static_cast<uint64_t>(template_scan_profile.shape[0]));
    bind::check_index(static_cast<uint64_t>(n_scans - 1), static_cast<uint64_t>(template_scan_profile.shape[1]));

    float S = 0.0f;
    for (int64_t f : kept) S += fragment_intensity[static_cast<size_t>(f)];
    std::vector<double> norm(static_cast<size_t>(K));
    for (int64_t k = 0; k < K; ++k)
        norm[static_cast<size_t>(k)] = static_cast<double>(fragment_intensity[static_cast<size_t>(kept[k])] / S);

    // Double copies of the kept profiles and of the template.
    const size_t per = static_cast<size_t>(n_obs * n_scans);
    NdArray<double, 3> P;
    P.shape = {K, n_obs, n_scans};
    P.strides = {n_obs * n_scans, n_scans, 1};
    P.values.resize(static_cast<size_t>(K) * per);
    for (int64_t k = 0; k < K; ++k)
        for (int64_t o = 0; o < n_obs; ++o)
            for (int64_t s = 0; s < n_scans; ++s)
                P.values[static_cast<size_t>(k) * per + static_cast<size_t>(o * n_scans + s)] = F(kept[k], o, s);
    NdArray<double, 3> T;
    // The template is shaped as a block with a single fragment, so that it can be passed as the
    // second operand of the correlation with the kept profiles.
    T.shape = {1, n_obs, n_scans};
    T.strides = {n_obs * n_scans, n_scans, 1};
    T.values.resize(per);
    for (int64_t o = 0; o < n_obs; ++o)
        for (int64_t s = 0; s < n_scans; ++s)
            T.values[static_cast<size_t>(o * n_scans + s)] = template_scan_profile(o, s);

    const CubeF32 C = fragment_correlation_core(P.view());
    const size_t uk = static_cast<size_t>(K);
    std::vector<double> R(uk * uk, 0.0);
    for (int64_t o = 0; o < n_obs; ++o) {
        const double w = static_cast<double>(observation_importance[static_cast<size_t>(o)]);
        // C holds one K x K matrix per observation, the observations one after another. R becomes
        // their importance-weighted sum.
        const float* c = C.values.data() + static_cast<size_t>(o) * uk * uk;
        for (size_t e = 0; e < uk * uk; ++e) R[e] = R[e] + static_cast<double>(c[e]) * w;
    }
    double total = 0.0;
    for (size_t i = 0; i < uk; ++i) {
        double row = 0.0;
        // Each fragment's correlations with all kept fragments, itself included, are averaged by
        // library intensity. The rows are then averaged evenly, which is where the division by K
        // comes from.
        for (size_t j = 0; j < uk; ++j) row += norm[j] * R[i * uk + j];
        total += row;
    }
    MobilityCorrelation out{};
    out.fragment_scan_correlation = total / static_cast<double>(K);

    const CubeF32 D = fragment_correlation_different_core(P.view(), T.view());
    double tsc = 0.0;
    // D holds one value per observation and fragment. Here the fragments are weighted by norm,
    // whose sum is about 1, so no division by K follows.
    for (size_t i = 0; i < uk; ++i) {
        double ti = 0.0;
        for (int64_t o = 0; o < n_obs; ++o)
            ti += static_cast<double>(D.values[static_cast<size_t>(o) * uk + i]) *
                  static_cast<double>(observation_importance[static_cast<size_t>(o)]);
        tsc += norm[i] * ti;
    }
    out.template_scan_correlation = tsc;
    return out;
}

// ---------------------------------------------------------------------------
// Detectable fragment features

DetectableFragmentFeatures detectable_fragment_features_core(const bind::View<const float, 2>& fragment_xics,
                                                             std::span<const float> predicted_fragment_intensities,
                                                             float ms2_detection_floor, uint64_t apex_search_start,
                                                             uint64_t apex_search_stop) {
    const auto& X = fragment_xics;
    const int64_t n_fragments = X.shape[0], n_frames = X.shape[1];
    // All three features start at 0, and the early returns below hand them back like that.
    DetectableFragmentFeatures out{};
    float pmax = 0.0f;
    for (float p : predicted_fragment_intensities)
        if (p > pmax) pmax = p;
    // Rejects no fragments, an empty or reversed search range, a range past the last frame, and
    // predictions without a positive value. The range is compared as unsigned before the casts
    // below, so these cannot overflow.
    if (n_fragments == 0 || apex_search_start >= apex_search_stop ||
        apex_search_stop > static_cast<uint64_t>(n_frames) || !(pmax > 0.0f))
        return out;
    const int64_t start = static_cast<int64_t>(apex_search_start), stop = static_cast<int64_t>(apex_search_stop);

    int64_t apex = start;
    float best = -kInfF;
    for (int64_t c = start; c < stop; ++c) {
        float total = 0.0f;
        for (int64_t r = 0; r < n_fragments; ++r) total += X(r, c);
        // The apex is the frame with the largest summed intensity; the strict comparison keeps the
        // earliest of equal frames. A NaN total compares false and is passed over.
        if (total > best) best = total, apex = c;
    }
    // Frames apex - 1 to apex + 1, cut at the ends of the XIC: apex 5 gives 4 to 6, apex 0 gives 0
    // and 1. The window may reach one frame outside the search range.
    const int64_t lo = std::max<int64_t>(apex - 1, 0), hi = std::min<int64_t>(apex + 2, n_frames);

    // Every later step reads one prediction per row.
    bind::check_index(static_cast<uint64_t>(n_fragments - 1), predicted_fragment_intensities.size());
    const size_t un = static_cast<size_t>(n_fragments);
    std::vector<float> pn(un), peak(un), ratios;
    for (size_t r = 0; r < un; ++r) {
        // Scaled by the largest prediction, so the strongest fragment has 1 and M below reads as
        // the intensity expected for that fragment.
        pn[r] = predicted_fragment_intensities[r] / pmax;
        float pk = 0.0f;
        for (int64_t c = lo; c < hi; ++c) {
            const float v = X(static_cast<int64_t>(r), c);
            if (v > pk) pk = v;
        }
        peak[r] = pk;
    }
    // Only fragments both seen and predicted give a ratio; a predicted value of 0 would divide by
    // zero.
    for (size_t r = 0; r < un; ++r)
        if (peak[r] > 0.0f && pn[r] > 0.0f) ratios.push_back(peak[r] / pn[r]);
    if (ratios.empty()) return out;
    // The median makes the scale robust: one fragment with interference and a huge ratio barely
    // moves it.
    const float M = median_f32(ratios);

    float H = 0.0f, I = 0.0f;
    double dot = 0.0, ss_peak = 0.0, ss_pred = 0.0;
    for (size_t r = 0; r < un; ++r) {
        // M * pn is the intensity expected in this run. With M = 1000 and a floor of 50, a
        // fragment at 0.04 is expected at 40 and skipped, while one at 0.1 is expected at 100 and
        // counted.
        if (pn[r] <= 0.0f || ms2_detection_floor > M * pn[r]) continue;
        H += 1.0f;
        if (peak[r] > 0.0f) I += 1.0f;
        const double dp = static_cast<double>(pn[r]), dk = static_cast<double>(peak[r]);
        dot += dp * dk;
        ss_peak += dk * dk;
        ss_pred += dp * dp;
    }
    out.log_median_intensity_ratio = std::log10(M + 1.0f);
    if (H > 0.0f) out.detected_fraction = I / H;
    // At least two expected fragments are required, because the cosine of a single positive pair
    // is 1 whatever the intensities.
    if (H >= 2.0f && ss_peak > 0.0 && ss_pred > 0.0)
        out.detectable_cosine_similarity = static_cast<float>(dot / (std::sqrt(ss_peak) * std::sqrt(ss_pred)));
    return out;
}

// ---------------------------------------------------------------------------
// Wrappers

namespace {

// Hands a result to Python without copying its elements. The vector moves to the heap and is
// passed along with a deleter, so the memory can outlive this call.
template <class T, int N>
PyObject* nd_to_array(NdArray<T, N>&& a) {
    auto* owned = new std::vector<T>(std::move(a.values));
    int64_t strides[N];
    // NdArray strides count elements, whereas NumPy expects bytes.
    for (int d = 0; d < N; ++d) strides[d] = a.strides[d] * static_cast<int64_t>(sizeof(T));
    void* data = owned->empty() ? nullptr : owned->data();
    return bind::wrap_buffer(bind::dtype_of<T>(), data, N, a.shape.data(), strides, owned,
                             [](void* p) { delete static_cast<std::vector<T>*>(p); });
}

PyObject* or_envelope_1d(bind::Args& a) {
    auto x = a.read<float, 2>("x");
    return nd_to_array(or_envelope_1d_core(x));
}
constexpr const char* kOrEnvelope1dDoc =
    "or_envelope_1d(x)\n--\n\n"
    "Port of `features.or_envelope_1d`.";

PyObject* or_envelope_2d(bind::Args& a) {
    auto x = a.read<float, 3>("x");
    return nd_to_array(or_envelope_2d_core(x));
}
constexpr const char* kOrEnvelope2dDoc =
    "or_envelope_2d(x)\n--\n\n"
    "Port of `features.or_envelope_2d`.";

PyObject* center_envelope_1d(bind::Args& a) {
    // Opened for writing because the core changes the caller's array in place; the Python function
    // returns None.
    auto x = a.write<float, 2>("x");
    center_envelope_1d_core(x);
    return bind::none();
}
constexpr const char* kCenterEnvelope1dDoc =
    "center_envelope_1d(x)\n--\n\n"
    "Port of `features.center_envelope_1d`.";

PyObject* get_pearson_correlation(bind::Args& a) {
    auto x = a.read<float, 1>("fragment_area_norm");
    auto y = a.read<float, 1>("fragment_intensity_norm");
    auto xs = x.span();
    auto ys = y.span();
    return bind::to_py(get_pearson_correlation_core(xs, ys));
}
constexpr const char* kGetPearsonCorrelationDoc =
    "get_pearson_correlation(fragment_area_norm, fragment_intensity_norm)\n--\n\n"
    "Port of `features.get_pearson_correlation`.";

PyObject* tile(bind::Args& a) {
    auto values = a.read<int64_t, 1>("a");
    const uint64_t n = a.u64("n");
    auto v = values.span();
    return bind::to_array(tile_core(v, n));
}
constexpr const char* kTileDoc =
    "tile(a, n)\n--\n\n"
    "Port of `features.tile`.";

PyObject* weighted_mean_a1(bind::Args& a) {
    auto array = a.read<float, 2>("array");
    auto weights = a.read<float, 2>("weight_mask");
    return bind::to_array(weighted_mean_a1_core(array, weights));
}
constexpr const char* kWeightedMeanA1Doc =
    "weighted_mean_a1(array, weight_mask)\n--\n\n"
    "Port of `features.weighted_mean_a1`.";

PyObject* cosine_similarity_a1(bind::Args& a) {
    auto t = a.read<float, 1>("template_intensity");
    auto f = a.read<float, 2>("fragments_intensity");
    auto ts = t.span();
    return bind::to_array(cosine_similarity_a1_core(ts, f));
}
constexpr const char* kCosineSimilarityA1Doc =
    "cosine_similarity_a1(template_intensity, fragments_intensity)\n--\n\n"
    "Port of `features.cosine_similarity_a1`.";

PyObject* weighted_center_of_mass_1d(bind::Args& a) {
    auto dense = a.read<float, 3>("dense_representation");
    CenterOfMass c = weighted_center_of_mass_1d_core(dense);
    // The scan array is held in a Ref while the frame array is converted. Both are then released
    // into the tuple, scan first.
    bind::Ref scan = bind::Ref::steal(bind::to_array(std::move(c.scan_center_of_mass)));
    bind::Ref frame = bind::Ref::steal(bind::to_array(std::move(c.frame_center_of_mass)));
    return bind::tuple({scan.release(), frame.release()});
}
constexpr const char* kWeightedCenterOfMass1dDoc =
    "weighted_center_of_mass_1d(dense_representation)\n--\n\n"
    "Port of `features.weighted_center_of_mass_1d`.";

PyObject* weighted_center_mean_2d(bind::Args& a) {
    auto dense = a.read<float, 4>("dense_representation");
    auto scan_center = a.read<float, 2>("scan_center");
    auto frame_center = a.read<float, 2>("frame_center");
    return nd_to_array(weighted_center_mean_2d_core(dense, scan_center, frame_center));
}
constexpr const char* kWeightedCenterMean2dDoc =
    "weighted_center_mean_2d(dense_representation, scan_center, frame_center)\n--\n\n"
    "Port of `features.weighted_center_mean_2d`.";

PyObject* precursor_features(bind::Args& a) {
    auto mz = a.read<float, 1>("isotope_mz");
    auto intensity = a.read<float, 1>("isotope_intensity");
    auto dense = a.read<float, 5>("dense_precursors");
    auto importance = a.read<float, 1>("observation_importance");
    auto mzs = mz.span();
    auto ints = intensity.span();
    auto imp = importance.span();
    // The core works on float64, but the values arrive as float32: near m/z 500 their spacing is
    // about 0.00003, or 0.06 ppm, which limits how exact the mass errors can be here.
    const std::vector<double> mz64(mzs.begin(), mzs.end());
    const PrecursorFeatures f = precursor_features_core(mz64, ints, dense, imp);
    using bind::to_py;
    // Callers unpack this nested tuple by position, so the grouping and order are part of the
    // interface: weighted sums, observed m/z, mass errors, centre means, correlations.
    return bind::tuple({
        bind::tuple({to_py(f.weighted_mono_intensity), to_py(f.weighted_top_intensity),
                     to_py(f.weighted_intensity_sum), to_py(f.weighted_library_dot)}),
        to_py(f.observed_precursor_mz),
        bind::tuple({to_py(f.mass_error_ppm), to_py(f.abs_mass_error_ppm)}),
        bind::tuple({to_py(f.centre_mono_intensity), to_py(f.centre_top_intensity), to_py(f.centre_intensity_sum),
                     to_py(f.centre_library_dot)}),
        bind::tuple({to_py(f.total_isotope_correlation), to_py(f.centre_isotope_correlation)}),
    });
}
constexpr const char* kPrecursorFeaturesDoc =
    "precursor_features(isotope_mz, isotope_intensity, dense_precursors, observation_importance)\n--\n\n"
    "Port of `features.precursor_features`.";

PyObject* fragment_mobility_correlation(bind::Args& a) {
    auto profile = a.read<float, 3>("fragments_scan_profile");
    auto tmpl = a.read<float, 2>("template_scan_profile");
    auto importance = a.read<float, 1>("observation_importance");
    auto intensity = a.read<float, 1>("fragment_intensity");
    auto imp = importance.span();
    auto fi = intensity.span();
    const MobilityCorrelation c = fragment_mobility_correlation_core(profile, tmpl, imp, fi);
    return bind::tuple({bind::to_py(c.fragment_scan_correlation), bind::to_py(c.template_scan_correlation)});
}
constexpr const char* kFragmentMobilityCorrelationDoc =
    "fragment_mobility_correlation(fragments_scan_profile, template_scan_profile, observation_importance, "
    "fragment_intensity)\n--\n\n"
    "Port of `features.fragment_mobility_correlation`.";

PyObject* calculate_additional_features(bind::Args& a) {
    auto xic = a.read<float, 4>("xic_matrix");
    auto mzm = a.read<float, 4>("mz_matrix");
    auto mz_lib = a.read<double, 1>("fragment_mz_library");
    auto int_lib = a.read<float, 1>("fragment_intensity_library");
    auto types = a.read<int32_t, 1>("fragment_types");
    auto numbers = a.read<int32_t, 1>("fragment_numbers");
    auto ml = mz_lib.span();
    auto il = int_lib.span();
    auto ty = types.span();
    auto nu = numbers.span();
    const AdditionalFeatures f = calculate_additional_features_core(xic, mzm, ml, il, ty, nu);
    using bind::to_py;
    // Positional like the other tuples: correlation statistics, counts from the highest threshold
    // down, hyperscores, log intensities, ladders.
    return bind::tuple({
        bind::tuple({to_py(f.correlation_mean), to_py(f.correlation_median), to_py(f.correlation_std)}),
        bind::tuple({to_py(f.n_correlation_gt_095), to_py(f.n_correlation_gt_090), to_py(f.n_correlation_gt_080),
                     to_py(f.n_correlation_gt_050), to_py(f.n_correlation_gt_0)}),
        bind::tuple({to_py(f.hyperscore_observed), to_py(f.hyperscore_library), to_py(f.hyperscore_mass_weighted)}),
        bind::tuple({to_py(f.log10_b_intensity), to_py(f.log10_y_intensity)}),
        bind::tuple({to_py(f.longest_b_ladder), to_py(f.longest_y_ladder)}),
    });
}
constexpr const char* kCalculateAdditionalFeaturesDoc =
    "calculate_additional_features(xic_matrix, mz_matrix, fragment_mz_library, fragment_intensity_library, "
    "fragment_types, fragment_numbers)\n--\n\n"
    "Port of `features.calculate_additional_features`.";

PyObject* detectable_fragment_features(bind::Args& a) {
    auto xics = a.read<float, 2>("fragment_xics");
    auto predicted = a.read<float, 1>("predicted_fragment_intensities");
    const float floor = a.f32("ms2_detection_floor");
    const uint64_t start = a.u64("apex_search_start");
    const uint64_t stop = a.u64("apex_search_stop");
    auto pred = predicted.span();
    // The core would fault on too few predictions but accept too many, and a surplus one could
    // become the maximum that all others are scaled by. Equal lengths are therefore required here.
    if (static_cast<int64_t>(pred.size()) != xics.shape[0])
        bind::value_error("fragment_xics rows must match predicted_fragment_intensities");
    const DetectableFragmentFeatures f = detectable_fragment_features_core(xics, pred, floor, start, stop);
    return bind::to_array(
        std::vector<float>{f.log_median_intensity_ratio, f.detected_fraction, f.detectable_cosine_similarity});
}
constexpr const char* kDetectableFragmentFeaturesDoc =
    "detectable_fragment_features(fragment_xics, predicted_fragment_intensities, ms2_detection_floor, "
    "apex_search_start, apex_search_stop)\n--\n\n"
    "Detectability features of (n_fragments, n_frames) fragment XICs against the predicted fragment "
    "intensities, with the apex searched in frames apex_search_start..apex_search_stop: a float32 array "
    "[log_median_intensity_ratio, detected_fraction, detectable_cosine_similarity].";

}  // namespace

// Registers the wrappers with their docstrings. The Python names come from the function given as
// template argument, so renaming a wrapper changes the interface.
void init_features_module(bind::Module& m) {
    m.def<or_envelope_1d>(kOrEnvelope1dDoc);
    m.def<or_envelope_2d>(kOrEnvelope2dDoc);
    m.def<center_envelope_1d>(kCenterEnvelope1dDoc);
    m.def<get_pearson_correlation>(kGetPearsonCorrelationDoc);
    m.def<tile>(kTileDoc);
    m.def<weighted_mean_a1>(kWeightedMeanA1Doc);
    m.def<cosine_similarity_a1>(kCosineSimilarityA1Doc);
    m.def<weighted_center_of_mass_1d>(kWeightedCenterOfMass1dDoc);
    m.def<weighted_center_mean_2d>(kWeightedCenterMean2dDoc);
    m.def<precursor_features>(kPrecursorFeaturesDoc);
    m.def<fragment_mobility_correlation>(kFragmentMobilityCorrelationDoc);
    m.def<calculate_additional_features>(kCalculateAdditionalFeaturesDoc);
    m.def<detectable_fragment_features>(kDetectableFragmentFeaturesDoc);
}
