// Submodule `quadrupole`: quadrupole transfer efficiencies and functions, and
// the expected precursor template.
#include "quadrupole.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "submodules.hpp"

namespace {

// E for a difference d = x - b already in float64. Outside the range where
// exp matters the result is known exactly: below t = -40 exp(t) < 2^-57
// vanishes against 1.0, and above 710 exp overflows to inf (E = 0); skipping
// exp there changes no bit.
inline double edge_of(double d) {
    const double t = d / -0.2;
    if (t < -40.0) return 1.0;
    if (t > 710.0) return 0.0;
    return 1.0 / (std::exp(t) + 1.0);
}
inline double edge_f32(float x, float b) { return edge_of(static_cast<double>(x - b)); }
inline double edge_f64(double x, float b) { return edge_of(x - static_cast<double>(b)); }

void check_edges(size_t n_values, size_t n_edges) {
    if (n_edges < n_values) bind::index_out_of_range(n_edges, n_edges);
}

// Columns 0 and 1 of row r of the window table.
struct Window {
    float lo, hi;
};
Window window_row(const bind::View<const float, 2>& mz_ranges, uint64_t r) {
    bind::check_index(r, static_cast<uint64_t>(mz_ranges.shape[0]));
    bind::check_index(1, static_cast<uint64_t>(mz_ranges.shape[1]));
    const auto row = static_cast<int64_t>(r);
    return {mz_ranges(row, 0), mz_ranges(row, 1)};
}
std::vector<Window> window_rows(const bind::View<const float, 2>& mz_ranges, std::span<const uint64_t> idx) {
    std::vector<Window> w;
    w.reserve(idx.size());
    for (uint64_t r : idx) w.push_back(window_row(mz_ranges, r));
    return w;
}

// An (n_iso, n_obs, n_scans) array with its byte size checked first.
QuadrupoleTransfer transfer_array(size_t n_iso, size_t n_obs, uint64_t n_scans) {
    if (n_scans > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) bind::panic("capacity overflow");
    const uint64_t cells = bind::checked_mul(bind::checked_mul(n_iso, n_obs), n_scans);
    bind::checked_bytes(cells, sizeof(double));
    const int64_t shape[3] = {static_cast<int64_t>(n_iso), static_cast<int64_t>(n_obs), static_cast<int64_t>(n_scans)};
    bind::checked_shape(shape, 3, sizeof(double));  // also with an empty axis: the view's strides must fit
    QuadrupoleTransfer t;
    t.values.resize(static_cast<size_t>(cells));
    t.n_isotopes = static_cast<int64_t>(n_iso);
    t.n_observations = static_cast<int64_t>(n_obs);
    t.n_scans = static_cast<int64_t>(n_scans);
    return t;
}

// The difference x - b of an edge: float32 for float32 m/z, else float64.
inline float edge_diff(float x, float b) { return x - b; }
inline double edge_diff(double x, float b) { return x - static_cast<double>(b); }
inline double edge_of(float d) { return edge_of(static_cast<double>(d)); }

// T(x) through a list of windows, the same bits as edge_of(x - lo) -
// edge_of(x - hi) per window, with exp called only where its value reaches
// the result. The formula is always exact, so a shortcut need only be
// sufficient; each is taken with a margin over float rounding:
// - d = x - b above 8.001 gives t = d / -0.2 < -40: E is 1.0; d below -142.01
//   gives t > 710: exp overflows and E is 0.0 (as in edge_of);
// - the upper edge is dropped when min(d_lo, 0) - d_hi > 8.1, i.e. t_hi >
//   max(t_lo, 0) + 40: then E_hi < e^-t_hi * (1 + 2^-50) and E_lo >
//   e^-max(t_lo, 0) / 2.01, so E_hi < E_lo * 2^-55, below a quarter ulp of
//   E_lo, and E_lo - E_hi rounds to E_lo.
// So a window wider than about 8 Th costs at most one exp per cell. The edges
// are sorted once per call: x - b does not increase with b, so for one finite
// x the edges at 1.0, those that need exp and those at 0.0 are three runs of
// the sorted edges, found by binary search; only the middle run is evaluated.
class TransferRow {
public:
    explicit TransferRow(std::span<const Window> windows)
        : n_(windows.size()), lo_(sorted_edges(windows, &Window::lo)), hi_(sorted_edges(windows, &Window::hi)),
          e_lo_(n_), e_hi_(n_) {}

