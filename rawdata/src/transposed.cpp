// Submodule `transposed`: XIC queries over one window of spectra whose peaks
// are grouped by m/z bin (CSR columns `bin_indptr` over `mzs`, `scan_indices`
// and `ints`), so that an m/z window touches only a few runs of peaks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pool.hpp"
#include "submodules.hpp"
#include "utils.hpp"

namespace {

// The five layout columns of one call, as plain read-only slices.
struct TransposedSpectraView {
    std::span<const float> bin_edges;
    std::span<const float> mzs;
    std::span<const int32_t> scan_indices;
    std::span<const float> ints;
    std::span<const int32_t> bin_indptr;
};

// The five layout columns, the first five arguments of every function here.
struct TransposedColumns {
    bind::View<const float, 1> bin_edges, mzs;
    bind::View<const int32_t, 1> scan_indices;
    bind::View<const float, 1> ints;
    bind::View<const int32_t, 1> bin_indptr;
};

TransposedColumns read_transposed_columns(bind::Args& a) {
    TransposedColumns c;
    c.bin_edges = a.read<float, 1>("bin_edges");
    c.mzs = a.read<float, 1>("mzs");
    c.scan_indices = a.read<int32_t, 1>("scan_indices");
    c.ints = a.read<float, 1>("ints");
    c.bin_indptr = a.read<int32_t, 1>("bin_indptr");
    return c;
}

// Validates the columns once every argument is converted.
TransposedSpectraView transposed_spectra_view(const TransposedColumns& c) {
    if (c.bin_indptr.empty()) bind::value_error("bin_indptr must have length n_bins + 1 (>= 1)");
    TransposedSpectraView v;
    v.bin_indptr = c.bin_indptr.span();
    v.bin_edges = c.bin_edges.span();
    v.mzs = c.mzs.span();
    v.scan_indices = c.scan_indices.span();
    v.ints = c.ints.span();
    return v;
}

// The smallest float32 >= x and the largest float32 <= x (NaN stays NaN). For
// a float32 m, (double)m >= x exactly when m >= ceil_to_f32(x), so the m/z
// test can run in float32 without changing its outcome.
float ceil_to_f32(double x) {
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (x != x) return std::numeric_limits<float>::quiet_NaN();
    if (x > kMax) return kInf;
    if (x < -kMax) return x == -static_cast<double>(kInf) ? -kInf : -kMax;
    float f = static_cast<float>(x);
    if (static_cast<double>(f) < x) f = std::nextafter(f, kInf);
    return f;
}
float floor_to_f32(double x) {
    constexpr float kMax = std::numeric_limits<float>::max();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (x != x) return std::numeric_limits<float>::quiet_NaN();
    if (x < -kMax) return -kInf;
    if (x > kMax) return x == static_cast<double>(kInf) ? kInf : kMax;
    float f = static_cast<float>(x);
    if (static_cast<double>(f) > x) f = std::nextafter(f, -kInf);
    return f;
}

// Folds the peaks with m/z in [lo, hi] and scan in [rt_start, rt_end) into
// xic_row[scan - rt_start] as a running maximum; mz_row (when not empty) gets
// the m/z of the peak that last raised the cell. Touches no Python object.
void fill_xic_row_core(const TransposedSpectraView& v, double lo, double hi, int64_t rt_start, int64_t rt_end,
                       std::span<float> xic_row, std::span<float> mz_row) {
    const uint64_t n_bins = v.bin_indptr.size() - 1;
    // Number of edges <= x; NaN edges count as above every query.
    auto above = [&](double x) { return rawdata::right_insertion<double>(v.bin_edges, x); };
    const uint64_t a_lo = above(lo);
    const uint64_t first = a_lo > 0 ? a_lo - 1 : 0;
    const uint64_t last = std::min(above(hi), n_bins);
    // A peak is dropped when lo > m or m > hi; both are false for a NaN, on
    // either side, so NaN bounds map to NaN and keep that behaviour.
    const float lo_f = ceil_to_f32(lo);
    const float hi_f = floor_to_f32(hi);
    const float* const mzs = v.mzs.data();
    const uint64_t n_mzs = v.mzs.size();
    const int32_t* const scans = v.scan_indices.data();
    const uint64_t n_scans = v.scan_indices.size();
    const float* const ints = v.ints.data();
    const uint64_t n_ints = v.ints.size();
    float* const xic = xic_row.data();
    const uint64_t n_xic = xic_row.size();
    float* const mz_out = mz_row.data();
    const uint64_t n_mz_out = mz_row.size();
    constexpr uint64_t kBlock = 256;
    uint32_t hits[kBlock];
    for (uint64_t b = first; b < last; ++b) {
        // Sign-extended, then used as unsigned: a negative pointer is out of range.
        const uint64_t p0 = static_cast<uint64_t>(static_cast<int64_t>(v.bin_indptr[b]));
        const uint64_t p1 = static_cast<uint64_t>(static_cast<int64_t>(v.bin_indptr[b + 1]));
        if (p0 >= p1) continue;
        bind::check_range(p0, p1, n_mzs);
        for (uint64_t blk = p0; blk < p1; blk += kBlock) {
            // Collect the block's m/z hits without branching, in ascending order.
            const uint64_t blk_end = std::min(p1, blk + kBlock);
            uint32_t n_hits = 0;
            uint64_t i = blk;
#if defined(__SSE2__)
            // Four at a time: a lane is dropped when m < lo_f or m > hi_f
            // (ordered compares, false for NaN, as in the scalar test).
            const __m128 v_lo = _mm_set1_ps(lo_f);
            const __m128 v_hi = _mm_set1_ps(hi_f);
            for (; i + 4 <= blk_end; i += 4) {
                const __m128 m = _mm_loadu_ps(mzs + i);
                const __m128 drop = _mm_or_ps(_mm_cmplt_ps(m, v_lo), _mm_cmpgt_ps(m, v_hi));
                unsigned keep = ~static_cast<unsigned>(_mm_movemask_ps(drop)) & 0xFu;
                while (keep != 0) {
                    hits[n_hits++] = static_cast<uint32_t>(i - blk) + static_cast<uint32_t>(__builtin_ctz(keep));
                    keep &= keep - 1;
                }
            }
#endif
            for (; i < blk_end; ++i) {
                const float m = mzs[i];
                hits[n_hits] = static_cast<uint32_t>(i - blk);
                n_hits += static_cast<uint32_t>(!(m < lo_f) & !(m > hi_f));
            }
            for (uint32_t h = 0; h < n_hits; ++h) {
                const uint64_t i = blk + hits[h];
                bind::check_index(i, n_scans);
                const int64_t s = scans[i];
                if (s < rt_start || s >= rt_end) continue;
                bind::check_index(i, n_ints);
                // s >= rt_start, so the difference fits an unsigned 64-bit value.
                const uint64_t j = static_cast<uint64_t>(s) - static_cast<uint64_t>(rt_start);
                bind::check_index(j, n_xic);
                const float intensity = ints[i];
                if (intensity > xic[j]) {
                    xic[j] = intensity;
                    if (n_mz_out != 0) {
                        bind::check_index(j, n_mz_out);
                        mz_out[j] = mzs[i];
                    }
                }
            }
        }
    }
}

// Scan count of a validated range [rt_start, rt_end).
uint64_t scan_count(int64_t rt_start, int64_t rt_end) {
    if (rt_end < rt_start) bind::value_error("rt_end_index must not be smaller than rt_start_index");
    return static_cast<uint64_t>(rt_end) - static_cast<uint64_t>(rt_start);
}

PyObject* fill_xic_row(bind::Args& a) {
    const auto columns = read_transposed_columns(a);
    const double mz_lo = a.f64("mz_lo");
    const double mz_hi = a.f64("mz_hi");
    const int64_t rt_start = a.i64("rt_start_index");
    const int64_t rt_end = a.i64("rt_end_index");
    auto out_xic = a.write<float, 1>("out_xic_row");
    auto out_mz = a.write<float, 1>("out_max_mzs_row");
    const auto view = transposed_spectra_view(columns);
    const auto xic_row = out_xic.span();
    const auto mz_row = out_mz.span();
    fill_xic_row_core(view, mz_lo, mz_hi, rt_start, rt_end, xic_row, mz_row);
    return bind::none();
}
constexpr char kFillXicRowDoc[] =
    "fill_xic_row(bin_edges, mzs, scan_indices, ints, bin_indptr, mz_lo, mz_hi, rt_start_index, "
    "rt_end_index, out_xic_row, out_max_mzs_row)\n--\n\n"
    "Fold one m/z window over a scan range into an XIC row and its m/z row, in place.\n\n"
    "Cell ``scan - rt_start_index`` is raised to the intensity of every peak in the visited\n"
    "bins whose m/z lies in ``[mz_lo, mz_hi]`` (float64, inclusive) and whose scan lies in\n"
    "``[rt_start_index, rt_end_index)``; the m/z row records the m/z of the peak that last\n"
    "raised the cell. Equal intensities never replace a cell.\n\n"
    "Parameters\n----------\n"
    "bin_edges : numpy.ndarray[float32]\n    Ascending m/z bin boundaries.\n"
    "mzs : numpy.ndarray[float32]\n    m/z of each peak, in (bin, scan) order.\n"
    "scan_indices : numpy.ndarray[int32]\n    Scan of each peak.\n"
    "ints : numpy.ndarray[float32]\n    Intensity of each peak.\n"
    "bin_indptr : numpy.ndarray[int32]\n    Peak offsets of the bins, ``n_bins + 1`` entries.\n"
    "mz_lo : float\n    Inclusive lower m/z bound.\n"
    "mz_hi : float\n    Inclusive upper m/z bound.\n"
    "rt_start_index : int\n    First scan of the range.\n"
    "rt_end_index : int\n    End (exclusive) scan of the range.\n"
    "out_xic_row : numpy.ndarray[float32]\n    XIC row, at least ``rt_end_index - rt_start_index`` cells, "
    "updated in place.\n"
    "out_max_mzs_row : numpy.ndarray[float32]\n    m/z row of the same length, updated in place; "
    "empty to track no m/z.";

PyObject* get_xic(bind::Args& a) {
    const auto columns = read_transposed_columns(a);
    const double mz = a.f64("mz");
    const double tolerance = a.f64("tolerance");
    const int64_t rt_start = a.i64("rt_start_index");
    const int64_t rt_end = a.i64("rt_end_index");
    const auto view = transposed_spectra_view(columns);
    const uint64_t n_scans = rawdata::checked_cells(1, scan_count(rt_start, rt_end), sizeof(float));
    std::vector<float> row = bind::without_gil_for(view.mzs.size() + n_scans, [&] {
        std::vector<float> r(n_scans, 0.0f);
        const float lo = static_cast<float>(mz - tolerance);
        const float hi = static_cast<float>(mz + tolerance);
        fill_xic_row_core(view, lo, hi, rt_start, rt_end, r, {});
        return r;
    });
    return bind::to_array(std::move(row));
}
constexpr char kGetXicDoc[] =
    "get_xic(bin_edges, mzs, scan_indices, ints, bin_indptr, mz, tolerance, rt_start_index, "
    "rt_end_index)\n--\n\n"
    "Extracted ion chromatogram of one m/z window over a scan range, aggregated by max.\n\n"
    "The window is ``[mz - tolerance, mz + tolerance]``, both edges computed in float64 and\n"
    "rounded to float32, both inclusive.\n\n"
    "Parameters\n----------\n"
    "bin_edges : numpy.ndarray[float32]\n    Ascending m/z bin boundaries.\n"
    "mzs : numpy.ndarray[float32]\n    m/z of each peak, in (bin, scan) order.\n"
    "scan_indices : numpy.ndarray[int32]\n    Scan of each peak.\n"
    "ints : numpy.ndarray[float32]\n    Intensity of each peak.\n"
    "bin_indptr : numpy.ndarray[int32]\n    Peak offsets of the bins, ``n_bins + 1`` entries.\n"
    "mz : float\n    Window centre.\n"
    "tolerance : float\n    Window half-width.\n"
    "rt_start_index : int\n    First scan of the range.\n"
    "rt_end_index : int\n    End (exclusive) scan of the range.\n\n"
    "Returns\n-------\nnumpy.ndarray[float32]\n"
    "    Highest positive intensity per scan of the range, 0 where there is none.\n\n"
    "Raises\n------\nValueError\n    If `bin_indptr` is empty or `rt_end_index` < `rt_start_index`.";

struct MzRange {
    double lo, hi;
};

// An uninitialised float buffer that becomes the data of a result array.
// Large buffers are aligned to 2 MiB and marked for transparent huge pages:
// first-touch page faults otherwise cost more than the XIC kernel itself.
class FloatBuffer {
public:
    explicit FloatBuffer(uint64_t n) {
        if (n == 0) return;
        const uint64_t bytes = n * sizeof(float);  // checked by the caller
        constexpr uint64_t kHuge = uint64_t{2} << 20;
        if (bytes >= kHuge) {
            const uint64_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
            data_ = static_cast<float*>(std::aligned_alloc(kHuge, rounded));
#ifdef MADV_HUGEPAGE
            if (data_ != nullptr) madvise(data_, rounded, MADV_HUGEPAGE);  // advice only
#endif
        } else {
            data_ = static_cast<float*>(std::malloc(bytes));
        }
        if (data_ == nullptr) throw std::bad_alloc();
    }
    ~FloatBuffer() { std::free(data_); }
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;
    float* data() const { return data_; }
    // A new C-order 2-D array that takes the buffer over.
    PyObject* to_array(const int64_t (&shape)[2]) {
        float* owned = data_;
        data_ = nullptr;
        return bind::wrap_buffer(bind::DType::F32, owned, 2, shape, nullptr, owned, [](void* p) { std::free(p); });
    }

private:
    float* data_ = nullptr;
};

PyObject* get_xics(bind::Args& a) {
    const auto columns = read_transposed_columns(a);
    auto mz_ranges = a.read<double, 2>("mz_ranges");
    const int64_t rt_start = a.i64("rt_start_index");
    const int64_t rt_end = a.i64("rt_end_index");
    const auto view = transposed_spectra_view(columns);
    const uint64_t n_scans = scan_count(rt_start, rt_end);
    const int64_t n_ranges = mz_ranges.shape[0];
    std::vector<MzRange> ranges;
    if (n_ranges > 0) {
        // Both columns must exist before anything is sized from the row count.
        bind::check_index(1, static_cast<uint64_t>(mz_ranges.shape[1]));
        rawdata::checked_cells(static_cast<uint64_t>(n_ranges), 1, sizeof(MzRange));
        ranges.resize(static_cast<size_t>(n_ranges));
        for (int64_t r = 0; r < n_ranges; ++r) ranges[static_cast<size_t>(r)] = {mz_ranges(r, 0), mz_ranges(r, 1)};
    }
    const uint64_t cells = rawdata::checked_cells(static_cast<uint64_t>(n_ranges), n_scans, sizeof(float));
    // Both outputs are allocated here but each row is pre-filled (0 and NaN) by
    // its own task, so the first touch of the pages runs on the pool too.
    FloatBuffer xics(cells);
    FloatBuffer max_mzs(cells);
    if (n_scans > 0) {
        bind::without_gil([&] {
            // Rows are independent, so they may run in any order: running them
            // by ascending lower bound makes neighbouring tasks read neighbouring
            // bins, which the caches and prefetchers reward. NaN bounds go last.
            std::vector<size_t> order(ranges.size());
            for (size_t r = 0; r < order.size(); ++r) order[r] = r;
            std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
                const double a = ranges[x].lo, b = ranges[y].lo;
                return a == a && (b != b || a < b);
            });
            bind::parallel_for(order.size(), [&](size_t k) {
                const size_t r = order[k];
                const std::span<float> xic_row(xics.data() + r * n_scans, n_scans);
                const std::span<float> mz_row(max_mzs.data() + r * n_scans, n_scans);
                std::fill(xic_row.begin(), xic_row.end(), 0.0f);
                std::fill(mz_row.begin(), mz_row.end(), rawdata::quiet_nan_f32());
                fill_xic_row_core(view, ranges[r].lo, ranges[r].hi, rt_start, rt_end, xic_row, mz_row);
            });
        });
    }
    const int64_t shape[2] = {n_ranges, static_cast<int64_t>(n_scans)};
    PyObject* m = max_mzs.to_array(shape);
    PyObject* x;
    try {
        x = xics.to_array(shape);
    } catch (...) {
        Py_DECREF(m);
        throw;
    }
    return bind::tuple({m, x});
}
constexpr char kGetXicsDoc[] =
    "get_xics(bin_edges, mzs, scan_indices, ints, bin_indptr, mz_ranges, rt_start_index, "
    "rt_end_index)\n--\n\n"
    "Extracted ion chromatograms of many m/z ranges over a scan range, with the m/z of each maximum.\n\n"
    "The bounds stay float64 and are compared with the float32 m/z widened exactly: rounding\n"
    "a ppm window derived from a float64 m/z to float32 would move each edge by up to about\n"
    "m/z * 2**-24, which at tight tolerances flips peaks near an edge in or out. The rows run\n"
    "on the module's worker pool; the result does not depend on the worker count.\n\n"
    "Parameters\n----------\n"
    "bin_edges : numpy.ndarray[float32]\n    Ascending m/z bin boundaries.\n"
    "mzs : numpy.ndarray[float32]\n    m/z of each peak, in (bin, scan) order.\n"
    "scan_indices : numpy.ndarray[int32]\n    Scan of each peak.\n"
    "ints : numpy.ndarray[float32]\n    Intensity of each peak.\n"
    "bin_indptr : numpy.ndarray[int32]\n    Peak offsets of the bins, ``n_bins + 1`` entries.\n"
    "mz_ranges : numpy.ndarray[float64]\n    ``(n_ranges, 2)`` inclusive ``[mz_min, mz_max]`` bounds; any strides.\n"
    "rt_start_index : int\n    First scan of the range.\n"
    "rt_end_index : int\n    End (exclusive) scan of the range.\n\n"
    "Returns\n-------\ntuple[numpy.ndarray[float32], numpy.ndarray[float32]]\n"
    "    ``(max_mzs, xics)``, each ``(n_ranges, n_scans)``: the m/z of each maximum (NaN where no\n"
    "    peak raised the cell) and the highest positive intensity (0 where there is none).\n\n"
    "Raises\n------\nValueError\n    If `bin_indptr` is empty or `rt_end_index` < `rt_start_index`.";

}  // namespace

void init_transposed_module(bind::Module& m) {
    m.def<fill_xic_row>(kFillXicRowDoc);
    m.def<get_xic>(kGetXicDoc);
    m.def<get_xics>(kGetXicsDoc);
}
