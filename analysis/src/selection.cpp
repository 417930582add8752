// Submodule `selection`: candidate selection. For every library precursor,
// its isotope and fragment chromatograms are gathered from the spectra index,
// smoothed and scored, and the best few peaks are kept in a `CandidateBatch`.
#include "selection.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <variant>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "candidate_batch.hpp"
#include "features.hpp"
#include "fft.hpp"
#include "ms.hpp"
#include "numeric.hpp"
#include "pool.hpp"
#include "precursor_batch.hpp"
#include "submodules.hpp"
#include "xic_loader.hpp"

namespace sel {

namespace {

// SIMD vectors of four f32 lanes and of four u32 lanes (masks, bits).
using v4f = float __attribute__((vector_size(16)));
using v4u = uint32_t __attribute__((vector_size(16)));

// Wrapping 64-bit arithmetic (done unsigned, read back signed).
inline int64_t wadd(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
// Signed overflow is undefined in C++, so the window arithmetic below goes through unsigned values
// and back. Extreme tolerances or sizes from the caller then wrap to some defined number, for
// example wsub(INT64_MIN, 1) is INT64_MAX, and the clamps and index checks that follow deal with
// the result.
inline int64_t wsub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }
inline int64_t wmul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }

// ceil(a / b) in f64, saturated to i64, times b (wrapping): a length rounded up
// to whole blocks. A zero block length gives 0.
inline int64_t round_up_blocks(int64_t a, int64_t b) {
    // The quotient is rounded up before it is multiplied back: a = 10, b = 4 gives 2.5, then 3
    // blocks, then 12. With b = 0 the quotient is infinite or NaN, and the product below is 0
    // whatever the cast returns. A negative a rounds towards zero, so -10 with b = 4 gives -8.
    const auto blocks = bind::saturating_cast<int64_t>(std::ceil(static_cast<double>(a) / static_cast<double>(b)));
    return wmul(blocks, b);
}

// Signed division with the divisor tested first: zero is the panic, and
// INT64_MIN / -1 wraps instead of trapping.
inline int64_t checked_div(int64_t a, int64_t b) {
    // A zero divisor raises a bind fault that can be caught, where the plain integer division
    // would be undefined and usually ends the process.
    if (b == 0) bind::panic("attempt to divide by zero");
    // INT64_MIN / -1 does not fit in 64 bits, so this divisor is turned into a wrapping negation.
    // Other divisors use the built-in division, which truncates towards zero.
    if (b == -1) return wsub(0, a);
    return a / b;
}

}  // namespace

// Gives the index of the first value that is not below x, for an ascending array: on {1, 2, 3}, x
// = 2 gives 1, x = 2.5 gives 2 and x = 9 gives 3, the size. The values are widened for the
// comparison, so x is not rounded to float32 first. Callers must expect the size itself as a
// result.
size_t lower_bound_f64(std::span<const float> a, double x) {
    return xic::partition_count(a.data(), a.size(), [&](float v) { return x > static_cast<double>(v); });
}

// The same search with the comparison in float32. Callers that round their bound to float first,
// as get_frame_limits_core does, must use this form: comparing the unrounded double could put a
// value that sits on the bound on the other side.
size_t lower_bound_f32(std::span<const float> a, float x) {
    return xic::partition_count(a.data(), a.size(), [&](float v) { return x > v; });
}

// ---------------------------------------------------------------------------
// Retention-time range and frame limits

std::pair<float, float> get_rt_range_core(double center_rt, double rt_tolerance, std::span<const float> all_rts,
                                          int64_t min_n_rt_points, int64_t multiply_alignment,
                                          int64_t n_rts_per_cycle) {
    // Works on indices and turns them into times at the end. With times 0 .. 99, centre 50 and
    // tolerance 2, the search gives start 48 and stop 52, so found is 4. With min_n_rt_points 3,
    // n_rts_per_cycle 2 and multiply_alignment 2, target is 6 and the block 4, so total is 8 and
    // to_add 4. Half of that goes to the left: start 46, stop 54.
    const auto n = static_cast<int64_t>(all_rts.size());
    int64_t start = static_cast<int64_t>(lower_bound_f64(all_rts, center_rt - rt_tolerance));
    int64_t stop = static_cast<int64_t>(lower_bound_f64(all_rts, center_rt + rt_tolerance));
    const int64_t found = stop - start;
    const int64_t target = std::max(wmul(min_n_rt_points, n_rts_per_cycle), found);
    // One block is multiply_alignment whole cycles, so a window that is not cut by the grid holds
    // a whole number of cycles. The minimum in target is also counted in cycles and is scaled to
    // points in the line above.
    const int64_t total = round_up_blocks(target, wmul(multiply_alignment, n_rts_per_cycle));
    const int64_t to_add = wsub(total, found);
    // Nothing is added when the points found already fill whole blocks, and also when the block
    // length is 0 and total therefore 0. The search can return n for stop when the tolerance
    // reaches past the last time, so stop is still pulled back to a valid index.
    if (to_add <= 0) {
        stop = std::min(stop, n - 1);
    } else {
        // An odd to_add leaves its extra point on the right, because half is truncated and stop is
        // derived from start plus total. Deriving stop from the clamped start also makes the
        // window slide right at the beginning of the grid: centre 1 in the example gives start 0
        // and stop 8.
        const int64_t half = to_add / 2;
        start = std::max(wsub(start, half), int64_t{0});
        stop = wadd(start, total);
        // At the end of the grid stop is fixed to the last index and start moves left to recover
        // the length. With centre 97 in the example, start 93 and stop 101 become stop 99 and then
        // start 91. A grid shorter than total ends with start 0 and a shorter window.
        if (stop > n - 1) {
            stop = n - 1;
            if (wsub(stop, start) < total) start = std::max(wsub(stop, total), int64_t{0});
        }
    }
    // The casts turn a negative index into a huge one, so one comparison covers both ends. An
    // empty grid arrives here with stop at -1 and start at 0 and is reported as a fault by the
    // first check instead of being read.
    bind::check_index(static_cast<uint64_t>(start), all_rts.size());
    bind::check_index(static_cast<uint64_t>(stop), all_rts.size());
    return {all_rts[static_cast<size_t>(start)], all_rts[static_cast<size_t>(stop)]};
}

// Returns frame numbers of the form cycle * n_cycles + 1, so the division by n_cycles in the
// caller recovers the cycle. Take frames at times 0 .. 100, n_cycles 10, rt 50 and tolerance 12:
// first is 39 and last_index 63, so the cycles run from 3 to 6. With min_size and optimize_size 4
// the size becomes 4 cycles and the result is (31, 71).
std::pair<int64_t, int64_t> get_frame_limits_core(float rt, double rt_tolerance, std::span<const float> rts,
                                                  int64_t n_cycles, int64_t optimize_size, int64_t min_size) {
    // Both bounds are computed in double and then rounded to float32, the type of the frame times,
    // and the search below compares in float32. Rounding once here keeps a frame that lies on the
    // bound on a predictable side.
    const auto lo = static_cast<float>(static_cast<double>(rt) - rt_tolerance);
    const auto hi = static_cast<float>(rt_tolerance + static_cast<double>(rt));
    const auto n = static_cast<int64_t>(rts.size());
    // An empty rts leaves both positions at 1, which is what the search plus one would give for a
    // bound at or below the first time.
    int64_t first = 1, last_index = 1;
    if (n > 0) {
        first = static_cast<int64_t>(lower_bound_f32(rts, lo)) + 1;
        last_index = static_cast<int64_t>(lower_bound_f32(rts, hi)) + 1;
    }
    // The last cycle boundary that fits. Frame 0 stands before the first cycle, so 101 frames with
    // 10 per cycle give (101 - 1) / 10 = 10 whole cycles. A zero n_cycles is the panic of
    // checked_div here, before the other divisions.
    const int64_t max_cycle = checked_div(n - 1, n_cycles);
    const int64_t cycle_start = checked_div(first, n_cycles);
    const int64_t cycle_stop = checked_div(last_index, n_cycles);
    const int64_t span = std::max(wsub(cycle_stop, cycle_start), min_size);
    const int64_t size = round_up_blocks(span, optimize_size);
    const int64_t end = wadd(cycle_start, size);
    const int64_t stop_cycle = std::min(end, max_cycle);
    int64_t start_cycle = cycle_start;
    // A window that runs past the last cycle is moved back as a whole. With optimize_size 8 in the
    // example, end is 3 + 8 = 11, above 10, so stop_cycle is 10 and start_cycle 2, giving (21,
    // 101). The stop frame can thus equal the number of frames, and a caller that indexes with it
    // has to clamp.
    if (end > max_cycle) {
        const int64_t moved = wsub(max_cycle, size);
        // When the run is shorter than the window, the start is 0 or 1, whichever leaves an even
        // number of cycles. For max_cycle 5 and size 8 the window is cycles 1 to 5, four in all;
        // for max_cycle 10 and size 16 it is 0 to 10.
        start_cycle = moved >= 0 ? moved : (max_cycle & 1);
    }
    return {wadd(wmul(n_cycles, start_cycle), 1), wadd(wmul(n_cycles, stop_cycle), 1)};
}

// ---------------------------------------------------------------------------
// Selection parameters

namespace {

// The fragments that take part: cardinality below 2 with exclude_shared_ions
// (over the shorter of the two lists), else all.
std::vector<float> kept_fragments(std::span<const uint8_t> cardinality, std::span<const float> fragment_mzs,
                                  bool exclude_shared_ions) {
    // Without the filter the cardinalities are not looked at, so their length does not matter in
    // that case.
    if (!exclude_shared_ions) return std::vector<float>(fragment_mzs.begin(), fragment_mzs.end());
    std::vector<float> out;
    out.reserve(4);
    // A fragment without a cardinality entry is dropped when the filter is on. The survivors keep
    // their order, which collect_fragment_weights relies on to line its weights up with this list:
    // cardinalities {1, 2, 1} keep fragments 0 and 2.
    const size_t n = std::min(cardinality.size(), fragment_mzs.size());
    for (size_t j = 0; j < n; ++j)
        if (cardinality[j] < 2) out.push_back(fragment_mzs[j]);
    return out;
}

// (scan_start, scan_stop) around the mobility on the scan grid.
std::pair<int64_t, int64_t> scan_window(std::span<const float> mobilities, float mobility, double mobility_tolerance,
                                        int64_t optimize_size) {
    // An empty mobility grid gives a maximum index of -1. The upper mobility bound is passed
    // before the lower one, and swapping the two arguments would turn the window round.
    const int64_t scan_max_index = static_cast<int64_t>(mobilities.size()) - 1;
    return get_scan_indices_values(mobility_tolerance + static_cast<double>(mobility),
                                   static_cast<double>(mobility) - mobility_tolerance, mobilities, scan_max_index,
                                   optimize_size);
}

std::vector<double> isotope_ladder(double mz, int64_t charge, uint64_t n_isotopes, uint64_t top_k_precursors,
                                   double delta_c12_c13) {
    // The shorter of the two counts decides the ladder's length: 4 isotopes with top_k_precursors
    // 3 give 3 entries. Callers cast top_k_precursors from a signed number, so a negative one
    // arrives as a huge value and the number of isotopes wins. A count of 0 gives an empty query,
    // which the two roads treat differently.
    return construct_isotope_mzs_values(mz, charge, std::min(n_isotopes, top_k_precursors), delta_c12_c13);
}

}  // namespace

std::optional<SelectionParameters> setup_selection_parameters_core(
    std::span<const float> reference_rts, std::span<const float> mobilities, int64_t charge, float rt, float mobility,
    double mz, uint64_t n_isotopes, std::span<const uint8_t> fragment_cardinality, std::span<const float> fragment_mzs,
    int64_t optimize_size, double rt_tolerance, double mobility_tolerance, uint64_t top_k_precursors,
    bool exclude_shared_ions, int64_t kernel_size, int64_t cycle_len, double delta_c12_c13) {
    // The fragments are filtered before anything else, so a precursor that fails the minimum of
    // four costs no range search. The caller sees nullopt as a row without candidates and not as
    // an error.
    std::vector<float> kept = kept_fragments(fragment_cardinality, fragment_mzs, exclude_shared_ions);
    if (kept.size() < 4) return std::nullopt;
    SelectionParameters p;
    p.isotope_mzs = isotope_ladder(mz, charge, n_isotopes, top_k_precursors, delta_c12_c13);
    p.fragment_mzs = std::move(kept);
    // The argument roles change here: kernel_size becomes the minimum number of cycles and
    // optimize_size the number of cycles per block. A full window is therefore at least as long as
    // the kernel, unless the run itself is shorter. The result is a pair of times and not indices,
    // because the spectra windows are searched by time.
    std::tie(p.rt_start, p.rt_stop) = get_rt_range_core(static_cast<double>(rt), rt_tolerance, reference_rts,
                                                        kernel_size, optimize_size, cycle_len);
    std::tie(p.scan_start, p.scan_stop) = scan_window(mobilities, mobility, mobility_tolerance, optimize_size);
    p.scan_max_index = static_cast<int64_t>(mobilities.size()) - 1;
    return p;
}

std::optional<TimsSelectionParameters> tims_setup_selection_parameters_core(
    std::span<const float> reference_rts, std::span<const float> mobilities, int64_t charge, float rt, float mobility,
    double mz, uint64_t n_isotopes, std::span<const uint8_t> fragment_cardinality, std::span<const float> fragment_mzs,
    int64_t n_cycles, int64_t optimize_size, double rt_tolerance, double mobility_tolerance,
    uint64_t top_k_precursors, bool exclude_shared_ions, int64_t kernel_size, double delta_c12_c13) {
    // The filter and the minimum of four fragments are the same as on the retention-time road, so
    // both roads skip the same precursors for the same settings.
    std::vector<float> kept = kept_fragments(fragment_cardinality, fragment_mzs, exclude_shared_ions);
    if (kept.size() < 4) return std::nullopt;
    TimsSelectionParameters p;
    p.isotope_mzs = isotope_ladder(mz, charge, n_isotopes, top_k_precursors, delta_c12_c13);
    p.fragment_mzs = std::move(kept);
    // The window is kept as frame numbers here, with kernel_size as the smallest number of cycles
    // and optimize_size as the rounding block. The stop frame may be one past the last frame,
    // which is why frame_max_index is handed on for the clamping of results.
    std::tie(p.frame_start, p.frame_stop) =
        get_frame_limits_core(rt, rt_tolerance, reference_rts, n_cycles, optimize_size, kernel_size);
    p.frame_max_index = static_cast<int64_t>(reference_rts.size()) - 1;
    std::tie(p.scan_start, p.scan_stop) = scan_window(mobilities, mobility, mobility_tolerance, optimize_size);
    p.scan_max_index = static_cast<int64_t>(mobilities.size()) - 1;
    return p;
}

// ---------------------------------------------------------------------------
// Score maps

bind::View<const float, 2> ScoreMap::view() const {
    // The view borrows the map's storage in row-major order, so it is valid until data is resized
    // or the map goes away.
    bind::View<const float, 2> v;
    v.data = data.data();
    v.shape = {rows, cols};
    v.strides = {cols, 1};
    return v;
}

// Sums logf(x + 1) over the ions of channel 0 of a (channel, ion, row, column) block, adding each
// ion into the same map. Further channels are not read. Two ions with values 0 and 1 in a cell
// give 0 + 0.6931, so empty cells add nothing and strong ones are compressed.
ScoreMap compute_scores_core(const bind::View<const float, 4>& block) {
    ScoreMap s;
    s.rows = block.shape[2];
    s.cols = block.shape[3];
    s.data.assign(bind::checked_mul(static_cast<uint64_t>(s.rows), static_cast<uint64_t>(s.cols)), 0.0f);
    const int64_t n_ions = block.shape[1];
    // A block without ions or without cells returns the zero map before the channel check, so it
    // needs no channel. With ions and cells present, a missing channel 0 is a fault.
    if (n_ions == 0 || s.data.empty()) return s;
    bind::check_index(0, static_cast<uint64_t>(block.shape[0]));
    // A row equal to the one above it (the duplicated pair axis of the
    // retention-time road) reuses its logarithms: logf is a pure function.
    std::vector<float> prev_x(static_cast<size_t>(s.cols)), prev_log(static_cast<size_t>(s.cols));
    // The column stride is read from the view, so views that are not contiguous work as well. The
    // pair axis with stride 0 also passes through here unchanged, as both rows then read the same
    // memory.
    const int64_t cs = block.strides[3];
    for (int64_t i = 0; i < n_ions; ++i) {
        float* out = s.data.data();
        for (int64_t r = 0; r < s.rows; ++r) {
            const float* p = block.data + i * block.strides[1] + r * block.strides[2];
            for (int64_t c = 0; c < s.cols; ++c) {
                const float x = p[c * cs];
                float l;
                // The bit patterns are compared and not the values, so a NaN matches itself and +0
                // does not match -0. The cache is refreshed cell by cell on a miss; on a hit it
                // already holds the same pair. In the first row of an ion every value is computed
                // anew.
                if (r > 0 && std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(prev_x[c])) {
                    l = prev_log[c];
                } else {
                    l = logf(x + 1.0f);
                    prev_x[c] = x;
                    prev_log[c] = l;
                }
                *out++ += l;
            }
        }
    }
    return s;
}