    // dst[o] = T(x) through window o.
    template <class X>
    void run(X x, double* __restrict dst) {
        if (!std::isfinite(x)) {
            for (size_t o = 0; o < n_; ++o)
                dst[o] = edge_of(edge_diff(x, lo_.at_window[o])) - edge_of(edge_diff(x, hi_.at_window[o]));
            return;
        }
        double* __restrict el = e_lo_.data();
        double* __restrict eh = e_hi_.data();
        const Runs rl = runs(x, lo_), rh = runs(x, hi_);
        const float* vl = lo_.value.data();
        const float* vh = hi_.value.data();
        std::fill(el, el + rl.one_end, 1.0);
        for (size_t k = rl.one_end; k < rl.zero_begin; ++k) el[k] = edge_of(edge_diff(x, vl[k]));
        std::fill(el + rl.zero_begin, el + lo_.n_ordered, 0.0);
        for (size_t k = lo_.n_ordered; k < n_; ++k) el[k] = edge_of(edge_diff(x, vl[k]));
        std::fill(eh, eh + rh.one_end, 1.0);
        for (size_t k = rh.one_end; k < rh.zero_begin; ++k) eh[k] = upper_edge(x, hi_.order[k], vh[k]);
        std::fill(eh + rh.zero_begin, eh + hi_.n_ordered, 0.0);
        for (size_t k = hi_.n_ordered; k < n_; ++k) eh[k] = edge_of(edge_diff(x, vh[k]));
        const uint32_t* __restrict rank_lo = lo_.rank.data();
        const uint32_t* __restrict rank_hi = hi_.rank.data();
        for (size_t o = 0; o < n_; ++o) dst[o] = el[rank_lo[o]] - eh[rank_hi[o]];
    }

private:
    // One edge of every window: the values ascending with NaN last, the
    // window of each, each window's position in that order and its own value.
    struct Edges {
        std::vector<float> value;
        std::vector<uint32_t> order, rank;
        std::vector<float> at_window;
        size_t n_ordered = 0;  // entries before the NaN tail
    };
    static Edges sorted_edges(std::span<const Window> windows, float Window::*edge) {
        Edges e;
        const size_t n = windows.size();
        if (n > std::numeric_limits<uint32_t>::max()) bind::panic("capacity overflow");
        e.order.resize(n);
        e.at_window.resize(n);
        for (size_t o = 0; o < n; ++o) {
            e.order[o] = static_cast<uint32_t>(o);
            e.at_window[o] = windows[o].*edge;
        }
        const auto nan_end = std::stable_partition(e.order.begin(), e.order.end(),
                                                   [&](uint32_t o) { return !std::isnan(e.at_window[o]); });
        std::sort(e.order.begin(), nan_end, [&](uint32_t a, uint32_t b) { return e.at_window[a] < e.at_window[b]; });
        e.n_ordered = static_cast<size_t>(nan_end - e.order.begin());
        e.value.resize(n);
        e.rank.resize(n);
        for (size_t k = 0; k < n; ++k) {
            e.value[k] = e.at_window[e.order[k]];
            e.rank[e.order[k]] = static_cast<uint32_t>(k);
        }
        return e;
    }

    // Of the ordered edges, [0, one_end) give 1.0 and [zero_begin, n_ordered)
    // 0.0; the rest, and the NaN tail, are evaluated.
    struct Runs {
        size_t one_end, zero_begin;
    };
    template <class X>
    static Runs runs(X x, const Edges& e) {
        using D = decltype(edge_diff(x, 0.0f));
        const auto first = e.value.begin(), last = first + static_cast<std::ptrdiff_t>(e.n_ordered);
        const auto one = std::partition_point(first, last, [&](float b) { return edge_diff(x, b) > D(8.001); });
        const auto zero = std::partition_point(one, last, [&](float b) { return !(edge_diff(x, b) < D(-142.01)); });
        return {static_cast<size_t>(one - first), static_cast<size_t>(zero - first)};
    }

