// Submodule `isotope`: carbon-13 and averagine isotope patterns, quadrupole
// transmission of isotope peaks, top-k fragment isotopes and effective
// fragment isotope intensities.
#include "isotope.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "pool.hpp"
#include "submodules.hpp"

namespace {

// A zeroed vector of n values whose byte size is checked first.
template <class T>
std::vector<T> zeroed(uint64_t n) {
    bind::checked_bytes(n, sizeof(T));
    return std::vector<T>(static_cast<size_t>(n), T{});
}

uint64_t sat_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace

std::vector<double> get_carbon_isotope_distribution_core(int64_t n_carbons, int64_t n_isotopes, double p_c13) {
    if (n_isotopes <= 0) return {};
    std::vector<double> out = zeroed<double>(static_cast<uint64_t>(n_isotopes));
    double mono = 0.0;
    if (n_carbons >= 0) {
        // Terms 0 .. min(n_carbons, n_isotopes - 1) by the multiplicative
        // recurrence; the power of q is the one pow call (the count as a double).
        const int64_t m = std::min(n_carbons, n_isotopes - 1) + 1;
        const double q = 1.0 - p_c13;
        double b = 1.0, a = 1.0, g = std::pow(q, static_cast<double>(n_carbons));
        for (int64_t k = 0; k < m; ++k) {
            out[static_cast<size_t>(k)] = (a * b) * g;
            if (k + 1 == m) break;
            b = (static_cast<double>(n_carbons - k) * b) / static_cast<double>(k + 1);
            g = g / q;
            a = a * p_c13;
        }
        mono = out[0];
    }
    for (double& v : out) v = v / mono;
    return out;
}

namespace {

// Log-gamma of x + 1 for a whole x >= 0 (lgamma_r: lgamma writes a global).
inline double log_gamma1(int64_t x) {
    int sign;
    return lgamma_r(static_cast<double>(x) + 1.0, &sign);
}

// The shared, read-only context of the rows.
struct EffectiveIsotopeContext {
    std::vector<double> w;          // weights per precursor isotope
    std::vector<int64_t> distinct;  // distinct carbon counts, ascending
    std::vector<uint32_t> slot;     // position in `distinct` by count (when indexed by a table), or empty
    std::vector<uint32_t> pos;      // else: position of each fragment's count in `distinct`
    std::vector<double> lg;         // log_gamma1(x) for x below lg.size() (may be empty)
    std::vector<double> denom;      // (G(N) - G(i)) - G(N - i) for i <= N
    std::vector<double> sums;       // (D, J): the J row sums of each distinct count
    std::span<const int64_t> counts;
    std::span<const double> fragment_ints;
    int64_t n = 0;
    double zero_sum = 0.0;  // a sum whose probabilities are all 0: 0.0, or NaN for a non-finite weight
    bool finite_weights = true;

    double g(int64_t x) const { return static_cast<uint64_t>(x) < lg.size() ? lg[x] : log_gamma1(x); }

    // S(k, c) = sum over i ascending of w[i] * P(k | c, i), P = C(c, k) C(N - c, i - k) / C(N, i)
    // from log-gamma as L = (a + b) - denom[i] with a = (G(c) - G(k)) - G(c - k) and
    // b = (G(N - c) - G(i - k)) - G(N - c - i + k); the parts that do not depend on i are
    // formed once (the same operations on the same values).
    double sum(int64_t k, int64_t c) const {
        const int64_t n_iso = static_cast<int64_t>(w.size());
        if (k > c || k >= n_iso) return zero_sum;  // no probability is non-zero
        const int64_t nc = n - c;
        const double a = (g(c) - g(k)) - g(c - k);
        const double gnc = g(nc);
        // With finite weights a term whose probability is 0 (i < k or
        // i - k > N - c), or whose weight is 0 (an isotope the quadrupole
        // drops), adds a zero to a sum that is never -0.0: it is skipped.
        int64_t i0 = 0, i1 = n_iso;
        if (finite_weights) {
            i0 = k;
            if (nc < n_iso - 1 - k) i1 = k + nc + 1;
        }
        double s = 0.0;
        for (int64_t i = i0; i < i1; ++i) {
            if (finite_weights && w[static_cast<size_t>(i)] == 0.0) continue;
            double p = 0.0;
            const int64_t d = i - k;
            if (d >= 0 && d <= nc) {
                const double l = (a + ((gnc - g(d)) - g(nc - d))) - denom[static_cast<size_t>(i)];
                p = l < -745.0 ? 0.0 : std::exp(l);
            }
            s = s + w[static_cast<size_t>(i)] * p;
        }
        return s;
    }