namespace {

// a + b element-wise under NumPy broadcasting of the two (rows, cols) shapes.
ScoreMap broadcast_add(const ScoreMap& a, const ScoreMap& b) {
    // Each axis is settled on its own: (2, 50) with (1, 50) gives (2, 50), and (2, 50) with (3,
    // 50) panics because neither 2 nor 3 is 1. An axis of length 1 takes the length of the other,
    // including 0.
    const auto axis = [&](int64_t x, int64_t y) {
        if (x != y && x != 1 && y != 1)
            bind::panic("operands could not be broadcast together with shapes ({},{}) ({},{})", a.rows, a.cols, b.rows,
                        b.cols);
        return x == 1 ? y : x;
    };
    ScoreMap s;
    s.rows = axis(a.rows, b.rows);
    s.cols = axis(a.cols, b.cols);
    s.data.resize(bind::checked_mul(static_cast<uint64_t>(s.rows), static_cast<uint64_t>(s.cols)));
    for (int64_t r = 0; r < s.rows; ++r)
        for (int64_t c = 0; c < s.cols; ++c) {
            // An axis of length 1 is read at index 0 for each output cell, which repeats that row
            // or column across the result without a copy.
            const float x = a.data[static_cast<size_t>((a.rows == 1 ? 0 : r) * a.cols + (a.cols == 1 ? 0 : c))];
            const float y = b.data[static_cast<size_t>((b.rows == 1 ? 0 : r) * b.cols + (b.cols == 1 ? 0 : c))];
            s.data[static_cast<size_t>(r * s.cols + c)] = x + y;
        }
    return s;
}

// ---------------------------------------------------------------------------
// Candidate peaks

// Keys that order doubles and floats by IEEE total order.
inline uint64_t total_key(double v) {
    // Negative values have their bits inverted and the others get the top bit set, so that a plain
    // unsigned comparison gives the order. NaN gets a fixed place at an end, so the sorts below
    // keep a strict weak order; comparing the raw values with < would break that as soon as a NaN
    // appears.
    const auto b = std::bit_cast<uint64_t>(v);
    return (b >> 63) ? ~b : (b | (uint64_t{1} << 63));
}
inline uint32_t total_key(float v) {
    // For example +0 becomes 0x80000000 and -0 becomes 0x7fffffff, one below it; 1.0 (0x3f800000)
    // becomes 0xbf800000 and -1.0 (0xbf800000) becomes 0x407fffff.
    const auto b = std::bit_cast<uint32_t>(v);
    return (b >> 31) ? ~b : (b | (uint32_t{1} << 31));
}

// Four parallel lists, one entry per peak. The peak score is the value of the score map and is
// what gets reported; the ranking score includes the coherence factor and decides which of two
// close peaks survives. Without coherence the two are equal.
struct CandidatePeaks {
    std::vector<int64_t> scans, cycles;
    std::vector<double> peak_scores, ranking_scores;
};

// One fragment that passed the checks of peak_coherence. begin is an offset and not a pointer
// because the point pool can move its storage while later traces are appended. top_weighted, the
// highest point times the weight, is the sort key.
struct FragmentTrace {
    size_t fragment;
    float weight;
    float top_weighted;
    size_t begin;  // the points, in the caller's point pool
};

// What the coherence of a score map's peaks reuses: the lists of one peak and
// the fragment sums of its window.
struct CoherenceScratch {
    // The lists keep their capacity from peak to peak, which saves allocations. peak_coherence
    // clears or resizes each one before reading it, so no value of an earlier peak carries over.
    std::vector<FragmentTrace> traces;
    std::vector<float> points, window;
    std::vector<double> centred, squares;
};

// out[m] = the sum over rows row_lo .. row_hi (ascending, f32 from +0) of the
// finite values of trace[row * row_stride + m * col_stride], m < n. A value
// that is not finite adds +0 instead of being skipped, which is the same: the
// sum starts at +0 and so is never -0. Four columns at a time when they are
// contiguous.
void window_row_sums(const float* trace, int64_t row_stride, int64_t col_stride, int64_t row_lo, int64_t row_hi,
                     size_t n, float* out) {
    // The loop over columns is outside and the one over rows inside, since there are many columns
    // and at most three rows in the use below. Each lane sums its own column in ascending row
    // order, so the rounding is that of the scalar loop. With n = 11 the vectors cover columns 0
    // to 7 and the scalar loop the last three.
    size_t m = 0;
    if (col_stride == 1) {
        for (; m + 4 <= n; m += 4) {
            v4f sum = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int64_t row = row_lo; row <= row_hi; ++row) {
                v4f v;
                __builtin_memcpy(&v, trace + row * row_stride + static_cast<int64_t>(m), sizeof v);
                // With the sign bit cleared, a float is finite when its bits are below 0x7f800000:
                // 1.0 is 0x3f800000 and passes, infinity is equal to the limit and fails, and NaN
                // lies above it. The comparison yields all ones or zeros per lane, which the next
                // line uses as a mask.
                const v4u finite = (reinterpret_cast<v4u>(v) & 0x7fffffffu) < 0x7f800000u;
                sum += reinterpret_cast<v4f>(reinterpret_cast<v4u>(v) & finite);
            }
            __builtin_memcpy(out + m, &sum, sizeof sum);
        }
    }
    for (; m < n; ++m) {
        float sum = 0.0f;
        for (int64_t row = row_lo; row <= row_hi; ++row) {
            const float v = trace[row * row_stride + static_cast<int64_t>(m) * col_stride];
            // The inputs are checked one at a time, but the sum of finite values can still
            // overflow to infinity. The caller therefore tests each result again.
            if (std::isfinite(v)) sum += v;
        }
        out[m] = sum;
    }
}

// This thread's instance of T, through a call that is not inlined: the caller
// keeps a plain reference instead of looking the thread-local storage up again
// at every use inside its loops.
template <class T>
[[gnu::noinline]] T& thread_scratch() {
    // There is one instance per type and thread, so two functions that ask for the same T on the
    // same thread share one object. A nested call must not touch the members its caller is still
    // using; separate purposes need separate types.
    thread_local T value;
    return value;
}

// Stable sort of a short list by insertion (the order std::stable_sort gives,
// without its buffer); long lists take std::stable_sort.
template <class T, class Less>
void stable_sort_small(std::vector<T>& v, Less less) {
    // Insertion sort takes quadratic time, so it is limited to 64 entries. Both branches give the
    // same order for a strict less.
    if (v.size() > 64) {
        std::stable_sort(v.begin(), v.end(), less);
        return;
    }
    for (size_t i = 1; i < v.size(); ++i) {
        T x = v[i];
        size_t j = i;
        // An element moves left only while it is strictly less than its neighbour, so equal
        // elements keep their order. With keys {3, 1a, 1b} the two ones end as 1a, 1b. Passing a
        // comparison that returns true for equal elements would break this.
        for (; j > 0 && less(x, v[j - 1]); --j) v[j] = v[j - 1];
        v[j] = x;
    }
}

using v2d = double __attribute__((vector_size(16)));

// prod > 1e-6 ? cov / sqrt(prod) : 0 in each of two lanes (the correctly
// rounded square root and division of the scalar form).
inline v2d correlation_pair(v2d cov, v2d prod) {
#if defined(__SSE2__)
    const v2d root = reinterpret_cast<v2d>(_mm_sqrt_pd(reinterpret_cast<__m128d>(prod)));
#else
    const v2d root = {std::sqrt(prod[0]), std::sqrt(prod[1])};
#endif
    // Both lanes divide first and the comparison then selects the result, so a lane with a zero
    // product computes a meaningless quotient that is thrown away. Products at or below 1e-6 and
    // NaN products give 0, which treats a nearly flat trace as uncorrelated.
    const v2d zero = {0.0, 0.0};
    return prod > 1e-6 ? cov / root : zero;
}

// The fragment-coherence factor of a peak at (r, c): the weighted mean of the
// positive correlations between the strongest fragment traces around it.
double peak_coherence(const CoherenceInput& in, int64_t r, int64_t c, CoherenceScratch& scratch) {
    // Works in three steps: the window around the peak is cut out of each fragment and summed over
    // neighbouring rows, the strongest usable traces are chosen, and their pairwise correlations
    // are averaged. A return of 0 means there was too little to compare; find_candidate_peaks then
    // multiplies the score by the floor alone.
    std::vector<FragmentTrace>& traces = scratch.traces;
    std::vector<float>& points = scratch.points;
    std::vector<double>& centred = scratch.centred;
    std::vector<double>& squares = scratch.squares;
    const bind::View<const float, 4>& blk = in.fragments;
    const int64_t n_frag = blk.shape[1], n_rows = blk.shape[2], n_cols = blk.shape[3];
    if (n_frag < 2) return 0.0;
    // The rows are the peak's own and its two neighbours, cut at the edges of the block. On the
    // retention-time road the block has two equal rows, so either peak row sums both of them; this
    // doubles each trace and leaves the correlations of the pairs as they are, apart from the
    // small fixed thresholds.
    const int64_t row_lo = r - 1 < 0 ? 0 : std::min(r - 1, n_rows - 1);
    const int64_t row_hi = std::min(r + 1, n_rows - 1);
    // half_window comes from the caller without a range check, so c + h and c - h are formed in
    // 128 bits, where they cannot overflow. With c = 5, h = 3 and 7 columns the window is columns
    // 2 to 6, five points. A negative h puts the lower end above the upper and gives zero points.
    const __int128 h = in.settings.half_window;
    const __int128 w_lo = static_cast<__int128>(c) - h;
    const __int128 w_hi = std::min<__int128>(static_cast<__int128>(c) + h, n_cols - 1);
    const int64_t col_lo = w_lo <= 0 ? 0 : static_cast<int64_t>(std::min<__int128>(w_lo, n_cols));
    const int64_t col_hi = static_cast<int64_t>(std::max<__int128>(w_hi, -1));
    const int64_t n_points = col_hi >= col_lo ? col_hi - col_lo + 1 : 0;
    traces.clear();
    points.clear();
    // Two points always lie on a line, so their correlation would be 1 or -1 whatever the data. At
    // least three points are required, which a half window of 0 cannot give.
    if (n_points < 3) return 0.0;
    const auto n = static_cast<size_t>(n_points);
    const float eps = 1e-6f;
    for (int64_t x = 0; x < n_frag; ++x) {
        float w = 1.0f;
        // An empty weight list stands for a weight of 1 for each fragment. In a list that is
        // present, fragments past its end and those with a weight that is zero, negative or not
        // finite are left out of the comparison altogether.
        if (!in.weights.empty()) {
            if (static_cast<size_t>(x) >= in.weights.size()) continue;
            const float v = in.weights[static_cast<size_t>(x)];
            if (!std::isfinite(v)) continue;
            w = std::max(v, 0.0f);
            if (!(w > 0.0f)) continue;
        }
        const size_t begin = points.size();
        bool finite = true;
        float top = 0.0f, bottom = std::numeric_limits<float>::infinity();
        std::vector<float>& row_sums = scratch.window;
        row_sums.resize(n);
        // The pointer starts at this fragment's first window column in row 0, so the helper takes
        // absolute row numbers but columns counted from the start of the window.
        window_row_sums(blk.data + x * blk.strides[1] + col_lo * blk.strides[3], blk.strides[2], blk.strides[3],
                        row_lo, row_hi, n, row_sums.data());
        for (size_t m = 0; m < n; ++m) {
            const float sum = row_sums[m];
            if (!std::isfinite(sum)) finite = false;
            top = std::max(top, sum);
            bottom = std::min(bottom, sum);
            points.push_back(sum);
        }
        // A trace takes part when its sums are finite, its top is above 1e-6 and it is not flat.
        // The flatness limit grows with the height: a top of 1000 needs a spread above about
        // 0.001, while a top of 0.5 needs about 0.000001. top starts at 0, so a trace without
        // positive values fails too.
        if (!finite || !(top > eps && top - bottom > std::max(top, 1.0f) * eps)) {
            // Cutting the pool back to begin removes the points of the rejected trace, so the next
            // trace starts right behind the last accepted one.
            points.resize(begin);
            continue;
        }
        traces.push_back({static_cast<size_t>(x), w, top * w, begin});
    }
    // The strongest weighted traces come first, and equal ones stay in fragment order because the
    // sort is stable. The cut to max_fragments below then picks the same fragments on each run.
    stable_sort_small(traces, [](const FragmentTrace& a, const FragmentTrace& b) {
        return total_key(a.top_weighted) > total_key(b.top_weighted);
    });
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(traces.size(), in.settings.max_fragments));
    // A single trace has no partner, which is the case for a max_fragments of 0 or 1 as well.
    if (kept < 2) return 0.0;
    // The Pearson correlation of every pair, as get_pearson_correlation_core
    // computes it: a trace's mean, its centred points and their sum of squares
    // are the same in every pair it takes part in, so they are computed once
    // (the same operations in the same order); a pair adds only its products.
    // The centred points are kept point-major (centred[k * kept + i]), so that
    // the products of one trace with the next two take one vector per point.
    centred.resize(kept * n);
    // One sum of squared deviations per trace. It is later multiplied with that of the partner, so
    // that a pair needs one square root of the product and not two roots.
    squares.resize(kept);
    for (size_t i = 0; i < kept; ++i) {
        const float* x = points.data() + traces[i].begin;
        double sx = 0.0;
        for (size_t k = 0; k < n; ++k) sx += static_cast<double>(x[k]);
        const double mx = sx / static_cast<double>(n);
        double sxx = 0.0;
        for (size_t k = 0; k < n; ++k) {
            const double d = static_cast<double>(x[k]) - mx;
            centred[k * kept + i] = d;
            sxx += d * d;
        }
        squares[i] = sxx;
    }
    // The result is a mean weighted by the product of the two fragment weights. A negative or
    // non-finite correlation adds nothing to the numerator but still counts in the denominator, so
    // disagreement lowers the mean. Correlations 0.8, -0.5 and 0.5 with products 1, 2 and 2 give
    // (0.8 + 0 + 1.0) / 5 = 0.36.
    double numerator = 0.0, denominator = 0.0;
    const auto add_pair = [&](size_t i, size_t j, double corr) {
        const double q = static_cast<double>(traces[i].weight) * static_cast<double>(traces[j].weight);
        if (q <= 0.0) return;
        if (std::isfinite(corr)) numerator += q * std::max(corr, 0.0);
        denominator += q;
    };
    for (size_t i = 0; i < kept; ++i) {
        size_t j = i + 1;
        // With four traces, trace 0 takes partners 1 and 2 together and 3 on its own, trace 1
        // takes 2 and 3 together, and trace 2 takes 3 on its own. Each pair is visited once and i
        // is always the stronger trace of the two.
        for (; j + 2 <= kept; j += 2) {  // pairs (i, j) and (i, j + 1), one lane each
            v2d cov = {0.0, 0.0};
            for (size_t k = 0; k < n; ++k) {
                const double* row = centred.data() + k * kept;
                v2d dy;
                __builtin_memcpy(&dy, row + j, sizeof dy);
                // The scalar row[i] is spread over both lanes and multiplied with the points of
                // traces j and j + 1, which lie next to each other because the centred points are
                // stored point by point.
                cov += row[i] * dy;
            }
            v2d prod;
            __builtin_memcpy(&prod, squares.data() + j, sizeof prod);
            prod = prod * squares[i];
            const v2d corr = correlation_pair(cov, prod);
            add_pair(i, j, corr[0]);
            add_pair(i, j + 1, corr[1]);
        }
        // The partner left over when the number of partners is odd. The threshold and the order of
        // the products match the vector form, so a pair gives the same result in either branch.
        if (j < kept) {
            double cov = 0.0;
            for (size_t k = 0; k < n; ++k) cov += centred[k * kept + i] * centred[k * kept + j];
            const double prod = squares[j] * squares[i];
            add_pair(i, j, prod > 1e-6 ? cov / std::sqrt(prod) : 0.0);
        }
    }
    return denominator > 0.0 ? numerator / denominator : 0.0;
}

bool coherence_applies(const CoherenceInput* coh, const bind::View<const double, 2>& scores) {
    // The peak positions are used as row and column of the fragment block, so the block must have
    // the grid of the score map. When the shapes differ, or no coherence input is given, the peaks
    // are ranked by their map score without an error.
    return coh != nullptr && coh->fragments.shape[0] >= 1 && coh->fragments.shape[2] == scores.shape[0] &&
           coh->fragments.shape[3] == scores.shape[1];
}

// min(4 count, max(32, count)) without overflow.
uint64_t oversampled(uint64_t count) {
    // A count of 3 gives min(12, 32) = 12 peaks, 10 gives min(40, 32) = 32, and 50 gives 50, so
    // larger requests are not widened. A count of 0 stays 0. The product is replaced by the
    // largest value when it would overflow.
    const uint64_t four = count > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max() : 4 * count;
    return std::min(four, std::max<uint64_t>(32, count));
}

CandidatePeaks find_candidate_peaks(const bind::View<const double, 2>& scores, uint64_t count, bool both_axes,
                                    const CoherenceInput* coherence) {
    const bool coh = coherence_applies(coherence, scores);
    // With coherence more peaks are requested than will be kept, so that a coherent peak with a
    // lower map score can still move up into the result. Asking for count alone would limit the
    // re-ranking to a new order of the same peaks.
    PeakList found = find_peaks_core(scores, coh ? oversampled(count) : count, both_axes);
    CandidatePeaks out;
    if (!coh) {
        // This copy has to come before found.scores is moved into peak_scores below. Both lists
        // are needed, as the later steps read the ranking and the reported score separately.
        out.ranking_scores = found.scores;
        out.scans = std::move(found.scans);
        out.cycles = std::move(found.peaks);
        out.peak_scores = std::move(found.scores);
        return out;
    }
    const size_t n = found.scans.size();
    std::vector<double> t(n);
    CoherenceScratch& scratch = thread_scratch<CoherenceScratch>();
    for (size_t p = 0; p < n; ++p) {
        const double c = peak_coherence(*coherence, found.scans[p], found.peaks[p], scratch);
        // The floor keeps a peak without any coherence in the race: with a floor of 0.5, a
        // coherence of 0.36 and a map score of 10, the ranking score is 8.6, and with coherence 0
        // it is 5. A product that is not finite is replaced by 0 so that it cannot take the first
        // place.
        const double v = (c + coherence->settings.floor) * found.scores[p];
        t[p] = std::isfinite(v) ? v : 0.0;
    }
    std::vector<size_t> order(n);
    for (size_t p = 0; p < n; ++p) order[p] = p;
    // Higher ranking score first, then higher map score, then the earlier cycle, then the lower
    // scan. The last two keys make the order of distinct peaks complete, so it does not depend on
    // the order in which the peak search returned them.
    stable_sort_small(order, [&](size_t a, size_t b) {
        const uint64_t ta = total_key(t[a]), tb = total_key(t[b]);
        if (ta != tb) return ta > tb;
        const uint64_t sa = total_key(found.scores[a]), sb = total_key(found.scores[b]);
        if (sa != sb) return sa > sb;
        if (found.peaks[a] != found.peaks[b]) return found.peaks[a] < found.peaks[b];
        return found.scans[a] < found.scans[b];
    });
    // The extra peaks are dropped here, after the sort. The lists that leave this function are
    // ordered best first, and that order later becomes the rank.
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(n, count));
    for (size_t k = 0; k < kept; ++k) {
        const size_t p = order[k];
        out.scans.push_back(found.scans[p]);
        out.cycles.push_back(found.peaks[p]);
        out.peak_scores.push_back(found.scores[p]);
        out.ranking_scores.push_back(t[p]);
    }
    return out;
}

// The values at set mask entries are kept in their order, up to the shorter of the two lengths.
// Lists that belong together must go through the same mask, or their entries no longer describe
// the same peak.
template <class T>
std::vector<T> filter_by_mask(const std::vector<T>& values, const KeepMask& mask) {
    std::vector<T> out;
    const size_t n = std::min(values.size(), mask.size());
    for (size_t i = 0; i < n; ++i)
        if (mask[i]) out.push_back(values[i]);
    return out;
}

