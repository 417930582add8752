// Submodule `deconfliction`: shared-fragment counting and the competition of
// PSMs and precursors that explain the same fragments.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "pool.hpp"
#include "submodules.hpp"
#include "total_order.hpp"

namespace {

constexpr int64_t kMinSharedFragments = 3;

// Greedy one-to-one matching of two m/z runs in walking order. The relative
// error is taken on the first run's value (divided by x itself, not its
// absolute value); a NaN test fails and steps x, so a NaN in y ends matching.
// With a limit, the walk stops once the count reaches it: callers that only
// compare the count with a threshold get the same answer sooner.
int64_t count_ppm_matches(const double* x, size_t m, const double* y, size_t n, double ppm,
                          int64_t limit = std::numeric_limits<int64_t>::max()) {
    int64_t count = 0;
    size_t i = 0, j = 0;
    // For a positive x and a tolerance in the normal range, a difference
    // above twice the tolerance in absolute terms fails the test whatever its
    // rounding, which spares the division on most steps (the bound is used
    // only where it is a normal number, so no underflow can blur it).
    const bool screen = ppm >= 1e-100 && ppm < std::numeric_limits<double>::infinity();
    const double screen_factor = ppm * 2e-6;
    while (i < m && j < n) {
        const double xi = x[i];
        const double d = xi - y[j];
        const double bound = xi * screen_factor;
        const bool far = screen && xi > 0 && bound >= std::numeric_limits<double>::min() && std::fabs(d) > bound;
        if (!far && std::fabs(d) / xi * 1e6 < ppm) {
            if (++count == limit) break;
            ++i;
            ++j;
        } else if (d > 0) {
            ++j;
        } else {
            ++i;
        }
    }
    return count;
}

// A copy sorted stably: non-NaN values in totalOrder, then every NaN (either
// sign) in input order.
std::vector<double> sort_mzs_copy(std::span<const double> values) {
    std::vector<double> out(values.begin(), values.end());
    if (out.size() < 2) return out;
    std::vector<total_order::KeyedIndex> recs(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        recs[i] = {std::isnan(out[i]) ? UINT64_MAX : total_order::ukey(out[i]), i};
    total_order::stable_sort_by_key(recs);
    for (size_t i = 0; i < out.size(); ++i) out[i] = values[recs[i].index];
    return out;
}

int64_t get_fragment_overlap_core(std::span<const double> first, std::span<const double> second, double ppm) {
    const auto a = sort_mzs_copy(first);
    const auto b = sort_mzs_copy(second);
    return count_ppm_matches(a.data(), a.size(), b.data(), b.size(), ppm);
}

// The fragment list of row r: offsets checked against the m/z array.
std::span<const double> fragment_list(std::span<const int64_t> indptr, std::span<const double> mzs, size_t r) {
    bind::check_index(r + 1, indptr.size());
    const int64_t lo = indptr[r], hi = indptr[r + 1];
    bind::check_range(static_cast<uint64_t>(lo), static_cast<uint64_t>(hi), mzs.size());
    return mzs.subspan(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
}

struct PsmTable {
    std::span<const int64_t> starts, stops;
    std::span<const double> rt;
    std::span<const bind::NpBool> valid;
    std::span<const int64_t> indptr;
    std::span<const double> mzs;
    double rt_tol, ppm;
};

struct WindowFlags {
    uint64_t start = 0;
    std::vector<uint8_t> flags;
};

// The rows of a window whose retention time lies within the tolerance of a
// given row, found from the window's times in totalOrder: for a fixed row the
// test |rt_i - rt_j| < tol is monotone on either side of rt_i, so the rows
// passing it form one run of the sorted times (NaN times never pass and are
// left out).
class CloseRows {
public:
    CloseRows(std::span<const double> rt, double tol) : tol_(tol), rank_(rt.size(), kNoRank) {
        const auto order = total_order::stable_order(rt.size(), [&](size_t j) { return total_order::ukey(rt[j]); });
        for (size_t k = 0; k < order.size(); ++k) {
            const size_t j = order[k].index;
            if (std::isnan(rt[j])) continue;
            rank_[j] = times_.size();
            times_.push_back(rt[j]);
            rows_.push_back(j);
        }
    }
    // The rows j != i that pass the test, in ascending row order.
    const std::vector<size_t>& of(size_t i) {
        found_.clear();
        if (rank_[i] == kNoRank) return found_;
        const double ri = times_[rank_[i]];
        auto close = [&](double x) { return std::fabs(ri - x) < tol_; };
        const auto mid = times_.begin() + static_cast<ptrdiff_t>(rank_[i]);
        const auto first = std::partition_point(times_.begin(), mid, [&](double x) { return !close(x); });
        const auto last = std::partition_point(mid, times_.end(), close);
        for (auto it = first; it != last; ++it) {
            const size_t j = rows_[static_cast<size_t>(it - times_.begin())];
            if (j != i) found_.push_back(j);
        }
        std::sort(found_.begin(), found_.end());
        return found_;
    }

private:
    static constexpr size_t kNoRank = SIZE_MAX;
    double tol_;
    std::vector<size_t> rank_;    // position of each row in times_, kNoRank for NaN
    std::vector<double> times_;   // the non-NaN times in totalOrder
    std::vector<size_t> rows_;    // the row of each entry of times_
    std::vector<size_t> found_;
};

// A cheap upper bound on the greedy count of two rows, to skip the walk for
// pairs that cannot reach the threshold. A match needs |x - y| / x < ppm /
// 1e6 with x > 0 (a positive x cannot match a y <= 0, NaN or infinite while
// ppm <= 1e5), so on a log2 grid of cells twice as wide as -log2(1 - 2 r)
// the two values fall in equal or adjacent cells. Each row keeps a 256-bit
// mask of the hashed cells next to its values and the hashed cell of each
// value; values that are not positive and finite count as possible matches.
class ShareScreen {
public:
    struct Row {
        std::array<uint64_t, 4> near{};
        std::vector<uint8_t> cells;
        int64_t always = 0;
    };

    explicit ShareScreen(double ppm) : usable_(ppm >= 1e-3 && ppm <= 1e5) {
        if (usable_) step_ = 2.0 * -std::log2(1.0 - 2.0 * (ppm * 1e-6));
    }
    bool usable() const { return usable_; }

    Row row(std::span<const double> values) const {
        Row r;
        r.cells.reserve(values.size());
        for (const double v : values) {
            if (!(v > 0 && v < std::numeric_limits<double>::infinity())) {
                ++r.always;
                continue;
            }
            const int64_t c = static_cast<int64_t>(std::floor(std::log2(v) / step_));
            r.cells.push_back(hash(c));
            for (int64_t d = -1; d <= 1; ++d) {
                const uint8_t h = hash(c + d);
                r.near[h >> 6] |= uint64_t{1} << (h & 63);
            }
        }
        return r;
    }

    // Whether the first row's values can match at least `target` values of
    // the second.
    static bool may_reach(const Row& x, const Row& y, int64_t target) {
        int64_t bound = x.always;
        for (const uint8_t c : x.cells) {
            if (bound >= target) return true;
            bound += static_cast<int64_t>((y.near[c >> 6] >> (c & 63)) & 1);
        }
        return bound >= target;
    }

private:
    static uint8_t hash(int64_t c) {
        return static_cast<uint8_t>((static_cast<uint64_t>(c) * 0x9E3779B97F4A7C15ull) >> 56);
    }
    bool usable_;
    double step_ = 0;
};

// One window: each row still valid when its turn comes clears every other
// valid row within the retention-time tolerance sharing at least three
// fragments with it. Each row's sorted fragment copy is made once, on first
// use; the counts are those of sorting copies for every pair. Rows are
// visited in the same order as a scan of all pairs, so the same flags come
// out and the same first bad fragment range faults.
WindowFlags compete_for_fragments_task(const PsmTable& t, size_t w) {
    const int64_t s = t.starts[w], e = t.stops[w];
    if (s < 0 || s > e) bind::index_out_of_range(static_cast<uint64_t>(s), static_cast<uint64_t>(e));
    if (static_cast<uint64_t>(e) > t.rt.size()) bind::index_out_of_range(static_cast<uint64_t>(e), t.rt.size());
    if (static_cast<uint64_t>(e) > t.valid.size())
        bind::index_out_of_range(static_cast<uint64_t>(e), t.valid.size());
    const size_t n = static_cast<size_t>(e - s);
    WindowFlags out;
    out.start = static_cast<uint64_t>(s);
    out.flags.resize(n);
    for (size_t i = 0; i < n; ++i) out.flags[i] = t.valid[s + i];
    const ShareScreen screen(t.ppm);
    std::vector<std::vector<double>> sorted(n);
    std::vector<ShareScreen::Row> rows(screen.usable() ? n : 0);
    std::vector<uint8_t> have(n, 0);
    auto look_up = [&](size_t i) {
        if (have[i]) return;
        sorted[i] = sort_mzs_copy(fragment_list(t.indptr, t.mzs, static_cast<size_t>(s) + i));
        if (screen.usable()) rows[i] = screen.row(sorted[i]);
        have[i] = 1;
    };
    CloseRows close(t.rt.subspan(static_cast<size_t>(s), n), t.rt_tol);
    for (size_t i = 0; i < n; ++i) {
        if (!out.flags[i]) continue;
        for (const size_t j : close.of(i)) {
            if (!out.flags[j]) continue;
            look_up(i);
            look_up(j);
            if (screen.usable() && !ShareScreen::may_reach(rows[i], rows[j], kMinSharedFragments)) continue;
            const auto& a = sorted[i];
            const auto& b = sorted[j];
            if (count_ppm_matches(a.data(), a.size(), b.data(), b.size(), t.ppm, kMinSharedFragments) >=
                kMinSharedFragments)
                out.flags[j] = 0;
        }
    }
    return out;
}

void compete_for_fragments_core(const PsmTable& t, uint64_t n_windows, std::span<bind::NpBool> valid) {
    if (n_windows > t.starts.size() || n_windows > t.stops.size())
        bind::value_error("n_windows exceeds the length of the precursor index arrays");
    if (!valid.empty() && t.indptr.size() < valid.size() + 1)
        bind::value_error("fragment_indptr must have length valid.len() + 1");
    // Every window reads the flags as passed; copies go back in window order
    // once all have finished (a fault leaves `valid` untouched).
    auto results = bind::parallel_map<WindowFlags>(static_cast<size_t>(n_windows),
                                                   [&](size_t w) { return compete_for_fragments_task(t, w); });
    for (const WindowFlags& r : results)
        for (size_t i = 0; i < r.flags.size(); ++i) valid[r.start + i] = r.flags[i] != 0;
}

struct PrecursorTable {
    std::span<const double> rts, mzs;
    std::span<const int64_t> indptr;
    std::span<const double> priorities;
    std::span<bind::NpBool> selected;
    double delta_rt, ppm;
    int64_t max_overlaps;
};

void compete_pair(const PrecursorTable& t, size_t p, size_t q) {
    bind::check_index(p, t.selected.size());
    bind::check_index(q, t.selected.size());
    if (!t.selected[p] && !t.selected[q]) return;
    const auto x = fragment_list(t.indptr, t.mzs, p);
    const auto y = fragment_list(t.indptr, t.mzs, q);
    const int64_t limit = std::max<int64_t>(t.max_overlaps, 1);
    if (count_ppm_matches(x.data(), x.size(), y.data(), y.size(), t.ppm, limit) < t.max_overlaps) return;
    bind::check_index(p, t.priorities.size());
    bind::check_index(q, t.priorities.size());
    if (t.priorities[p] > t.priorities[q])
        t.selected[q] = false;
    else
        t.selected[p] = false;
}

void compete_precursors_core(const PrecursorTable& t) {
    for (bind::NpBool& s : t.selected) s = true;
    const size_t n = t.rts.size();
    if (n > 0 && t.indptr.size() < n + 1)
        bind::value_error("fragment_indptr must have length precursor_rts.len() + 1");
    // Close pairs from one forward pointer that is never reset; this visiting
    // order decides which member of a tied pair is dropped.
    size_t hi = 1;
    for (size_t p = 0; p < n; ++p) {
        while (hi < n && t.rts[hi] - t.rts[p] < t.delta_rt) ++hi;
        for (size_t q = p + 1; q < hi; ++q) compete_pair(t, p, q);
    }
}

// ---------------------------------------------------------------------------
// Wrappers

PyObject* count_close_mz_pairs(bind::Args& a) {
    auto xs_v = a.read<double, 1>("xs");
    auto ys_v = a.read<double, 1>("ys");
    const double ppm = a.f64("ppm");
    auto xs = xs_v.span();
    auto ys = ys_v.span();
    return bind::to_py(count_ppm_matches(xs.data(), xs.size(), ys.data(), ys.size(), ppm));
}
constexpr char kCountCloseMzPairsDoc[] =
    "count_close_mz_pairs(xs, ys, ppm)\n--\n\n"
    "Count the number of close m/z pairs between two sorted spectra.\n\n"
    "A greedy one-to-one walk over both arrays as passed: a pair matches when\n"
    "``abs(x - y) / x * 1e6 < ppm``, the error taken relative to the value of ``xs``.\n\n"
    "Parameters\n----------\n"
    "xs : numpy.ndarray\n    1-D float64, first spectrum, sorted ascending.\n"
    "ys : numpy.ndarray\n    1-D float64, second spectrum, sorted ascending.\n"
    "ppm : float\n    Mass tolerance in parts per million.\n\n"
    "Returns\n-------\nint\n    Number of matched pairs.";

PyObject* get_fragment_overlap(bind::Args& a) {
    auto first_v = a.read<double, 1>("frag_mz_1");
    auto second_v = a.read<double, 1>("frag_mz_2");
    const double ppm = a.f64("mass_tol_ppm");
    auto first = first_v.span();
    auto second = second_v.span();
    return bind::to_py(get_fragment_overlap_core(first, second, ppm));
}
constexpr char kGetFragmentOverlapDoc[] =
    "get_fragment_overlap(frag_mz_1, frag_mz_2, mass_tol_ppm=10.0)\n--\n\n"
    "Number of overlapping fragments between two spectra.\n\n"
    "Sorts copies of both lists (NaN last) and counts the greedy one-to-one\n"
    "matches, the error taken relative to the value of the first list.\n\n"
    "Parameters\n----------\n"
    "frag_mz_1 : numpy.ndarray\n    1-D float64 fragment m/z values, any order.\n"
    "frag_mz_2 : numpy.ndarray\n    1-D float64 fragment m/z values, any order.\n"
    "mass_tol_ppm : float, default 10.0\n    Mass tolerance in parts per million.\n\n"
    "Returns\n-------\nint\n    Number of shared fragments.";

PyObject* compete_for_fragments(bind::Args& a) {
    const uint64_t n_windows = a.u64("n_windows");
    auto starts = a.read<int64_t, 1>("precursor_start_indices");
    auto stops = a.read<int64_t, 1>("precursor_stop_indices");
    auto rt = a.read<double, 1>("rt");
    auto valid = a.write<bind::NpBool, 1>("valid");
    auto indptr = a.read<int64_t, 1>("fragment_indptr");
    auto mzs = a.read<double, 1>("fragment_mz");
    PsmTable t;
    t.rt_tol = a.f64("rt_tol_seconds");
    t.ppm = a.f64("mass_tol_ppm");
    t.starts = starts.span();
    t.stops = stops.span();
    t.rt = rt.span();
    t.indptr = indptr.span();
    t.mzs = mzs.span();
    auto valid_s = valid.span();
    t.valid = valid_s;
    compete_for_fragments_core(t, n_windows, valid_s);
    return bind::none();
}
constexpr char kCompeteForFragmentsDoc[] =
    "compete_for_fragments(n_windows, precursor_start_indices, precursor_stop_indices, rt, valid, "
    "fragment_indptr, fragment_mz, rt_tol_seconds=3.0, mass_tol_ppm=15.0)\n--\n\n"
    "Remove PSMs that share fragments with other PSMs, processing DIA windows in parallel.\n\n"
    "Within each window, every PSM still valid when its turn comes invalidates\n"
    "every other valid PSM of the window that elutes within ``rt_tol_seconds``\n"
    "and shares at least 3 fragments with it. ``valid`` is mutated in place.\n\n"
    "Parameters\n----------\n"
    "n_windows : int\n    Number of DIA windows to process (windows 0 to n_windows - 1).\n"
    "precursor_start_indices : numpy.ndarray\n    1-D int64, first row of each window.\n"
    "precursor_stop_indices : numpy.ndarray\n    1-D int64, row after the last of each window.\n"
    "rt : numpy.ndarray\n    1-D float64, retention time per row.\n"
    "valid : numpy.ndarray\n    1-D bool, validity flag per PSM, written in place.\n"
    "fragment_indptr : numpy.ndarray\n    1-D int64 of length n_psms + 1.\n"
    "fragment_mz : numpy.ndarray\n    1-D float64, fragment m/z blocked by PSM.\n"
    "rt_tol_seconds : float, default 3.0\n    Retention-time tolerance (strictly less than).\n"
    "mass_tol_ppm : float, default 15.0\n    Fragment mass tolerance in parts per million.\n\n"
    "Returns\n-------\nNone";

PyObject* compete_precursors(bind::Args& a) {
    auto rts = a.read<double, 1>("precursor_rts");
    auto mzs = a.read<double, 1>("fragment_mzs");
    auto indptr = a.read<int64_t, 1>("fragment_indptr");
    auto priorities = a.read<double, 1>("priorities");
    auto selected = a.write<bind::NpBool, 1>("selected_precursors");
    PrecursorTable t;
    t.delta_rt = a.f64("delta_rt");
    t.ppm = a.f64("ppm");
    t.max_overlaps = a.i64("max_overlaps");
    t.rts = rts.span();
    t.mzs = mzs.span();
    t.indptr = indptr.span();
    t.priorities = priorities.span();
    t.selected = selected.span();
    compete_precursors_core(t);
    return bind::none();
}
constexpr char kCompetePrecursorsDoc[] =
    "compete_precursors(precursor_rts, fragment_mzs, fragment_indptr, priorities, selected_precursors, "
    "delta_rt, ppm, max_overlaps=3)\n--\n\n"
    "Precursor-level competition over retention-time-adjacent pairs.\n\n"
    "``selected_precursors`` is rewritten from scratch: all True, then for every\n"
    "pair closer than ``delta_rt`` sharing at least ``max_overlaps`` fragments\n"
    "(stored order, no sorting) the lower-priority precursor is dropped; on\n"
    "equal priorities the earlier one.\n\n"
    "Parameters\n----------\n"
    "precursor_rts : numpy.ndarray\n    1-D float64, sorted ascending.\n"
    "fragment_mzs : numpy.ndarray\n    1-D float64, concatenated fragment m/z of all precursors.\n"
    "fragment_indptr : numpy.ndarray\n    1-D int64 of length n_precursors + 1.\n"
    "priorities : numpy.ndarray\n    1-D float64, higher wins.\n"
    "selected_precursors : numpy.ndarray\n    1-D bool, output mask written in place.\n"
    "delta_rt : float\n    Retention-time threshold (strictly less than).\n"
    "ppm : float\n    Mass tolerance in parts per million.\n"
    "max_overlaps : int, default 3\n    Minimum number of shared fragments that triggers a competition.\n\n"
    "Returns\n-------\nNone";

}  // namespace

void init_deconfliction_module(bind::Module& m) {
    m.def<count_close_mz_pairs>(kCountCloseMzPairsDoc);
    m.def<get_fragment_overlap>(kGetFragmentOverlapDoc);
    m.def<compete_for_fragments>(kCompeteForFragmentsDoc);
    m.def<compete_precursors>(kCompetePrecursorsDoc);
}