    // Items [t0, t1) of the (D, J) sum table: item t is row t % J of count
    // distinct[t / J].
    void sum_items(size_t t0, size_t t1) {
        const size_t n_rows = sums.size() / distinct.size();
        size_t d = t0 / n_rows, k = t0 % n_rows;
        for (size_t t = t0; t < t1; ++t) {
            sums[t] = sum(static_cast<int64_t>(k), distinct[d]);
            if (++k == n_rows) {
                k = 0;
                ++d;
            }
        }
    }

    // Fragments [f0, f1) of every row of the (J, F) result: one product per
    // cell, the fragment's J sums read together (J fixed at compile time
    // for the usual few rows).
    void fragments(size_t f0, size_t f1, double* out) const {
        switch (sums.size() / distinct.size()) {
            case 1: return fragments_of<1>(f0, f1, out, 1);
            case 2: return fragments_of<2>(f0, f1, out, 2);
            case 3: return fragments_of<3>(f0, f1, out, 3);
            case 4: return fragments_of<4>(f0, f1, out, 4);
            case 5: return fragments_of<5>(f0, f1, out, 5);
            case 6: return fragments_of<6>(f0, f1, out, 6);
            case 7: return fragments_of<7>(f0, f1, out, 7);
            case 8: return fragments_of<8>(f0, f1, out, 8);
            default: return fragments_of<0>(f0, f1, out, sums.size() / distinct.size());
        }
    }
    template <size_t J>
    void fragments_of(size_t f0, size_t f1, double* __restrict out, size_t n_rows) const {
        const size_t rows = J == 0 ? n_rows : J;
        if (slot.empty()) {
            const uint32_t* at = pos.data();
            product_rows<J>(f0, f1, out, rows, [at](size_t f) { return at[f]; });
        } else {
            const uint32_t* at = slot.data();
            const int64_t* c = counts.data();
            product_rows<J>(f0, f1, out, rows, [at, c](size_t f) { return at[c[f]]; });
        }
    }
    // out[k, f] = ints[f] * sums[position(f), k], two fragments at a time
    // (one two-lane product and store per row; the same products per lane).
    template <size_t J, class Position>
    void product_rows(size_t f0, size_t f1, double* __restrict out, size_t rows, Position position) const {
        typedef double Pair __attribute__((vector_size(16)));
        const size_t n_frag = fragment_ints.size();
        const double* __restrict ints = fragment_ints.data();
        const double* __restrict table = sums.data();
        size_t f = f0;
        for (; f + 1 < f1; f += 2) {
            const double* __restrict s0 = table + static_cast<size_t>(position(f)) * rows;
            const double* __restrict s1 = table + static_cast<size_t>(position(f + 1)) * rows;
            const Pair x = {ints[f], ints[f + 1]};
#pragma GCC unroll 8
            for (size_t k = 0; k < rows; ++k) {
                const Pair v = x * Pair{s0[k], s1[k]};
                std::memcpy(out + k * n_frag + f, &v, sizeof v);
            }
        }
        for (; f < f1; ++f) {
            const double* __restrict s0 = table + static_cast<size_t>(position(f)) * rows;
            for (size_t k = 0; k < rows; ++k) out[k * n_frag + f] = ints[f] * s0[k];
        }
    }
};

// Largest table over the carbon counts 0..N built per call (for the distinct
// counts and for log-gamma values); past it the memory would grow with N.
constexpr uint64_t kCountTable = 1 << 16;

[[noreturn]] void count_out_of_range() {
    bind::value_error("fragment carbon count out of range [0, n_precursor_carbons]");
}

// Fragments per task of the parallel passes, at least.
constexpr size_t kFragmentBlock = 512;

// Up to four blocks per worker, a whole number per worker where the
// fragments allow, so the workers finish together.
struct FragmentBlocks {
    size_t size, count;
    explicit FragmentBlocks(size_t n_frag) {
        const size_t workers = static_cast<size_t>(bind::pool_threads());
        const size_t per_worker = std::clamp<size_t>(n_frag / (kFragmentBlock * workers), 1, 4);
        const size_t wanted = workers * per_worker;
        size = std::max<size_t>(1, (n_frag + wanted - 1) / wanted);
        count = (n_frag + size - 1) / size;
    }
};

// Checks every count against [0, N] and finds the ascending distinct counts:
// through a table over 0..N when that is small next to the fragment count
// (the table then maps a count to its position), else by sorting, with each
// fragment's position found by binary search.
//
// On the pool (`pooled`), the counts are marked by blocks of fragments, and
// the log-gamma table of `lg_size` entries is filled in the same parallel loop.
void index_carbon_counts(EffectiveIsotopeContext& ctx, std::span<const int64_t> counts, bool pooled,
                         size_t lg_size) {
    const uint64_t n = static_cast<uint64_t>(ctx.n), span = n + 1;
    ctx.counts = counts;
    ctx.lg.resize(lg_size);
    const size_t lg_chunk = 64, lg_chunks = (lg_size + lg_chunk - 1) / lg_chunk;
    const auto fill_lg = [&](size_t b) {
        for (size_t x = b * lg_chunk; x < std::min(lg_size, (b + 1) * lg_chunk); ++x)
            ctx.lg[x] = log_gamma1(static_cast<int64_t>(x));
    };
    if (span <= kCountTable && span <= 16 * static_cast<uint64_t>(counts.size())) {
        // A pass checks and marks the counts (a negative count reads as a huge
        // unsigned one).
        ctx.slot.assign(static_cast<size_t>(span), 0);
        uint32_t* slot = ctx.slot.data();
        const FragmentBlocks blocks(counts.size());
        if (pooled && span * blocks.count <= counts.size()) {
            // Each block marks its own row of a (blocks, span) table; the rows
            // are then merged, which costs less than a pass over the counts.
            std::vector<uint8_t> marks(static_cast<size_t>(span) * blocks.count, 0);
            bind::parallel_for(blocks.count + lg_chunks, [&](size_t b) {
                if (b >= blocks.count) return fill_lg(b - blocks.count);
                uint8_t* m = marks.data() + b * span;
                const int64_t* c = counts.data() + b * blocks.size;
                const int64_t* end = counts.data() + std::min(counts.size(), (b + 1) * blocks.size);
                for (; c != end; ++c) {
                    if (static_cast<uint64_t>(*c) > n) count_out_of_range();
                    m[*c] = 1;
                }
            });
            for (size_t b = 0; b < blocks.count; ++b)
                for (uint64_t c = 0; c < span; ++c) slot[c] |= marks[b * span + c];
        } else {
            for (int64_t c : counts) {
                if (static_cast<uint64_t>(c) > n) count_out_of_range();
                slot[c] = 1;
            }
            for (size_t b = 0; b < lg_chunks; ++b) fill_lg(b);
        }
        for (uint64_t c = 0; c < span; ++c) {
            if (slot[c] == 0) continue;
            slot[c] = static_cast<uint32_t>(ctx.distinct.size());
            ctx.distinct.push_back(static_cast<int64_t>(c));
        }
        return;
    }
    for (int64_t c : counts)
        if (static_cast<uint64_t>(c) > n) count_out_of_range();
    ctx.distinct.assign(counts.begin(), counts.end());
    std::sort(ctx.distinct.begin(), ctx.distinct.end());
    ctx.distinct.erase(std::unique(ctx.distinct.begin(), ctx.distinct.end()), ctx.distinct.end());
    if (ctx.distinct.size() > std::numeric_limits<uint32_t>::max()) bind::panic("capacity overflow");
    ctx.pos.resize(counts.size());
    for (size_t f = 0; f < counts.size(); ++f) {
        const auto it = std::lower_bound(ctx.distinct.begin(), ctx.distinct.end(), counts[f]);
        ctx.pos[f] = static_cast<uint32_t>(it - ctx.distinct.begin());
    }
    for (size_t b = 0; b < lg_chunks; ++b) fill_lg(b);
}

// The checks in their order, then the (J, F) rows into a buffer from
// make(n_cells), whose every cell is written.
template <class Make>
auto effective_isotope_ints(std::span<const double> precursor_isotope_ints,
                            std::span<const double> quadrupole_transfer_ratios,
                            std::span<const int64_t> fragment_carbon_counts, std::span<const double> fragment_ints,
                            int64_t n_precursor_carbons, int64_t n_fragment_isotopes, Make make) {
    if (precursor_isotope_ints.size() != quadrupole_transfer_ratios.size())
        bind::value_error("quadrupole_transfer_ratios length must equal precursor_isotope_ints length");
    if (fragment_carbon_counts.size() != fragment_ints.size())
        bind::value_error("fragment_ints length must equal fragment_carbon_counts length");
    if (n_precursor_carbons < 0 || n_fragment_isotopes < 0)
        bind::value_error("n_precursor_carbons and n_fragment_isotopes must be non-negative");
    const uint64_t n_rows = static_cast<uint64_t>(n_fragment_isotopes);
    const uint64_t n_frag = fragment_ints.size();
    EffectiveIsotopeContext ctx;
    ctx.n = n_precursor_carbons;
    // J * F alone at the threshold puts the work on the pool whatever the
    // distinct counts: the counts are then indexed there, and the log-gamma
    // table (when small next to the fragments) is filled alongside.
    const bool pooled = sat_mul(n_rows, n_frag) >= kEffectiveIsotopePoolCost;
    const uint64_t table = static_cast<uint64_t>(n_precursor_carbons) + 1;
    const bool early_table = pooled && table <= kCountTable && table <= n_frag / 4;
    index_carbon_counts(ctx, fragment_carbon_counts, pooled, early_table ? static_cast<size_t>(table) : 0);

    auto out = make(bind::checked_mul(n_rows, n_frag));
    if (out.size() == 0) return out;

    ctx.fragment_ints = fragment_ints;
    const size_t n_iso = precursor_isotope_ints.size();
    ctx.w.resize(n_iso);
    for (size_t i = 0; i < n_iso; ++i) ctx.w[i] = precursor_isotope_ints[i] * quadrupole_transfer_ratios[i];
    for (double w : ctx.w) ctx.zero_sum = ctx.zero_sum + w * 0.0;
    ctx.finite_weights = !std::isnan(ctx.zero_sum);

    const uint64_t n_dist = ctx.distinct.size();
    const uint64_t terms = sat_mul(sat_mul(n_dist, n_rows), std::max<uint64_t>(n_iso, 1));
    // Log-gamma over 0..N as a table when it is small and cheaper than the
    // direct calls: the same function on the same arguments, the same bits.
    if (!early_table && table <= kCountTable && table <= sat_mul(terms, 9)) {
        ctx.lg.resize(table);
        for (uint64_t x = 0; x < table; ++x) ctx.lg[x] = log_gamma1(static_cast<int64_t>(x));
    }
    const int64_t n_denom = std::min<int64_t>(static_cast<int64_t>(n_iso) - 1, n_precursor_carbons) + 1;
    ctx.denom.resize(static_cast<size_t>(std::max<int64_t>(n_denom, 0)));
    for (int64_t i = 0; i < n_denom; ++i)
        ctx.denom[static_cast<size_t>(i)] = (ctx.g(n_precursor_carbons) - ctx.g(i)) - ctx.g(n_precursor_carbons - i);
    ctx.sums = zeroed<double>(bind::checked_mul(n_rows, n_dist));

    // Each (row, count) sum is computed once and shared by the fragments with
    // that count; the product pass then runs over blocks of fragments, all
    // rows of a block in one task. Both loops split into balanced tasks, and
    // no value depends on which task computes it.
    const uint64_t cost = sat_add(sat_mul(n_rows, n_frag), terms);
    double* dst = out.data();
    const size_t n_sums = ctx.sums.size(), nf = static_cast<size_t>(n_frag);
    if (cost < kEffectiveIsotopePoolCost) {
        ctx.sum_items(0, n_sums);
        ctx.fragments(0, nf, dst);
        return out;
    }
    const FragmentBlocks blocks(nf);
    const size_t tasks = 4 * static_cast<size_t>(bind::pool_threads());
    const size_t chunk = std::max<size_t>(1, (n_sums + tasks - 1) / tasks);
    bind::parallel_for((n_sums + chunk - 1) / chunk,
                       [&](size_t b) { ctx.sum_items(b * chunk, std::min(n_sums, (b + 1) * chunk)); });
    bind::parallel_for(blocks.count,
                       [&](size_t b) { ctx.fragments(b * blocks.size, std::min(nf, (b + 1) * blocks.size), dst); });
    return out;
}

// An uninitialised result buffer, for every cell is written: no clearing pass.
class RawBuffer {
public:
    explicit RawBuffer(uint64_t n) : n_(n) {
        if (n == 0) return;
        bind::checked_bytes(n, sizeof(double));
        p_ = static_cast<double*>(std::malloc(static_cast<size_t>(n) * sizeof(double)));
        if (p_ == nullptr) throw std::bad_alloc();
    }
    RawBuffer(RawBuffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    RawBuffer(const RawBuffer&) = delete;
    RawBuffer& operator=(const RawBuffer&) = delete;
    ~RawBuffer() { std::free(p_); }
    double* data() const { return p_; }
    uint64_t size() const { return n_; }
    // A new C-order float64 array that takes the memory over.
    PyObject* to_array(std::initializer_list<int64_t> shape) {
        const std::vector<int64_t> dims(shape);
        double* p = std::exchange(p_, nullptr);  // wrap_buffer owns it from here, also on failure
        return bind::wrap_buffer(bind::dtype_of<double>(), p, static_cast<int>(dims.size()), dims.data(), nullptr, p,
                                 [](void* q) { std::free(q); });
    }

private:
    double* p_ = nullptr;
    uint64_t n_ = 0;
};
}  // namespace

std::vector<double> effective_fragment_isotope_ints_core(std::span<const double> precursor_isotope_ints,
                                                         std::span<const double> quadrupole_transfer_ratios,
                                                         std::span<const int64_t> fragment_carbon_counts,
                                                         std::span<const double> fragment_ints,
                                                         int64_t n_precursor_carbons, int64_t n_fragment_isotopes) {
    return effective_isotope_ints(precursor_isotope_ints, quadrupole_transfer_ratios, fragment_carbon_counts,
                                  fragment_ints, n_precursor_carbons, n_fragment_isotopes,
                                  [](uint64_t n) { return zeroed<double>(n); });
}

namespace {

PyObject* get_carbon_isotope_distribution(bind::Args& a) {
    const int64_t n_carbons = a.i64("n_carbons");
    const int64_t n_isotopes = a.i64("n_isotopes");
    const double p_c13 = a.f64("p_c13");
    return bind::to_array(get_carbon_isotope_distribution_core(n_carbons, n_isotopes, p_c13));
}
constexpr char kGetCarbonIsotopeDistributionDoc[] =
    "get_carbon_isotope_distribution(n_carbons, n_isotopes, p_c13)\n--\n\n"
    "Theoretical carbon isotope pattern for a given carbon count.\n\n"
    "Parameters\n----------\n"
    "n_carbons : int\n    Number of carbon atoms.\n"
    "n_isotopes : int\n    Number of isotope peaks to return.\n"
    "p_c13 : float\n    Carbon-13 abundance, `quorvane.constants.P_C13`.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    Isotope intensities normalized to the monoisotopic peak.";

PyObject* get_averagine_isotope_distribution(bind::Args& a) {
    auto mzs_v = a.read<double, 1>("mzs");
    auto charges_v = a.read<int64_t, 1>("charges");
    auto intensities_v = a.read<double, 1>("intensities");
    const int64_t n_isotopes = a.i64("n_isotopes");
    const double mass_proton = a.f64("mass_proton");
    const double mass_per_carbon = a.f64("averagine_mass_per_carbon");
    const double p_c13 = a.f64("p_c13");
    const auto mzs = mzs_v.span();
    const auto charges = charges_v.span();
    const auto intensities = intensities_v.span();
    if (mzs.size() != charges.size() || mzs.size() != intensities.size())
        bind::value_error("mzs, charges, and intensities must have the same length");
    const uint64_t w = static_cast<uint64_t>(std::max<int64_t>(n_isotopes, 0));
    const uint64_t n_peaks = mzs.size();
    std::vector<double> out = zeroed<double>(bind::checked_mul(n_peaks, w));
    for (uint64_t i = 0; i < n_peaks && w > 0; ++i) {
        double* row = out.data() + i * w;
        const int64_t z = charges[i];
        if (z < 1) {
            row[0] = intensities[i];
            continue;
        }
        const double zd = static_cast<double>(z);
        const double e = (zd * mzs[i] - mass_proton * zd) / mass_per_carbon;
        const int64_t n = std::max<int64_t>(bind::saturating_cast<int64_t>(e), 1);
        const std::vector<double> p = get_carbon_isotope_distribution_core(n, n_isotopes, p_c13);
        for (uint64_t j = 0; j < w; ++j) row[j] = intensities[i] * p[j];
    }
    return bind::to_array(std::move(out), {static_cast<int64_t>(n_peaks), static_cast<int64_t>(w)});
}
constexpr char kGetAveragineIsotopeDistributionDoc[] =
    "get_averagine_isotope_distribution(mzs, charges, intensities, n_isotopes, mass_proton, "
    "averagine_mass_per_carbon, p_c13)\n--\n\n"
    "Per-peak averagine isotope distributions.\n\n"
    "Parameters\n----------\n"
    "mzs : numpy.ndarray\n    1-D float64 peak m/z values.\n"
    "charges : numpy.ndarray\n    1-D int64 peak charges. Charge < 1 keeps only the monoisotopic peak.\n"
    "intensities : numpy.ndarray\n    1-D float64 peak intensities.\n"
    "n_isotopes : int\n    Number of isotope peaks per pattern.\n"
    "mass_proton : float\n    Proton mass, `quorvane.constants.MASS_PROTON`.\n"
    "averagine_mass_per_carbon : float\n"
    "    Averagine mass per carbon atom, `quorvane.constants.AVERAGINE_MASS_PER_CARBON`.\n"
    "p_c13 : float\n    Carbon-13 abundance, `quorvane.constants.P_C13`.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    2D array of shape `(n_peaks, n_isotopes)`.";

PyObject* get_quadrupole_transfer_ratios(bind::Args& a) {
    auto mzs_v = a.read<float, 1>("precursor_isotope_mzs");
    const double lo = a.f64("precursor_lower_mz");
    const double hi = a.f64("precursor_upper_mz");
    const auto mzs = mzs_v.span();
    std::vector<float> out(mzs.size());
    for (size_t i = 0; i < mzs.size(); ++i) {
        const double x = static_cast<double>(mzs[i]);
        out[i] = (lo <= x && x <= hi) ? 1.0f : 0.0f;
    }
    return bind::to_array(std::move(out));
}
constexpr char kGetQuadrupoleTransferRatiosDoc[] =
    "get_quadrupole_transfer_ratios(precursor_isotope_mzs, precursor_lower_mz, precursor_upper_mz)\n--\n\n"
    "Quadrupole transmission ratios: 1.0 for isotopes inside the isolation window.\n\n"
    "Parameters\n----------\n"
    "precursor_isotope_mzs : numpy.ndarray\n    1-D float32 isotope m/z values.\n"
    "precursor_lower_mz, precursor_upper_mz : float\n    Isolation window bounds, both inclusive.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    1-D float32 ratios (1.0 inside, 0.0 outside).";

// IEEE 754 totalOrder as a signed integer key.
inline int64_t total_order_key(double v) {
    int64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b ^ static_cast<int64_t>(static_cast<uint64_t>(b >> 63) >> 1);
}

PyObject* get_top_k_fragment_isotopes(bind::Args& a) {
    auto ints = a.read<double, 2>("fragment_isotope_ints");
    auto mzs_v = a.read<double, 1>("fragment_mzs");
    const int64_t k = a.i64("k");
    const double ppm = a.f64("ppm");
    const double delta = a.f64("delta_c12_c13");
    (void)ints.span();
    const auto mzs = mzs_v.span();
    const int64_t n_iso = ints.shape[0], n_frag = ints.shape[1];
    if (mzs.size() < static_cast<uint64_t>(n_frag))
        bind::value_error("fragment_mzs is shorter than the fragment axis of fragment_isotope_ints");

    std::vector<int32_t> frag_idx, iso_idx;
    std::vector<double> picked_ints, picked_mzs;
    const uint64_t n_cells = static_cast<uint64_t>(n_iso) * static_cast<uint64_t>(n_frag);
    if (k > 0 && n_cells > 0) {
        // Read by logical index, whatever the memory order.
        std::vector<double> cell(n_cells);
        std::vector<int64_t> key(n_cells);
        for (int64_t i = 0; i < n_iso; ++i)
            for (int64_t f = 0; f < n_frag; ++f) {
                const size_t t = static_cast<size_t>(i * n_frag + f);
                cell[t] = ints(i, f);
                key[t] = total_order_key(cell[t]);
            }
        std::vector<uint64_t> order(n_cells);
        for (uint64_t t = 0; t < n_cells; ++t) order[t] = t;
        std::stable_sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) { return key[x] < key[y]; });
        std::reverse(order.begin(), order.end());