// Rows i of an (n, 2) limit table whose mask entry is set.
std::vector<int32_t> compact_limits_by_mask(const std::vector<int32_t>& limits, const KeepMask& mask) {
    // Unlike filter_by_mask, a set mask entry without a row in the table is a fault. A mask {1, 0,
    // 1} on (0, 4), (2, 6), (5, 9) gives 0, 4, 5, 9.
    std::vector<int32_t> out;
    const size_t n_rows = limits.size() / 2;
    for (size_t i = 0; i < mask.size(); ++i) {
        if (!mask[i]) continue;
        bind::check_index(i, n_rows);
        out.push_back(limits[2 * i]);
        out.push_back(limits[2 * i + 1]);
    }
    return out;
}

bind::View<int32_t, 2> limits_view(std::vector<int32_t>& limits) {
    // Presents the flat list of pairs as a table of (lo, hi) rows. It points into the vector, so
    // the vector must not grow or be reassigned while the view is in use.
    bind::View<int32_t, 2> v;
    v.data = limits.data();
    v.shape = {static_cast<int64_t>(limits.size() / 2), 2};
    v.strides = {2, 1};
    return v;
}

// The kept peaks of a score map with their scan and cycle limits (rows of
// (lo, hi), relative to the map).
struct CandidateLimits {
    // Row k of a limit table is at 2 * k and 2 * k + 1, so both tables hold twice as many numbers
    // as the peak lists. size() counts the scans and is meaningful as long as the five lists are
    // filtered together.
    std::vector<int64_t> scans, cycles;
    std::vector<double> scores;
    std::vector<int32_t> scan_limits, cycle_limits;
    size_t size() const { return scans.size(); }
};

// The f64 copy of a score map that the peak search reads, reused per thread.
struct WideScores {
    // A type of its own, so that thread_scratch gives this buffer an instance that no other user
    // of a plain vector shares. The buffer stays in use while find_candidate_peaks asks for its
    // own scratch.
    std::vector<double> values;
};

template <class T>
CandidateLimits candidate_limits(const bind::View<const T, 2>& scores, bool both_axes, const CandidateSettings& s,
                                 const CoherenceInput* coherence) {
    const int64_t rows = scores.shape[0], cols = scores.shape[1];
    // Both score types are widened to double for the peak search, so one search serves both.
    // Widening a float is exact, so the order of the scores does not change. The buffer is resized
    // before the view is built on it and is left alone until the search is over.
    std::vector<double>& wide = thread_scratch<WideScores>().values;
    wide.resize(bind::checked_mul(static_cast<uint64_t>(rows), static_cast<uint64_t>(cols)));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) wide[static_cast<size_t>(r * cols + c)] = static_cast<double>(scores(r, c));
    bind::View<const double, 2> wv;
    wv.data = wide.data();
    wv.shape = {rows, cols};
    wv.strides = {cols, 1};
    CandidatePeaks peaks = find_candidate_peaks(wv, s.candidate_count, both_axes, coherence);
    // The ranking scores are passed here and not the map scores, so the coherence also takes part
    // in the choice between neighbouring peaks. The map scores are carried along and are what ends
    // up in the result.
    const KeepMask close = join_close_peaks_core(peaks.scans, peaks.cycles, peaks.ranking_scores, 3, 3);
    CandidateLimits out;
    out.scans = filter_by_mask(peaks.scans, close);
    out.cycles = filter_by_mask(peaks.cycles, close);
    out.scores = filter_by_mask(peaks.peak_scores, close);
    // The limits are found on the original map in its own type and not on the widened copy, so the
    // float32 form does its limit search in float32. They are relative to the map; the column
    // builders add the offsets.
    for (size_t k = 0; k < out.size(); ++k) {
        const SymmetricLimits l =
            symmetric_limits_2d_impl(scores, out.scans[k], out.cycles[k], s.f_mobility, s.f_rt, s.center_fraction,
                                     s.min_size_mobility, s.max_size_mobility, s.min_size_rt, s.max_size_rt);
        out.scan_limits.insert(out.scan_limits.end(), {l.scan_lo, l.scan_hi});
        out.cycle_limits.insert(out.cycle_limits.end(), {l.rt_lo, l.rt_hi});
    }
    // The overlap test needs the limits, so it can run only after they are known for the surviving
    // peaks. Its mask is then applied to the five lists alike, which keeps entry k of each list on
    // the same peak.
    if (s.join_close_candidates) {
        const KeepMask keep =
            join_overlapping_candidates_core(limits_view(out.scan_limits), limits_view(out.cycle_limits),
                                             s.join_close_candidates_scan_threshold,
                                             s.join_close_candidates_cycle_threshold);
        out.scans = filter_by_mask(out.scans, keep);
        out.cycles = filter_by_mask(out.cycles, keep);
        out.scores = filter_by_mask(out.scores, keep);
        out.scan_limits = compact_limits_by_mask(out.scan_limits, keep);
        out.cycle_limits = compact_limits_by_mask(out.cycle_limits, keep);
    }
    return out;
}

// max(0, min(v, M)): the floor after the minimum, so an empty grid (M = -1)
// stores 0.
inline int64_t clamp_index(int64_t v, int64_t max_index) { return std::max<int64_t>(0, std::min(v, max_index)); }

CandidateColumns xic_columns(const CandidateLimits& l, uint32_t precursor_index, int64_t scan_start_index,
                             int64_t scan_max_index, float rt_start, float rt_stop, int64_t n_cols) {
    const size_t n = l.size();
    // The limit tables are indexed by 2 * k below, so their length is checked once in front of the
    // loop.
    if (l.scan_limits.size() < 2 * n || l.cycle_limits.size() < 2 * n) bind::panic("candidate limits shorter than peaks");
    // The difference is taken in float32 and then widened, and the conversion back to float
    // happens once at the end. Moving the cast inside the subtraction would change the last digits
    // of the reported times.
    const double span = static_cast<double>(rt_stop - rt_start);
    // Positions become times by linear interpolation over the number of columns: with 50 columns
    // from 100 to 110, column 25 is 105. A stop limit of 50, one past the last column, gives
    // exactly the end of the window. The real times of the spectra are not consulted.
    const auto rt = [&](int64_t i) {
        return static_cast<float>(static_cast<double>(i) / static_cast<double>(n_cols) * span +
                                  static_cast<double>(rt_start));
    };
    // The row of the map is added to the first scan of the window and clamped to the mobility
    // grid. With a single scan, start 0 and maximum 0, both rows of the pair axis become scan 0.
    const auto scan = [&](int64_t i) {
        return static_cast<uint32_t>(clamp_index(wadd(scan_start_index, i), scan_max_index));
    };
    CandidateColumns c;
    c.precursor_indices.assign(n, precursor_index);
    c.ranks.resize(n);
    c.scores.resize(n);
    c.scan_centers.resize(n);
    c.scan_starts.resize(n);
    c.scan_stops.resize(n);
    c.rt_centers.resize(n);
    c.rt_starts.resize(n);
    c.rt_stops.resize(n);
    for (size_t k = 0; k < n; ++k) {
        // The peaks arrive best first, so the position in the list is the rank.
        c.ranks[k] = static_cast<uint8_t>(k);
        c.scores[k] = static_cast<float>(l.scores[k]);
        c.scan_centers[k] = scan(l.scans[k]);
        c.scan_starts[k] = scan(l.scan_limits[2 * k]);
        c.scan_stops[k] = scan(l.scan_limits[2 * k + 1]);
        c.rt_centers[k] = rt(l.cycles[k]);
        c.rt_starts[k] = rt(l.cycle_limits[2 * k]);
        c.rt_stops[k] = rt(l.cycle_limits[2 * k + 1]);
    }
    return c;
}

template <class T>
CandidateColumns container_rows(const bind::View<const T, 2>& scores, uint32_t precursor_index,
                                int64_t scan_start_index, int64_t scan_max_index, float rt_start, float rt_stop,
                                const CandidateSettings& settings, const CoherenceInput* coherence) {
    // Peaks are searched along both axes from three rows on. The retention-time road has two equal
    // rows, where a maximum along the scan axis has no meaning, and is searched along the cycles.
    const CandidateLimits l = candidate_limits(scores, scores.shape[0] >= 3, settings, coherence);
    return xic_columns(l, precursor_index, scan_start_index, scan_max_index, rt_start, rt_stop, scores.shape[1]);
}

}  // namespace

std::vector<float> collect_fragment_weights(std::span<const float> fragment_intensities,
                                            std::span<const uint8_t> fragment_cardinality, size_t n_fragments,
                                            bool exclude_shared_ions) {
    std::vector<float> out;
    // Intensities that do not match the number of library fragments cannot be assigned to them, so
    // the empty list is returned, which peak_coherence reads as equal weights. The count to pass
    // is that of the unfiltered fragments.
    if (fragment_intensities.size() != n_fragments) return out;
    const size_t n = std::min(fragment_cardinality.size(), fragment_intensities.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // This is the same test as in kept_fragments, so weight k belongs to fragment k of the
        // filtered block. Changing one of the two filters alone would shift the weights against
        // the traces.
        if (exclude_shared_ions && fragment_cardinality[i] >= 2) continue;
        const float v = fragment_intensities[i];
        // An unusable intensity is stored as 0 and not left out, since leaving it out would move
        // the following weights to the wrong fragments. Intensities {5, NaN, 3} with cardinalities
        // {1, 1, 2} and the filter on give {5, 0}.
        out.push_back(std::isfinite(v) && v > 0.0f ? v : 0.0f);
    }
    return out;
}

CandidateColumns update_candidate_container_rows(const bind::View<const float, 2>& scores, uint32_t precursor_index,
                                                 int64_t scan_start_index, int64_t scan_max_index, float rt_start,
                                                 float rt_stop, const CandidateSettings& settings,
                                                 const CoherenceInput* coherence) {
    // The float32 form, which score_smoothed calls for the retention-time road. The ion-mobility
    // road goes to candidate_limits directly, because it reports frames and not interpolated
    // times.
    return container_rows(scores, precursor_index, scan_start_index, scan_max_index, rt_start, rt_stop, settings,
                          coherence);
}

CandidateColumns update_candidate_container_rows(const bind::View<const double, 2>& scores, uint32_t precursor_index,
                                                 int64_t scan_start_index, int64_t scan_max_index, float rt_start,
                                                 float rt_stop, const CandidateSettings& settings,
                                                 const CoherenceInput* coherence) {
    // The float64 form differs in the type on which the symmetric limits are computed. The scores
    // are stored as float32 in both.
    return container_rows(scores, precursor_index, scan_start_index, scan_max_index, rt_start, rt_stop, settings,
                          coherence);
}

// ---------------------------------------------------------------------------
// The selection tail

namespace {

// C-order strides of a 4-D shape.
std::array<int64_t, 4> c_strides(const std::array<int64_t, 4>& shape) {
    // Shape (1, 3, 2, 50) gives strides 300, 100, 50 and 1, counted in elements and not in bytes.
    return {shape[1] * shape[2] * shape[3], shape[2] * shape[3], shape[3], 1};
}

// out[a, b, s, r] = sum over maps m (ascending, f32 from +0) of block[a, b, m, s, r].
ArrayF32x4 sum_dense_axis(const bind::View<const float, 5>& block) {
    // Adds up the third axis of a 5-D block. The output keeps the channel and ion axes, so the
    // number of values and of bytes is checked for overflow before the allocation; an overflow
    // would otherwise allocate too little for the loops below.
    ArrayF32x4 out;
    out.shape = {block.shape[0], block.shape[1], block.shape[3], block.shape[4]};
    out.strides = c_strides(out.shape);
    uint64_t count = 1;
    for (int64_t e : out.shape) count = bind::checked_mul(count, static_cast<uint64_t>(e));
    bind::checked_bytes(count, sizeof(float));
    out.values.assign(static_cast<size_t>(count), 0.0f);
    float* o = out.values.data();
    // The maps are added in ascending order and each in its own pass. Float addition is not
    // associative, so another loop order could change the last bits and with them the order of
    // nearly equal peaks.
    for (int64_t a = 0; a < out.shape[0]; ++a)
        for (int64_t b = 0; b < out.shape[1]; ++b)
            for (int64_t m = 0; m < block.shape[2]; ++m)
                for (int64_t s = 0; s < out.shape[2]; ++s) {
                    float* row = o + (a * out.shape[1] + b) * out.strides[1] + s * out.shape[3];
                    const float* in = &block(a, b, m, s, 0);
                    const int64_t st = block.strides[4];
                    for (int64_t r = 0; r < out.shape[3]; ++r) row[r] += in[r * st];
                }
    return out;
}

bind::View<const float, 4> dense_view(const Dense4& d) {
    // Borrows the storage of the dense block, which must outlive the view.
    bind::View<const float, 4> v;
    v.data = d.data.data();
    v.shape = d.shape;
    v.strides = c_strides(d.shape);
    return v;
}

// Negative ringing, zeros of either sign and NaN all become +0 (x > 0 ? x :
// +0, by a mask, four values at a time, so that the signs of the ringing cost
// no mispredictions).
void clamp_positive(Dense4& d) {
    // The smoothing can leave small negative values around a peak. They are removed before the
    // scores are taken because add_log_scores is written for values of at least +0, and a value
    // below -1 would make the logarithm NaN.
    float* x = d.data.data();
    const size_t n = d.data.size();
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        v4f v;
        __builtin_memcpy(&v, x + i, sizeof v);
        // The comparison is false for NaN, for both zeros and for negative values, so those lanes
        // get a mask of zeros and become +0. Positive lanes keep their exact bits.
        const v4u kept = reinterpret_cast<v4u>(v) & reinterpret_cast<v4u>(v > 0.0f);
        __builtin_memcpy(x + i, &kept, sizeof kept);
    }
    for (; i < n; ++i) {
        // Subtracting 1 from unsigned 0 gives 0xffffffff and subtracting 0 gives 0, so this is the
        // same mask as in the vector part, for the last one to three values.
        const uint32_t keep = 0u - static_cast<uint32_t>(x[i] > 0.0f);
        x[i] = std::bit_cast<float>(std::bit_cast<uint32_t>(x[i]) & keep);
    }
}

// The column sums of the kernel, row by row from +0 in f32.
std::vector<float> kernel_column_sums(const bind::View<const float, 2>& kernel) {
    // Turns the 2-D kernel into the 1-D one used when there is no mobility axis: rows {1, 2} and
    // {3, 4} give {4, 6}. The rows of the pair axis are equal, so the weights along that axis can
    // be added up beforehand.
    std::vector<float> k(static_cast<size_t>(kernel.shape[1]), 0.0f);
    for (int64_t r = 0; r < kernel.shape[0]; ++r)
        for (int64_t j = 0; j < kernel.shape[1]; ++j) k[static_cast<size_t>(j)] += kernel(r, j);
    return k;
}

// Bit l set when lane l of the mask (all ones or zeros per lane) is set.
inline unsigned lane_bits(v4u mask) {
#if defined(__SSE2__)
    // Takes the top bit of each lane, so set lanes 0 and 2 give 0b0101, that is 5. The other
    // branch reads a different bit from each lane, which gives the same number because a set lane
    // has all its bits set.
    return static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(mask)));
#else
    return (mask[0] & 1u) | (mask[1] & 2u) | (mask[2] & 4u) | (mask[3] & 8u);
#endif
}

// For each 4-bit lane set, the indices of its set lanes first, ascending.
struct PackedLanes {
    alignas(16) uint32_t at[16][4];
    uint8_t count[16];  // the set lanes
};
constexpr PackedLanes packed_lanes() {
    // For bits = 0b1010 the row is {1, 3, 0, 0} and the count 2. The unused places stay 0 and are
    // ignored because the writer advances by the count alone.
    PackedLanes t{};
    for (unsigned bits = 0; bits < 16; ++bits) {
        uint32_t k = 0;
        for (uint32_t l = 0; l < 4; ++l)
            if (bits & (1u << l)) t.at[bits][k++] = l;
        t.count[bits] = static_cast<uint8_t>(k);
    }
    return t;
}
inline constexpr PackedLanes kPackedLanes = packed_lanes();

// The logarithms of one row x[0, n) into log_row, reusing those of the row
// above (prev, prev_log; null for the first row) where the values are the
// same, and the pending calls' columns listed in todo; returns their count.
// Four columns at a time: each lane is the scalar rule on its own column.
size_t row_logs(const float* x, const float* prev, const float* prev_log, float* log_row, size_t n, uint32_t* todo) {
    // k counts the columns listed so far and c the columns visited, so k is at most c. Columns
    // that are not listed have their final logarithm in log_row on return; the listed ones hold a
    // placeholder that the caller must overwrite.
    size_t k = 0, c = 0;
    for (; c + 4 <= n; c += 4) {
        v4f xv, pl = {0.0f, 0.0f, 0.0f, 0.0f};
        v4u pb = {0, 0, 0, 0};
        __builtin_memcpy(&xv, x + c, sizeof xv);
        v4u same = {0, 0, 0, 0};
        // Without a row above, same stays zero in each lane and nothing is reused. The comparison
        // is on bits, as in compute_scores_core.
        if (prev != nullptr) {
            __builtin_memcpy(&pb, prev + c, sizeof pb);
            __builtin_memcpy(&pl, prev_log + c, sizeof pl);
            same = reinterpret_cast<v4u>(reinterpret_cast<v4u>(xv) == pb);
        }
        // True for values so small that adding 1 changes nothing in float32, such as 0 or 1e-9.
        // Smoothed blocks are zero over wide stretches after the clamping, so many logarithm calls
        // fall away here.
        const v4u one = reinterpret_cast<v4u>(xv + 1.0f == 1.0f);
        // Lanes that are not reused become +0. That is the final value for the lanes in one, and
        // the placeholder for the lanes in need.
        const v4u reused = reinterpret_cast<v4u>(pl) & same;
        __builtin_memcpy(log_row + c, &reused, sizeof reused);
        const v4u need = ~(same | one);
        // The columns of the set lanes, packed: all four offsets are written,
        // the count moves by the number of set lanes (todo has 4 spare cells).
        const unsigned bits = lane_bits(need);
        // For c = 8 and lanes 1 and 3 set, the columns 9, 11, 8 and 8 are written and k moves by
        // 2, so that the next write covers the two surplus entries. This avoids a branch per lane.
        v4u at;
        __builtin_memcpy(&at, kPackedLanes.at[bits], sizeof at);
        at += static_cast<uint32_t>(c);
        __builtin_memcpy(todo + k, &at, sizeof at);
        k += kPackedLanes.count[bits];
    }
    for (; c < n; ++c) {
        const bool same = prev != nullptr && std::bit_cast<uint32_t>(x[c]) == std::bit_cast<uint32_t>(prev[c]);
        const bool one = x[c] + 1.0f == 1.0f;
        log_row[c] = same ? prev_log[c] : 0.0f;
        // The column is written in any case and k advances only when a call is needed, the same
        // scheme without a branch as above for the last one to three columns.
        todo[k] = static_cast<uint32_t>(c);
        k += static_cast<size_t>(!same && !one);
    }
    return k;
}