    // The upper edge of window o, or 0.0 where it cannot change T (see above).
    template <class X>
    double upper_edge(X x, uint32_t o, float hi) const {
        using D = decltype(edge_diff(x, 0.0f));
        const D dl = edge_diff(x, lo_.at_window[o]), dh = edge_diff(x, hi);
        if (std::min(dl, D{0}) - dh > D(8.1)) return 0.0;
        return edge_of(dh);
    }

    size_t n_;
    Edges lo_, hi_;
    std::vector<double> e_lo_, e_hi_;  // edge values of the current row, in sorted order
};

// [i, o, s] = T(isotope i, window o) for every scan s: each cell once, then
// copied across the scans.
template <class X>
QuadrupoleTransfer scan_invariant_transfer(const bind::View<const float, 2>& mz_ranges,
                                           std::span<const uint64_t> observation_indices, uint64_t n_scans,
                                           std::span<const X> isotope_mzs) {
    const size_t n_iso = isotope_mzs.size(), n_obs = observation_indices.size();
    std::vector<Window> windows;
    if (n_iso > 0) windows = window_rows(mz_ranges, observation_indices);
    QuadrupoleTransfer t = transfer_array(n_iso, n_obs, n_scans);
    if (n_scans == 0 || n_obs == 0) return t;
    TransferRow row(windows);
    std::vector<double> cells(n_scans == 1 ? 0 : n_obs);
    double* out = t.values.data();
    for (size_t i = 0; i < n_iso; ++i) {
        if (n_scans == 1) {
            row.run(isotope_mzs[i], out);
            out += n_obs;
            continue;
        }
        row.run(isotope_mzs[i], cells.data());
        for (size_t o = 0; o < n_obs; ++o) {
            std::fill(out, out + n_scans, cells[o]);
            out += n_scans;
        }
    }
    return t;
}

}  // namespace

std::vector<double> logistic_edge_f32(std::span<const float> values, std::span<const float> edges) {
    check_edges(values.size(), edges.size());
    std::vector<double> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = edge_f32(values[i], edges[i]);
    return out;
}

std::vector<double> logistic_edge(std::span<const double> values, std::span<const float> edges) {
    check_edges(values.size(), edges.size());
    std::vector<double> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) out[i] = edge_f64(values[i], edges[i]);
    return out;
}

std::vector<double> window_transfer(std::span<const float> lower, std::span<const float> upper,
                                    std::span<const double> mzs) {
    check_edges(mzs.size(), lower.size());
    check_edges(mzs.size(), upper.size());
    std::vector<double> out(mzs.size());
    for (size_t i = 0; i < mzs.size(); ++i) out[i] = edge_f64(mzs[i], lower[i]) - edge_f64(mzs[i], upper[i]);
    return out;
}

std::vector<double> get_quadrupole_transfer_efficiency_core(const bind::View<const float, 2>& mz_ranges,
                                                            std::span<const uint64_t> precursor_indices,
                                                            std::span<const float> mzs) {
    // Every index is looked up, also those past the m/z list.
    const std::vector<Window> windows = window_rows(mz_ranges, precursor_indices);
    check_edges(mzs.size(), windows.size());
    std::vector<double> out(mzs.size());
    for (size_t i = 0; i < mzs.size(); ++i)
        out[i] = edge_f32(mzs[i], windows[i].lo) - edge_f32(mzs[i], windows[i].hi);
    return out;
}

QuadrupoleTransfer get_quadrupole_transfer_function_core(const bind::View<const float, 2>& mz_ranges,
                                                         std::span<const uint64_t> observation_indices,
                                                         uint64_t n_scans, std::span<const float> isotope_mz) {
    return scan_invariant_transfer<float>(mz_ranges, observation_indices, n_scans, isotope_mz);
}

