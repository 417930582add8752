// Submodule `deconfliction`: shared-fragment counting and the competition of
// PSMs and precursors that explain the same fragments.
#include <cmath>
#include <cstring>
#include <vector>

#include "pool.hpp"
#include "submodules.hpp"
#include "total_order.hpp"

namespace {

constexpr int64_t kMinSharedFragments = 3;

// Greedy one-to-one matching of two m/z runs in walking order. The relative
// error is taken on the first run's value (divided by x itself, not its
// absolute value); a NaN test fails and steps x, so a NaN in y ends matching.
int64_t count_ppm_matches(const double* x, size_t m, const double* y, size_t n, double ppm) {
    int64_t count = 0;
    size_t i = 0, j = 0;
    while (i < m && j < n) {
        const double d = x[i] - y[j];
        if (std::fabs(d) / x[i] * 1e6 < ppm) {
            ++count;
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
    std::span<const bool> valid;
    std::span<const int64_t> indptr;
    std::span<const double> mzs;
    double rt_tol, ppm;
};

struct WindowFlags {
    uint64_t start = 0;
    std::vector<uint8_t> flags;
};

// One window: each row still valid when its turn comes clears every other
// valid row within the retention-time tolerance sharing at least three
// fragments with it. Each row's sorted fragment copy is made once, on first
// use; the counts are those of sorting copies for every pair.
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
    std::vector<std::vector<double>> sorted(n);
    std::vector<uint8_t> have(n, 0);
    auto list_of = [&](size_t i) -> const std::vector<double>& {
        if (!have[i]) {
            sorted[i] = sort_mzs_copy(fragment_list(t.indptr, t.mzs, static_cast<size_t>(s) + i));
            have[i] = 1;
        }
        return sorted[i];
    };
    for (size_t i = 0; i < n; ++i) {
        if (!out.flags[i]) continue;
        const double rt_i = t.rt[s + i];
        for (size_t j = 0; j < n; ++j) {
            if (j == i || !out.flags[j]) continue;
            if (!(std::fabs(rt_i - t.rt[s + j]) < t.rt_tol)) continue;
            const auto& a = list_of(i);
            const auto& b = list_of(j);
            if (count_ppm_matches(a.data(), a.size(), b.data(), b.size(), t.ppm) >= kMinSharedFragments)
                out.flags[j] = 0;
        }
    }
    return out;
}

void compete_for_fragments_core(const PsmTable& t, uint64_t n_windows, std::span<bool> valid) {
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
    std::span<bool> selected;
    double delta_rt, ppm;
    int64_t max_overlaps;
};

void compete_pair(const PrecursorTable& t, size_t p, size_t q) {
    bind::check_index(p, t.selected.size());
    bind::check_index(q, t.selected.size());
    if (!t.selected[p] && !t.selected[q]) return;
    const auto x = fragment_list(t.indptr, t.mzs, p);
    const auto y = fragment_list(t.indptr, t.mzs, q);
    if (count_ppm_matches(x.data(), x.size(), y.data(), y.size(), t.ppm) < t.max_overlaps) return;
    bind::check_index(p, t.priorities.size());
    bind::check_index(q, t.priorities.size());
    if (t.priorities[p] > t.priorities[q])
        t.selected[q] = false;
    else
        t.selected[p] = false;
}

void compete_precursors_core(const PrecursorTable& t) {
    for (bool& s : t.selected) s = true;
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
    auto valid = a.write<bool, 1>("valid");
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
    auto selected = a.write<bool, 1>("selected_precursors");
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