// o[c] = o[c] + v[c], four at a time (each a separate f32 addition).
void add_row(float* o, const float* v, size_t n) {
    // The cells are independent, so the vector form gives the same bits as the scalar loop. The
    // two ranges must not partly overlap, because four values are read before four are written.
    size_t c = 0;
    for (; c + 4 <= n; c += 4) {
        v4f a, b;
        __builtin_memcpy(&a, o + c, sizeof a);
        __builtin_memcpy(&b, v + c, sizeof b);
        a += b;
        __builtin_memcpy(o + c, &a, sizeof a);
    }
    for (; c < n; ++c) o[c] += v[c];
}

// Adds to out[r, c] the logf(x + 1) of every ion's x = block[i, r, c] (a
// C-ordered (n_ions, rows, cols) block of values >= +0), ions in ascending
// order: the sums of compute_scores_core. logf is a pure function, so a row
// equal to the one above it reuses its logarithms, and x + 1 == 1 (x zero or
// below half an ulp of 1) is logf(1) = 0 without the call.
void add_log_scores(const float* block, int64_t n_ions, int64_t rows, int64_t cols, float* out,
                    std::vector<float>& logs, std::vector<uint32_t>& pending) {
    // Two rows of logarithms are kept side by side, one for the current row and one for the row
    // above. The list of pending columns is four entries longer than a row for the fixed-size
    // writes of row_logs.
    const auto n = static_cast<size_t>(cols);
    logs.resize(2 * n);
    pending.resize(n + 4);
    uint32_t* const todo = pending.data();
    for (int64_t i = 0; i < n_ions; ++i) {
        // Each ion starts without a row above, so the stale logarithms in the buffer from the
        // previous ion or block are not read.
        const float* prev = nullptr;
        float* prev_log = logs.data() + n;
        float* log_row = logs.data();
        for (int64_t r = 0; r < rows; ++r) {
            const float* x = block + (i * rows + r) * cols;
            // The reused logarithms and zeros first, without branches; then
            // the calls of the listed columns.
            const size_t k = row_logs(x, prev, prev_log, log_row, n, todo);
            // The values are added to out only after the listed columns are filled in; adding
            // earlier would take the placeholders of row_logs into the sum.
            for (size_t j = 0; j < k; ++j) log_row[todo[j]] = logf(x[todo[j]] + 1.0f);
            add_row(out + r * cols, log_row, n);
            prev = x;
            // The row just finished becomes the row above and the older buffer is reused for the
            // next one. prev points into the block, which must stay unchanged during the call.
            std::swap(log_row, prev_log);
        }
    }
}

struct ScoreScratch {
    // scores receives the finished map, and the other members are working space of summed_scores.
    // score_smoothed holds a reference to scores while summed_scores fetches the same object
    // again, which works because the two use different members.
    std::vector<float> precursor_scores, logs;
    std::vector<uint32_t> pending;
    ScoreMap scores;
};

// The score map of the smoothed fragment and precursor blocks: the fragment
// scores plus the precursor scores, broadcast when their shapes differ.
void summed_scores(const bind::View<const float, 4>& fs, const bind::View<const float, 4>& ps, ScoreMap& s) {
    // The first stride is not tested, because only channel 0 is read. The other three must
    // describe packed rows, as add_log_scores computes its addresses from the sizes and ignores
    // the strides.
    const auto c_ordered = [](const bind::View<const float, 4>& v) {
        return v.strides[3] == 1 && v.strides[2] == v.shape[3] && v.strides[1] == v.shape[2] * v.shape[3];
    };
    // The fast path needs equal grids, at least one channel and packed storage. Anything else
    // takes the general form, which follows the strides and broadcasts or reports unequal shapes.
    if (fs.shape[2] != ps.shape[2] || fs.shape[3] != ps.shape[3] || fs.shape[0] < 1 || ps.shape[0] < 1 ||
        !c_ordered(fs) || !c_ordered(ps)) {
        s = broadcast_add(compute_scores_core(fs), compute_scores_core(ps));
        return;
    }
    ScoreScratch& scratch = thread_scratch<ScoreScratch>();
    // The precursor scores are collected in a map of their own and added as a whole at the end.
    // Adding the precursor logarithms directly onto the fragment sums would round in a different
    // order and no longer match the general form above.
    std::vector<float>& precursor_scores = scratch.precursor_scores;
    s.rows = fs.shape[2];
    s.cols = fs.shape[3];
    const size_t cells = bind::checked_mul(static_cast<uint64_t>(s.rows), static_cast<uint64_t>(s.cols));
    // assign sets each cell to 0 even when the buffer is reused, which matters because
    // add_log_scores adds to what is there.
    s.data.assign(cells, 0.0f);
    precursor_scores.assign(cells, 0.0f);
    add_log_scores(fs.data, fs.shape[1], s.rows, s.cols, s.data.data(), scratch.logs, scratch.pending);
    add_log_scores(ps.data, ps.shape[1], s.rows, s.cols, precursor_scores.data(), scratch.logs, scratch.pending);
    add_row(s.data.data(), precursor_scores.data(), cells);
}

// A C-ordered (shape) view at data.
bind::View<const float, 4> c_view(const float* data, const std::array<int64_t, 4>& shape) {
    bind::View<const float, 4> v;
    v.data = data;
    v.shape = shape;
    v.strides = c_strides(shape);
    return v;
}

// Scores and candidates of the smoothed, clamped blocks.
CandidateColumns score_smoothed(const bind::View<const float, 4>& ps, const bind::View<const float, 4>& fs,
                                uint32_t precursor_index, float rt_start, float rt_stop, int64_t mobility_start_index,
                                int64_t scan_max_index, const CandidateSettings& settings,
                                std::span<const float> fragment_weights, const CoherenceSettings& coherence) {
    // The map lives in this thread's scratch and is overwritten by the next precursor. The
    // candidate columns returned below are copies, so nothing keeps a reference to it.
    ScoreMap& s = thread_scratch<ScoreScratch>().scores;
    summed_scores(fs, ps, s);
    // The coherence is measured on the smoothed and clamped fragment block, the one the scores
    // come from, so its rows and columns match the peak positions. The weights must be in the
    // order of that block's fragments.
    const CoherenceInput coh{fs, fragment_weights, coherence};
    return update_candidate_container_rows(s.view(), precursor_index, mobility_start_index, scan_max_index, rt_start,
                                           rt_stop, settings, &coh);
}

// Blocks smaller than the kernel give no candidates.
bool fits_kernel(const bind::View<const float, 4>& p, const bind::View<const float, 4>& f,
                 const bind::View<const float, 2>& kernel) {
    // Both blocks need a channel and at least as many rows and points as the kernel. On the
    // retention-time road the rows are the two of the pair axis, so a kernel with three rows gives
    // no candidates there.
    const int64_t k0 = kernel.shape[0], k1 = kernel.shape[1];
    return !(f.shape[0] == 0 || p.shape[0] == 0 || p.shape[2] < k0 || p.shape[3] < k1 || f.shape[2] < k0 ||
             f.shape[3] < k1);
}

// The rows of the retention-time road's pair axis.
constexpr int64_t kPairRows = 2;

// A (1, n_query, 2, n_rt) view of a (n_query, n_rt) block: the retention-time
// road's pair axis, both entries the same row.
bind::View<const float, 4> paired_view(const std::vector<float>& sums, int64_t n_query, int64_t n_rt) {
    bind::View<const float, 4> v;
    v.data = sums.data();
    v.shape = {1, n_query, kPairRows, n_rt};
    // The stride of 0 on the third axis makes both rows point at the same numbers, so (0, q, 0, t)
    // and (0, q, 1, t) are both element q * n_rt + t. The memory is half the size the shape
    // suggests, and the contiguity flags are cleared so that no reader walks it as one packed
    // block.
    v.strides = {n_query * n_rt, n_rt, 0, 1};
    v.c_contiguous = false;
    v.f_contiguous = false;
    return v;
}

// The tail of score_and_store_core on blocks already summed over their maps
// ((d0, n_ions, rows, n_rt) views, any strides).
CandidateColumns score_summed(bind::View<const float, 4> p, bind::View<const float, 4> f,
                              const bind::View<const float, 2>& kernel, std::span<const float> kernel_1d,
                              bool has_mobility, uint32_t precursor_index, float rt_start, float rt_stop,
                              int64_t mobility_start_index, int64_t scan_max_index, const CandidateSettings& settings,
                              std::span<const float> fragment_weights, const CoherenceSettings& coherence) {
    if (!fits_kernel(p, f, kernel)) return {};
    // The two blocks must share one time axis before their scores can be added. The shorter length
    // is taken, so the longer block is resampled: 60 precursor and 50 fragment points give T = 50,
    // and the fragments are left as they are.
    const int64_t T = std::min(p.shape[3], f.shape[3]);
    // Declared outside the branches because p and f may point into them until the smoothing is
    // done. Moving them inside would leave the views dangling.
    ArrayF32x4 p_resampled, f_resampled;
    if (f.shape[3] < p.shape[3]) {
        p_resampled = resample_interp_core(p, static_cast<uint64_t>(T));
        p = p_resampled.view();
    }
    if (p.shape[3] < f.shape[3]) {
        f_resampled = resample_interp_core(f, static_cast<uint64_t>(T));
        f = f_resampled.view();
    }
    // With mobility the full 2-D kernel is used and kernel_1d may be empty; without it the column
    // sums are used, and the caller must have filled them.
    const auto smooth = [&](const bind::View<const float, 4>& block) {
        if (has_mobility) return smooth_and_resample_dense_4d_core(block, kernel, static_cast<uint64_t>(T));
        return smooth_and_resample_dense_1d_4d_core(block, bind::view_of(kernel_1d), static_cast<uint64_t>(T));
    };
    Dense4 ps = smooth(p);
    Dense4 fs = smooth(f);
    // Both blocks are clamped before they are scored, so the logarithms and the coherence see
    // values of at least +0.
    clamp_positive(ps);
    clamp_positive(fs);
    return score_smoothed(dense_view(ps), dense_view(fs), precursor_index, rt_start, rt_stop, mobility_start_index,
                          scan_max_index, settings, fragment_weights, coherence);
}

// The same on the retention-time road when both blocks have the same number of
// points: `ions` holds the precursor then the fragment rows, (n_precursors +
// n_fragments, n_rt) summed over their maps, and one smoothing call runs all of
// them (each row pair is smoothed on its own, so this is what two calls give).
CandidateColumns score_joined(const std::vector<float>& ions, int64_t n_precursors, int64_t n_fragments, int64_t n_rt,
                              const bind::View<const float, 2>& kernel, std::span<const float> kernel_1d,
                              uint32_t precursor_index, float rt_start, float rt_stop, int64_t mobility_start_index,
                              int64_t scan_max_index, const CandidateSettings& settings,
                              std::span<const float> fragment_weights, const CoherenceSettings& coherence) {
    const int64_t n_ions = n_precursors + n_fragments;
    bind::View<const float, 4> all = paired_view(ions, n_ions, n_rt);
    // These two copies serve the size check alone, which reads shapes. The data pointer of f still
    // points at the precursor rows, so f must not be read as the fragment block.
    bind::View<const float, 4> p = all, f = all;
    p.shape[1] = n_precursors;
    f.shape[1] = n_fragments;
    if (!fits_kernel(p, f, kernel)) return {};
    Dense4 smoothed = smooth_and_resample_dense_1d_4d_core(all, bind::view_of(kernel_1d), static_cast<uint64_t>(n_rt));
    clamp_positive(smoothed);
    const float* ps = smoothed.data.data();
    // The smoothed block holds two rows per ion and the precursors come first, so the fragments
    // start after n_precursors * 2 * n_rt values: 3 isotopes and 50 points give 300.
    const float* fs = ps + static_cast<size_t>(n_precursors) * 2 * static_cast<size_t>(n_rt);
    return score_smoothed(c_view(ps, {1, n_precursors, 2, n_rt}), c_view(fs, {1, n_fragments, 2, n_rt}),
                          precursor_index, rt_start, rt_stop, mobility_start_index, scan_max_index, settings,
                          fragment_weights, coherence);
}

}  // namespace

CandidateColumns score_and_store_core(const bind::View<const float, 5>& dense_precursors_full,
                                      const bind::View<const float, 5>& dense_fragments_full,
                                      const bind::View<const float, 2>& kernel, bool has_mobility,
                                      uint32_t precursor_index, float rt_start, float rt_stop,
                                      int64_t mobility_start_index, int64_t scan_max_index,
                                      const CandidateSettings& settings, std::span<const float> fragment_weights,
                                      const CoherenceSettings& coherence) {
    // The summed blocks are owned here, and the views passed on below borrow from them until the
    // columns are returned.
    const ArrayF32x4 p = sum_dense_axis(dense_precursors_full);
    const ArrayF32x4 f = sum_dense_axis(dense_fragments_full);
    // The size check comes before the kernel's sums: a kernel that fits
    // neither block gives no candidates, however many rows it has.
    if (!fits_kernel(p.view(), f.view(), kernel)) return {};
    // The column sums are built only for the road without mobility, where score_summed chooses the
    // 1-D smoothing.
    const std::vector<float> kernel_1d = has_mobility ? std::vector<float>() : kernel_column_sums(kernel);
    return score_summed(p.view(), f.view(), kernel, kernel_1d, has_mobility, precursor_index, rt_start, rt_stop,
                        mobility_start_index, scan_max_index, settings, fragment_weights, coherence);
}

}  // namespace sel

// ===========================================================================
// The driver of `run_selection`

namespace sel {
namespace {

// One precursor row's outcome.
template <class Columns>
struct SelectionRowResult {
    // Empty means that the row had nothing to search, Error carries a message for the user, and
    // Candidates covers a finished row, which may still have zero columns. run_rows treats a
    // thrown exception as a fourth outcome that it stores apart from the record.
    enum class Outcome : uint8_t { Empty, Error, Candidates };
    // The row number times candidate_count. It is set on success and has no meaning for the other
    // outcomes.
    uint64_t output_offset = 0;
    Outcome outcome = Outcome::Empty;
    Columns columns;
    std::string message;