QuadrupoleTransfer quadrupole_transfer_function_2d(const bind::View<const float, 2>& mz_ranges,
                                                   std::span<const uint64_t> observation_indices, uint64_t n_scans,
                                                   std::span<const double> isotope_mzs) {
    return scan_invariant_transfer<double>(mz_ranges, observation_indices, n_scans, isotope_mzs);
}

QuadrupoleTransfer quadrupole_transfer_function_3d(const bind::View<const float, 4>& cycle,
                                                   std::span<const uint64_t> observation_indices,
                                                   std::span<const uint64_t> scan_indices,
                                                   std::span<const double> isotope_mzs) {
    const size_t n_iso = isotope_mzs.size(), n_obs = observation_indices.size(), n_scans = scan_indices.size();
    std::vector<Window> windows;  // (observation, scan)
    if (n_iso > 0 && n_obs > 0 && n_scans > 0) {
        bind::check_index(0, static_cast<uint64_t>(cycle.shape[0]));
        bind::check_index(1, static_cast<uint64_t>(cycle.shape[3]));
        windows.reserve(n_obs * n_scans);
        for (uint64_t w : observation_indices) {
            bind::check_index(w, static_cast<uint64_t>(cycle.shape[1]));
            for (uint64_t s : scan_indices) {
                bind::check_index(s, static_cast<uint64_t>(cycle.shape[2]));
                const auto wi = static_cast<int64_t>(w), si = static_cast<int64_t>(s);
                windows.push_back({cycle(0, wi, si, 0), cycle(0, wi, si, 1)});
            }
        }
    }
    QuadrupoleTransfer t = transfer_array(n_iso, n_obs, n_scans);
    double* out = t.values.data();
    if (windows.empty()) return t;
    TransferRow row(windows);
    for (size_t i = 0; i < n_iso; ++i) {
        row.run(isotope_mzs[i], out);
        out += windows.size();
    }
    return t;
}

CubeF32 calculate_template_single_core(const bind::View<const double, 3>& qtf,
                                       const bind::View<const float, 5>& dense_precursor_mz,
                                       std::span<const float> isotope_intensity) {
    const auto& d = dense_precursor_mz;
    const int64_t n_iso = qtf.shape[0], n_obs = qtf.shape[1], n_qscans = qtf.shape[2];
    const int64_t n_dense_obs = d.shape[2], n_dense_scans = d.shape[3], n_rt = d.shape[4];
    const int64_t n_scans = std::max(n_qscans, n_dense_scans);
    const uint64_t cells = bind::checked_mul(bind::checked_mul(n_obs, n_scans), n_rt);
    bind::checked_bytes(cells, sizeof(float));
    const int64_t shape[3] = {n_obs, n_scans, n_rt};
    bind::checked_shape(shape, 3, sizeof(float));
    CubeF32 out;
    out.n0 = n_obs;
    out.n1 = n_scans;
    out.n2 = n_rt;
    out.values.assign(static_cast<size_t>(cells), 0.0f);
    if (cells == 0 || n_iso == 0) return out;

    // Shape rules: a breach is the fault of the first index that would miss.
    const auto u = [](int64_t v) { return static_cast<uint64_t>(v); };
    bind::check_index(0, u(d.shape[0]));
    if (n_dense_obs != 1) bind::check_index(u(n_obs - 1), u(n_dense_obs));
    if (n_qscans != 1 && n_qscans != n_scans) bind::index_out_of_range(u(n_qscans), u(n_qscans));
    if (n_dense_scans != 1 && n_dense_scans != n_scans) bind::index_out_of_range(u(n_dense_scans), u(n_dense_scans));
    bind::check_index(u(n_iso - 1), u(d.shape[1]));
    bind::check_index(u(n_iso - 1), isotope_intensity.size());

    // One (o, s) row of n_rt cells at a time, each cell summing its isotopes in
    // ascending order; the cells of a row are independent accumulators.
    std::vector<double> acc(static_cast<size_t>(n_rt));
    const int64_t st = d.strides[4];
    float* dst = out.values.data();
    for (int64_t o = 0; o < n_obs; ++o) {
        const int64_t od = n_dense_obs == 1 ? 0 : o;
        for (int64_t s = 0; s < n_scans; ++s) {
            const int64_t sd = n_dense_scans == 1 ? 0 : s;
            const int64_t sq = n_qscans == 1 ? 0 : s;
            std::fill(acc.begin(), acc.end(), 0.0);
            for (int64_t k = 0; k < n_iso; ++k) {
                const float w = isotope_intensity[static_cast<size_t>(k)];
                const double q = qtf(k, o, sq);
                const float* src = &d(0, k, od, sd, 0);
                for (int64_t t = 0; t < n_rt; ++t) {
                    const float p = src[t * st] * w;
                    acc[t] = static_cast<double>(p) * q + acc[t];
                }
            }
            for (int64_t t = 0; t < n_rt; ++t) dst[t] = static_cast<float>(acc[t]);
            dst += n_rt;
        }
    }
    return out;
}

