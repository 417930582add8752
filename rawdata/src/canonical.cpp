// Submodule `canonical`: XIC and nearest-peak queries over spectra stored one
// after another (m/z ascending within a spectrum, any NaN m/z last), with
// `last_indices` holding the end offset of every spectrum.
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "submodules.hpp"
#include "utils.hpp"

namespace {

using rawdata::left_insertion;
using rawdata::right_insertion;

// Peak positions [start, end) of spectrum n; an offset outside the peak
// arrays (a negative one reads as a huge unsigned value) is a fault.
struct Bounds {
    uint64_t start, end;
};
Bounds spectrum_bounds(std::span<const int64_t> last_indices, uint64_t n, uint64_t n_peaks) {
    bind::check_index(n, last_indices.size());
    // Each spectrum starts where the previous one ends. With last_indices {3, 3, 7}, spectrum 0 is
    // [0, 3), spectrum 1 is the empty [3, 3) and spectrum 2 is [3, 7).
    const uint64_t start = n == 0 ? 0 : static_cast<uint64_t>(last_indices[n - 1]);
    const uint64_t end = static_cast<uint64_t>(last_indices[n]);
    bind::check_range(start, end, n_peaks);
    return {start, end};
}

// Highest intensity of a run; a NaN anywhere in it wins.
float nan_max(std::span<const float> run) {
    // The run must not be empty, as its first element is read unconditionally.
    float f = run[0];
    for (size_t j = 1; j < run.size() && f == f; ++j) {
        const float g = run[j];
        // `f < g` is false for a NaN g, so the second test is what lets a NaN in; the loop
        // condition then stops the scan. The run {1, NaN, 5} gives NaN.
        if (f < g || g != g) f = g;
    }
    return f;
}

// Position of NumPy's argmax in a run: the first NaN, else the first maximum.
size_t nan_argmax(std::span<const float> run) {
    size_t k = 0;
    // The run must hold at least one element. A leading NaN already decides the result.
    if (run.size() == 1 || run[0] != run[0]) return 0;
    for (size_t j = 1; j < run.size(); ++j) {
        if (run[k] != run[k]) break;
        // The strict comparison keeps the first of equal maxima: {2, 5, 5} gives 1. In {2, NaN, 9}
        // the NaN moves k to 1 and the next pass breaks, so 9 is not considered.
        if (run[j] > run[k] || run[j] != run[j]) k = j;
    }
    return k;
}

// One spectrum of get_xic: writes out[n] when the window holds a peak.
void canonical_get_xic_core(std::span<const float> mzs, std::span<const float> ints, uint64_t n, Bounds b,
                            float lower, float upper, std::span<float> out) {
    // An early return leaves out[n] at the value the caller filled in, which get_xic sets to 0.
    if (b.end == b.start) return;
    const std::span<const float> spec = mzs.subspan(b.start, b.end - b.start);
    // The left insertion point of the lower edge and the right one of the upper edge form a
    // half-open slice that includes both edges. For m/z {100, 101, 102} and the window [101, 102],
    // lo is 1 and hi is 3.
    const uint64_t lo = left_insertion<double>(spec, lower);
    const uint64_t hi = right_insertion<double>(spec, upper);
    // An inverted window, as a negative tolerance gives, counts as empty here, whereas
    // get_highest_peaks_core panics when one spans a peak.
    if (hi <= lo) return;
    // lo and hi count from the spectrum's first peak, so b.start is added back. The bounds were
    // checked against mzs only; ints may be shorter and needs its own check.
    bind::check_range(b.start + lo, b.start + hi, ints.size());
    bind::check_index(n, out.size());
    out[n] = nan_max(ints.subspan(b.start + lo, hi - lo));
}

// One spectrum [start, end) against every row of mz_ranges: writes column c of
// the rows whose window holds a peak (intensity cell first, then m/z cell).
void get_highest_peaks_core(std::span<const float> mzs, std::span<const float> ints,
                            const bind::View<const double, 2>& mz_ranges, uint64_t c, uint64_t start, uint64_t end,
                            const bind::View<float, 2>& out_xics, const bind::View<float, 2>& out_max_mzs) {
    // get_highest_peaks passes start and end straight from its caller, so they are checked before
    // subspan, which checks nothing itself.
    bind::check_range(start, end, mzs.size());
    const int64_t n_rows = mz_ranges.shape[0];
    if (n_rows == 0) return;
    const std::span<const float> spec = mzs.subspan(start, end - start);
    for (int64_t r = 0; r < n_rows; ++r) {
        // The column count of mz_ranges is not tested beforehand; the checked access faults if a
        // row has fewer than two columns.
        const double lower = mz_ranges.at(r, 0);
        const double upper = mz_ranges.at(r, 1);
        const uint64_t lo = left_insertion<double>(spec, lower);
        const uint64_t hi = right_insertion<double>(spec, upper);
        // An empty window leaves both output cells as they were: the fill values in get_xics, the
        // caller's own data in get_highest_peaks.
        if (hi == lo) continue;
        // An inverted range is noticed only when a peak lies between its edges. For the single
        // peak 4 and the range [5, 3], lo is 1 and hi is 0; without a peak in between, lo equals
        // hi and the row is skipped above.
        if (hi < lo)
            bind::panic("m/z range {} is inverted: [{}, {}] gives the slice {}..{}", r, lower, upper, lo, hi);
        bind::check_range(start + lo, start + hi, ints.size());
        const size_t k = nan_argmax(ints.subspan(start + lo, hi - lo));
        // k counts from the window's start, so both offsets are added to get a position valid in
        // ints and mzs alike. With start 10, lo 2 and k 1 the peak is at 13.
        const uint64_t pos = start + lo + k;
        // The row and column are checked against each output's shape only here, when a peak is
        // found. Rows handled before a fault stay written.
        out_xics.at(r, c) = ints[pos];
        out_max_mzs.at(r, c) = mzs[pos];
    }
}

// A row-major (rows, cols) view over a result buffer.
bind::View<float, 2> matrix_view(std::vector<float>& buf, int64_t rows, int64_t cols) {
    // The view borrows buf, which must hold rows * cols elements and must not be resized while the
    // view is used. In a 2 by 3 matrix, cell (1, 2) is element 1 * 3 + 2 = 5.
    bind::View<float, 2> v;
    v.data = buf.data();
    v.shape = {rows, cols};
    v.strides = {cols, 1};
    return v;
}

// The nearest position of q in an ascending float32 sequence (0 when empty):
// the left insertion point, then the closer neighbour in float64, ties and
// NaN distances going to the upper one.
uint64_t nearest_position(std::span<const float> v, float q) {
    const uint64_t p = left_insertion<float>(v, q);
    // At either end there is only one neighbour. An empty sequence also returns here with 0, which
    // is then not a valid index, so callers must test for that case.
    if (p == 0) return 0;
    if (p >= v.size()) return v.size() - 1;
    const double d_before = std::fabs(static_cast<double>(v[p - 1]) - static_cast<double>(q));
    const double d_after = std::fabs(static_cast<double>(v[p]) - static_cast<double>(q));
    // For v {1, 2} and q 1.5, p is 1 and both distances are 0.5, so the strict comparison picks
    // the upper position 1. A NaN distance makes it false too.
    return d_before < d_after ? p - 1 : p;
}

PyObject* get_xic(bind::Args& a) {
    auto mzs_v = a.read<float, 1>("mzs");
    auto ints_v = a.read<float, 1>("ints");
    auto last_v = a.read<int64_t, 1>("last_indices");
    const double mz = a.f64("mz");
    const double tolerance = a.f64("tolerance");
    // span() throws for a strided or misaligned array, so the layout is settled before the GIL is
    // released.
    const auto mzs = mzs_v.span();
    const auto ints = ints_v.span();
    if (last_v.empty()) return bind::to_array(std::vector<float>());
    const auto last = last_v.span();
    // The lambda uses only spans, numbers and a native vector, because no Python object may be
    // touched without the GIL. The NumPy array is made after it returns.
    std::vector<float> out = bind::without_gil([&] {
        // The core skips spectra with nothing in the window, so this fill is what they report.
        std::vector<float> res(last.size(), 0.0f);
        // Each edge is computed in float64 and rounded once, so it is compared at the precision of
        // the stored m/z.
        const float lower = static_cast<float>(mz - tolerance);
        const float upper = static_cast<float>(mz + tolerance);
        for (uint64_t n = 0; n < last.size(); ++n)
            canonical_get_xic_core(mzs, ints, n, spectrum_bounds(last, n, mzs.size()), lower, upper, res);
        return res;
    });
    return bind::to_array(std::move(out));
}
// The signature line followed by `--` and a blank line is the form from which CPython derives
// `__text_signature__`; keep it in step with the arguments the function reads.
constexpr char kGetXicDoc[] =
    "get_xic(mzs, ints, last_indices, mz, tolerance)\n--\n\n"
    "Extracted ion chromatogram for one m/z window, aggregated by max.\n\n"
    "The window is ``[mz - tolerance, mz + tolerance]``, both edges computed in float64\n"
    "and rounded to float32; both edges are inclusive. A NaN intensity in the window\n"
    "makes the spectrum's value NaN.\n\n"
    "Parameters\n----------\n"
    "mzs : numpy.ndarray[float32]\n    m/z of every peak, spectra concatenated, ascending within a spectrum.\n"
    "ints : numpy.ndarray[float32]\n    Intensity of every peak.\n"
    "last_indices : numpy.ndarray[int64]\n    End offset of each spectrum in `mzs` and `ints`.\n"
    "mz : float\n    Window centre.\n"
    "tolerance : float\n    Window half-width.\n\n"
    "Returns\n-------\nnumpy.ndarray[float32]\n"
    "    Highest intensity in the window per spectrum, 0 where the window is empty.";

PyObject* get_highest_peaks(bind::Args& a) {
    auto mzs_v = a.read<float, 1>("mzs");
    auto ints_v = a.read<float, 1>("ints");
    // Kept as a strided view and read element by element, so a slice or a transposed array works,
    // unlike the peak arrays, which must be contiguous.
    auto mz_ranges = a.read<double, 2>("mz_ranges");
    const uint64_t spectra_index = a.u64("spectra_index");
    const uint64_t start = a.u64("start");
    const uint64_t end = a.u64("end");
    auto out_xics = a.write<float, 2>("out_xics");
    auto out_max_mzs = a.write<float, 2>("out_max_mzs");
    const auto mzs = mzs_v.span();
    const auto ints = ints_v.span();
    // Runs with the GIL held, unlike the loop in get_xics, and writes straight into the caller's
    // arrays.
    get_highest_peaks_core(mzs, ints, mz_ranges, spectra_index, start, end, out_xics, out_max_mzs);
    return bind::none();
}
constexpr char kGetHighestPeaksDoc[] =
    "get_highest_peaks(mzs, ints, mz_ranges, spectra_index, start, end, out_xics, out_max_mzs)\n--\n\n"
    "Write the highest peak of each m/z range for one spectrum into the outputs.\n\n"
    "For every range whose window holds a peak of the spectrum ``[start, end)``, writes the\n"
    "intensity and m/z of the highest peak (the first NaN intensity, else the first maximum)\n"
    "into column `spectra_index`; the cells of the other ranges are left as they are.\n\n"
    "Parameters\n----------\n"
    "mzs : numpy.ndarray[float32]\n    m/z of every peak, ascending within a spectrum.\n"
    "ints : numpy.ndarray[float32]\n    Intensity of every peak.\n"
    "mz_ranges : numpy.ndarray[float64]\n"
    "    ``(n_ranges, 2)`` inclusive ``[mz_min, mz_max]`` bounds, compared unrounded; any strides.\n"
    "spectra_index : int\n    Output column to write.\n"
    "start : int\n    First peak position of the spectrum.\n"
    "end : int\n    End (exclusive) peak position of the spectrum.\n"
    "out_xics : numpy.ndarray[float32]\n    ``(n_ranges, n_spectra)`` intensities, written in place.\n"
    "out_max_mzs : numpy.ndarray[float32]\n    ``(n_ranges, n_spectra)`` m/z of the peaks, written in place.";

PyObject* get_xics(bind::Args& a) {
    auto mzs_v = a.read<float, 1>("mzs");
    auto ints_v = a.read<float, 1>("ints");
    auto last_v = a.read<int64_t, 1>("last_indices");
    auto mz_ranges = a.read<double, 2>("mz_ranges");
    const auto mzs = mzs_v.span();
    const auto ints = ints_v.span();
    const auto last = last_v.span();
    const uint64_t n_ranges = static_cast<uint64_t>(mz_ranges.shape[0]);
    const uint64_t n_spectra = last.size();
    // This one count sizes both matrices, and the views below rely on it being rows times cols.
    const uint64_t cells = rawdata::checked_cells(n_ranges, n_spectra, sizeof(float));
    std::vector<float> xics(cells, 0.0f);
    // Cells of empty windows are never written, so they keep NaN as m/z and 0 as intensity.
    std::vector<float> max_mzs(cells, rawdata::quiet_nan_f32());
    const auto rows = static_cast<int64_t>(n_ranges);
    const auto cols = static_cast<int64_t>(n_spectra);
    // The views hold raw pointers into the two vectors, which must therefore stay in place until
    // the loop has ended; only then are they moved into arrays.
    const auto xv = matrix_view(xics, rows, cols);
    const auto mv = matrix_view(max_mzs, rows, cols);
    bind::without_gil([&] {
        for (uint64_t n = 0; n < n_spectra; ++n) {
            const Bounds b = spectrum_bounds(last, n, mzs.size());
            // Spectrum n fills column n, so its results are spread over the rows, one per m/z
            // range.
            get_highest_peaks_core(mzs, ints, mz_ranges, n, b.start, b.end, xv, mv);
        }
    });
    PyObject* m = bind::to_array(std::move(max_mzs), {rows, cols});
    PyObject* x;
    try {
        x = bind::to_array(std::move(xics), {rows, cols});
    } catch (...) {
        // m is a plain pointer with no owner, so it has to be released by hand if the second
        // conversion throws.
        Py_DECREF(m);
        throw;
    }
    // The m/z matrix comes first and the intensities second, the order that the docstring
    // promises.
    return bind::tuple({m, x});
}
constexpr char kGetXicsDoc[] =
    "get_xics(mzs, ints, last_indices, mz_ranges)\n--\n\n"
    "Highest peak per m/z range per spectrum.\n\n"
    "The bounds stay float64 and are compared with the float32 m/z widened exactly:\n"
    "rounding a ppm window derived from a float64 m/z to float32 would move each edge by\n"
    "up to about m/z * 2**-24, which at tight tolerances moves peaks near an edge in or out.\n"
    "Every row needs ``mz_min <= mz_max``.\n\n"
    "Parameters\n----------\n"
    "mzs : numpy.ndarray[float32]\n    m/z of every peak, spectra concatenated, ascending within a spectrum.\n"
    "ints : numpy.ndarray[float32]\n    Intensity of every peak.\n"
    "last_indices : numpy.ndarray[int64]\n    End offset of each spectrum in `mzs` and `ints`.\n"
    "mz_ranges : numpy.ndarray[float64]\n    ``(n_ranges, 2)`` inclusive ``[mz_min, mz_max]`` bounds; any strides.\n\n"
    "Returns\n-------\ntuple[numpy.ndarray[float32], numpy.ndarray[float32]]\n"
    "    ``(max_mzs, xics)``, each ``(n_ranges, n_spectra)``: the m/z (NaN where the window is\n"
    "    empty) and the intensity (0 where it is empty) of the highest peak.";

PyObject* get_closest(bind::Args& a) {
    auto qrt_v = a.read<float, 1>("query_rts");
    auto qmz_v = a.read<float, 1>("query_mzs");
    auto rts_v = a.read<float, 1>("rts");
    auto last_v = a.read<int64_t, 1>("last_indices");
    auto mzs_v = a.read<float, 1>("mzs");
    auto ints_v = a.read<float, 1>("ints");
    const auto query_rts = qrt_v.span();
    const auto query_mzs = qmz_v.span();
    const auto rts = rts_v.span();
    const auto last = last_v.span();
    const auto mzs = mzs_v.span();
    const auto ints = ints_v.span();
    // The number of query times sets the output length. Surplus query_mzs are ignored, and a
    // missing one faults when its query needs it.
    const size_t n = query_rts.size();
    std::vector<float> c_rts(n), c_mzs(n), c_ints(n);
    bind::without_gil([&] {
        const float nan = rawdata::quiet_nan_f32();
        for (size_t k = 0; k < n; ++k) {
            const uint64_t f = nearest_position(rts, query_rts[k]);
            // Catches an empty rts, for which nearest_position returns 0 although there is no
            // element 0.
            bind::check_index(f, rts.size());
            c_rts[k] = rts[f];
            // f also indexes last_indices, so a table shorter than rts faults inside
            // spectrum_bounds when the chosen spectrum has no entry.
            const Bounds b = spectrum_bounds(last, f, mzs.size());
            // Without this branch, position 0 of an empty spectrum would name the first peak of a
            // following one. The recorded retention time set above is kept.
            if (b.end == b.start) {
                c_mzs[k] = nan;
                c_ints[k] = nan;
                continue;
            }
            bind::check_index(k, query_mzs.size());
            // The search is limited to the chosen spectrum and its result is shifted back. In the
            // spectrum [3, 7), local position 2 becomes j = 5.
            const uint64_t j = b.start + nearest_position(mzs.subspan(b.start, b.end - b.start), query_mzs[k]);
            // j lies within mzs by the bounds check; ints has a length of its own.
            bind::check_index(j, ints.size());
            c_mzs[k] = mzs[j];
            c_ints[k] = ints[j];
        }
    });
    PyObject* r = bind::to_array(std::move(c_rts));
    // Starts as null so that the handler can run before the second array exists; Py_XDECREF
    // accepts null, while r is already set by then.
    PyObject* m = nullptr;
    try {
        m = bind::to_array(std::move(c_mzs));
        PyObject* i = bind::to_array(std::move(c_ints));
        return bind::tuple({r, m, i});
    } catch (...) {
        Py_XDECREF(m);
        Py_DECREF(r);
        throw;
    }
}
constexpr char kGetClosestDoc[] =
    "get_closest(query_rts, query_mzs, rts, last_indices, mzs, ints)\n--\n\n"
    "Nearest recorded peak to each `(rt, mz)` query.\n\n"
    "Picks the spectrum with the nearest retention time, then its peak with the nearest m/z;\n"
    "distances are compared in float64 and ties go to the later spectrum or the higher m/z.\n"
    "A query that lands on a spectrum without peaks gets NaN m/z and intensity.\n\n"
    "Parameters\n----------\n"
    "query_rts : numpy.ndarray[float32]\n    Retention time of each query.\n"
    "query_mzs : numpy.ndarray[float32]\n    m/z of each query.\n"
    "rts : numpy.ndarray[float32]\n    Retention time of each spectrum, ascending.\n"
    "last_indices : numpy.ndarray[int64]\n    End offset of each spectrum in `mzs` and `ints`.\n"
    "mzs : numpy.ndarray[float32]\n    m/z of every peak, ascending within a spectrum.\n"
    "ints : numpy.ndarray[float32]\n    Intensity of every peak.\n\n"
    "Returns\n-------\ntuple[numpy.ndarray[float32], numpy.ndarray[float32], numpy.ndarray[float32]]\n"
    "    ``(closest_rts, closest_mzs, closest_ints)``, one entry per query.";

}  // namespace

void init_canonical_module(bind::Module& m) {
    // The handlers are template arguments, so each binding is fixed at compile time and only the
    // docstring is passed at run time.
    m.def<get_xic>(kGetXicDoc);
    m.def<get_highest_peaks>(kGetHighestPeaksDoc);
    m.def<get_xics>(kGetXicsDoc);
    m.def<get_closest>(kGetClosestDoc);
}