    static SelectionRowResult error(std::string m) {
        SelectionRowResult r;
        r.outcome = Outcome::Error;
        r.message = std::move(m);
        return r;
    }
};

// The precursor columns that the tasks read, as slices of the borrowed arrays.
struct PrecursorSlices {
    // Views into the arrays of the precursor batch, borrowed through the call's arguments, so the
    // tasks copy nothing. The first five hold one value per precursor and the last four one slice
    // per precursor; the slices differ in length from row to row.
    std::span<const int32_t> charges;
    std::span<const float> rts, mobilities;
    std::span<const double> mzs;
    std::span<const uint32_t> indices;
    std::vector<std::span<const float>> isotopes;
    std::vector<std::span<const uint8_t>> fragment_cardinality;
    std::vector<std::span<const double>> fragment_mzs;
    std::vector<std::span<const float>> fragment_ints;
};

template <class T>
std::span<const T> borrowed_slice(bind::Args& a, const bind::Ref& column) {
    // The borrow is registered with the argument object, so the span is to be used while that
    // object is alive.
    return a.borrow_read<T, 1>(column.get()).span();
}

template <class T>
std::vector<std::span<const T>> borrowed_cells(bind::Args& a, const std::vector<bind::Ref>& cells) {
    // The cells are borrowed one by one before the parallel part begins, so that the workers read
    // plain memory and do not touch Python objects.
    std::vector<std::span<const T>> out;
    out.reserve(cells.size());
    for (const bind::Ref& c : cells) out.push_back(borrowed_slice<T>(a, c));
    return out;
}

PrecursorSlices borrow_precursors(bind::Args& a, const PrecursorBatchState& st) {
    PrecursorSlices s;
    // The positions in scalars are fixed: charge, retention time, mobility, m/z, index. The
    // element types must match as well, because each column is borrowed with the type named here.
    s.charges = borrowed_slice<int32_t>(a, st.scalars[0]);
    s.rts = borrowed_slice<float>(a, st.scalars[1]);
    s.mobilities = borrowed_slice<float>(a, st.scalars[2]);
    s.mzs = borrowed_slice<double>(a, st.scalars[3]);
    s.indices = borrowed_slice<uint32_t>(a, st.scalars[4]);
    s.isotopes = borrowed_cells<float>(a, st.jagged[kIsotopes]);
    s.fragment_cardinality = borrowed_cells<uint8_t>(a, st.jagged[kFragmentCardinality]);
    s.fragment_mzs = borrowed_cells<double>(a, st.jagged[kFragmentMzs]);
    s.fragment_ints = borrowed_cells<float>(a, st.jagged[kFragmentInts]);
    return s;
}

// The checks of the precursor side, in order; the output length when they pass.
uint64_t validate_selection_precursors(const PrecursorSlices& p, int64_t candidate_count,
                                       std::optional<int64_t> n_cycles) {
    const size_t n_rows = p.charges.size();
    // Equal lengths let the tasks and the visiting order use one row number for these columns. The
    // lists with one slice per precursor are not measured here; row_cell checks them when a task
    // reads them.
    if (p.rts.size() != n_rows || p.mobilities.size() != n_rows || p.mzs.size() != n_rows ||
        p.indices.size() != n_rows)
        bind::value_error("all per-precursor arrays must have length charges.len()");
    // Tested before the cast below, where a negative count would become a huge unsigned number.
    // The later casts of candidate_count to unsigned rely on this check too.
    if (candidate_count < 0) bind::value_error("candidate_count must be non-negative");
    // The retention-time road passes no n_cycles and skips this. On the ion-mobility road it rules
    // out the division by zero in the tasks.
    if (n_cycles && *n_cycles <= 0) bind::value_error("n_cycles must be positive");
    uint64_t total;
    // Once this product fits, each row * candidate_count fits as well, since row is below n_rows.
    // The tasks can therefore compute their offsets without a check of their own.
    if (__builtin_mul_overflow(static_cast<uint64_t>(n_rows), static_cast<uint64_t>(candidate_count), &total))
        bind::value_error("n_precursors * candidate_count exceeds the output container length");
    return total;
}

// Everything a retention-time task reads; built once per call.
template <class V>
struct XicTaskInputs {
    // The workers share one object of this type and read it without a lock, so it must not change
    // while the rows run. It holds pointers and views into the caller's frame and arguments, which
    // outlive the parallel part.
    const PrecursorSlices* precursors = nullptr;
    std::span<const float> reference_rts, scan_mobilities;
    std::span<const V> windows;
    bool has_ms1 = false;
    bind::View<const float, 2> mz_ranges;
    std::span<const int64_t> window_precursor_indices, window_indices;
    double precursor_mz_tolerance = 0.0, fragment_mz_tolerance = 0.0;
    int64_t optimize_size = 0, top_k_precursors = 0, candidate_count = 0;
    double rt_tolerance = 0.0, mobility_tolerance = 0.0;
    bool exclude_shared_ions = false;
    bind::View<const float, 2> kernel;
    std::vector<float> kernel_1d;  // the kernel's column sums
    CandidateSettings candidates;
    CoherenceSettings coherence;
};

template <class C>
const auto& row_cell(const C& column, size_t row) {
    // A list shorter than the precursor table ends in a fault for that row instead of a read past
    // the end. The result is a reference into the column and not a copy of the cell.
    bind::check_index(row, column.size());
    return column[row];
}

// What a retention-time task reuses from row to row on its worker thread.
struct XicRowScratch {
    // The buffers grow to the largest row a worker has met and are then reused. Each row resizes
    // and fills them again before reading. When both blocks have the same number of points,
    // precursor_sums holds the joined precursor and fragment rows.
    std::vector<float> fragments32;
    xic::CandidateGather gather;
    std::vector<float> precursor_sums, fragment_sums;
};

// out[q, t] = the sum over maps m (ascending, f32 from +0) of
// block[q, m, t], a C-ordered (n_query, n_maps, n_rt) block.
void sum_maps(const std::vector<float>& block, int64_t n_query, int64_t n_maps, int64_t n_rt, float* out) {
    const auto n = static_cast<size_t>(n_rt);
    // The target is scratch memory with old values in it, so it is cleared before the additions.
    std::fill(out, out + static_cast<size_t>(n_query) * n, 0.0f);
    for (int64_t q = 0; q < n_query; ++q) {
        float* o = out + static_cast<size_t>(q) * n;
        // Row m of query q starts at (q * n_maps + m) * n: with 2 maps and 50 points, query 1, map
        // 1 starts at value 150. Adding in ascending map order gives the rounding of
        // sum_dense_axis.
        for (int64_t m = 0; m < n_maps; ++m) add_row(o, block.data() + static_cast<size_t>(q * n_maps + m) * n, n);
    }
}

template <class V>
SelectionRowResult<CandidateColumns> run_selection_xic_task(const XicTaskInputs<V>& in, size_t row) {
    using Result = SelectionRowResult<CandidateColumns>;
    // The references into this object stay valid through the row because the functions called
    // below use scratch types of their own.
    XicRowScratch& scratch = thread_scratch<XicRowScratch>();
    const PrecursorSlices& p = *in.precursors;
    const auto& isotopes = row_cell(p.isotopes, row);
    const auto& cardinality = row_cell(p.fragment_cardinality, row);
    const auto& fragment_mzs = row_cell(p.fragment_mzs, row);
    std::span<const float> fragment_ints;
    // Fragment intensities are optional. A row without them gets an empty span, which normally
    // leads to equal weights, whereas the three columns above are required.
    if (row < p.fragment_ints.size()) fragment_ints = p.fragment_ints[row];
    std::vector<float>& fragments32 = scratch.fragments32;
    // The library stores the fragment m/z as double while the query is float32, so it is narrowed
    // here before the filter.
    fragments32.resize(fragment_mzs.size());
    for (size_t i = 0; i < fragment_mzs.size(); ++i) fragments32[i] = static_cast<float>(fragment_mzs[i]);

    // The kernel's second dimension is the smallest window length in cycles, and the number of
    // windows serves as the number of grid points per cycle. The index loader's tolerances play no
    // part yet; they enter with the gathering below.
    std::optional<SelectionParameters> params = setup_selection_parameters_core(
        in.reference_rts, in.scan_mobilities, row_cell(p.charges, row), row_cell(p.rts, row),
        row_cell(p.mobilities, row), row_cell(p.mzs, row), isotopes.size(), cardinality, fragments32,
        in.optimize_size, in.rt_tolerance, in.mobility_tolerance, static_cast<uint64_t>(in.top_k_precursors),
        in.exclude_shared_ions, in.kernel.shape[1], static_cast<int64_t>(in.windows.size()), DELTA_C12_C13);
    // Too few fragments or an empty isotope query is not an error. The record stays Empty and the
    // row's output slots remain zero.
    if (!params || params->isotope_mzs.empty()) return Result{};

    xic::CandidateGather& g = scratch.gather;
    // The loader fills the reused gather object and returns a message when it fails. The first and
    // last isotope m/z are passed as the span by which the fragment windows are chosen, so the
    // query must not be empty at this point.
    if (auto err = xic::gather_candidate_xics(
            in.windows, in.has_ms1, in.mz_ranges, in.window_precursor_indices, in.window_indices,
            static_cast<double>(params->rt_start), static_cast<double>(params->rt_stop), params->isotope_mzs,
            params->fragment_mzs, in.precursor_mz_tolerance, in.fragment_mz_tolerance, params->isotope_mzs.front(),
            params->isotope_mzs.back(), false, g))
        return Result::error(std::move(*err));
    // The unfiltered fragment count is passed, because the intensities are stored per library
    // fragment; the function applies the sharing filter itself.
    const std::vector<float> weights =
        collect_fragment_weights(fragment_ints, cardinality, fragment_mzs.size(), in.exclude_shared_ions);
    Result r;
    try {
        // The loaders' blocks summed over their maps: what score_and_store_core
        // computes from their 5-D form, without the copies of the pair axis.
        const int64_t n_maps = static_cast<int64_t>(g.maps.size());
        const auto cells = [](int64_t rows, int64_t n_rt) { return static_cast<size_t>(rows) * static_cast<size_t>(n_rt); };
        // Equal numbers of points are the case in which no resampling is needed, so precursors and
        // fragments can go through one smoothing call.
        if (g.n_rt_precursors == g.n_rt_fragments) {
            std::vector<float>& ions = scratch.precursor_sums;
            ions.resize(cells(g.n_isotopes + g.n_fragments, g.n_rt_fragments));
            // The precursor block has one map and the fragment block n_maps. The fragments are
            // written right behind the precursors, which is the layout score_joined expects: 3
            // isotopes and 50 points put the first fragment at value 150.
            sum_maps(g.precursors, g.n_isotopes, 1, g.n_rt_precursors, ions.data());
            sum_maps(g.fragments, g.n_fragments, n_maps, g.n_rt_fragments,
                     ions.data() + cells(g.n_isotopes, g.n_rt_precursors));
            r.columns = score_joined(ions, g.n_isotopes, g.n_fragments, g.n_rt_fragments, in.kernel, in.kernel_1d,
                                     row_cell(p.indices, row), params->rt_start, params->rt_stop, params->scan_start,
                                     params->scan_max_index, in.candidates, weights, in.coherence);
        } else {
            scratch.precursor_sums.resize(cells(g.n_isotopes, g.n_rt_precursors));
            scratch.fragment_sums.resize(cells(g.n_fragments, g.n_rt_fragments));
            sum_maps(g.precursors, g.n_isotopes, 1, g.n_rt_precursors, scratch.precursor_sums.data());
            sum_maps(g.fragments, g.n_fragments, n_maps, g.n_rt_fragments, scratch.fragment_sums.data());
            // The general case: each block keeps its own length and score_summed brings the longer
            // one to the shorter. Passing false selects the 1-D kernel.
            r.columns = score_summed(paired_view(scratch.precursor_sums, g.n_isotopes, g.n_rt_precursors),
                                     paired_view(scratch.fragment_sums, g.n_fragments, g.n_rt_fragments), in.kernel,
                                     in.kernel_1d, false, row_cell(p.indices, row), params->rt_start,
                                     params->rt_stop, params->scan_start, params->scan_max_index, in.candidates,
                                     weights, in.coherence);
        }
    } catch (const bind::Error& e) {
        // A value error describes bad input and becomes the record of this row. Other kinds are
        // passed on, and run_rows stores them as faults, which take precedence over messages.
        if (e.kind != bind::ErrorKind::Value) throw;
        return Result::error(e.message);
    }
    r.outcome = Result::Outcome::Candidates;
    // Derived from the library row and not from the visiting order, so the place of a result does
    // not depend on when the row ran.
    r.output_offset = static_cast<uint64_t>(row) * static_cast<uint64_t>(in.candidate_count);
    return r;
}

// The nine output columns of the retention-time road, zero-filled.
struct XicOutput {
    // The scans are widened to 64 bits in the output, while the per-row columns hold 32-bit
    // values. The zero fill matters because a row writes just the candidates it found and the rest
    // of its slots are handed out as they are.
    bind::Buffer<uint32_t> precursor_indices;
    bind::Buffer<uint8_t> ranks;
    bind::Buffer<float> scores;
    bind::Buffer<int64_t> scan_centers, scan_starts, scan_stops;
    bind::Buffer<float> rt_centers, rt_starts, rt_stops;
    explicit XicOutput(uint64_t n)
        : precursor_indices(n), ranks(n), scores(n), scan_centers(n), scan_starts(n), scan_stops(n), rt_centers(n),
          rt_starts(n), rt_stops(n) {}
};

void scatter(const CandidateColumns& c, uint64_t offset, uint64_t candidate_count, XicOutput& out) {
    const size_t m = c.size();
    // The whole record is checked before the first write, so a record that does not fit leaves the
    // output untouched. Row 2 with candidate_count 3 owns slots 6 to 8; two candidates fill 6 and
    // 7, and slot 8 stays zero.
    if (m > candidate_count || offset + m > out.scores.size() || c.ranks.size() < m || c.scores.size() < m ||
        c.scan_centers.size() < m || c.scan_starts.size() < m || c.scan_stops.size() < m ||
        c.rt_centers.size() < m || c.rt_starts.size() < m || c.rt_stops.size() < m)
        bind::panic("candidate record of {} rows does not fit its slots at {}", m, offset);
    for (size_t k = 0; k < m; ++k) {
        const uint64_t s = offset + k;
        out.precursor_indices[s] = c.precursor_indices[k];
        out.ranks[s] = c.ranks[k];
        out.scores[s] = c.scores[k];
        out.scan_centers[s] = c.scan_centers[k];
        out.scan_starts[s] = c.scan_starts[k];
        out.scan_stops[s] = c.scan_stops[k];
        out.rt_centers[s] = c.rt_centers[k];
        out.rt_starts[s] = c.rt_starts[k];
        out.rt_stops[s] = c.rt_stops[k];
    }
}

// The order in which the rows are visited: by library retention time, so that
// the rows a worker takes one after another read overlapping stretches of the
// same windows (the spectra stay in cache). Results are placed by row and every
// task is independent of the others, so the order changes no result.
std::vector<size_t> visiting_order(std::span<const float> rts) {
    // NaN times get a fixed place through total_key and rows with equal times stay in row order,
    // so the sequence is the same on each run.
    std::vector<size_t> order(rts.size());
    for (size_t r = 0; r < order.size(); ++r) order[r] = r;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return total_key(rts[a]) < total_key(rts[b]); });
    return order;
}

// Rows run in blocks of the visiting order, so that at most one block of
// records is held at a time; candidate records are scattered as their block
// ends. Every row runs to completion. Then the fault of the lowest faulting row
// is raised if any (a fault outranks error records), else the message of the
// lowest row with an error record, so the outcome does not depend on the order
// or on the number of workers.
constexpr size_t kRowsPerBlock = 8192;

template <class Columns, class Task, class Scatter>
void run_rows(std::span<const size_t> order, Task&& task, Scatter&& scatter_one) {
    using Record = SelectionRowResult<Columns>;
    using O = typename Record::Outcome;
    // Each task writes to its own slot and no other, so the workers need no lock. The slots are
    // read after parallel_for has returned.
    struct Slot {
        Record record;
        std::exception_ptr fault;
    };
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    size_t fault_row = kNone, error_row = kNone;
    std::exception_ptr fault;
    std::string error;
    // For 20000 rows the blocks have 8192, 8192 and 3616 rows. The slots are released at the end
    // of each pass, which bounds the memory held for records.
    for (size_t begin = 0; begin < order.size(); begin += kRowsPerBlock) {
        const size_t n = std::min(kRowsPerBlock, order.size() - begin);
        std::vector<Slot> slots(n);
        bind::parallel_for(n, [&](size_t i) {
            // The exception is caught inside the task so that it neither leaves the worker nor
            // stops the other rows. It is kept as a pointer and thrown again on the calling thread
            // at the end.
            try {
                slots[i].record = task(order[begin + i]);
            } catch (...) {
                slots[i].fault = std::current_exception();
            }
        });
        for (size_t i = 0; i < n; ++i) {
            const size_t row = order[begin + i];
            Slot& s = slots[i];
            if (s.fault) {
                // The rows are not visited in ascending order, so the first fault seen need not be
                // the one of the lowest row. Comparing the row numbers makes the reported fault
                // the same for each order.
                if (row < fault_row) {
                    fault_row = row;
                    fault = s.fault;
                }
            } else if (s.record.outcome == O::Error) {
                // Error messages follow the same rule with a variable of their own, because a
                // fault in a later block still outranks a message found earlier.
                if (row < error_row) {
                    error_row = row;
                    error = std::move(s.record.message);
                }
            } else if (s.record.outcome == O::Candidates && fault_row == kNone && error_row == kNone) {
                // Runs on the calling thread, one record at a time, so the output needs no lock.
                // Once a failure is known the writing stops, since the output will be thrown away.
                scatter_one(s.record);
            }
        }
    }
    // By now each row has run. The stored exception keeps its original type for the caller, while
    // a record's message is raised as a value error.
    if (fault) std::rethrow_exception(fault);
    if (error_row != kNone) bind::value_error(error);
}

template <class T>
bind::Ref column_array(bind::Buffer<T>&& b) {
    // The conversion returns a new reference and the Ref takes it over, so the array is released
    // if a later step fails.
    return bind::Ref::steal(bind::to_array(std::move(b)));
}

PyObject* build_candidate_batch_xic(XicOutput&& out) {
    // The length is read before the buffers are moved into the columns; after the moves it could
    // no longer be relied on.
    const auto n = static_cast<int64_t>(out.scores.size());
    CandidateBatchArrays arrays;
    // The position in this list fixes the meaning of each column. The last two have no counterpart
    // in the selection result and are handed over as zeros of full length.
    arrays.columns = {column_array(std::move(out.precursor_indices)),
                      column_array(std::move(out.ranks)),
                      column_array(std::move(out.scores)),
                      column_array(std::move(out.scan_centers)),
                      column_array(std::move(out.scan_starts)),
                      column_array(std::move(out.scan_stops)),
                      column_array(std::move(out.rt_centers)),
                      column_array(std::move(out.rt_starts)),
                      column_array(std::move(out.rt_stops)),
                      bind::Ref::steal(bind::zeros(bind::DType::I64, {n})),
                      bind::Ref::steal(bind::zeros(bind::DType::I64, {n}))};
    return new_candidate_batch_object(std::move(arrays));
}

// The converted arguments of run_selection that both roads read.
struct SelectionArgs {
    // The pointers and views borrow from the Python arguments and are meant for the duration of
    // the call. n_cycles doubles as the switch between the two roads.
    xic::SpectraIndexState* spectra = nullptr;
    bind::View<const float, 2> kernel, mz_ranges;
    bool has_ms1 = false;
    bind::View<const int64_t, 1> window_precursor_indices, window_indices;
    bind::View<const float, 1> reference_rts, scan_mobilities;
    int64_t optimize_size = 0;
    double rt_tolerance = 0.0, precursor_mz_tolerance = 0.0, fragment_mz_tolerance = 0.0, mobility_tolerance = 0.0;
    int64_t candidate_count = 0, top_k_precursors = 0;
    bool exclude_shared_ions = false;
    CandidateSettings candidates;
    PrecursorBatchState* precursors = nullptr;
    bind::View<const int32_t, 1> scan_indices;
    CoherenceSettings coherence;
    std::optional<int64_t> n_cycles, tims_kernel_size;
};

SelectionArgs convert_selection_args(bind::Args& a) {
    SelectionArgs s;
    s.spectra = &a.instance<xic::SpectraIndexState>("spectra", xic::spectra_index_class());
    s.kernel = a.read<float, 2>("kernel");
    s.has_ms1 = a.boolean("has_ms1");
    s.mz_ranges = a.read<float, 2>("mz_ranges");
    s.window_precursor_indices = a.read<int64_t, 1>("window_precursor_indices");
    s.window_indices = a.read<int64_t, 1>("window_indices");
    s.reference_rts = a.read<float, 1>("reference_rts");
    s.scan_mobilities = a.read<float, 1>("scan_mobilities");
    s.optimize_size = a.i64("optimize_size");
    s.rt_tolerance = a.f64("rt_tolerance");
    s.precursor_mz_tolerance = a.f64("precursor_mz_tolerance");
    s.fragment_mz_tolerance = a.f64("fragment_mz_tolerance");
    s.mobility_tolerance = a.f64("mobility_tolerance");
    s.candidate_count = a.i64("candidate_count");
    s.top_k_precursors = a.i64("top_k_precursors");
    s.exclude_shared_ions = a.boolean("exclude_shared_ions");
    // candidate_count inside these settings is not filled here. The drivers set it after the count
    // has been checked to be non-negative; until then it must not be used.
    CandidateSettings& c = s.candidates;
    c.f_mobility = a.f64("f_mobility");
    c.f_rt = a.f64("f_rt");
    c.center_fraction = a.f64("center_fraction");
    c.min_size_mobility = a.i64("min_size_mobility");
    c.min_size_rt = a.i64("min_size_rt");
    c.max_size_mobility = a.i64("max_size_mobility");
    c.max_size_rt = a.i64("max_size_rt");
    c.join_close_candidates = a.boolean("join_close_candidates");
    c.join_close_candidates_scan_threshold = a.f64("join_close_candidates_scan_threshold");
    c.join_close_candidates_cycle_threshold = a.f64("join_close_candidates_cycle_threshold");
    s.precursors = &a.instance<PrecursorBatchState>("precursors", precursor_batch_class());
    s.scan_indices = a.read<int32_t, 1>("scan_indices");
    s.coherence.floor = a.f64("coherence_floor");
    s.coherence.half_window = a.i64("coherence_half_window");
    s.coherence.max_fragments = a.u64("coherence_max_fragments");
    s.n_cycles = a.opt_i64("n_cycles");
    s.tims_kernel_size = a.opt_i64("tims_kernel_size");
    // The two optional values are empty when the caller passes None or leaves them out, and
    // run_selection decides what that means.
    return s;
}