        const uint64_t cap = std::min(static_cast<uint64_t>(k), n_cells);
        frag_idx.reserve(cap);
        iso_idx.reserve(cap);
        picked_ints.reserve(cap);
        picked_mzs.reserve(cap);
        const double factor = ppm / 1000000.0;
        for (uint64_t t : order) {
            if (picked_ints.size() == cap) break;
            const double v = cell[t];
            if (v <= 0.0) continue;
            const int64_t i = static_cast<int64_t>(t) / n_frag, f = static_cast<int64_t>(t) % n_frag;
            const double m = mzs[static_cast<size_t>(f)] + static_cast<double>(i) * delta;
            const bool overlaps = std::any_of(picked_mzs.begin(), picked_mzs.end(),
                                              [&](double s) { return factor * s > std::fabs(m - s); });
            if (overlaps) continue;
            frag_idx.push_back(static_cast<int32_t>(f));
            iso_idx.push_back(static_cast<int32_t>(i));
            picked_ints.push_back(v);
            picked_mzs.push_back(m);
        }
        if (!picked_ints.empty() && picked_ints[0] > 0.0) {
            const double first = picked_ints[0];
            for (double& v : picked_ints) v = v / first;
        }
    }
    bind::Ref r0 = bind::Ref::steal(bind::to_array(std::move(frag_idx)));
    bind::Ref r1 = bind::Ref::steal(bind::to_array(std::move(iso_idx)));
    bind::Ref r2 = bind::Ref::steal(bind::to_array(std::move(picked_ints)));
    bind::Ref r3 = bind::Ref::steal(bind::to_array(std::move(picked_mzs)));
    return bind::tuple({r0.release(), r1.release(), r2.release(), r3.release()});
}
constexpr char kGetTopKFragmentIsotopesDoc[] =
    "get_top_k_fragment_isotopes(fragment_isotope_ints, fragment_mzs, k, ppm, delta_c12_c13)\n--\n\n"
    "Top-k fragment isotopes by intensity, removing ppm-overlapping peaks.\n\n"
    "Parameters\n----------\n"
    "fragment_isotope_ints : numpy.ndarray\n    2D `(n_isotopes, n_fragments)` intensity matrix (C-contiguous).\n"
    "fragment_mzs : numpy.ndarray\n    Base m/z per fragment (length `n_fragments`).\n"
    "k : int\n    Maximum number of peaks to pick.\n"
    "ppm : float\n    Overlap tolerance in ppm of an already picked peak's m/z.\n"
    "delta_c12_c13 : float\n    `quorvane.constants.DELTA_C12_C13`.\n\n"
    "Returns\n-------\ntuple of numpy.ndarray\n"
    "    `fragment_indices` (int32), `isotope_indices` (int32), `normalized_intensities` (float64)\n"
    "    and `mzs` (float64), in picking order.";

PyObject* effective_fragment_isotope_ints(bind::Args& a) {
    auto pi = a.read<double, 1>("precursor_isotope_ints");
    auto qtr = a.read<double, 1>("quadrupole_transfer_ratios");
    auto counts = a.read<int64_t, 1>("fragment_carbon_counts");
    auto fi = a.read<double, 1>("fragment_ints");
    const int64_t n_carbons = a.i64("n_precursor_carbons");
    const int64_t n_isotopes = a.i64("n_fragment_isotopes");
    const auto pis = pi.span();
    const auto qs = qtr.span();
    const auto cs = counts.span();
    const auto fs = fi.span();
    RawBuffer out = effective_isotope_ints(pis, qs, cs, fs, n_carbons, n_isotopes,
                                           [](uint64_t n) { return RawBuffer(n); });
    return out.to_array({n_isotopes, static_cast<int64_t>(fs.size())});
}
constexpr char kEffectiveFragmentIsotopeIntsDoc[] =
    "effective_fragment_isotope_ints(precursor_isotope_ints, quadrupole_transfer_ratios, "
    "fragment_carbon_counts, fragment_ints, n_precursor_carbons, n_fragment_isotopes)\n--\n\n"
    "Effective fragment isotope intensities under precursor isotopes + quadrupole selection.\n\n"
    "Parameters\n----------\n"
    "precursor_isotope_ints : numpy.ndarray\n    1-D float64 normalized precursor isotope intensities (K).\n"
    "quadrupole_transfer_ratios : numpy.ndarray\n    1-D float64 transmission per precursor isotope (K).\n"
    "fragment_carbon_counts : numpy.ndarray\n    1-D int64 carbon atoms per fragment (F), each in [0, N].\n"
    "fragment_ints : numpy.ndarray\n    1-D float64 base intensity per fragment (F).\n"
    "n_precursor_carbons : int\n    Total carbons in the precursor.\n"
    "n_fragment_isotopes : int\n    Number of fragment isotope peaks to compute (J).\n\n"
    "Returns\n-------\nnumpy.ndarray\n    `(J, F)` effective intensities.";

}  // namespace

void init_isotope_module(bind::Module& m) {
    m.def<get_carbon_isotope_distribution>(kGetCarbonIsotopeDistributionDoc);
    m.def<get_averagine_isotope_distribution>(kGetAveragineIsotopeDistributionDoc);
    m.def<get_quadrupole_transfer_ratios>(kGetQuadrupoleTransferRatiosDoc);
    m.def<get_top_k_fragment_isotopes>(kGetTopKFragmentIsotopesDoc);
    m.def<effective_fragment_isotope_ints>(kEffectiveFragmentIsotopeIntsDoc);
}
