// Submodule `fragment_evidence`: reappearing peaks, top fragments per row,
// scan-coherent and density-corrected fragment matches, and count ranks.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pool.hpp"
#include "submodules.hpp"
#include "total_order.hpp"

namespace {

using bind::View;

// Marks cells without a value: unused top-fragment columns, and all ranks when a count-rank key is
// NaN.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Lets the matched columns of one scan fit a uint64_t, one bit per column, and lets per-precursor
// work arrays have a fixed size on the stack.
constexpr size_t kMaxColumns = 64;

// Runs body(begin, end) over runs of [0, n) on the pool; the fault of the
// lowest index wins (runs are disjoint and each stops at its first fault).
template <class F>
void parallel_runs(size_t n, size_t grain, F&& body) {
    if (n == 0) return;
    bind::FirstFault fault;
    bind::detail::run_chunks(n, grain, [&](size_t b, size_t e) {
        try {
            body(b, e);
        } catch (...) {
            // The run's first index is enough to order faults, because runs do not overlap: a
            // smaller b means that everything in that run has a smaller index.
            fault.record(b, std::current_exception());
        }
    });
    // Relies on run_chunks having finished all runs, as the bodies refer to locals of the calling
    // function.
    fault.rethrow();
}

// ---------------------------------------------------------------------------
// Input checks shared by the evidence functions

void validate_indptr(std::span<const int64_t> offsets, uint64_t value_count, const char* name) {
    // Together these checks make each pair offsets[k], offsets[k + 1] a valid range into the
    // values, which later code indexes without further tests. Offsets 0, 3, 3, 5 with five values
    // describe three rows, the second one empty.
    if (offsets.empty() || offsets[0] != 0)
        bind::value_error("{} must start at zero and contain at least one value", name);
    for (size_t k = 1; k < offsets.size(); ++k)
        if (offsets[k] < offsets[k - 1]) bind::value_error("{} must be monotonically nondecreasing", name);
    // The sign is tested before the cast, so that a negative value could not pass as a large
    // unsigned one.
    const int64_t last = offsets.back();
    if (last < 0 || static_cast<uint64_t>(last) != value_count)
        bind::value_error("the final {} value must equal the flattened value count", name);
}

// Window k covers the closed m/z range lower[k] to upper[k] and holds the peaks from start(k) up
// to, but not including, stop(k). The spans own nothing, so the arrays behind them must outlive
// this object. Before for_overlapping_windows may run, validate_evidence_windows must have passed
// and index_lower_bounds must have been called.
struct Windows {
    std::span<const double> lower, upper;
    std::span<const int64_t> indptr;
    // suffix_min_lower[k]: the smallest lower bound of windows k.. (filled
    // after validation; lets a walk stop once no later window can overlap).
    std::vector<double> suffix_min_lower;
    size_t size() const { return lower.size(); }
    size_t start(size_t k) const { return static_cast<size_t>(indptr[k]); }
    size_t stop(size_t k) const { return static_cast<size_t>(indptr[k + 1]); }
    // Works from the back, each entry taking the smaller of its own bound and the entry after it.
    // Lower bounds 5, 2, 7 become 2, 2, 7.
    void index_lower_bounds() {
        suffix_min_lower.assign(lower.begin(), lower.end());
        // The test reads k before the decrement, so the body sees size - 1 down to 1; with zero or
        // one window it does not run.
        for (size_t k = suffix_min_lower.size(); k-- > 1;)
            suffix_min_lower[k - 1] = std::min(suffix_min_lower[k - 1], suffix_min_lower[k]);
    }
};

// Establishes what the walks depend on: at least one window, finite bounds, upper bounds in
// nondecreasing order for the binary search, and valid peak ranges. Lower bounds may come in any
// order. Ascending peaks within a window remain the caller's duty.
void validate_evidence_windows(const Windows& w, uint64_t peak_count) {
    const size_t n = w.lower.size();
    if (n == 0 || w.upper.size() != n || w.indptr.size() != n + 1)
        bind::value_error("inconsistent fragment-evidence windows");
    constexpr const char* kBadWindows = "fragment-evidence windows must be finite, valid, and sorted by upper m/z";
    // A comparison with NaN is false, so lower > upper would let NaN through; the isfinite tests
    // are what refuse it.
    for (size_t k = 0; k < n; ++k)
        if (w.lower[k] > w.upper[k] || !std::isfinite(w.lower[k]) || !std::isfinite(w.upper[k]))
            bind::value_error(kBadWindows);
    // Equal neighbouring upper bounds are allowed. Writing k + 1 < n avoids n - 1 on an unsigned
    // count.
    for (size_t k = 0; k + 1 < n; ++k)
        if (w.upper[k] > w.upper[k + 1]) bind::value_error(kBadWindows);
    validate_indptr(w.indptr, peak_count, "window_peak_indptr");
}

// Left / right insertion points of v in ascending values (float32 peaks are
// widened to float64 for the comparison), by branch-free halving.
template <class T, class P>
size_t halving_insertion(const T* values, size_t n, P pred) {
    // Returns early because the last step reads *base, which an empty array does not have.
    if (n == 0) return 0;
    const T* base = values;
    // pred must hold for a leading part of the values and fail after it. For 1, 3, 5, 7 and x < 4:
    // half is 2 and 3 passes, so base moves to 5; half is then 1 and 5 fails, so base stays. The
    // final test on 5 adds nothing and the result is 2.
    while (n > 1) {
        const size_t half = n / 2;
        base = pred(base[half - 1]) ? base + half : base;
        n -= half;
    }
    // One candidate is left; it belongs to the leading part only if pred holds for it, which moves
    // the insertion point past it.
    return static_cast<size_t>(base - values) + (pred(*base) ? 1 : 0);
}
template <class T>
size_t left_insertion(const T* values, size_t n, double v) {
    return halving_insertion(values, n, [v](T x) { return static_cast<double>(x) < v; });
}
// Paired with left_insertion it gives the half-open index range of the values inside a closed
// interval. For 2, 4, 4, 6 and both bounds equal to 4 the two return 1 and 3, so two values match.
template <class T>
size_t right_insertion(const T* values, size_t n, double v) {
    return halving_insertion(values, n, [v](T x) { return static_cast<double>(x) <= v; });
}

// Calls visit(k) for every window whose closed range overlaps [lo, hi]: from
// the first window whose upper bound is not below lo onwards. The lower
// bounds are not ordered, so the walk ends only where no later window has a
// lower bound at or below hi.
template <class F>
void for_overlapping_windows(const Windows& w, double lo, double hi, F&& visit) {
    // The binary search is valid because the upper bounds are nondecreasing. A NaN precursor m/z
    // makes both lo and hi NaN; the search then starts at 0 and the negated test below ends the
    // walk at once, so nothing is visited.
    for (size_t k = left_insertion(w.upper.data(), w.size(), lo); k < w.size(); ++k) {
        if (!(w.suffix_min_lower[k] <= hi)) break;
        // A window that starts above hi is skipped, not taken as the end. With windows 5 to 6 and
        // 2 to 8 and the range 2.5 to 3, the first fails here and the second is still visited.
        if (w.lower[k] <= hi && w.upper[k] >= lo) visit(k);
    }
}

// Half the width of the match interval: m/z 500 at 20 ppm gives 0.01. The absolute value keeps it
// from turning negative, which would swap the interval's bounds.
inline double ppm_tolerance(double mz, double ppm) { return (std::fabs(mz) * ppm) / 1000000.0; }

// Zero, negative, infinite and NaN tolerances are all refused, so the intervals built from finite
// m/z values never have their bounds reversed.
void check_tolerances(double ms1, double ms2) {
    if (!(std::isfinite(ms1) && ms1 > 0 && std::isfinite(ms2) && ms2 > 0))
        bind::value_error("tolerances must be positive and finite");
}

// Checks shared by the two per-precursor scores: layout, the fragment grid's
// shape.
void check_fragment_grid(const View<const double, 2>& fragment_mzs, size_t n_precursors) {
    // A grid with no columns passes; the scoring loops then find no fragment and the counts are 0.
    if (static_cast<size_t>(fragment_mzs.shape[0]) != n_precursors ||
        static_cast<size_t>(fragment_mzs.shape[1]) > kMaxColumns)
        bind::value_error("fragment_mzs must have one row per precursor and at most 64 columns");
}

// The 1-D inputs have their layout checked by span(); the 2-D grids are read by logical index and
// need this explicit test.
void require_contiguous(const View<const double, 2>& v) {
    if (!v.is_contiguous()) bind::type_error(bind::kNotContiguous);
}

// ---------------------------------------------------------------------------
// Reappearing peaks

// The strong m/z values of one scan, in float32 totalOrder: the peaks whose
// intensity is at least the r-th smallest (totalOrder), r from the fraction.
std::vector<float> select_reappearing_peaks_threshold_task(std::span<const float> mzs, std::span<const float> ints,
                                                           double fraction) {
    const size_t n = ints.size();
    std::vector<float> strong;
    if (n == 0) return strong;
    // With n = 5 and fraction 0.4 this is ceil(4 * 0.6) = 3, so the threshold is the fourth
    // smallest intensity and two distinct peaks reach it.
    const double pos = std::ceil(static_cast<double>(n - 1) * (1.0 - fraction));
    // The clamp keeps r a valid index. A fraction of 1 gives r = 0, the smallest intensity, so in
    // a scan without NaN all peaks count as strong.
    const size_t r = std::min(bind::saturating_cast<uint64_t>(pos), static_cast<uint64_t>(n - 1));
    // Integer keys give even NaN a fixed place, whereas nth_element on raw floats needs an
    // ordering that NaN breaks.
    std::vector<int32_t> keys(n);
    for (size_t k = 0; k < n; ++k) keys[k] = total_order::key(ints[k]);
    // Only the element at position r is needed, so a partial selection replaces a full sort.
    std::nth_element(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(r), keys.end());
    // The keys are signed while from_ukey takes the unsigned form; flipping the top bit converts
    // one to the other.
    const float threshold = total_order::from_ukey(static_cast<uint32_t>(keys[r]) ^ (uint32_t{1} << 31));
    // This is a plain float comparison, unlike the selection above. Peaks tied with the threshold
    // are all kept, so more than the asked share may pass, and a NaN intensity is never strong.
    for (size_t k = 0; k < n; ++k)
        if (ints[k] >= threshold) strong.push_back(mzs[k]);
    // holds_within runs a binary search on this list, so it must leave here in order.
    total_order::sort_values(std::span<float>(strong));
    return strong;
}

// The count of list elements for which pred holds, by the halving search
// (the result is fixed also for lists holding NaN).
template <class P>
size_t halving_count(const std::vector<float>& list, P pred) {
    // The list must not be empty, since list[base] is read at the end in any case; holds_within
    // tests for that first.
    size_t base = 0, size = list.size();
    while (size > 1) {
        const size_t half = size / 2;
        // Here the element at mid itself is tested and base stays on it, while halving_insertion
        // steps past the tested one. For 1, 3, 5 and x < 4: 3 passes and base becomes 1, 5 fails,
        // and the last line returns 1 + 1 = 2.
        const size_t mid = base + half;
        if (pred(list[mid])) base = mid;
        size -= half;
    }
    return base + (pred(list[base]) ? 1 : 0);
}

// Compares the count of values below lo with the count of values at or below hi; the second is
// larger when a value lies between them. For the list 1, 3, 5 and the range 2 to 4 the counts are
// 1 and 2, so the answer is true.
bool holds_within(const std::vector<float>& list, float lo, float hi) {
    if (list.empty()) return false;
    const size_t i = halving_count(list, [lo](float x) { return x < lo; });
    const size_t j = halving_count(list, [hi](float x) { return x <= hi; });
    return i < j;
}

// Keeps an m/z value together with the scan it came from, so that the final sort by m/z can carry
// the scan index along.
struct SelectedPeak {
    float mz;
    int32_t scan;
};

// Reads the lists of both neighbouring scans, so the strong lists of all scans must be complete
// before the first call.
std::vector<SelectedPeak> select_reappearing_peaks_match_task(const std::vector<std::vector<float>>& strong, size_t b,
                                                              float tol32) {
    std::vector<SelectedPeak> out;
    for (const float g : strong[b]) {
        // Computed in float32, like the list values it is compared with. The width follows the
        // peak being tested, not its neighbour: m/z 1000 at 10 ppm gives 0.01.
        const float t = (std::fabs(g) * tol32) / 1000000.0f;
        const float lo = g - t, hi = g + t;
        // The b >= 1 test protects the first scan, which has no predecessor, and the next line
        // does the same for the last scan. The later neighbour is searched only when the earlier
        // one gave no match.
        bool hit = b >= 1 && holds_within(strong[b - 1], lo, hi);
        if (!hit && b + 1 < strong.size()) hit = holds_within(strong[b + 1], lo, hi);
        // A peak is added once even if both neighbours would match it.
        if (hit) out.push_back({g, static_cast<int32_t>(b)});
    }
    return out;
}

// Runs two parallel passes: the first reduces each scan to its sorted strong peaks, the second
// compares each list with its neighbours. They cannot be merged, because a scan needs the list of
// the scan after it. A single scan has no neighbour and yields an empty result.
PyObject* select_reappearing_peaks(bind::Args& a) {
    const auto mzs = a.read_seq<float>("mzs_by_scan");
    const auto ints = a.read_seq<float>("intensities_by_scan");
    const double fraction = a.f64("fraction");
    const double tolerance_ppm = a.f64("tolerance_ppm");
    if (mzs.size() != ints.size())
        bind::value_error("mzs_by_scan and intensities_by_scan must have the same number of scans");
    // Scan indices are returned as int32; this limit keeps the cast in
    // select_reappearing_peaks_match_task in range.
    if (mzs.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        bind::value_error("number of scans exceeds int32 range");
    // Written as a negated condition so that NaN is refused along with values out of range.
    if (!(std::isfinite(fraction) && fraction > 0.0 && fraction <= 1.0))
        bind::value_error("fraction must be finite and in the interval (0, 1]");
    if (!(std::isfinite(tolerance_ppm) && tolerance_ppm > 0.0))
        bind::value_error("tolerance_ppm must be positive and finite");
    // All layouts are settled before any task starts, as the tasks read each scan through a bare
    // pointer and a length.
    for (const auto* seq : {&mzs, &ints})
        for (const auto& v : *seq)
            if (!v.is_contiguous()) bind::value_error(bind::kNotContiguous);
    const size_t n_scans = mzs.size();
    for (size_t b = 0; b < n_scans; ++b)
        if (mzs[b].len() != ints[b].len())
            bind::value_error("each scan's m/z and intensity arrays must have the same length");
    // An empty view becomes an empty span, so its data pointer is never used.
    auto slice = [](const View<const float, 1>& v) {
        return v.empty() ? std::span<const float>() : std::span<const float>(v.data, static_cast<size_t>(v.len()));
    };
    const auto strong = bind::parallel_map<std::vector<float>>(n_scans, [&](size_t b) {
        return select_reappearing_peaks_threshold_task(slice(mzs[b]), slice(ints[b]), fraction);
    });
    // Narrowed once here, so that all tasks use the identical float32 tolerance.
    const float tol32 = static_cast<float>(tolerance_ppm);
    const auto selected = bind::parallel_map<std::vector<SelectedPeak>>(
        n_scans, [&](size_t b) { return select_reappearing_peaks_match_task(strong, b, tol32); });
    // Concatenated in scan order, then a stable sort on the m/z key alone.
    std::vector<SelectedPeak> all;
    size_t total = 0;
    for (const auto& s : selected) total += s.size();
    all.reserve(total);
    for (const auto& s : selected) all.insert(all.end(), s.begin(), s.end());
    // Equal m/z values from scans 2 and 5 come out in that order, because the concatenation above
    // ran by scan and the sort is stable.
    const auto order =
        total_order::stable_order(all.size(), [&](size_t i) { return total_order::ukey(all[i].mz); });
    bind::Buffer<float> out_mzs(all.size());
    bind::Buffer<int32_t> out_scans(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        // order[i].index is the position in all of the i-th smallest m/z; both outputs read
        // through it, so the pairs stay aligned.
        out_mzs[i] = all[order[i].index].mz;
        out_scans[i] = all[order[i].index].scan;
    }
    // The first array is already owned by a Ref when the second is created, so a failure there
    // does not leak it.
    bind::Ref m = bind::Ref::steal(bind::to_array(std::move(out_mzs)));
    bind::Ref s = bind::Ref::steal(bind::to_array(std::move(out_scans)));
    return bind::tuple({m.release(), s.release()});
}
constexpr char kSelectReappearingPeaksDoc[] =
    "select_reappearing_peaks(mzs_by_scan, intensities_by_scan, fraction, tolerance_ppm)\n--\n\n"
    "Select strong peaks that have a ppm-compatible observation in an adjacent scan.\n\n"
    "A peak is strong when its intensity is at least the value at position\n"
    "``ceil((n - 1) * (1 - fraction))`` of its scan's intensities in ascending order;\n"
    "a strong peak is selected when a strong peak of the scan before (or else the\n"
    "scan after) lies within ``tolerance_ppm`` of its m/z (both bounds inclusive).\n\n"
    "Parameters\n----------\n"
    "mzs_by_scan : sequence of numpy.ndarray\n    1-D float32 peak m/z values, one array per scan.\n"
    "intensities_by_scan : sequence of numpy.ndarray\n"
    "    1-D float32 peak intensities, one array per scan, element for element with ``mzs_by_scan``.\n"
    "fraction : float\n    Share of each scan's peaks that counts as strong, in (0, 1].\n"
    "tolerance_ppm : float\n    m/z tolerance in parts per million, positive and finite.\n\n"
    "Returns\n-------\ntuple of numpy.ndarray\n"
    "    ``(mzs, scan_indices)``: float32 selected m/z values in ascending order and the\n"
    "    int32 scan index of each.";

// ---------------------------------------------------------------------------
// Top fragment m/z per row

void select_top_fragment_mzs_task(std::span<const double> mzs, std::span<const double> ints, size_t begin,
                                  size_t end, size_t top_k, double* row) {
    // Collects positions rather than values, so the sort can use them to break ties. For
    // intensities 5, 0, 9, 5 and top_k 2 the candidates are 0, 2, 3; sorted they are 2, 0, 3, and
    // the row receives the m/z of 2 and 0.
    std::vector<size_t> candidates;
    candidates.reserve(4);
    for (size_t i = begin; i < end; ++i)
        if (std::isfinite(mzs[i]) && std::isfinite(ints[i]) && ints[i] > 0.0) candidates.push_back(i);
    // Finite positive intensities: the key (intensity desc, position asc) is total.
    std::sort(candidates.begin(), candidates.end(), [&](size_t x, size_t y) {
        // std::sort is not stable, so equal intensities need the position in the key to give a
        // fixed order.
        return ints[x] > ints[y] || (ints[x] == ints[y] && x < y);
    });
    // A row with fewer valid fragments writes fewer cells and leaves the rest as the caller filled
    // them.
    const size_t m = std::min(top_k, candidates.size());
    for (size_t j = 0; j < m; ++j) row[j] = mzs[candidates[j]];
}

PyObject* select_top_fragment_mzs(bind::Args& a) {
    auto mzs_v = a.read<double, 1>("fragment_mzs");
    auto ints_v = a.read<double, 1>("fragment_intensities");
    auto indptr_v = a.read<int64_t, 1>("fragment_indptr");
    const uint64_t top_k = a.u64("top_k");
    const auto mzs = mzs_v.span();
    const auto ints = ints_v.span();
    const auto indptr = indptr_v.span();
    if (mzs.size() != ints.size())
        bind::value_error("fragment_mzs and fragment_intensities must have the same length");
    if (top_k == 0 || top_k > kMaxColumns) bind::value_error("top_k must be in 1..=64");
    validate_indptr(indptr, mzs.size(), "fragment_indptr");
    // Must come after validate_indptr, which refuses an empty array; otherwise the subtraction
    // would wrap around.
    const size_t n_rows = indptr.size() - 1;
    bind::Buffer<double> out(bind::checked_mul(n_rows, top_k));
    // Filled before the tasks run, because each task writes only the cells it has a fragment for.
    std::fill(out.begin(), out.end(), kNaN);
    // Each row writes its own top_k cells of out, so the tasks need no lock.
    bind::parallel_for(
        n_rows,
        [&](size_t r) {
            select_top_fragment_mzs_task(mzs, ints, static_cast<size_t>(indptr[r]), static_cast<size_t>(indptr[r + 1]),
                                         top_k, out.data() + r * top_k);
        },
        64);
    return bind::to_array(std::move(out), {static_cast<int64_t>(n_rows), static_cast<int64_t>(top_k)});
}
constexpr char kSelectTopFragmentMzsDoc[] =
    "select_top_fragment_mzs(fragment_mzs, fragment_intensities, fragment_indptr, top_k=12)\n--\n\n"
    "Select the highest predicted-intensity valid fragment m/z values per row.\n\n"
    "A fragment is valid when its m/z is finite and its intensity finite and\n"
    "positive. Row r lists the m/z of its valid fragments by descending intensity\n"
    "(ties: lower position first), padded with NaN.\n\n"
    "Parameters\n----------\n"
    "fragment_mzs : numpy.ndarray\n    1-D float64 fragment m/z values of all rows.\n"
    "fragment_intensities : numpy.ndarray\n    1-D float64 predicted intensities, same length.\n"
    "fragment_indptr : numpy.ndarray\n    1-D int64 row offsets (n_rows + 1 values).\n"
    "top_k : int, default 12\n    Number of columns of the result, 1 to 64.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    float64 array of shape (n_rows, top_k).";

// ---------------------------------------------------------------------------
// Scan-coherent fragment counts

// Per peak, a dense id of its scan label among the distinct labels of its
// window; returns the largest number of distinct labels in one window. The
// counts depend on label equality only, so the scratch is sized by this
// number rather than by the largest label.
uint32_t dense_scan_ids(std::span<const int32_t> labels, const Windows& w, std::vector<uint32_t>& ids) {
    // Ids restart at 0 in each window, so the same id in two windows may stand for different
    // scans. Labels 7, 900, 7 in one window give ids 0, 1, 0 and a count of 2.
    ids.resize(labels.size());
    std::vector<uint32_t> distinct(w.size(), 0);
    // The peak ranges of different windows do not overlap, so runs write separate parts of ids and
    // distinct.
    parallel_runs(w.size(), 64, [&](size_t b, size_t e) {
        // An open-addressing map label -> id per window (labels are >= 0,
        // so -1 marks a free slot), at most half full.
        std::vector<int32_t> keys;
        std::vector<uint32_t> values;
        for (size_t k = b; k < e; ++k) {
            const size_t s = w.start(k), n = w.stop(k) - s;
            // bit_width gives a power of two above 2n: ten peaks give 5 bits and 32 slots. Small
            // windows get at least 16. Free slots always remain, which is what ends the probe
            // loop.
            const int bits = std::max(4, static_cast<int>(std::bit_width(2 * n)));
            const size_t mask = (size_t{1} << bits) - 1;
            keys.assign(mask + 1, -1);
            // Old contents may stay, since a value is read only where keys holds a label, and it
            // is written together with that label.
            values.resize(mask + 1);
            uint32_t next = 0;
            for (size_t i = s; i < s + n; ++i) {
                const int32_t label = labels[i];
                // Keeps the top bits of the product, so h is always below the table size.
                size_t h = static_cast<size_t>((static_cast<uint64_t>(label) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
                while (keys[h] != -1 && keys[h] != label) h = (h + 1) & mask;
                // The probe stopped on a free slot, so this label is new to the window and takes
                // the next id; ids therefore run from 0 without gaps.
                if (keys[h] == -1) {
                    keys[h] = label;
                    values[h] = next++;
                }
                ids[i] = values[h];
            }
            distinct[k] = next;
        }
    });
    return distinct.empty() ? 0 : *std::max_element(distinct.begin(), distinct.end());
}

// The read-only input that all scoring tasks share. The spans and the view refer to arrays held by
// the calling wrapper, which must keep them alive until the tasks are done. The peaks of all
// windows lie in one array, and windows.indptr divides it.
struct EvidenceQuery {
    std::span<const double> precursor_mzs;
    View<const double, 2> fragment_mzs;
    Windows windows;
    std::span<const float> peaks;
    double ms1_ppm, ms2_ppm;
};

// Bit j of masks[x] is set when fragment column j matched a peak of scan id x in the current
// window, and touched lists the ids with a nonzero mask. All masks must be zero when a window
// begins.
struct ScanScratch {
    std::vector<uint64_t> masks;
    std::vector<uint32_t> touched;
};

int64_t score_scan_coherent_counts_task(const EvidenceQuery& q, const std::vector<uint32_t>& ids, size_t p,
                                        ScanScratch& scratch) {
    const double m = q.precursor_mzs[p];
    // A precursor at 500 with 10 ppm gives 0.005, so windows that overlap 499.995 to 500.005 are
    // visited.
    const double t1 = ppm_tolerance(m, q.ms1_ppm);
    const int64_t c = q.fragment_mzs.shape[1];
    int64_t best = 0;
    for_overlapping_windows(q.windows, m - t1, m + t1, [&](size_t k) {
        const size_t s = q.windows.start(k), e = q.windows.stop(k);
        // Points at the window's first peak, so the search results below are relative to s, and
        // the ids must be read at s + i.
        const float* peaks = q.peaks.data() + s;
        scratch.touched.clear();
        for (int64_t j = 0; j < c; ++j) {
            const double f = q.fragment_mzs(p, j);
            // Skipping leaves j as it is, so a mask bit still names the grid column.
            if (!std::isfinite(f)) continue;
            const double t2 = ppm_tolerance(f, q.ms2_ppm);
            const size_t lo = left_insertion(peaks, e - s, f - t2);
            const size_t hi = right_insertion(peaks, e - s, f + t2);
            for (size_t i = lo; i < hi; ++i) {
                const uint32_t x = ids[s + i];
                // Tested before the bit is set, so each id enters touched once per window.
                if (scratch.masks[x] == 0) scratch.touched.push_back(x);
                // Setting a bit twice changes nothing, so several peaks of one scan within
                // tolerance count a column once. One peak may support several columns, unlike in
                // best_one_to_one_count.
                scratch.masks[x] |= uint64_t{1} << j;
            }
        }
        int64_t count = 0;
        for (const uint32_t x : scratch.touched) {
            // Masks 101 and 010 in binary give 2 and 1 columns, so this window counts 2; matches
            // from different scans are not added up.
            count = std::max<int64_t>(count, std::popcount(scratch.masks[x]));
            // Restores the all-zero state for the next window at the cost of the touched ids only.
            scratch.masks[x] = 0;
        }
        best = std::max(best, count);
    });
    return best;
}

PyObject* score_scan_coherent_counts(bind::Args& a) {
    auto precursors_v = a.read<double, 1>("precursor_mzs");
    auto fragments_v = a.read<double, 2>("fragment_mzs");
    auto lower_v = a.read<double, 1>("window_lower_mzs");
    auto upper_v = a.read<double, 1>("window_upper_mzs");
    auto indptr_v = a.read<int64_t, 1>("window_peak_indptr");
    auto peaks_v = a.read<float, 1>("peak_mzs");
    auto scans_v = a.read<int32_t, 1>("peak_scan_indices");
    EvidenceQuery q;
    q.ms1_ppm = a.f64("ms1_tolerance_ppm");
    q.ms2_ppm = a.f64("ms2_tolerance_ppm");
    q.precursor_mzs = precursors_v.span();
    require_contiguous(fragments_v);
    q.fragment_mzs = fragments_v;
    q.windows.lower = lower_v.span();
    q.windows.upper = upper_v.span();
    q.windows.indptr = indptr_v.span();
    q.peaks = peaks_v.span();
    const auto scans = scans_v.span();
    check_fragment_grid(q.fragment_mzs, q.precursor_mzs.size());
    if (q.peaks.size() != scans.size()) bind::value_error("inconsistent scan-coherent fragment-evidence windows");
    validate_evidence_windows(q.windows, q.peaks.size());
    check_tolerances(q.ms1_ppm, q.ms2_ppm);
    // A negative label could equal the -1 that marks a free slot in dense_scan_ids, so it is
    // refused before the ids are built.
    for (const int32_t s : scans)
        if (s < 0) bind::value_error("peak_scan_indices must be non-negative");
    // Must run before the parallel part, since all walks read suffix_min_lower and none may write
    // it.
    q.windows.index_lower_bounds();
    std::vector<uint32_t> ids;
    // The largest id count of one window sizes the mask tables, so an id from any window is a
    // valid index.
    const uint32_t n_ids = dense_scan_ids(scans, q.windows, ids);
    const size_t n = q.precursor_mzs.size();
    bind::Buffer<int64_t> out(n);
    // Each run of precursors gets one zeroed mask table, reused throughout:
    // only the touched masks are cleared after each window.
    parallel_runs(n, 16, [&](size_t b, size_t e) {
        ScanScratch scratch;
        scratch.masks.assign(n_ids, 0);
        for (size_t p = b; p < e; ++p) out[p] = score_scan_coherent_counts_task(q, ids, p, scratch);
    });
    return bind::to_array(std::move(out));
}
constexpr char kScoreScanCoherentCountsDoc[] =
    "score_scan_coherent_counts(precursor_mzs, fragment_mzs, window_lower_mzs, window_upper_mzs, "
    "window_peak_indptr, peak_mzs, peak_scan_indices, ms1_tolerance_ppm, ms2_tolerance_ppm)\n--\n\n"
    "Return the largest number of theoretical fragments supported in one exact scan.\n\n"
    "For each precursor, over the windows whose isolation range overlaps its\n"
    "``ms1_tolerance_ppm`` band, the largest number of its fragment columns matched\n"
    "(within ``ms2_tolerance_ppm``, closed intervals) by peaks of one scan of one window.\n\n"
    "Parameters\n----------\n"
    "precursor_mzs : numpy.ndarray\n    float64 (n,), precursor m/z.\n"
    "fragment_mzs : numpy.ndarray\n"
    "    float64 (n, c), c <= 64, fragment m/z per precursor; non-finite cells mark unused columns.\n"
    "window_lower_mzs : numpy.ndarray\n    float64 (w,), lower isolation bound of each window.\n"
    "window_upper_mzs : numpy.ndarray\n    float64 (w,), upper isolation bound, non-decreasing.\n"
    "window_peak_indptr : numpy.ndarray\n    int64 (w + 1,), peak range of each window.\n"
    "peak_mzs : numpy.ndarray\n    float32 (P,), peak m/z, ascending within each window.\n"
    "peak_scan_indices : numpy.ndarray\n    int32 (P,), scan of each peak, non-negative.\n"
    "ms1_tolerance_ppm : float\n    Precursor tolerance in ppm, finite and positive.\n"
    "ms2_tolerance_ppm : float\n    Fragment tolerance in ppm, finite and positive.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    int64 (n,), the count of each precursor (0 when nothing matches).";

// ---------------------------------------------------------------------------
// Density-corrected fragment matches

struct DensityTable {
    // Row k of densities belongs to window k, and column i covers the m/z range from edge i to
    // edge i + 1, hence one more edge than columns.
    std::span<const double> bin_edges;
    View<const double, 2> densities;
};

// The zero defaults are the final result for a precursor without a match.
struct CountScore {
    int64_t count = 0;
    double score = 0.0;
};

// The largest greedy one-to-one match count over the overlapping windows.
int64_t best_one_to_one_count(const EvidenceQuery& q, size_t p) {
    const double m = q.precursor_mzs[p];
    const double t1 = ppm_tolerance(m, q.ms1_ppm);
    const int64_t c = q.fragment_mzs.shape[1];
    int64_t best = 0;
    for_overlapping_windows(q.windows, m - t1, m + t1, [&](size_t k) {
        const size_t s = q.windows.start(k), e = q.windows.stop(k);
        const float* peaks = q.peaks.data() + s;
        // check_fragment_grid limits the columns to this size, so n_iv cannot run past the arrays.
        size_t starts[kMaxColumns], ends[kMaxColumns];
        size_t n_iv = 0;
        for (int64_t j = 0; j < c; ++j) {
            const double f = q.fragment_mzs(p, j);
            if (!std::isfinite(f)) continue;
            const double t2 = ppm_tolerance(f, q.ms2_ppm);
            // These are absolute peak indices, because s is added at once; the cursor below uses
            // the same numbering.
            size_t st = s + left_insertion(peaks, e - s, f - t2);
            size_t en = s + right_insertion(peaks, e - s, f + t2);
            // Insertion sort by (end, start).
            size_t i = n_iv++;
            // Ranges that end first are served first, since they have the fewest later peaks to
            // fall back on.
            while (i > 0 && (ends[i - 1] > en || (ends[i - 1] == en && starts[i - 1] > st))) {
                starts[i] = starts[i - 1];
                ends[i] = ends[i - 1];
                --i;
            }
            starts[i] = st;
            ends[i] = en;
        }
        size_t cursor = s;
        int64_t count = 0;
        for (size_t i = 0; i < n_iv; ++i) {
            // Each range takes its first peak not yet passed, and peaks behind the cursor are not
            // revisited. Three ranges that all cover peaks 0 and 1 count 2: the third finds pos =
            // 2, which is not below its end.
            const size_t pos = std::max(starts[i], cursor);
            // A fragment without a peak in tolerance has equal start and end, so it fails here and
            // leaves the cursor alone.
            if (pos < ends[i]) {
                ++count;
                cursor = pos + 1;
            }
        }
        best = std::max(best, count);
    });
    return best;
}

// The window whose densities apply: the first containing m, else the one
// with the nearest centre (ties to the lowest index).
size_t density_window(const Windows& w, double m) {
    // The search only rules out windows that end below m; the rest must be tested one by one, as
    // lower bounds are unordered.
    for (size_t k = left_insertion(w.upper.data(), w.size(), m); k < w.size(); ++k)
        if (w.lower[k] <= m && w.upper[k] >= m) return k;
    // Reached when the tolerance band overlaps a window but m itself lies in none. Window 0 exists
    // because validation refuses an empty set.
    size_t choice = 0;
    // The distance from m to the window's centre: for 400 to 410 and m = 412 it is |-405 + 412| =
    // 7.
    double best = std::fabs(((w.lower[0] + w.upper[0]) * -0.5) + m);
    for (size_t k = 1; k < w.size(); ++k) {
        const double d = std::fabs(((w.lower[k] + w.upper[k]) * -0.5) + m);
        // The strict comparison keeps the earlier window on a tie.
        if (d < best) {
            best = d;
            choice = k;
        }
    }
    return choice;
}

// Chance that fragment f meets a background peak of density d (NaN passes).
double chance_match(double f, double ppm, double d) {
    // The interval width times the density is the expected number of background peaks, and 1 -
    // exp(-expected) is the Poisson chance of at least one. For f = 500, 20 ppm and density 5, the
    // width is 0.02, the expected number 0.1 and the chance about 0.095.
    double x = 2.0 * std::fabs(f);
    x = x * ppm;
    // The negative divisor supplies the minus sign that the exponent needs.
    x = x / -1000000.0;
    x = x * d;
    double v = 1.0 - std::exp(x);
    // Both clamps are written as comparisons that are false for NaN, so NaN passes on. A negative
    // density makes the exponential exceed 1 and ends up as 0 here.
    v = (0.0 > v) ? 0.0 : v;
    // Keeps the chance below 1, so the caller's factor 1 - pj stays above zero.
    v = (0.999999999999 < v) ? 0.999999999999 : v;
    return v;
}

CountScore score_density_corrected_matches_task(const EvidenceQuery& q, const DensityTable& dt, size_t p) {
    CountScore r;
    r.count = best_one_to_one_count(q, p);
    // With no match the tail would cover all outcomes, whose chance is 1 and whose score is 0, so
    // the work is skipped.
    if (r.count < 1) return r;
    const size_t window = density_window(q.windows, q.precursor_mzs[p]);
    const int64_t c = q.fragment_mzs.shape[1];
    const size_t n_bins = dt.bin_edges.size() - 1;
    // Poisson-binomial distribution of the number of chance matches.
    double prob[kMaxColumns + 1] = {1.0};
    for (int64_t j = 0; j < c; ++j) {
        const double f = q.fragment_mzs(p, j);
        // An unused column keeps chance 0, and the update below then leaves the distribution
        // unchanged.
        double pj = 0.0;
        if (std::isfinite(f)) {
            const size_t u = right_insertion(dt.bin_edges.data(), dt.bin_edges.size(), f);
            // With edges 100, 200, 300, an f of 200 gives u = 2 and bin 1. Values below the first
            // edge use bin 0, and values at or above the last edge use the last bin.
            const size_t bin = std::min(u == 0 ? 0 : u - 1, n_bins - 1);
            pj = chance_match(f, q.ms2_ppm, dt.densities(window, bin));
        }
        const double qj = 1.0 - pj;
        // Runs downwards so that prob[k - 1] still holds the value from before this fragment. Two
        // fragments of chance 0.1 give 0.9, 0.1 after the first and 0.81, 0.18, 0.01 after the
        // second.
        for (int64_t k = j + 1; k >= 1; --k) prob[k] = prob[k] * qj + prob[k - 1] * pj;
        // Comes last, because the step for k = 1 reads the old prob[0].
        prob[0] = prob[0] * qj;
    }
    double tail = 0.0;
    // The count cannot exceed c, as each column adds at most one match. In the example of two
    // fragments at 0.1, a count of 2 has a tail of 0.01 and a score of 2.
    for (int64_t k = r.count; k <= c; ++k) tail = tail + prob[k];
    // The floor keeps the logarithm finite and limits the score to 300.
    double t = (1e-300 > tail) ? 1e-300 : tail;
    // Rounding in the sum can exceed 1 slightly, which would make the score negative.
    t = (1.0 < t) ? 1.0 : t;
    r.score = -std::log10(t);
    return r;
}

PyObject* score_density_corrected_matches(bind::Args& a) {
    auto precursors_v = a.read<double, 1>("precursor_mzs");
    auto fragments_v = a.read<double, 2>("fragment_mzs");
    auto lower_v = a.read<double, 1>("window_lower_mzs");
    auto upper_v = a.read<double, 1>("window_upper_mzs");
    auto indptr_v = a.read<int64_t, 1>("window_peak_indptr");
    auto peaks_v = a.read<float, 1>("peak_mzs");
    auto edges_v = a.read<double, 1>("bin_edges");
    auto densities_v = a.read<double, 2>("densities");
    EvidenceQuery q;
    q.ms1_ppm = a.f64("ms1_tolerance_ppm");
    q.ms2_ppm = a.f64("ms2_tolerance_ppm");
    q.precursor_mzs = precursors_v.span();
    require_contiguous(fragments_v);
    q.fragment_mzs = fragments_v;
    q.windows.lower = lower_v.span();
    q.windows.upper = upper_v.span();
    q.windows.indptr = indptr_v.span();
    q.peaks = peaks_v.span();
    DensityTable dt{edges_v.span(), densities_v};
    require_contiguous(densities_v);
    check_fragment_grid(q.fragment_mzs, q.precursor_mzs.size());
    validate_evidence_windows(q.windows, q.peaks.size());
    // Needs at least two edges, so that n_bins - 1 in the scoring task cannot wrap, and one
    // density row per window, as density_window returns a window index used as the row.
    if (dt.bin_edges.size() < 2 || static_cast<size_t>(dt.densities.shape[0]) != q.windows.size() ||
        dt.bin_edges.size() != static_cast<size_t>(dt.densities.shape[1]) + 1)
        bind::value_error("densities must have shape (windows, bins)");
    check_tolerances(q.ms1_ppm, q.ms2_ppm);
    q.windows.index_lower_bounds();
    const size_t n = q.precursor_mzs.size();
    // Each task returns its own pair, and the loop below splits the pairs into the two output
    // arrays.
    const auto results = bind::parallel_map<CountScore>(
        n, [&](size_t p) { return score_density_corrected_matches_task(q, dt, p); }, 16);
    bind::Buffer<int64_t> counts(n);
    bind::Buffer<double> scores(n);
    for (size_t p = 0; p < n; ++p) {
        counts[p] = results[p].count;
        scores[p] = results[p].score;
    }
    bind::Ref c = bind::Ref::steal(bind::to_array(std::move(counts)));
    bind::Ref s = bind::Ref::steal(bind::to_array(std::move(scores)));
    return bind::tuple({c.release(), s.release()});
}
constexpr char kScoreDensityCorrectedMatchesDoc[] =
    "score_density_corrected_matches(precursor_mzs, fragment_mzs, window_lower_mzs, window_upper_mzs, "
    "window_peak_indptr, peak_mzs, bin_edges, densities, ms1_tolerance_ppm, ms2_tolerance_ppm)\n--\n\n"
    "Return adjacent-scan one-to-one match counts and background-density-corrected scores.\n\n"
    "For each precursor, the largest greedy one-to-one match count of its fragments\n"
    "to the peaks of one overlapping window, and -log10 of the chance of matching\n"
    "at least that many fragments against the window's background peak densities\n"
    "(Poisson-binomial tail, clamped to [1e-300, 1]).\n\n"
    "Parameters\n----------\n"
    "precursor_mzs : numpy.ndarray\n    float64 (n,), precursor m/z.\n"
    "fragment_mzs : numpy.ndarray\n"
    "    float64 (n, c), c <= 64, fragment m/z per precursor; non-finite cells mark unused columns.\n"
    "window_lower_mzs : numpy.ndarray\n    float64 (w,), lower isolation bound of each window.\n"
    "window_upper_mzs : numpy.ndarray\n    float64 (w,), upper isolation bound, non-decreasing.\n"
    "window_peak_indptr : numpy.ndarray\n    int64 (w + 1,), peak range of each window.\n"
    "peak_mzs : numpy.ndarray\n    float32 (P,), peak m/z, ascending within each window.\n"
    "bin_edges : numpy.ndarray\n    float64 (b + 1,), b >= 1, ascending m/z bin edges.\n"
    "densities : numpy.ndarray\n    float64 (w, b), background peak density per window and bin.\n"
    "ms1_tolerance_ppm : float\n    Precursor tolerance in ppm, finite and positive.\n"
    "ms2_tolerance_ppm : float\n    Fragment tolerance in ppm, finite and positive.\n\n"
    "Returns\n-------\ntuple of numpy.ndarray\n    ``(counts, scores)``: int64 (n,) and float64 (n,).";

// ---------------------------------------------------------------------------
// Count ranks

void score_count_ranks_core(std::span<const double> t_scores, std::span<const double> d_scores,
                            std::span<const int64_t> t_counts, std::span<const int64_t> d_counts, double* t_out,
                            double* d_out) {
    const size_t n = t_scores.size(), total = 2 * n;
    std::vector<double> keys(total);
    for (size_t i = 0; i < n; ++i) {
        // The count decides and the score breaks ties: count 5 with score 12 gives 5.000012.
        // Scores from score_density_corrected_matches are at most 300, which adds 0.0003 and
        // cannot reach the next count.
        keys[i] = (t_scores[i] * 0.000001) + static_cast<double>(t_counts[i]);
        keys[n + i] = (d_scores[i] * 0.000001) + static_cast<double>(d_counts[i]);
    }
    // Maps a pooled index back to its source: the first n are targets, the rest decoys.
    auto out = [&](size_t i) -> double& { return i < n ? t_out[i] : d_out[i - n]; };
    if (std::any_of(keys.begin(), keys.end(), [](double k) { return std::isnan(k); })) {
        for (size_t i = 0; i < total; ++i) out(i) = kNaN;
        return;
    }
    const auto order = total_order::stable_order(total, [&](size_t i) { return total_order::ukey(keys[i]); });
    // The factor 2 belongs to the mean place: a group's first and last places are added below and
    // halved through this divisor.
    const double denom = static_cast<double>(total) * 2.0;
    for (size_t start = 0; start < total;) {
        // Grows to one past the last equal key. The test uses ==, so -0.0 and 0.0, which the sort
        // keeps apart, share a rank.
        size_t end = start + 1;
        while (end < total && keys[order[end].index] == keys[order[start].index]) ++end;
        // Places start + 1 to end are the group's 1-based positions. Pooled keys 1, 2, 2, 3 give
        // 2/8 = 0.25, 5/8 = 0.625 for both middle ones, and 8/8 = 1.
        const double rank = static_cast<double>(start + 1 + end) / denom;
        for (size_t k = start; k < end; ++k) out(order[k].index) = rank;
        start = end;
    }
}

PyObject* score_count_ranks(bind::Args& a) {
    auto ts_v = a.read<double, 1>("target_density_scores");
    auto ds_v = a.read<double, 1>("decoy_density_scores");
    auto tc_v = a.read<int64_t, 1>("target_counts");
    auto dc_v = a.read<int64_t, 1>("decoy_counts");
    const auto ts = ts_v.span();
    const auto ds = ds_v.span();
    const auto tc = tc_v.span();
    const auto dc = dc_v.span();
    const size_t n = ts.size();
    // The core indexes all four arrays by the length of the first, so they must agree before it
    // runs.
    if (ds.size() != n || tc.size() != n || dc.size() != n)
        bind::value_error("count-rank arrays must have equal lengths");
    if (n == 0) bind::value_error("count-rank arrays cannot be empty");
    bind::Buffer<double> t_out(n), d_out(n);
    score_count_ranks_core(ts, ds, tc, dc, t_out.data(), d_out.data());
    bind::Ref t = bind::Ref::steal(bind::to_array(std::move(t_out)));
    bind::Ref d = bind::Ref::steal(bind::to_array(std::move(d_out)));
    return bind::tuple({t.release(), d.release()});
}
constexpr char kScoreCountRanksDoc[] =
    "score_count_ranks(target_density_scores, decoy_density_scores, target_counts, decoy_counts)\n--\n\n"
    "Convert pooled target-decoy count keys to source-local percentile ranks.\n\n"
    "Each key is ``density_score * 1e-6 + count``; targets and decoys are pooled\n"
    "and each key gets its mid-rank divided by the pooled size (ties share their\n"
    "mean place). Any NaN key makes every rank NaN.\n\n"
    "Parameters\n----------\n"
    "target_density_scores : numpy.ndarray\n    float64 (n,), density score of each target.\n"
    "decoy_density_scores : numpy.ndarray\n    float64 (n,), density score of each decoy.\n"
    "target_counts : numpy.ndarray\n    int64 (n,), match count of each target.\n"
    "decoy_counts : numpy.ndarray\n    int64 (n,), match count of each decoy.\n\n"
    "Returns\n-------\ntuple of numpy.ndarray\n"
    "    ``(target_ranks, decoy_ranks)``: float64 (n,) each, in (0, 1], in input order.";

}  // namespace

// The only symbol this file exports; the wrappers and their helpers sit in the unnamed namespace
// and are reached through this registration.
void init_fragment_evidence_module(bind::Module& m) {
    m.def<select_reappearing_peaks>(kSelectReappearingPeaksDoc);
    m.def<select_top_fragment_mzs>(kSelectTopFragmentMzsDoc);
    m.def<score_density_corrected_matches>(kScoreDensityCorrectedMatchesDoc);
    m.def<score_scan_coherent_counts>(kScoreScanCoherentCountsDoc);
    m.def<score_count_ranks>(kScoreCountRanksDoc);
}