// The visiting order of the retention-time road: rows grouped by the
// isolation window their precursor m/z falls in (the routing row with the
// largest lower bound at or below it), then by library retention time. The
// rows a worker takes one after another then read overlapping stretches of
// the same MS2 window as well as of the MS1 window, a working set that stays
// in the core's own cache. Only the order of independent tasks changes.
std::vector<size_t> window_visiting_order(std::span<const double> mzs, std::span<const float> rts,
                                          const bind::View<const float, 2>& mz_ranges) {
    // A table without columns has no lower bounds, so the rows then fall into one group and are
    // ordered by time alone.
    const int64_t n_ranges = mz_ranges.shape[1] >= 1 ? mz_ranges.shape[0] : 0;
    std::vector<float> lowers;
    lowers.reserve(static_cast<size_t>(n_ranges));
    // NaN bounds are left out because std::sort needs a strict order, which NaN would break.
    for (int64_t r = 0; r < n_ranges; ++r)
        if (!std::isnan(mz_ranges(r, 0))) lowers.push_back(mz_ranges(r, 0));
    std::sort(lowers.begin(), lowers.end());
    std::vector<uint32_t> group(mzs.size());
    // The group is the number of lower bounds at or below the m/z: with bounds 400, 425 and 450,
    // an m/z of 430 is in group 2 and one of 390 in group 0. The upper bounds are ignored, which
    // is good enough here as the group affects speed and not results.
    for (size_t i = 0; i < mzs.size(); ++i)
        group[i] = static_cast<uint32_t>(std::upper_bound(lowers.begin(), lowers.end(), mzs[i],
                                                          [](double x, float lo) { return x < static_cast<double>(lo); }) -
                                         lowers.begin());
    std::vector<size_t> order(mzs.size());
    for (size_t r = 0; r < order.size(); ++r) order[r] = r;
    // Rows of one group stay together and run by time within it. The groups are compared first, so
    // two rows of similar time but different windows can be far apart in the order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (group[a] != group[b]) return group[a] < group[b];
        return total_key(rts[a]) < total_key(rts[b]);
    });
    return order;
}

template <class V>
void run_xic_tasks(const SelectionArgs& s, XicTaskInputs<V>& in, XicOutput& out) {
    // The cast is valid because validate_selection_precursors has already refused negative counts.
    const uint64_t cc = static_cast<uint64_t>(s.candidate_count);
    const std::vector<size_t> order = window_visiting_order(in.precursors->mzs, in.precursors->rts, s.mz_ranges);
    // The first function runs on the workers and reads the shared inputs; the second runs on the
    // calling thread and is the one that writes to the output.
    run_rows<CandidateColumns>(
        order, [&](size_t row) { return run_selection_xic_task(in, row); },
        [&](const SelectionRowResult<CandidateColumns>& r) { scatter(r.columns, r.output_offset, cc, out); });
}

template <class V>
XicTaskInputs<V> xic_task_inputs(const SelectionArgs& s, const PrecursorSlices& p, std::span<const V> windows,
                                 std::span<const int64_t> wpi, std::span<const int64_t> wi,
                                 std::span<const float> reference_rts, std::span<const float> scan_mobilities) {
    XicTaskInputs<V> in;
    // The address is kept and not a copy, so the slices must live in the caller until the tasks
    // are done.
    in.precursors = &p;
    in.reference_rts = reference_rts;
    in.scan_mobilities = scan_mobilities;
    in.windows = windows;
    in.has_ms1 = s.has_ms1;
    in.mz_ranges = s.mz_ranges;
    in.window_precursor_indices = wpi;
    in.window_indices = wi;
    in.precursor_mz_tolerance = s.precursor_mz_tolerance;
    in.fragment_mz_tolerance = s.fragment_mz_tolerance;
    in.optimize_size = s.optimize_size;
    in.top_k_precursors = s.top_k_precursors;
    in.candidate_count = s.candidate_count;
    in.rt_tolerance = s.rt_tolerance;
    in.mobility_tolerance = s.mobility_tolerance;
    in.exclude_shared_ions = s.exclude_shared_ions;
    in.kernel = s.kernel;
    // Every block of this road has the pair axis's rows: a taller kernel fits
    // none of them, so its sums are never needed.
    if (s.kernel.shape[0] <= kPairRows) in.kernel_1d = kernel_column_sums(s.kernel);
    in.candidates = s.candidates;
    // The non-negative count is entered into the copied settings here; the tasks take the number
    // of peaks to keep from this field.
    in.candidates.candidate_count = static_cast<uint64_t>(s.candidate_count);
    in.coherence = s.coherence;
    return in;
}

void check_selection_windows(size_t n_windows, const SelectionArgs& s, std::span<const int64_t> wpi,
                             std::span<const int64_t> wi, std::span<const float> reference_rts) {
    // The routing table is checked once in front of the tasks, so that a mistake in it is reported
    // as one value error and not once per row.
    if (auto err = xic::validate_routing_windows(n_windows, static_cast<uint64_t>(s.mz_ranges.shape[1]), wpi,
                                                 wi.size(), static_cast<uint64_t>(s.mz_ranges.shape[0])))
        bind::value_error(*err);
    // The range search would end in an index fault on an empty grid, so the case is turned into a
    // readable message first.
    if (reference_rts.empty()) bind::value_error("reference_rts must be non-empty");
}

PyObject* run_selection_xic(bind::Args& a, const SelectionArgs& s) {
    const auto wpi = s.window_precursor_indices.span();
    const auto wi = s.window_indices.span();
    const auto reference_rts = s.reference_rts.span();
    const auto scan_mobilities = s.scan_mobilities.span();
    const PrecursorSlices p = borrow_precursors(a, *s.precursors);
    // The precursor side is checked before the spectra are borrowed, so with several mistakes in
    // the arguments the message about the precursors comes first.
    const uint64_t total = validate_selection_precursors(p, s.candidate_count, std::nullopt);
    // The layout decides the window type, and the task code is compiled once for each. The two
    // branches take the same steps in the same order, so a change to one belongs in the other as
    // well.
    if (s.spectra->data.layout == xic::Layout::Csc) {
        // The borrows own the access to the arrays and the views point into them, so the borrows
        // must be declared first and live until the tasks have finished.
        xic::CscWindowBorrows borrows = xic::borrow_csc_windows(s.spectra->data);
        const std::vector<xic::CscWindowView> views = xic::csc_window_views(borrows);
        check_selection_windows(views.size(), s, wpi, wi, reference_rts);
        // The output is allocated after the checks, so a refused call does not pay for it.
        XicOutput out(total);
        XicTaskInputs<xic::CscWindowView> in =
            xic_task_inputs<xic::CscWindowView>(s, p, views, wpi, wi, reference_rts, scan_mobilities);
        run_xic_tasks(s, in, out);
        return build_candidate_batch_xic(std::move(out));
    }
    xic::CsrWindowBorrows borrows = xic::borrow_csr_windows(s.spectra->data);
    const std::vector<xic::CsrWindowView> views = xic::csr_window_views(borrows);
    check_selection_windows(views.size(), s, wpi, wi, reference_rts);
    XicOutput out(total);
    XicTaskInputs<xic::CsrWindowView> in =
        xic_task_inputs<xic::CsrWindowView>(s, p, views, wpi, wi, reference_rts, scan_mobilities);
    run_xic_tasks(s, in, out);
    return build_candidate_batch_xic(std::move(out));
}

// ---------------------------------------------------------------------------
// The ion-mobility road

// The candidates of one precursor on the ion-mobility road: the first six
// columns of CandidateColumns, then the frame indices of centre and limits.
struct TimsCandidateColumns {
    // The frame indices are stored as signed 32-bit values because the frame grid of this road is
    // indexed directly; no retention times are computed for these candidates.
    std::vector<uint32_t> precursor_indices;
    std::vector<uint8_t> ranks;
    std::vector<float> scores;
    std::vector<uint32_t> scan_centers, scan_starts, scan_stops;
    std::vector<int32_t> rt_center_indices, rt_start_indices, rt_stop_indices;
    size_t size() const { return precursor_indices.size(); }
};

// The routing rows grouped by window group and, within a group, ordered by
// scan (row order kept within a scan), with each group's isolation-range
// envelope; built once per call. A task then skips the groups whose envelope
// misses its m/z span and finds the rows of its scan range by bisection, so its
// routing cost does not grow with the number of windows it does not read.
struct ScanRouting {
    struct Group {
        int64_t value = 0;
        // The envelope starts inverted, so the first valid bound replaces each end. A group whose
        // bounds are all NaN keeps it inverted and then meets no m/z span.
        double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
        // scans and rows are parallel: entry e says that routing row rows[e] covers scan scans[e].
        // The ascending order is what the bisection in entries needs.
        std::vector<int32_t> scans;  // ascending
        std::vector<uint32_t> rows;  // the row of each entry
    };
    std::vector<Group> groups;  // ascending value

    ScanRouting(std::span<const int32_t> scan_indices, std::span<const int64_t> wpi,
                const bind::View<const float, 2>& mz_ranges) {
        // The row numbers taken from scan_indices are used on wpi and mz_ranges too, so the three
        // must have equal length. The caller checks that before it builds this object.
        std::vector<uint32_t> order(scan_indices.size());
        for (size_t r = 0; r < order.size(); ++r) order[r] = static_cast<uint32_t>(r);
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            return wpi[a] != wpi[b] ? wpi[a] < wpi[b] : scan_indices[a] < scan_indices[b];
        });
        for (uint32_t r : order) {
            // The rows are sorted by group value, so a change of value starts a new group and the
            // groups come out ascending. For values {1, 0, 1} the result is group 0 with row 1 and
            // group 1 with rows 0 and 2.
            if (groups.empty() || groups.back().value != wpi[r]) {
                groups.emplace_back();
                groups.back().value = wpi[r];
            }
            Group& g = groups.back();
            g.scans.push_back(scan_indices[r]);
            g.rows.push_back(r);
            const double lo = mz_ranges(r, 0), hi = mz_ranges(r, 1);  // NaN bounds never widen it
            if (lo < g.lo) g.lo = lo;
            if (hi > g.hi) g.hi = hi;
        }
    }
    // Entries [first, last) of a group whose scan lies in [lo, hi).
    static std::pair<size_t, size_t> entries(const Group& g, int64_t lo, int64_t hi) {
        // The scans are compared as 64-bit numbers, so a window limit outside the 32-bit range is
        // handled without a narrowing cast.
        const auto below = [&](int64_t x) {
            return static_cast<size_t>(std::lower_bound(g.scans.begin(), g.scans.end(), x,
                                                        [](int32_t s, int64_t v) { return s < v; }) -
                                       g.scans.begin());
        };
        const size_t first = below(lo);
        // With scans {3, 3, 5, 8}, the range from 3 to 6 gives entries 0 to 3, the last excluded.
        // The maximum turns an inverted range into an empty one, so the loop over it does not run.
        return {first, std::max(first, below(hi))};
    }
};

// Everything an ion-mobility task reads; built once per call.
struct TimsTaskInputs {
    // Shared read-only by the workers, like the inputs of the other road. The routing object is
    // built once and referred to by pointer, so it must outlive the tasks.
    const PrecursorSlices* precursors = nullptr;
    std::span<const float> reference_rts, scan_mobilities;
    std::span<const xic::CsrWindowView> windows;
    bool has_ms1 = false;
    bind::View<const float, 2> mz_ranges;
    std::span<const int64_t> window_precursor_indices;
    const ScanRouting* routing = nullptr;
    double precursor_mz_tolerance = 0.0, fragment_mz_tolerance = 0.0;
    int64_t n_cycles = 0, optimize_size = 0, top_k_precursors = 0, candidate_count = 0, tims_kernel_size = 0;
    double rt_tolerance = 0.0, mobility_tolerance = 0.0;
    bool exclude_shared_ions = false;
    bind::View<const float, 2> kernel;
    CandidateSettings candidates;
    CoherenceSettings coherence;
};

// One dense block (1, n_features, n_scans, n_points) of the ion-mobility road.
struct TimsBlock {
    // data is packed in the order of shape, and view() derives the strides from it. The view is
    // valid as long as the block is neither moved nor resized.
    std::vector<float> data;
    std::array<int64_t, 4> shape{};
    bind::View<const float, 4> view() const {
        bind::View<const float, 4> v;
        v.data = data.data();
        v.shape = shape;
        v.strides = c_strides(shape);
        return v;
    }
};

TimsBlock zero_tims_block(size_t n_features, int64_t n_scans, int64_t n_points) {
    TimsBlock b;
    b.shape = {1, static_cast<int64_t>(n_features), n_scans, n_points};
    // The product of features, scans and points is checked step by step, because the scan and
    // point counts follow from the caller's tolerances. A dimension of 0 gives an empty block,
    // which is allowed.
    uint64_t count = bind::checked_mul(n_features, static_cast<uint64_t>(n_scans));
    count = bind::checked_mul(count, static_cast<uint64_t>(n_points));
    bind::checked_bytes(count, sizeof(float));
    b.data.assign(static_cast<size_t>(count), 0.0f);
    return b;
}

// The scan window, frame-derived retention bounds and cycle extent of a row.
struct TimsWindow {
    // Offsets inside the block are relative to scan_start, and n_points is the number of whole
    // cycles. The two times are the limits with which each window's own spectra are searched.
    int64_t scan_start = 0, n_scans = 0, n_points = 0;
    float rt_lo = 0.0f, rt_hi = 0.0f;
};

// Gathers one block: for every scan of the window, the routing rows of that
// scan that `use_row` accepts, each through its own window (one spectrum per
// cycle). Per (feature, group, point) the highest in-range intensity of the
// last row that found one; the groups are then summed into the block in
// ascending group order. B is double for the precursor isotopes (64-bit
// bounds), float for the fragments.
template <class B, class UseGroup, class UseRow>
void tims_gather(const TimsTaskInputs& in, const TimsWindow& win, const std::vector<B>& bounds, UseGroup&& use_group,
                 UseRow&& use_row, TimsBlock& block) {
    // bounds holds a lower and an upper value per feature. When there is nothing to gather the
    // block keeps the zeros it was created with.
    const size_t n_feat = bounds.size() / 2;
    const size_t n_points = static_cast<size_t>(win.n_points);
    if (n_feat == 0 || win.n_points <= 0 || win.n_scans <= 0) return;
    // The rows that take part, with their group's position in the sorted group list.
    struct Hit {
        // One routing row that takes part. group is a position among the groups that contributed
        // and not the group's value, so that it can index the scratch block directly.
        int32_t scan;
        uint32_t row, group;
    };
    std::vector<Hit> hits;
    uint32_t n_groups = 0;
    const int64_t scan_stop = wadd(win.scan_start, win.n_scans);
    for (const ScanRouting::Group& g : in.routing->groups) {
        // The group test is cheap and coarse and the row test decides. Groups rejected here cost
        // neither a bisection nor scratch memory.
        if (!use_group(g)) continue;
        const auto [first, last] = ScanRouting::entries(g, win.scan_start, scan_stop);
        const size_t before = hits.size();
        for (size_t e = first; e < last; ++e)
            if (use_row(g.rows[e])) hits.push_back({g.scans[e], g.rows[e], n_groups});
        // The number goes up only when the group added at least one row, so the positions have no
        // gaps and the scratch block is no larger than needed.
        if (hits.size() > before) ++n_groups;
    }
    if (hits.empty()) return;
    // By scan; within a scan a group's rows keep their order, so its last row still wins.
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.scan < b.scan; });
    // The scratch block is ordered by feature, group and point and holds one scan at a time. With
    // 3 groups and 10 points the feature stride is 30, so feature 1, group 2 starts at cell 50.
    std::vector<float> scratch(bind::checked_mul(bind::checked_mul(n_feat, n_groups), n_points));
    const size_t feat_stride = static_cast<size_t>(n_groups) * n_points;
    using Batch = xic::SpectrumSearchBatch<B>;
    Batch batch;
    // Each pass handles the run of hits that share one scan and then jumps to its end.
    for (size_t e = 0; e < hits.size();) {
        const int32_t scan = hits[e].scan;
        size_t end = e;
        while (end < hits.size() && hits[end].scan == scan) ++end;
        // The previous scan's values must go first, since a cell that no row fills keeps what it
        // holds and would be added to this scan as well.
        std::fill(scratch.begin(), scratch.end(), 0.0f);
        // Features in chunks of the batch's lanes, each chunk over the scan's rows in order, so
        // that a later row's peak replaces an earlier one's.
        for (size_t f0 = 0; f0 < n_feat; f0 += Batch::kLanes) {
            batch.set_queries(bounds.data() + 2 * f0, std::min(Batch::kLanes, n_feat - f0), feat_stride);
            float* chunk = scratch.data() + f0 * feat_stride;
            for (size_t k = e; k < end; ++k) {
                const uint32_t r = hits[k].row;
                // The routing row doubles as the window number. The two tables have been checked
                // for equal length, and this check guards the access once more per row.
                bind::check_index(r, in.windows.size());
                const xic::CsrWindowView& v = in.windows[r];
                // The spectra from rt_lo up to but not including rt_hi are read. The search is
                // repeated for each window because each has its own times.
                const size_t lo = lower_bound_f32(v.rts, win.rt_lo), hi = lower_bound_f32(v.rts, win.rt_hi);
                if (v.ints.size() != v.mzs.size()) bind::panic("CSR window: mzs and ints lengths differ");
                float* cells = chunk + hits[k].group * n_points;
                // The point is counted from the first spectrum in range, so each window
                // contributes one spectrum per cycle. The second condition keeps a window with
                // more spectra than cycles inside its row of n_points cells.
                for (size_t spec = lo; spec < hi && spec - lo < n_points; ++spec) {
                    const auto [b0, b1] = xic::csr_spectrum_range(v.last_indices, v.mzs.size(), spec);
                    if (b0 >= b1) continue;
                    batch.add(v.mzs.data() + b0, v.ints.data() + b0, static_cast<size_t>(b1 - b0), cells + (spec - lo),
                              nullptr);
                }
            }
        }
        // Searches may still be waiting in the batch, and they write through the cell pointers
        // given above. They have to be finished before the sums read the scratch block and before
        // it is cleared for the next scan.
        batch.flush();
        // The hits were limited to the window's scans, so this difference lies between 0 and
        // n_scans - 1.
        const int64_t s = static_cast<int64_t>(scan) - win.scan_start;
        for (size_t f = 0; f < n_feat; ++f) {
            float* out = block.data.data() + (f * static_cast<size_t>(win.n_scans) + static_cast<size_t>(s)) * n_points;
            // Within a group the last row won, but between groups the values are added. The
            // ascending order fixes the rounding of the float sums.
            for (size_t g = 0; g < n_groups; ++g) {
                const float* src = scratch.data() + f * feat_stride + g * n_points;
                for (size_t c = 0; c < n_points; ++c) out[c] += src[c];
            }
        }
        e = end;
    }
}