namespace {

PyObject* transfer_array_py(QuadrupoleTransfer&& t) {
    return bind::to_array(std::move(t.values), {t.n_isotopes, t.n_observations, t.n_scans});
}

PyObject* get_quadrupole_transfer_efficiency(bind::Args& a) {
    auto mz_ranges = a.read<float, 2>("mz_ranges");
    auto precursor_indices = a.read<int64_t, 1>("precursor_indices");
    auto mzs = a.read<float, 1>("mzs");
    const auto idx = precursor_indices.span();
    const auto x = mzs.span();
    return bind::to_array(get_quadrupole_transfer_efficiency_core(mz_ranges, as_u64_indices(idx), x));
}
constexpr char kGetQuadrupoleTransferEfficiencyDoc[] =
    "get_quadrupole_transfer_efficiency(mz_ranges, precursor_indices, mzs)\n--\n\n"
    "Port of `quadrupole.get_quadrupole_transfer_efficiency`.";

PyObject* get_quadrupole_transfer_function(bind::Args& a) {
    auto mz_ranges = a.read<float, 2>("mz_ranges");
    auto observation_indices = a.read<int64_t, 1>("observation_indices");
    const uint64_t n_scans = a.u64("n_scans");
    auto isotope_mz = a.read<float, 1>("isotope_mz");
    const auto idx = observation_indices.span();
    const auto x = isotope_mz.span();
    return transfer_array_py(get_quadrupole_transfer_function_core(mz_ranges, as_u64_indices(idx), n_scans, x));
}
constexpr char kGetQuadrupoleTransferFunctionDoc[] =
    "get_quadrupole_transfer_function(mz_ranges, observation_indices, n_scans, isotope_mz)\n--\n\n"
    "Port of `quadrupole.get_quadrupole_transfer_function`.";

PyObject* calculate_template_single(bind::Args& a) {
    auto qtf = a.read<double, 3>("qtf");
    auto dense_precursor_mz = a.read<float, 5>("dense_precursor_mz");
    auto isotope_intensity = a.read<float, 1>("isotope_intensity");
    const auto iso = isotope_intensity.span();
    CubeF32 c = calculate_template_single_core(qtf, dense_precursor_mz, iso);
    const int64_t n0 = c.n0, n1 = c.n1, n2 = c.n2;
    return bind::to_array(std::move(c.values), {n0, n1, n2});
}
constexpr char kCalculateTemplateSingleDoc[] =
    "calculate_template_single(qtf, dense_precursor_mz, isotope_intensity)\n--\n\n"
    "Port of `quadrupole.calculate_template_single`.";

}  // namespace

void init_quadrupole_module(bind::Module& m) {
    m.def<get_quadrupole_transfer_efficiency>(kGetQuadrupoleTransferEfficiencyDoc);
    m.def<get_quadrupole_transfer_function>(kGetQuadrupoleTransferFunctionDoc);
    m.def<calculate_template_single>(kCalculateTemplateSingleDoc);
}