TimsCandidateColumns tims_columns(const CandidateLimits& l, uint32_t precursor_index,
                                  const TimsSelectionParameters& p, int64_t n_cycles) {
    const size_t n = l.size();
    if (l.scan_limits.size() < 2 * n || l.cycle_limits.size() < 2 * n) bind::panic("candidate limits shorter than peaks");
    const auto scan = [&](int64_t i) { return static_cast<uint32_t>(clamp_index(wadd(p.scan_start, i), p.scan_max_index)); };
    // A cycle becomes a frame by adding c * n_cycles to the first frame: start 31 with 10 frames
    // per cycle puts cycle 2 at frame 51. A stop limit at the end of the run can land one past the
    // last frame, which the clamp brings back.
    const auto frame = [&](int64_t c) {
        return static_cast<int32_t>(clamp_index(wadd(p.frame_start, wmul(c, n_cycles)), p.frame_max_index));
    };
    TimsCandidateColumns c;
    c.precursor_indices.assign(n, precursor_index);
    for (size_t k = 0; k < n; ++k) {
        c.ranks.push_back(static_cast<uint8_t>(k));
        c.scores.push_back(static_cast<float>(l.scores[k]));
        c.scan_centers.push_back(scan(l.scans[k]));
        c.scan_starts.push_back(scan(l.scan_limits[2 * k]));
        c.scan_stops.push_back(scan(l.scan_limits[2 * k + 1]));
        c.rt_center_indices.push_back(frame(l.cycles[k]));
        c.rt_start_indices.push_back(frame(l.cycle_limits[2 * k]));
        c.rt_stop_indices.push_back(frame(l.cycle_limits[2 * k + 1]));
    }
    return c;
}

// (lower, upper) per m/z with the ppm factors rounded to float32: products in
// B (double for the isotopes, float for the fragments).
template <class B, class M>
std::vector<B> tims_bounds(std::span<const M> mzs, double tolerance) {
    // A tolerance of 20 gives the factors 0.99998 and 1.00002, so an m/z of 500 is searched from
    // about 499.99 to 500.01. The factors are rounded to float32 for both types and widened again
    // for the isotopes, so computing them in double would move the bounds slightly.
    const auto lo = static_cast<float>(1.0 - tolerance / 1e6), hi = static_cast<float>(tolerance / 1e6 + 1.0);
    std::vector<B> out(2 * mzs.size());
    for (size_t i = 0; i < mzs.size(); ++i) {
        out[2 * i] = static_cast<B>(mzs[i]) * static_cast<B>(lo);
        out[2 * i + 1] = static_cast<B>(mzs[i]) * static_cast<B>(hi);
    }
    return out;
}

SelectionRowResult<TimsCandidateColumns> run_selection_tims_task(const TimsTaskInputs& in, size_t row) {
    using Result = SelectionRowResult<TimsCandidateColumns>;
    const PrecursorSlices& p = *in.precursors;
    const auto& isotopes = row_cell(p.isotopes, row);
    const auto& cardinality = row_cell(p.fragment_cardinality, row);
    const auto& fragment_mzs = row_cell(p.fragment_mzs, row);
    std::span<const float> fragment_ints;
    if (row < p.fragment_ints.size()) fragment_ints = p.fragment_ints[row];
    // A local list is used here instead of the thread's scratch, so nothing of this road is shared
    // between rows.
    std::vector<float> fragments32(fragment_mzs.size());
    for (size_t i = 0; i < fragment_mzs.size(); ++i) fragments32[i] = static_cast<float>(fragment_mzs[i]);

    std::optional<TimsSelectionParameters> params = tims_setup_selection_parameters_core(
        in.reference_rts, in.scan_mobilities, row_cell(p.charges, row), row_cell(p.rts, row),
        row_cell(p.mobilities, row), row_cell(p.mzs, row), isotopes.size(), cardinality, fragments32, in.n_cycles,
        in.optimize_size, in.rt_tolerance, in.mobility_tolerance, static_cast<uint64_t>(in.top_k_precursors),
        in.exclude_shared_ions, in.tims_kernel_size, DELTA_C12_C13);
    // Unlike the other road, an empty isotope query does not end the row here. It goes on with the
    // marker values set below.
    if (!params) return Result{};
    TimsWindow win;
    // Both frames have the form cycle * n_cycles + 1, so the division drops the added 1 and the
    // difference is the number of cycles: frames 31 and 71 with 10 per cycle give 7 - 3 = 4.
    win.n_points = std::max<int64_t>(
        wsub(checked_div(params->frame_stop, in.n_cycles), checked_div(params->frame_start, in.n_cycles)), 0);
    // With no isotopes both ends are -1, which no real m/z can be. The two fragment tests below
    // read a negative first_mz as this case.
    const double first_mz = params->isotope_mzs.empty() ? -1.0 : params->isotope_mzs.front();
    const double last_mz = params->isotope_mzs.empty() ? -1.0 : params->isotope_mzs.back();
    // The check comes after the setup, so a precursor with too few fragments is still an Empty row
    // when there are no MS1 spectra. The others return this message, and the call then fails.
    if (!in.has_ms1) return Result::error("No MS1 spectra");
    const uint64_t n_rt = in.reference_rts.size();
    const auto frame_rt = [&](int64_t f) {
        // The stop frame can equal the number of frames, so it is limited to the last one. The
        // cast makes a negative frame huge and sends it to the last frame too. The grid is not
        // empty, as the driver has checked, so n_rt - 1 does not wrap.
        return in.reference_rts[static_cast<size_t>(std::min(static_cast<uint64_t>(f), n_rt - 1))];
    };
    win.rt_lo = frame_rt(params->frame_start);
    win.rt_hi = frame_rt(params->frame_stop);
    win.scan_start = params->scan_start;
    win.n_scans = std::max<int64_t>(wsub(params->scan_stop, params->scan_start), 0);

    // MS1 rows are those of group 0; fragment rows those whose isolation range meets the isotope span
    // (the MS1 rows when there is no isotope).
    const auto ms1_group = [](const ScanRouting::Group& g) { return g.value == 0; };
    const auto any_row = [](uint32_t) { return true; };
    // The envelope can cover a gap: with ranges 400 to 410 and 430 to 440 an isotope span at 420
    // passes here, and both rows then fail the test below. A group that fails here cannot contain
    // a row that would pass.
    const auto fragment_group = [&](const ScanRouting::Group& g) {
        return first_mz < 0.0 ? g.value == 0 : (g.hi >= first_mz && last_mz >= g.lo);
    };
    const auto fragment_row = [&](uint32_t r) {
        // Without isotopes the group test has already limited the choice to group 0, so each of
        // its rows is accepted. Otherwise the two ranges must touch, with equal bounds counting as
        // contact.
        if (first_mz < 0.0) return true;
        return static_cast<double>(in.mz_ranges(r, 1)) >= first_mz && last_mz >= static_cast<double>(in.mz_ranges(r, 0));
    };
    // The two blocks have the same scans and cycles, so their score maps have equal shapes later
    // and no resampling to a common length is needed.
    TimsBlock pre = zero_tims_block(params->isotope_mzs.size(), win.n_scans, win.n_points);
    TimsBlock frag = zero_tims_block(params->fragment_mzs.size(), win.n_scans, win.n_points);
    tims_gather(in, win, tims_bounds<double, double>(params->isotope_mzs, in.precursor_mz_tolerance), ms1_group,
                any_row, pre);
    tims_gather(in, win, tims_bounds<float, float>(params->fragment_mzs, in.fragment_mz_tolerance), fragment_group,
                fragment_row, frag);
    const std::vector<float> weights =
        collect_fragment_weights(fragment_ints, cardinality, fragment_mzs.size(), in.exclude_shared_ions);

    Result r;
    r.outcome = Result::Outcome::Candidates;
    r.output_offset = static_cast<uint64_t>(row) * static_cast<uint64_t>(in.candidate_count);
    // A window smaller than the kernel counts as a finished row without candidates. The record is
    // already marked as such, so its slots stay zero and no error is raised.
    if (win.n_scans < in.kernel.shape[0] || win.n_points < in.kernel.shape[1]) return r;
    const auto target = static_cast<uint64_t>(win.n_points);
    const Dense4 ps = smooth_and_resample_dense_4d_core(pre.view(), in.kernel, target);
    const Dense4 fs = smooth_and_resample_dense_4d_core(frag.view(), in.kernel, target);
    const ScoreMap sp = compute_scores_core(dense_view(ps));
    const ScoreMap sf = compute_scores_core(dense_view(fs));
    const ScoreMap s = broadcast_add(sp, sf);
    // The input borrows the smoothed fragments and the weights, both of which live until the end
    // of this function.
    const CoherenceInput coh{dense_view(fs), weights, in.coherence};
    // This road has a real scan axis, so the peaks are searched along both axes whatever the
    // number of rows.
    const CandidateLimits l = candidate_limits(s.view(), true, in.candidates, &coh);
    // Positions in the map are turned into scans and frames with the window's offsets from params,
    // which is why those are kept until the end.
    r.columns = tims_columns(l, row_cell(p.indices, row), *params, in.n_cycles);
    return r;
}

// The nine output columns of the ion-mobility road, zero-filled.
struct TimsOutput {
    // The frame indices are widened to 64 bits here. The zero fill has the same purpose as on the
    // other road, to leave unused slots defined.
    bind::Buffer<uint32_t> precursor_indices;
    bind::Buffer<uint8_t> ranks;
    bind::Buffer<float> scores;
    bind::Buffer<int64_t> scan_centers, scan_starts, scan_stops;
    bind::Buffer<int64_t> rt_center_indices, rt_start_indices, rt_stop_indices;
    explicit TimsOutput(uint64_t n)
        : precursor_indices(n), ranks(n), scores(n), scan_centers(n), scan_starts(n), scan_stops(n),
          rt_center_indices(n), rt_start_indices(n), rt_stop_indices(n) {}
};

void scatter(const TimsCandidateColumns& c, uint64_t offset, uint64_t candidate_count, TimsOutput& out) {
    const size_t m = c.size();
    // The same rule as for the other record type: the lengths and the slots are tested as a whole
    // before anything is written.
    if (m > candidate_count || offset + m > out.scores.size() || c.ranks.size() < m || c.scores.size() < m ||
        c.scan_centers.size() < m || c.scan_starts.size() < m || c.scan_stops.size() < m ||
        c.rt_center_indices.size() < m || c.rt_start_indices.size() < m || c.rt_stop_indices.size() < m)
        bind::panic("candidate record of {} rows does not fit its slots at {}", m, offset);
    for (size_t k = 0; k < m; ++k) {
        const uint64_t s = offset + k;
        out.precursor_indices[s] = c.precursor_indices[k];
        out.ranks[s] = c.ranks[k];
        out.scores[s] = c.scores[k];
        out.scan_centers[s] = c.scan_centers[k];
        out.scan_starts[s] = c.scan_starts[k];
        out.scan_stops[s] = c.scan_stops[k];
        out.rt_center_indices[s] = c.rt_center_indices[k];
        out.rt_start_indices[s] = c.rt_start_indices[k];
        out.rt_stop_indices[s] = c.rt_stop_indices[k];
    }
}

PyObject* build_candidate_batch_tims(TimsOutput&& out) {
    // Read before the moves below, as it also sets the length of the zero columns.
    const auto n = static_cast<int64_t>(out.scores.size());
    CandidateBatchArrays arrays;
    // The three retention-time columns are zero on this road, since the candidates are given as
    // frames. They keep the position of the other columns, so readers can use one layout for both
    // roads.
    arrays.columns = {column_array(std::move(out.precursor_indices)),
                      column_array(std::move(out.ranks)),
                      column_array(std::move(out.scores)),
                      column_array(std::move(out.scan_centers)),
                      column_array(std::move(out.scan_starts)),
                      column_array(std::move(out.scan_stops)),
                      bind::Ref::steal(bind::zeros(bind::DType::F32, {n})),
                      bind::Ref::steal(bind::zeros(bind::DType::F32, {n})),
                      bind::Ref::steal(bind::zeros(bind::DType::F32, {n})),
                      bind::Ref::steal(bind::zeros(bind::DType::I64, {n})),
                      bind::Ref::steal(bind::zeros(bind::DType::I64, {n}))};
    // The frame indices travel in a separate set of three arrays, ordered centre, start, stop. The
    // other builder leaves this member unset.
    arrays.ion_mobility = std::array<bind::Ref, 3>{column_array(std::move(out.rt_center_indices)),
                                                   column_array(std::move(out.rt_start_indices)),
                                                   column_array(std::move(out.rt_stop_indices))};
    return new_candidate_batch_object(std::move(arrays));
}

PyObject* run_selection_tims(bind::Args& a, const SelectionArgs& s) {
    // The borrows must outlive the views made from them, and both stay in this frame until the
    // tasks have run. This road reads the row layout only and has no branch for the other.
    xic::CsrWindowBorrows borrows = xic::borrow_csr_windows(s.spectra->data);
    const std::vector<xic::CsrWindowView> views = xic::csr_window_views(borrows);
    const auto wpi = s.window_precursor_indices.span();
    const auto wi = s.window_indices.span();
    const auto scan_indices = s.scan_indices.span();
    const auto reference_rts = s.reference_rts.span();
    const auto scan_mobilities = s.scan_mobilities.span();
    const PrecursorSlices p = borrow_precursors(a, *s.precursors);
    // Passing n_cycles has it checked to be positive, so the divisions in the tasks cannot meet a
    // zero.
    const uint64_t total = validate_selection_precursors(p, s.candidate_count, s.n_cycles);
    const size_t n_windows = views.size();
    if (n_windows == 0) bind::value_error("SpectraIndex must describe at least one window");
    if (s.mz_ranges.shape[1] != 2) bind::value_error("mz_ranges must have 2 columns");
    // One routing row per spectra window is required, because tims_gather uses the routing row as
    // the window number. window_indices takes part in this length check and is not read
    // afterwards.
    if (scan_indices.size() != n_windows || wi.size() != n_windows || wpi.size() != n_windows ||
        static_cast<size_t>(s.mz_ranges.shape[0]) != n_windows)
        bind::value_error(
            "mz_ranges rows / window_precursor_indices / window_indices / scan_indices must have length n_windows");
    if (reference_rts.empty()) bind::value_error("reference_rts must be non-empty");

    // Built after the length checks, which its constructor depends on, and once for the whole
    // call.
    const ScanRouting routing(scan_indices, wpi, s.mz_ranges);
    TimsTaskInputs in;
    in.precursors = &p;
    in.reference_rts = reference_rts;
    in.scan_mobilities = scan_mobilities;
    in.windows = views;
    in.has_ms1 = s.has_ms1;
    in.mz_ranges = s.mz_ranges;
    in.window_precursor_indices = wpi;
    in.routing = &routing;
    in.precursor_mz_tolerance = s.precursor_mz_tolerance;
    in.fragment_mz_tolerance = s.fragment_mz_tolerance;
    // The optional is known to hold a value, as this function is called only when n_cycles is set.
    // The same goes for tims_kernel_size below, which run_selection has tested.
    in.n_cycles = *s.n_cycles;
    in.optimize_size = s.optimize_size;
    in.top_k_precursors = s.top_k_precursors;
    in.candidate_count = s.candidate_count;
    in.tims_kernel_size = *s.tims_kernel_size;
    in.rt_tolerance = s.rt_tolerance;
    in.mobility_tolerance = s.mobility_tolerance;
    in.exclude_shared_ions = s.exclude_shared_ions;
    in.kernel = s.kernel;
    in.candidates = s.candidates;
    in.candidates.candidate_count = static_cast<uint64_t>(s.candidate_count);
    in.coherence = s.coherence;

    TimsOutput out(total);
    const uint64_t cc = static_cast<uint64_t>(s.candidate_count);
    // Ordered by time alone: one precursor reads many windows at once on this road, so grouping by
    // m/z window as on the other road is not done.
    const std::vector<size_t> order = visiting_order(p.rts);
    run_rows<TimsCandidateColumns>(
        order, [&](size_t row) { return run_selection_tims_task(in, row); },
        [&](const SelectionRowResult<TimsCandidateColumns>& r) { scatter(r.columns, r.output_offset, cc, out); });
    return build_candidate_batch_tims(std::move(out));
}

// ---------------------------------------------------------------------------
// Python functions

PyObject* run_selection(bind::Args& a) {
    const SelectionArgs s = convert_selection_args(a);
    // The combination is checked here, before a road is chosen, because the ion-mobility driver
    // reads tims_kernel_size without testing it.
    if (s.n_cycles && !s.tims_kernel_size) bind::value_error("TIMS selection requires tims_kernel_size");
    return s.n_cycles ? run_selection_tims(a, s) : run_selection_xic(a, s);
}
// The line up to the two dashes follows the CPython convention for a text signature, so the
// argument names in it should match the names read in convert_selection_args. The default values
// shown belong to the two arguments read as optional.
constexpr char kRunSelectionDoc[] =
    "run_selection(spectra, kernel, has_ms1, mz_ranges, window_precursor_indices, window_indices, reference_rts, "
    "scan_mobilities, optimize_size, rt_tolerance, precursor_mz_tolerance, fragment_mz_tolerance, "
    "mobility_tolerance, candidate_count, top_k_precursors, exclude_shared_ions, f_mobility, f_rt, center_fraction, "
    "min_size_mobility, min_size_rt, max_size_mobility, max_size_rt, join_close_candidates, "
    "join_close_candidates_scan_threshold, join_close_candidates_cycle_threshold, precursors, scan_indices, "
    "coherence_floor, coherence_half_window, coherence_max_fragments, n_cycles=None, tims_kernel_size=None)\n--\n\n"
    "The single candidate-selection entry point.\n\n"
    "Dispatches on the instrument: the XIC/RT road when `n_cycles` is None (a CSR or CSC\n"
    "`SpectraIndex`, the gather picked by its layout), the TIMS road when `n_cycles` is the DIA\n"
    "cycle length. Returns the `CandidateBatch` that the chosen driver allocates: precursor row r\n"
    "owns candidate rows r * candidate_count .. (r + 1) * candidate_count - 1, best first, and\n"
    "slots a row does not fill stay zero. `scan_indices` and `tims_kernel_size` are TIMS-only.";

PyObject* columns_tuple(CandidateColumns&& c) {
    // The arrays are held by references first, so that those already made are released if a later
    // conversion throws.
    bind::Ref items[9] = {
        bind::Ref::steal(bind::to_array(std::move(c.precursor_indices))),
        bind::Ref::steal(bind::to_array(std::move(c.ranks))),
        bind::Ref::steal(bind::to_array(std::move(c.scores))),
        bind::Ref::steal(bind::to_array(std::move(c.scan_centers))),
        bind::Ref::steal(bind::to_array(std::move(c.scan_starts))),
        bind::Ref::steal(bind::to_array(std::move(c.scan_stops))),
        bind::Ref::steal(bind::to_array(std::move(c.rt_centers))),
        bind::Ref::steal(bind::to_array(std::move(c.rt_starts))),
        bind::Ref::steal(bind::to_array(std::move(c.rt_stops))),
    };
    std::vector<PyObject*> out;
    // The tuple takes over the references, so each one is released from its holder here and must
    // not be used again.
    for (bind::Ref& r : items) out.push_back(r.release());
    return bind::tuple(std::move(out));
}

PyObject* score_map_array(ScoreMap&& s) {
    // The shape is given explicitly because the map's storage is flat.
    return bind::to_array(std::move(s.data), {s.rows, s.cols});
}

PyObject* compute_scores(bind::Args& a) {
    auto precursors = a.read<float, 4>("dense_precursors");
    auto fragments = a.read<float, 4>("dense_fragments");
    // The sum is formed in the order fragments plus precursors, as in the selection tail, and
    // unequal shapes are reported by broadcast_add. No smoothing or clamping takes place here.
    const ScoreMap sf = compute_scores_core(fragments);
    const ScoreMap sp = compute_scores_core(precursors);
    return score_map_array(broadcast_add(sf, sp));
}
constexpr char kComputeScoresDoc[] =
    "compute_scores(dense_precursors, dense_fragments)\n--\n\n"
    "Combined precursor and fragment log-score of one precursor: the sum over the feature axis\n"
    "of log(dense_fragments[0] + 1) plus the same for `dense_precursors`, in float32, of shape\n"
    "(x, r) (two float32 4-D blocks (channel, feature, x, r); the maps broadcast as in NumPy).";

PyObject* get_rt_range(bind::Args& a) {
    const double center_rt = a.f64("center_rt");
    const double rt_tolerance = a.f64("rt_tolerance");
    auto all_rts = a.read<float, 1>("all_rts");
    const int64_t min_n_rt_points = a.i64("min_n_rt_points");
    const int64_t multiply_alignment = a.i64("multiply_alignment");
    const int64_t n_rts_per_cycle = a.i64("n_rts_per_cycle");
    const auto r = get_rt_range_core(center_rt, rt_tolerance, all_rts.span(), min_n_rt_points, multiply_alignment,
                                     n_rts_per_cycle);
    // The two times are float32 values picked from the grid and not the requested bounds.
    return bind::tuple({bind::to_py(r.first), bind::to_py(r.second)});
}
constexpr char kGetRtRangeDoc[] =
    "get_rt_range(center_rt, rt_tolerance, all_rts, min_n_rt_points, multiply_alignment, n_rts_per_cycle)\n--\n\n"
    "Retention-time window of XIC selection on the grid `all_rts` (float32, ascending): the\n"
    "points of center_rt +/- rt_tolerance, grown to at least min_n_rt_points cycles of\n"
    "n_rts_per_cycle points, the length rounded up to a multiple of multiply_alignment cycles by\n"
    "extending both sides symmetrically (clamped at the edges of the grid, where the window\n"
    "moves inward to keep its length). Returns (start_rt, stop_rt), two values picked from\n"
    "`all_rts`.";

PyObject* setup_selection_parameters(bind::Args& a) {
    auto reference_rts = a.read<float, 1>("reference_rts");
    auto mobilities = a.read<float, 1>("mobilities");
    const int64_t charge = a.i64("charge");
    const float rt = a.f32("rt");
    const float mobility = a.f32("mobility");
    // Read as float32 and widened, so the isotope query carries the rounding of a float. The
    // selection drivers take the m/z from a double column, and the results can therefore differ in
    // the last digits.
    const double mz = static_cast<double>(a.f32("mz"));
    auto isotopes = a.read<float, 1>("isotopes");
    auto cardinality = a.read<uint8_t, 1>("fragment_cardinality");
    auto fragment_mzs = a.read<float, 1>("fragment_mzs");
    const int64_t optimize_size = a.i64("optimize_size");
    // The number of isotopes is all that is used from this array; the intensities themselves have
    // no influence on the setup.
    const double rt_tolerance = a.f64("rt_tolerance");
    const double mobility_tolerance = a.f64("mobility_tolerance");
    const auto top_k = static_cast<uint64_t>(a.i64("top_k_precursors"));
    const bool exclude = a.boolean("exclude_shared_ions");
    const int64_t kernel_size = a.i64("kernel_size");
    const int64_t cycle_len = a.i64("cycle_len");
    const double delta = a.f64("delta_c12_c13");
    const auto rts_s = reference_rts.span();
    const auto mob_s = mobilities.span();
    const auto iso_s = isotopes.span();
    const auto card_s = cardinality.span();
    const auto frag_s = fragment_mzs.span();
    std::optional<SelectionParameters> p =
        setup_selection_parameters_core(rts_s, mob_s, charge, rt, mobility, mz, iso_s.size(), card_s, frag_s,
                                        optimize_size, rt_tolerance, mobility_tolerance, top_k, exclude, kernel_size,
                                        cycle_len, delta);
    // The missing result of the core becomes None, which the caller must tell apart from the
    // tuple.
    if (!p) return bind::none();
    bind::Ref iso = bind::Ref::steal(bind::to_array(std::move(p->isotope_mzs)));
    bind::Ref frag = bind::Ref::steal(bind::to_array(std::move(p->fragment_mzs)));
    return bind::tuple({iso.release(), frag.release(), bind::to_py(p->rt_start), bind::to_py(p->rt_stop),
                        bind::to_py(p->scan_start), bind::to_py(p->scan_stop), bind::to_py(p->scan_max_index)});
}
constexpr char kSetupSelectionParametersDoc[] =
    "setup_selection_parameters(reference_rts, mobilities, charge, rt, mobility, mz, isotopes, "
    "fragment_cardinality, fragment_mzs, optimize_size, rt_tolerance, mobility_tolerance, top_k_precursors, "
    "exclude_shared_ions, kernel_size, cycle_len, delta_c12_c13)\n--\n\n"
    "Per-precursor setup of XIC selection: the isotope m/z query, the non-shared fragment filter,\n"
    "the RT range and the mobility scan window. Returns None when at most 3 fragments survive the\n"
    "filter, else (isotope_mzs, fragment_mzs, rt_start, rt_stop, scan_start, scan_stop,\n"
    "scan_max_index). `mono_mz`, `rt` and `mobility` are float32 values widened to float64.";

// Declared ahead of its definition because the two wrappers below call it and are defined first.
PyObject* settings_columns(bind::Args& a, bool f64_map);

// The two surfaces differ in one flag, the type of the score map they accept.
PyObject* update_candidate_container(bind::Args& a) { return settings_columns(a, true); }
PyObject* update_candidate_container_f32(bind::Args& a) { return settings_columns(a, false); }

CandidateSettings read_candidate_settings(bind::Args& a, uint64_t candidate_count) {
    CandidateSettings c;
    // The count is passed in and not read here, as the callers take it from the arguments
    // themselves. The remaining names are the same for each surface that uses this reader.
    c.candidate_count = candidate_count;
    c.f_mobility = a.f64("f_mobility");
    c.f_rt = a.f64("f_rt");
    c.center_fraction = a.f64("center_fraction");
    c.min_size_mobility = a.i64("min_size_mobility");
    c.min_size_rt = a.i64("min_size_rt");
    c.max_size_mobility = a.i64("max_size_mobility");
    c.max_size_rt = a.i64("max_size_rt");
    c.join_close_candidates = a.boolean("join_close_candidates");
    c.join_close_candidates_scan_threshold = a.f64("join_close_candidates_scan_threshold");
    c.join_close_candidates_cycle_threshold = a.f64("join_close_candidates_cycle_threshold");
    return c;
}

// The two container surfaces: the float64 form copies the map unchanged, the
// float32 form is the production one; neither re-ranks by coherence.
PyObject* settings_columns(bind::Args& a, bool f64_map) {
    // Exactly one of the two is filled, according to the flag. The arguments are then read once
    // for both, and the filled one picks the overload.
    std::optional<bind::View<const double, 2>> map64;
    std::optional<bind::View<const float, 2>> map32;
    if (f64_map) map64 = a.read<double, 2>("scores");
    else map32 = a.read<float, 2>("scores");
    const uint32_t precursor_index = a.u32("precursor_index");
    const int64_t scan_start_index = a.i64("scan_start_index");
    const int64_t scan_max_index = a.i64("scan_max_index");
    const auto candidate_count = static_cast<uint64_t>(a.i64("candidate_count"));
    const float rt_start = a.f32("rt_start");
    const float rt_stop = a.f32("rt_stop");
    const CandidateSettings c = read_candidate_settings(a, candidate_count);
    // The null pointer means no coherence input, so find_candidate_peaks asks for exactly
    // candidate_count peaks and the ranking score equals the map score.
    if (map64)
        return columns_tuple(update_candidate_container_rows(*map64, precursor_index, scan_start_index,
                                                             scan_max_index, rt_start, rt_stop, c, nullptr));
    return columns_tuple(update_candidate_container_rows(*map32, precursor_index, scan_start_index, scan_max_index,
                                                         rt_start, rt_stop, c, nullptr));
}
constexpr char kUpdateCandidateContainerDoc[] =
    "update_candidate_container(scores, precursor_index, scan_start_index, scan_max_index, candidate_count, "
    "rt_start, rt_stop, f_mobility, f_rt, center_fraction, min_size_mobility, min_size_rt, max_size_mobility, "
    "max_size_rt, join_close_candidates, join_close_candidates_scan_threshold, "
    "join_close_candidates_cycle_threshold)\n--\n\n"
    "Candidate step of one precursor on a float64 score map (scans x cycles): the best peaks,\n"
    "joined when close, their symmetric scan and cycle limits, optionally merged when they\n"
    "overlap. Returns the per-candidate output columns (length n_candidates) that selection\n"
    "writes into the candidate container at the candidate start index plus the rank; the start\n"
    "index is applied by the caller: (precursor_indices, ranks, scores, scan_centers, scan_starts,\n"
    "scan_stops, rt_centers, rt_starts, rt_stops).";
constexpr char kUpdateCandidateContainerF32Doc[] =
    "update_candidate_container_f32(scores, precursor_index, scan_start_index, scan_max_index, candidate_count, "
    "rt_start, rt_stop, f_mobility, f_rt, center_fraction, min_size_mobility, min_size_rt, max_size_mobility, "
    "max_size_rt, join_close_candidates, join_close_candidates_scan_threshold, "
    "join_close_candidates_cycle_threshold)\n--\n\n"
    "The same as `update_candidate_container` on a float32 score map. Returns the per-candidate\n"
    "output columns (length n_candidates) that selection writes into the candidate container at\n"
    "the candidate start index plus the rank, the start index applied by the caller. float32 is\n"
    "the production score dtype: this runs the float32 form of `update_candidate_container_rows`\n"
    "end to end (peak finding on widened values, float32 symmetric limits, float32 score store).";

PyObject* score_and_store(bind::Args& a) {
    auto precursors = a.read<float, 5>("dense_precursors_full");
    auto fragments = a.read<float, 5>("dense_fragments_full");
    auto kernel = a.read<float, 2>("kernel");
    const bool has_mobility = a.boolean("has_mobility");
    const uint32_t precursor_index = a.u32("precursor_index");
    const float rt_start = a.f32("rt_start");
    const float rt_stop = a.f32("rt_stop");
    const int64_t mobility_start_index = a.i64("mobility_start_index");
    const int64_t scan_max_index = a.i64("scan_max_index");
    const auto candidate_count = static_cast<uint64_t>(a.i64("candidate_count"));
    const CandidateSettings c = read_candidate_settings(a, candidate_count);
    // The coherence settings are read apart from the candidate settings because the container
    // surfaces do not have them.
    CoherenceSettings coh;
    coh.floor = a.f64("coherence_floor");
    coh.half_window = a.i64("coherence_half_window");
    coh.max_fragments = a.u64("coherence_max_fragments");
    // The empty weight list makes each fragment count with weight 1. run_selection uses the
    // library intensities instead, so the ranking of the same blocks can differ between the two.
    return columns_tuple(score_and_store_core(precursors, fragments, kernel, has_mobility, precursor_index, rt_start,
                                              rt_stop, mobility_start_index, scan_max_index, c, {}, coh));
}
constexpr char kScoreAndStoreDoc[] =
    "score_and_store(dense_precursors_full, dense_fragments_full, kernel, has_mobility, precursor_index, rt_start, "
    "rt_stop, mobility_start_index, scan_max_index, candidate_count, f_mobility, f_rt, center_fraction, "
    "min_size_mobility, min_size_rt, max_size_mobility, max_size_rt, join_close_candidates, "
    "join_close_candidates_scan_threshold, join_close_candidates_cycle_threshold, coherence_floor, "
    "coherence_half_window, coherence_max_fragments)\n--\n\n"
    "The whole XIC selection tail of one precursor: the sum of both 5-D blocks over axis 2,\n"
    "smoothing and resampling, the float32 `compute_scores` and the float32\n"
    "`update_candidate_container` (with the fragment-coherence re-ranking, every fragment\n"
    "weighted 1). Returns the per-candidate output columns that selection writes into the\n"
    "candidate container at the candidate start index plus the rank (nine arrays, as\n"
    "`update_candidate_container`).";

PyObject* get_frame_limits(bind::Args& a) {
    const float rt = a.f32("rt");
    const double rt_tolerance = a.f64("rt_tolerance");
    auto rts = a.read<float, 1>("rts");
    const int64_t n_cycles = a.i64("n_cycles");
    const int64_t optimize_size = a.i64("optimize_size");
    const int64_t min_size = a.i64("min_size");
    // Nothing is checked in front of the call: an n_cycles of 0 ends in the panic of checked_div,
    // and the stop value may equal the number of frames.
    const auto r = get_frame_limits_core(rt, rt_tolerance, rts.span(), n_cycles, optimize_size, min_size);
    return bind::tuple({bind::to_py(r.first), bind::to_py(r.second)});
}
constexpr char kGetFrameLimitsDoc[] =
    "get_frame_limits(rt, rt_tolerance, rts, n_cycles, optimize_size, min_size)\n--\n\n"
    "The TIMS frame-index window of a precursor: rt +/- rt_tolerance on the frames' retention\n"
    "times `rts` in whole DIA cycles of `n_cycles` frames, at least `min_size` cycles, rounded up\n"
    "to a multiple of `optimize_size` cycles and kept inside the run. Returns (start, stop), each\n"
    "of the form cycle * n_cycles + 1.";

PyObject* setup_selection_parameters_tims(bind::Args& a) {
    auto reference_rts = a.read<float, 1>("reference_rts");
    auto mobilities = a.read<float, 1>("mobilities");
    const int64_t charge = a.i64("charge");
    const float rt = a.f32("rt");
    const float mobility = a.f32("mobility");
    // The same widening from float32 as in the surface of the other road, with the same effect on
    // the isotope query.
    const double mz = static_cast<double>(a.f32("mz"));
    auto isotopes = a.read<float, 1>("isotopes");
    auto cardinality = a.read<uint8_t, 1>("fragment_cardinality");
    auto fragment_mzs = a.read<float, 1>("fragment_mzs");
    const int64_t n_cycles = a.i64("n_cycles");
    const int64_t optimize_size = a.i64("optimize_size");
    const double rt_tolerance = a.f64("rt_tolerance");
    const double mobility_tolerance = a.f64("mobility_tolerance");
    const auto top_k = static_cast<uint64_t>(a.i64("top_k_precursors"));
    const bool exclude = a.boolean("exclude_shared_ions");
    const int64_t kernel_size = a.i64("kernel_size");
    const double delta = a.f64("delta_c12_c13");
    const auto rts_s = reference_rts.span();
    const auto mob_s = mobilities.span();
    const auto iso_s = isotopes.span();
    const auto card_s = cardinality.span();
    const auto frag_s = fragment_mzs.span();
    std::optional<TimsSelectionParameters> p = tims_setup_selection_parameters_core(
        rts_s, mob_s, charge, rt, mobility, mz, iso_s.size(), card_s, frag_s, n_cycles, optimize_size, rt_tolerance,
        mobility_tolerance, top_k, exclude, kernel_size, delta);
    if (!p) return bind::none();
    bind::Ref iso = bind::Ref::steal(bind::to_array(std::move(p->isotope_mzs)));
    bind::Ref frag = bind::Ref::steal(bind::to_array(std::move(p->fragment_mzs)));
    // The order differs from the other surface: frame numbers take the place of the times, and
    // frame_max_index comes in front of scan_max_index. Callers that unpack by position depend on
    // it.
    return bind::tuple({iso.release(), frag.release(), bind::to_py(p->frame_start), bind::to_py(p->frame_stop),
                        bind::to_py(p->scan_start), bind::to_py(p->scan_stop), bind::to_py(p->frame_max_index),
                        bind::to_py(p->scan_max_index)});
}
constexpr char kSetupSelectionParametersTimsDoc[] =
    "setup_selection_parameters_tims(reference_rts, mobilities, charge, rt, mobility, mz, isotopes, "
    "fragment_cardinality, fragment_mzs, n_cycles, optimize_size, rt_tolerance, mobility_tolerance, "
    "top_k_precursors, exclude_shared_ions, kernel_size, delta_c12_c13)\n--\n\n"
    "Surface of the TIMS per-precursor setup: the isotope m/z query, the non-shared fragment\n"
    "filter, the frame window in whole DIA cycles and the mobility scan window. Returns None for\n"
    "the early return with at most 3 fragments, else (isotope_mzs, fragment_mzs, frame_start,\n"
    "frame_stop, scan_start, scan_stop, frame_max_index, scan_max_index).";

}  // namespace
}  // namespace sel

// Registers the Python functions of this submodule. Each entry ties a wrapper with the common
// argument interface to its doc string, so a new function needs both a wrapper and a text whose
// first line names its arguments.
void init_selection_module(bind::Module& m) {
    m.def<sel::compute_scores>(sel::kComputeScoresDoc);
    m.def<sel::get_rt_range>(sel::kGetRtRangeDoc);
    m.def<sel::setup_selection_parameters>(sel::kSetupSelectionParametersDoc);
    m.def<sel::update_candidate_container>(sel::kUpdateCandidateContainerDoc);
    m.def<sel::update_candidate_container_f32>(sel::kUpdateCandidateContainerF32Doc);
    m.def<sel::score_and_store>(sel::kScoreAndStoreDoc);
    m.def<sel::run_selection>(sel::kRunSelectionDoc);
    m.def<sel::get_frame_limits>(sel::kGetFrameLimitsDoc);
    m.def<sel::setup_selection_parameters_tims>(sel::kSetupSelectionParametersTimsDoc);
}
