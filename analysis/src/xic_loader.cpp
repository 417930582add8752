// Submodule `xic_loader`: the spectra index `SpectraIndex`, its builders and
// the dense XIC gathers over it.
#include "xic_loader.hpp"

#include <algorithm>
#include <limits>

#include "submodules.hpp"

namespace xic {

using bind::DType;

namespace {

// Marks an m/z cell that has no value yet. The CSC gathers fill their m/z rows with it beforehand
// and turn cells that are still NaN into 0.0 afterwards, while get_xics_window hands NaN on to its
// caller. It has to be tested with std::isnan, because NaN compares unequal even to itself.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------
// Reading window fields

// Item `pos` of a tuple window, else the attribute of the field's name.
bind::Ref get_window_field(PyObject* window, Py_ssize_t pos, const char* name) {
    // A named tuple passes this check too, so it is read by position and not by name; its items
    // must therefore stand in the order the builder expects.
    if (PyTuple_Check(window)) {
        Py_ssize_t n = PyTuple_Size(window);
        if (n < 0) bind::throw_python_error();
        // PyTuple_GetItem returns a borrowed reference, so the Ref takes its own here, whereas the
        // attribute lookup below returns a new reference that the Ref takes over. A tuple too
        // short for pos falls through to that lookup; a plain tuple has no such attribute, so the
        // caller then sees Python's AttributeError.
        if (pos < n) return bind::Ref::borrow(bind::check(PyTuple_GetItem(window, pos)));
    }
    return bind::Ref::steal(bind::check(PyObject_GetAttrString(window, name)));
}

// Gives the dtype name for error messages. The default branch also stands for the int64 case, so a
// further DType used for window fields needs its own case or it will be reported as int64.
const char* dtype_word(DType d) {
    switch (d) {
        case DType::F32: return "float32";
        case DType::I32: return "int32";
        default: return "int64";
    }
}

// The article before a dtype word: "a float32", "an int32".
const char* article_for(DType d) { return d == DType::F32 ? "a" : "an"; }

// The field itself, when it is a 1-D array of the dtype that can be read in
// place (aligned and contiguous, or empty).
bind::Ref take_window_field(bind::Ref field, const char* name, DType dtype) {
    // A wrong dtype or number of dimensions is a type error, while the right dtype in an
    // unsuitable memory layout is a value error further down. Neither is repaired by converting,
    // since that would make a copy and the index promises to share the caller's arrays.
    if (!bind::is_array_of(field.get(), dtype, 1))
        throw bind::Error(bind::ErrorKind::Type,
                          fmt::format("SpectraIndex window field '{}' must be {} {} array for zero-copy (a dtype "
                                      "conversion would require a copy); normalize the reader input to the canonical "
                                      "dtype",
                                      name, article_for(dtype), dtype_word(dtype)));
    // The verdict is carried out of the inner scope so that the borrow set is destroyed before the
    // error is raised or the field is returned. The layout is looked at again on each later
    // borrow, in column_span.
    bool accepted;
    {
        bind::BorrowSet borrow;
        bind::ArrayInfo info = borrow.borrow(field.get(), dtype, 1, false);
        // An empty array passes whatever its alignment or data pointer, because no element will be
        // read from it. Otherwise either contiguity flag will do: for one dimension both describe
        // elements that lie side by side.
        accepted = info.size() == 0 || (info.aligned && (info.c_contiguous || info.f_contiguous) && info.data != nullptr);
    }
    if (!accepted)
        bind::value_error(
            "SpectraIndex window field '{}' is {} but not C-contiguous + aligned (a copy would be required); zero-copy "
            "is required \u2014 provide an aligned, contiguous buffer",
            name, dtype_word(dtype));
    return field;
}

bind::Ref take_f32_window_field(bind::Ref f, const char* name) { return take_window_field(std::move(f), name, DType::F32); }
bind::Ref take_i32_window_field(bind::Ref f, const char* name) { return take_window_field(std::move(f), name, DType::I32); }
bind::Ref take_i64_window_field(bind::Ref f, const char* name) { return take_window_field(std::move(f), name, DType::I64); }

// ---------------------------------------------------------------------------
// Views

template <class T>
std::span<const T> column_span(const bind::ArrayInfo& info) {
    // The empty case comes first so that an empty array with a null or unaligned pointer gives an
    // empty span and no error, which matches what take_window_field accepts.
    if (info.size() == 0) return {};
    if (!(info.aligned && info.data != nullptr && (info.c_contiguous || info.f_contiguous)))
        bind::type_error(bind::kNotContiguous);
    // The span does not own the memory. It stays valid only as long as the array lives, which the
    // borrow structs ensure by holding a reference beside each borrow. T must be the element type
    // that the array was borrowed as, since the cast itself checks nothing.
    return std::span<const T>(reinterpret_cast<const T*>(info.data), static_cast<size_t>(info.size()));
}

// Stores a reference to the array in list before borrowing it, so the borrow struct keeps the
// array alive by itself, even if the SpectraData it came from goes away first.
bind::ArrayInfo borrow_into(bind::BorrowSet& set, std::vector<bind::Ref>& list, const bind::Ref& arr, DType dtype) {
    list.push_back(arr);
    return set.borrow(arr.get(), dtype, 1, false);
}

}  // namespace

// Borrows each array of each window and appends four infos per window in the fixed order rts,
// last_indices, mzs, ints. csr_window_views finds them by that position, so the order and the
// factor 4 must change in both functions together. The returned struct has to outlive every view
// made from it.
CsrWindowBorrows borrow_csr_windows(const SpectraData& data) {
    if (data.layout != Layout::Csr) bind::value_error("expected a CSR SpectraIndex, got layout {}", layout_name(data.layout));
    CsrWindowBorrows b;
    const size_t n = data.n_windows();
    b.info.reserve(4 * n);
    for (size_t w = 0; w < n; ++w) {
        b.info.push_back(borrow_into(*b.set, b.rts, data.rts[w], DType::F32));
        b.info.push_back(borrow_into(*b.set, b.last_indices, data.last_indices[w], DType::I64));
        b.info.push_back(borrow_into(*b.set, b.mzs, data.mzs[w], DType::F32));
        b.info.push_back(borrow_into(*b.set, b.ints, data.ints[w], DType::F32));
    }
    return b;
}

// The CSC counterpart of borrow_csr_windows, with six infos per window in the order rts,
// bin_edges, bin_indptr, mzs, scan_indices, ints. This is not the order in which the builder reads
// a tuple window; csc_window_views depends on the order used here.
CscWindowBorrows borrow_csc_windows(const SpectraData& data) {
    if (data.layout != Layout::Csc) bind::value_error("expected a CSC SpectraIndex, got layout {}", layout_name(data.layout));
    CscWindowBorrows b;
    const size_t n = data.n_windows();
    b.info.reserve(6 * n);
    for (size_t w = 0; w < n; ++w) {
        b.info.push_back(borrow_into(*b.set, b.rts, data.rts[w], DType::F32));
        b.info.push_back(borrow_into(*b.set, b.bin_edges, data.bin_edges[w], DType::F32));
        b.info.push_back(borrow_into(*b.set, b.bin_indptr, data.bin_indptr[w], DType::I32));
        b.info.push_back(borrow_into(*b.set, b.mzs, data.mzs[w], DType::F32));
        b.info.push_back(borrow_into(*b.set, b.scan_indices, data.scan_indices[w], DType::I32));
        b.info.push_back(borrow_into(*b.set, b.ints, data.ints[w], DType::F32));
    }
    return b;
}

// Turns the flat info list into one view per window. The views hold bare spans into the borrowed
// arrays, so b must stay alive while they are in use; the callers here declare the borrows before
// the views, which also destroys them in the right order.
std::vector<CsrWindowView> csr_window_views(const CsrWindowBorrows& b) {
    std::vector<CsrWindowView> out;
    out.reserve(b.n_windows());
    for (size_t w = 0; w < b.n_windows(); ++w) {
        // Window w owns the infos 4*w to 4*w+3, so window 2 reads entries 8 to 11: rts at 8,
        // last_indices at 9, mzs at 10 and ints at 11.
        const bind::ArrayInfo* i = &b.info[4 * w];
        CsrWindowView v;
        v.rts = column_span<float>(i[0]);
        v.last_indices = column_span<int64_t>(i[1]);
        v.mzs = column_span<float>(i[2]);
        v.ints = column_span<float>(i[3]);
        out.push_back(v);
    }
    return out;
}

std::vector<CscWindowView> csc_window_views(const CscWindowBorrows& b) {
    std::vector<CscWindowView> out;
    out.reserve(b.n_windows());
    for (size_t w = 0; w < b.n_windows(); ++w) {
        // Window w owns the infos 6*w to 6*w+5, so window 2 starts at entry 12 and its ints are at
        // entry 17. The types below must agree with the dtypes in borrow_csc_windows.
        const bind::ArrayInfo* i = &b.info[6 * w];
        CscWindowView v;
        v.rts = column_span<float>(i[0]);
        v.bin_edges = column_span<float>(i[1]);
        v.bin_indptr = column_span<int32_t>(i[2]);
        v.mzs = column_span<float>(i[3]);
        v.scan_indices = column_span<int32_t>(i[4]);
        v.ints = column_span<float>(i[5]);
        out.push_back(v);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Validation

namespace {
std::optional<std::string> check_last_indices(std::span<const int64_t> last_indices, size_t n_peaks) {
    // The cast folds both limits into one comparison: -1 becomes 2^64-1 and so exceeds any peak
    // count. The value n_peaks itself is allowed, so with 5 peaks the accepted values are 0 to 5.
    for (int64_t v : last_indices)
        if (static_cast<uint64_t>(v) > n_peaks)
            return fmt::format("CSR window: last_indices value {} out of range [0, {}]", v, n_peaks);
    return std::nullopt;
}
}  // namespace

// Returns the text of the first problem found, or nullopt when the windows are consistent. It
// reports by value and does not throw, so that each caller picks its own kind of error; the
// builder here raises a ValueError. An empty list of windows passes.
std::optional<std::string> validate_csr_windows(std::span<const CsrWindowView> windows) {
    for (const CsrWindowView& w : windows) {
        if (w.rts.size() != w.last_indices.size()) return std::string("CSR window: rts and last_indices must have equal length");
        if (w.mzs.size() != w.ints.size()) return std::string("CSR window: mzs and ints must have equal length");
        // The limit is taken from mzs, which is enough for ints as well because the two lengths
        // were found equal on the line before.
        if (auto err = check_last_indices(w.last_indices, w.mzs.size())) return err;
    }
    return std::nullopt;
}

// Checks the pointer form of the bins: bin b covers the peaks from bin_indptr[b] up to, but not
// including, bin_indptr[b+1]. With 5 peaks, {0, 2, 2, 5} describes three bins of 2, 0 and 3 peaks.
// Starting at 0, ending at the peak count and never decreasing together keep each entry within [0,
// n_peaks], so the gathers can use them as peak positions.
std::optional<std::string> validate_csc_window(const CscWindowView& w) {
    if (w.bin_edges.size() != w.bin_indptr.size())
        return std::string("CSC window: bin_edges and bin_indptr must have equal length (n_bins + 1)");
    const size_t n_peaks = w.mzs.size();
    if (w.scan_indices.size() != n_peaks || w.ints.size() != n_peaks)
        return std::string("CSC window: mzs, scan_indices, and ints must have equal length");
    // A window without bins may have an empty pointer array instead of the single 0, but only if
    // it has no peaks. This test must come before front() and back(), which are undefined on an
    // empty span.
    if (w.bin_indptr.empty()) {
        if (n_peaks == 0) return std::nullopt;
        return std::string("CSC window: empty bin_indptr but non-empty peaks");
    }
    if (w.bin_indptr.front() != 0) return std::string("CSC window: bin_indptr must start at 0");
    if (static_cast<int64_t>(w.bin_indptr.back()) != static_cast<int64_t>(n_peaks))
        return std::string("CSC window: bin_indptr must end at the window peak count");
    for (size_t i = 1; i < w.bin_indptr.size(); ++i)
        if (w.bin_indptr[i] < w.bin_indptr[i - 1]) return std::string("CSC window: bin_indptr must be non-decreasing");
    return std::nullopt;
}

// The same routing checks for callers that have no mz_ranges column count at hand; passing nullopt
// leaves out just that one test.
std::optional<std::string> validate_window_routing(uint64_t n_windows, std::span<const int64_t> window_precursor_indices,
                                                   uint64_t n_window_indices, uint64_t n_rows) {
    return validate_routing_windows(n_windows, std::nullopt, window_precursor_indices, n_window_indices, n_rows);
}

// Checks the tables that choose_fragment_windows walks row by row. Both index columns may be
// longer than n_rows but not shorter, and of window_indices only the length is looked at, since
// its values are passed through as ids and never used to index a window.
std::optional<std::string> validate_routing_windows(uint64_t n_windows, std::optional<uint64_t> mz_ranges_cols,
                                                    std::span<const int64_t> window_precursor_indices,
                                                    uint64_t n_window_indices, uint64_t n_rows) {
    if (n_windows == 0) return std::string("SpectraIndex must describe at least one window");
    if (mz_ranges_cols && *mz_ranges_cols != 2) return std::string("mz_ranges must have 2 columns");
    if (window_precursor_indices.size() < n_rows || n_window_indices < n_rows)
        return std::string("window_precursor_indices / window_indices shorter than mz_ranges rows");
    // All entries are checked, including those past n_rows that no routing row uses. The unsigned
    // cast makes negative entries fail the same comparison.
    for (int64_t v : window_precursor_indices)
        if (static_cast<uint64_t>(v) >= n_windows) return std::string("window_precursor_indices out of range [0, n_windows)");
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Dense gathers

std::vector<float> query_bounds(const bind::View<const float, 2>& query) {
    // Packs the ranges as lower, upper, lower, upper, so that query q has its bounds at 2*q and
    // 2*q+1 for the gathers. Elements are fetched through the view because its rows need not be
    // contiguous. The column count matters only when there are rows, so an empty query gives an
    // empty list whatever its second extent.
    const int64_t n = query.shape[0];
    if (n > 0 && query.shape[1] != 2) bind::panic("query ranges must have 2 columns, got {}", query.shape[1]);
    std::vector<float> out(bind::checked_mul(static_cast<uint64_t>(n), 2));
    for (int64_t q = 0; q < n; ++q) {
        out[2 * q] = query(q, 0);
        out[2 * q + 1] = query(q, 1);
    }
    return out;
}

namespace {

// buf := the zeros of a (channels, n_query, n_maps, max_rt_points) block (a
// checked product: "capacity overflow"); a reused buffer keeps its storage.
void zero_into(std::vector<float>& buf, int64_t channels, int64_t n_query, int64_t n_maps, int64_t max_rt_points) {
    // This must come before the unsigned casts below: an extent of -1 would turn into 2^64-1, and
    // the product would no longer describe a real block.
    if (channels < 0 || n_query < 0 || n_maps < 0 || max_rt_points < 0) bind::panic("negative block extent");
    uint64_t count = bind::checked_mul(static_cast<uint64_t>(channels), static_cast<uint64_t>(n_query));
    count = bind::checked_mul(count, static_cast<uint64_t>(n_maps));
    count = bind::checked_mul(count, static_cast<uint64_t>(max_rt_points));
    bind::checked_bytes(count, sizeof(float));
    // assign writes zero into each element even when the buffer is reused. That matters because
    // gathers touch only cells inside a retention slice, and whatever the previous candidate left
    // in the rest would otherwise show up as signal.
    buf.assign(static_cast<size_t>(count), 0.0f);
}

}  // namespace

// Makes a zeroed block and records its extents beside the data. The layout has channels outermost
// and retention points innermost, and fill_dense and duplicate_pair_axis compute their offsets
// from exactly that order.
DenseXicBlock zero_block(int64_t channels, int64_t n_query, int64_t n_maps, int64_t max_rt_points) {
    DenseXicBlock b;
    zero_into(b.data, channels, n_query, n_maps, max_rt_points);
    b.channels = channels;
    b.n_query = n_query;
    b.n_maps = n_maps;
    b.max_rt_points = max_rt_points;
    return b;
}

namespace {

// Per-entry retention slices (into a reused list) and the points of the block
// they need.
template <class V>
int64_t entry_slices(std::span<const V> windows, std::span<const int64_t> maps, double rt_start, double rt_stop,
                     std::vector<std::pair<size_t, size_t>>& slices) {
    // One slice is pushed per entry of maps, empty slices and repeated windows included, so that
    // slices[i] belongs to maps[i]; fill_dense relies on that pairing.
    slices.clear();
    size_t max_len = 0;
    for (int64_t m : maps) {
        // A negative window number becomes a huge unsigned value and so fails the same bounds
        // check as one that is too large. It has to precede the access to windows[m].
        bind::check_index(static_cast<uint64_t>(m), windows.size());
        auto s = retention_slice(windows[static_cast<size_t>(m)].rts, rt_start, rt_stop);
        if (s.second > s.first) max_len = std::max(max_len, s.second - s.first);
        slices.push_back(s);
    }
    // The retention axis never shrinks to zero: with no maps, or none that has a spectrum in the
    // time range, the block still gets one point, which stays 0.0. With slices of 3, 0 and 7
    // spectra the result is 7, and the shorter entries are padded with zeros at the end.
    return max_len == 0 ? 1 : static_cast<int64_t>(max_len);
}

// The gathers of every entry into a zeroed (channels, n_query, n_maps, max_rt)
// block.
void fill_dense(std::span<const CsrWindowView> windows, std::span<const int64_t> maps,
                std::span<const std::pair<size_t, size_t>> slices, int64_t max_rt, const float* bounds,
                int64_t n_query, bool return_max_mz, float* block) {
    // The cell for channel c, query q, entry i and point t lies at c * channel_stride + q *
    // q_stride + i * max_rt + t. With 4 queries, 3 maps and max_rt 10, q_stride is 30 and
    // channel_stride is 120, so query 2 of entry 1 starts at 70, and its m/z row at 190.
    const int64_t n_maps = static_cast<int64_t>(maps.size());
    const size_t q_stride = static_cast<size_t>(n_maps * max_rt);
    const size_t channel_stride = static_cast<size_t>(n_query) * q_stride;
    for (size_t i = 0; i < slices.size(); ++i) {
        auto [lo, hi] = slices[i];
        // An empty slice needs no work, since its cells already hold the zeros of the fresh block.
        if (hi <= lo) continue;
        const CsrWindowView& w = windows[static_cast<size_t>(maps[i])];
        // Points at query 0 of entry i. A single call serves all queries of the window, and
        // q_stride tells the gather how far apart the rows of successive queries are. Without m/z
        // output the second pointer is null, because the block then has no second channel to write
        // to.
        float* out_int = block + i * static_cast<size_t>(max_rt);
        float* out_mz = return_max_mz ? out_int + channel_stride : nullptr;
        gather_csr_window<float>(w, lo, hi, bounds, static_cast<size_t>(n_query), out_int, out_mz, q_stride);
    }
}

void fill_dense(std::span<const CscWindowView> windows, std::span<const int64_t> maps,
                std::span<const std::pair<size_t, size_t>> slices, int64_t max_rt, const float* bounds,
                int64_t n_query, bool return_max_mz, float* block) {
    const int64_t n_maps = static_cast<int64_t>(maps.size());
    const size_t q_stride = static_cast<size_t>(n_maps * max_rt);
    const size_t channel_stride = static_cast<size_t>(n_query) * q_stride;
    for (size_t i = 0; i < slices.size(); ++i) {
        auto [lo, hi] = slices[i];
        if (hi <= lo) continue;
        // The slice length may be less than max_rt. Rows are still placed max_rt apart, so only
        // the first n cells of a row are touched and the rest remains zero padding.
        const size_t n = hi - lo;
        const CscWindowView& w = windows[static_cast<size_t>(maps[i])];
        for (int64_t q = 0; q < n_query; ++q) {
            float* out_int = block + static_cast<size_t>(q) * q_stride + i * static_cast<size_t>(max_rt);
            const float lower = bounds[2 * q], upper = bounds[2 * q + 1];
            if (return_max_mz) {
                float* out_mz = out_int + channel_stride;
                // The m/z gather starts from NaN as "no peak yet", and the loop after it turns
                // cells that are still NaN into the 0.0 that a dense block uses for empty cells.
                // Both loops stop at n, because the padding behind it was never set to NaN.
                std::fill(out_mz, out_mz + n, kNaN);
                gather_csc_query_with_mz<float>(w, lower, upper, static_cast<int64_t>(lo), static_cast<int64_t>(hi),
                                                out_int, out_mz);
                for (size_t t = 0; t < n; ++t)
                    if (std::isnan(out_mz[t])) out_mz[t] = 0.0f;
            } else {
                gather_csc_query_intensity<float>(w, lower, upper, static_cast<int64_t>(lo), static_cast<int64_t>(hi),
                                                  out_int);
            }
        }
    }
}

template <class V>
DenseXicBlock dense_core(std::span<const V> windows, std::span<const int64_t> spectra_map_indices,
                         const bind::View<const float, 2>& query_mz_ranges, double rt_start, double rt_stop,
                         bool return_max_mz) {
    // The slices have to be computed first: they check the window numbers, and the longest of them
    // fixes the last extent of the block, which must be known before it is allocated.
    std::vector<std::pair<size_t, size_t>> slices;
    const int64_t max_rt = entry_slices(windows, spectra_map_indices, rt_start, rt_stop, slices);
    std::vector<float> bounds = query_bounds(query_mz_ranges);
    const int64_t n_query = query_mz_ranges.shape[0];
    const int64_t n_maps = static_cast<int64_t>(spectra_map_indices.size());
    // Passing the same return_max_mz here and to fill_dense is essential, because fill_dense
    // writes one channel_stride past the intensities when it is true and has no way to see how
    // many channels the block has.
    DenseXicBlock block = zero_block(return_max_mz ? 2 : 1, n_query, n_maps, max_rt);
    fill_dense(windows, spectra_map_indices, slices, max_rt, bounds.data(), n_query, return_max_mz, block.data.data());
    return block;
}

}  // namespace

// Opens the file-local template to other code for CSR windows; the function after it does the same
// for CSC. The view type alone selects the matching fill_dense overload, so slicing, padding and
// block layout are shared by both layouts.
DenseXicBlock get_xics_dense_core(std::span<const CsrWindowView> windows, std::span<const int64_t> spectra_map_indices,
                                  const bind::View<const float, 2>& query_mz_ranges, double rt_start, double rt_stop,
                                  bool return_max_mz) {
    return dense_core(windows, spectra_map_indices, query_mz_ranges, rt_start, rt_stop, return_max_mz);
}

DenseXicBlock get_xics_dense_transposed_core(std::span<const CscWindowView> windows,
                                             std::span<const int64_t> spectra_map_indices,
                                             const bind::View<const float, 2>& query_mz_ranges, double rt_start,
                                             double rt_stop, bool return_max_mz) {
    return dense_core(windows, spectra_map_indices, query_mz_ranges, rt_start, rt_stop, return_max_mz);
}

int64_t intensity_points(int64_t n_ranges, int64_t rt_start_index, int64_t rt_end_index) {
    // Subtracting as unsigned keeps extreme arguments defined: from the lowest to the highest
    // int64 the distance is 2^64-1, which a signed subtraction could not hold. An end at or before
    // the start gives 0 points.
    uint64_t n_points = rt_end_index > rt_start_index
                            ? static_cast<uint64_t>(rt_end_index) - static_cast<uint64_t>(rt_start_index)
                            : 0;
    bind::checked_bytes(bind::checked_mul(static_cast<uint64_t>(n_ranges), n_points), sizeof(float));
    // Still needed after the byte check: with n_ranges 0 the product is 0 whatever n_points is, so
    // an oversized point count gets past the line above and would not survive the conversion to
    // int64.
    if (n_points > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) bind::panic("capacity overflow");
    return static_cast<int64_t>(n_points);
}

// Writes one row of n_points values per m/z range into memory owned by the caller. out needs room
// for n_ranges * n_points floats, and both callers here pass it zeroed. The point count is worked
// out again by the same function that the callers use to size their memory, so the row stride
// agrees with the allocation.
void get_xics_intensity_transposed_into(const CscWindowView& w, const bind::View<const float, 2>& mz_ranges,
                                        int64_t rt_start_index, int64_t rt_end_index, float* out) {
    const int64_t n_points = intensity_points(mz_ranges.shape[0], rt_start_index, rt_end_index);
    if (n_points == 0) return;
    std::vector<float> bounds = query_bounds(mz_ranges);
    for (int64_t r = 0; r < mz_ranges.shape[0]; ++r)
        gather_csc_query_intensity<float>(w, bounds[2 * r], bounds[2 * r + 1], rt_start_index, rt_end_index,
                                          out + static_cast<size_t>(r) * static_cast<size_t>(n_points));
}

IntensityMatrix get_xics_intensity_transposed_core(const CscWindowView& w, const bind::View<const float, 2>& mz_ranges,
                                                   int64_t rt_start_index, int64_t rt_end_index) {
    IntensityMatrix m;
    m.n_ranges = mz_ranges.shape[0];
    // intensity_points must run before the product below, since it is what rules out an overflow
    // in n_ranges * n_points.
    m.n_points = intensity_points(m.n_ranges, rt_start_index, rt_end_index);
    m.data.assign(static_cast<size_t>(m.n_ranges) * static_cast<size_t>(m.n_points), 0.0f);
    get_xics_intensity_transposed_into(w, mz_ranges, rt_start_index, rt_end_index, m.data.data());
    return m;
}

// ---------------------------------------------------------------------------
// Per-candidate loaders

bind::View<const float, 5> CandidateBlock::view() const {
    // The view points into this block's data and copies nothing, so it is valid only while the
    // block lives and its vector is not resized. The strides are derived from the shape, which
    // must therefore match the number of values stored.
    bind::View<const float, 5> v;
    v.data = data.data();
    v.shape = shape;
    bind::checked_shape(shape.data(), 5, sizeof(float), v.strides.data());
    return v;
}

// Inserts an axis of length 2 before the retention axis and stores each row twice in succession.
// With 3 points per row, source row 2 at offsets 6 to 8 goes to 12 to 14 and again to 15 to 17.
// The block's extents must multiply to its data size, otherwise the copies would run outside the
// vectors.
CandidateBlock duplicate_pair_axis(const DenseXicBlock& block) {
    CandidateBlock out;
    out.shape = {block.channels, block.n_query, block.n_maps, 2, block.max_rt_points};
    const size_t rows = static_cast<size_t>(block.channels) * static_cast<size_t>(block.n_query) *
                        static_cast<size_t>(block.n_maps);
    const size_t n = static_cast<size_t>(block.max_rt_points);
    out.data.resize(bind::checked_mul(block.data.size(), 2));
    for (size_t r = 0; r < rows; ++r) {
        const float* src = block.data.data() + r * n;
        float* dst = out.data.data() + 2 * r * n;
        std::copy(src, src + n, dst);
        std::copy(src, src + n, dst + n);
    }
    return out;
}

std::pair<float, float> ppm_factors(double tolerance) {
    // The factors are formed in double and only then rounded to float, so a tolerance of 10 gives
    // about 0.99999 and 1.00001. Floats just above 1 are about 1.2e-7 apart, so the upper factor
    // moves in steps of about 0.12 ppm, and a tolerance below about 0.06 leaves it at exactly 1.
    const double c = tolerance / 1e6;
    return {static_cast<float>(1.0 - c), static_cast<float>(1.0 + c)};
}

// Multiplies in double but with the factors already rounded to float. Using unrounded factors
// would shift the bounds slightly and could change which peaks at the very edge are picked. At
// tolerance 10, an m/z of 500 gives roughly 499.995 and 500.005, stored side by side at 2*i and
// 2*i+1.
void precursor_bounds_into(std::span<const double> isotope_mzs, double tolerance, std::vector<double>& out) {
    const auto [lo, hi] = ppm_factors(tolerance);
    out.resize(2 * isotope_mzs.size());
    for (size_t i = 0; i < isotope_mzs.size(); ++i) {
        out[2 * i] = isotope_mzs[i] * static_cast<double>(lo);
        out[2 * i + 1] = isotope_mzs[i] * static_cast<double>(hi);
    }
}

// Uses the same factors as the precursors, but multiplies in float, so each bound is a float like
// the peak m/z values it is compared with. The output is resized, not appended to, so a list kept
// from an earlier candidate is simply overwritten.
void fragment_bounds_into(std::span<const float> fragment_mzs, double tolerance, std::vector<float>& out) {
    const auto [lo, hi] = ppm_factors(tolerance);
    out.resize(2 * fragment_mzs.size());
    for (size_t i = 0; i < fragment_mzs.size(); ++i) {
        out[2 * i] = fragment_mzs[i] * lo;
        out[2 * i + 1] = fragment_mzs[i] * hi;
    }
}

std::vector<double> precursor_bounds(std::span<const double> isotope_mzs, double tolerance) {
    std::vector<double> out;
    precursor_bounds_into(isotope_mzs, tolerance, out);
    return out;
}

std::vector<float> fragment_bounds(std::span<const float> fragment_mzs, double tolerance) {
    std::vector<float> out;
    fragment_bounds_into(fragment_mzs, tolerance, out);
    return out;
}

namespace {

// The map list and window ids of the routing rows that the span chooses.
void choose_fragment_windows(const bind::View<const float, 2>& mz_ranges, std::span<const int64_t> wpi,
                             std::span<const int64_t> wi, size_t n_windows, double lower, double upper,
                             std::vector<int64_t>& maps, std::vector<int64_t>& ids) {
    // A negative lower bound bypasses the routing table: window 0 is the one map and gets id 0.
    // The two lists are appended to here and elsewhere in this function, so the caller has to
    // clear them first.
    if (lower < 0.0) {
        maps.push_back(0);
        ids.push_back(0);
        return;
    }
    const int64_t n_rows = mz_ranges.shape[0];
    if (n_rows > 0 && mz_ranges.shape[1] < 2) bind::panic("mz_ranges must have 2 columns, got {}", mz_ranges.shape[1]);
    // The loop reads wpi[r] and wi[r] without a check of its own, so both must cover the rows. The
    // n_rows - 1 in the message cannot wrap around, because with 0 rows neither length can be
    // smaller.
    if (wpi.size() < static_cast<size_t>(n_rows) || wi.size() < static_cast<size_t>(n_rows))
        bind::index_out_of_range(static_cast<uint64_t>(n_rows) - 1, std::min(wpi.size(), wi.size()));
    for (int64_t r = 0; r < n_rows; ++r) {
        const double row_lo = mz_ranges(r, 0), row_hi = mz_ranges(r, 1);
        // Keeps rows whose range overlaps [lower, upper], ends included: a row of [400, 425] is
        // chosen for a span of [425, 430]. Since the test is negated as a whole, a NaN on any side
        // makes the row be skipped. Two rows that route to the same window both stay, each with
        // its own id.
        if (!(row_hi >= lower && upper >= row_lo)) continue;
        bind::check_index(static_cast<uint64_t>(wpi[r]), n_windows);
        maps.push_back(wpi[r]);
        ids.push_back(wi[r]);
    }
}

// Window 0's isotope block (channels, n_iso, 1, n_rt) with 64-bit bounds, into
// a reused buffer; returns n_rt.
int64_t gather_ms1_into(const CsrWindowView& w, double rt_start, double rt_stop, const std::vector<double>& bounds,
                        size_t n_iso, bool return_max_mz, std::vector<float>& buf) {
    // An empty retention slice still yields one point, so the precursor block keeps a non-empty
    // time axis just as entry_slices does for the fragments.
    auto [lo, hi] = retention_slice(w.rts, rt_start, rt_stop);
    const int64_t n_rt = hi > lo ? static_cast<int64_t>(hi - lo) : 1;
    zero_into(buf, return_max_mz ? 2 : 1, static_cast<int64_t>(n_iso), 1, n_rt);
    float* out_int = buf.data();
    // The block has a single map, so the m/z channel begins right after n_iso rows of n_rt values,
    // and n_rt is also the distance between the rows of successive isotopes.
    float* out_mz = return_max_mz ? out_int + n_iso * static_cast<size_t>(n_rt) : nullptr;
    gather_csr_window<double>(w, lo, hi, bounds.data(), n_iso, out_int, out_mz, static_cast<size_t>(n_rt));
    return n_rt;
}

int64_t gather_ms1_into(const CscWindowView& w, double rt_start, double rt_stop, const std::vector<double>& bounds,
                        size_t n_iso, bool return_max_mz, std::vector<float>& buf) {
    auto [lo, hi] = retention_slice(w.rts, rt_start, rt_stop);
    const size_t n = hi > lo ? hi - lo : 0;
    const int64_t n_rt = n > 0 ? static_cast<int64_t>(n) : 1;
    zero_into(buf, return_max_mz ? 2 : 1, static_cast<int64_t>(n_iso), 1, n_rt);
    // Returns before the strides are formed. With no spectra n is 0 while the block has one point
    // per row; past this line n equals n_rt, so using n as the row stride is correct.
    if (n == 0) return n_rt;
    const size_t channel_stride = n_iso * n;
    for (size_t q = 0; q < n_iso; ++q) {
        float* out_int = buf.data() + q * n;
        const double lower = bounds[2 * q], upper = bounds[2 * q + 1];
        if (return_max_mz) {
            float* out_mz = out_int + channel_stride;
            // As in the CSC fill_dense, NaN stands for "no peak yet" during the gather and is
            // replaced by 0.0 in the loop below. Here the rows have no padding, so n covers each
            // of them completely.
            std::fill(out_mz, out_mz + n, kNaN);
            gather_csc_query_with_mz<double>(w, lower, upper, static_cast<int64_t>(lo), static_cast<int64_t>(hi),
                                             out_int, out_mz);
            for (size_t t = 0; t < n; ++t)
                if (std::isnan(out_mz[t])) out_mz[t] = 0.0f;
        } else {
            gather_csc_query_intensity<double>(w, lower, upper, static_cast<int64_t>(lo), static_cast<int64_t>(hi),
                                               out_int);
        }
    }
    return n_rt;
}

template <class V>
std::optional<std::string> candidate_gather(std::span<const V> windows, bool has_ms1,
                                            const bind::View<const float, 2>& mz_ranges, std::span<const int64_t> wpi,
                                            std::span<const int64_t> wi, double rt_start, double rt_stop,
                                            std::span<const double> isotope_mzs, std::span<const float> fragment_mzs,
                                            double precursor_mz_tolerance, double fragment_mz_tolerance,
                                            double precursor_mz_lower, double precursor_mz_upper, bool return_max_mz,
                                            CandidateGather& g) {
    // Missing MS1 spectra are reported as text before g is touched, so after that return g still
    // holds whatever an earlier call left in it and must not be read as this candidate's result.
    if (!has_ms1) return std::string("No MS1 spectra");
    // The precursors are read from window 0, so at least one window must exist whatever the flag
    // says.
    bind::check_index(0, windows.size());
    g.channels = return_max_mz ? 2 : 1;
    precursor_bounds_into(isotope_mzs, precursor_mz_tolerance, g.precursor_bounds);
    g.n_isotopes = static_cast<int64_t>(isotope_mzs.size());
    g.n_rt_precursors = gather_ms1_into(windows[0], rt_start, rt_stop, g.precursor_bounds, isotope_mzs.size(),
                                        return_max_mz, g.precursors);
    // g may be reused for many candidates, and choose_fragment_windows only appends. Without these
    // two calls the windows of earlier candidates would be gathered again and the fragment block
    // would grow with each call.
    g.maps.clear();
    g.frag_precursor_index.clear();
    // maps and frag_precursor_index are filled in step, so entry i along the map axis of the
    // fragment block comes from window maps[i] and carries the id frag_precursor_index[i].
    choose_fragment_windows(mz_ranges, wpi, wi, windows.size(), precursor_mz_lower, precursor_mz_upper, g.maps,
                            g.frag_precursor_index);
    fragment_bounds_into(fragment_mzs, fragment_mz_tolerance, g.fragment_bounds);
    g.n_fragments = static_cast<int64_t>(fragment_mzs.size());
    // Fragments get their own number of retention points, which may differ from that of the
    // precursors because their windows hold different spectra. If no routing row was chosen, this
    // is 1 and the fragment block has a map extent of 0 and no values.
    g.n_rt_fragments = entry_slices(windows, std::span<const int64_t>(g.maps), rt_start, rt_stop, g.slices);
    zero_into(g.fragments, g.channels, g.n_fragments, static_cast<int64_t>(g.maps.size()), g.n_rt_fragments);
    fill_dense(windows, std::span<const int64_t>(g.maps), g.slices, g.n_rt_fragments, g.fragment_bounds.data(),
               g.n_fragments, return_max_mz, g.fragments.data());
    return std::nullopt;
}

// (channels, n_query, n_maps, n) in buf -> a (channels, n_query, n_maps, 2, n)
// candidate block, both entries of the new axis equal.
CandidateBlock duplicate_pair_axis(const std::vector<float>& buf, int64_t channels, int64_t n_query, int64_t n_maps,
                                   int64_t n_rt) {
    // Wraps the plain buffer in a block so that the public overload can do the doubling. The
    // buffer is copied for this, which leaves the gather structure intact for its owner.
    DenseXicBlock b;
    b.data = buf;
    b.channels = channels;
    b.n_query = n_query;
    b.n_maps = n_maps;
    b.max_rt_points = n_rt;
    return duplicate_pair_axis(b);
}

template <class V>
CandidateXicsResult candidate_xics(std::span<const V> windows, bool has_ms1, const bind::View<const float, 2>& mz_ranges,
                                   std::span<const int64_t> wpi, std::span<const int64_t> wi, double rt_start,
                                   double rt_stop, std::span<const double> isotope_mzs,
                                   std::span<const float> fragment_mzs, double precursor_mz_tolerance,
                                   double fragment_mz_tolerance, double precursor_mz_lower, double precursor_mz_upper,
                                   bool return_max_mz) {
    // The one-shot path: it gathers into a local structure and then copies the results into blocks
    // with the doubled axis. Callers that handle many candidates can use gather_candidate_xics
    // instead and keep the buffers between calls.
    CandidateGather g;
    if (auto err = candidate_gather(windows, has_ms1, mz_ranges, wpi, wi, rt_start, rt_stop, isotope_mzs, fragment_mzs,
                                    precursor_mz_tolerance, fragment_mz_tolerance, precursor_mz_lower,
                                    precursor_mz_upper, return_max_mz, g))
        return std::move(*err);
    CandidateXics out;
    // The map extent is 1 here because precursors come from window 0 alone, while the fragments
    // have one entry per chosen routing row.
    out.dense_precursors = duplicate_pair_axis(g.precursors, g.channels, g.n_isotopes, 1, g.n_rt_precursors);
    out.dense_fragments = duplicate_pair_axis(g.fragments, g.channels, g.n_fragments,
                                              static_cast<int64_t>(g.maps.size()), g.n_rt_fragments);
    // The ids can be moved out because g is not used after this; the map count above is taken from
    // g.maps, which stays as it is.
    out.frag_precursor_index = std::move(g.frag_precursor_index);
    return out;
}

}  // namespace

// Makes the file-local template available for CSR windows, and the next overload does so for CSC.
// The result is an error text, or nullopt on success with the blocks in out; out may be passed
// again for the next candidate, as its lists and buffers are reset on the way.
std::optional<std::string> gather_candidate_xics(std::span<const CsrWindowView> windows, bool has_ms1,
                                                 const bind::View<const float, 2>& mz_ranges,
                                                 std::span<const int64_t> window_precursor_indices,
                                                 std::span<const int64_t> window_indices, double rt_start,
                                                 double rt_stop, std::span<const double> isotope_mzs,
                                                 std::span<const float> fragment_mzs, double precursor_mz_tolerance,
                                                 double fragment_mz_tolerance, double precursor_mz_lower,
                                                 double precursor_mz_upper, bool return_max_mz, CandidateGather& out) {
    return candidate_gather(windows, has_ms1, mz_ranges, window_precursor_indices, window_indices, rt_start, rt_stop,
                            isotope_mzs, fragment_mzs, precursor_mz_tolerance, fragment_mz_tolerance,
                            precursor_mz_lower, precursor_mz_upper, return_max_mz, out);
}

std::optional<std::string> gather_candidate_xics(std::span<const CscWindowView> windows, bool has_ms1,
                                                 const bind::View<const float, 2>& mz_ranges,
                                                 std::span<const int64_t> window_precursor_indices,
                                                 std::span<const int64_t> window_indices, double rt_start,
                                                 double rt_stop, std::span<const double> isotope_mzs,
                                                 std::span<const float> fragment_mzs, double precursor_mz_tolerance,
                                                 double fragment_mz_tolerance, double precursor_mz_lower,
                                                 double precursor_mz_upper, bool return_max_mz, CandidateGather& out) {
    return candidate_gather(windows, has_ms1, mz_ranges, window_precursor_indices, window_indices, rt_start, rt_stop,
                            isotope_mzs, fragment_mzs, precursor_mz_tolerance, fragment_mz_tolerance,
                            precursor_mz_lower, precursor_mz_upper, return_max_mz, out);
}

CandidateXicsResult get_candidate_xics_core(std::span<const CsrWindowView> windows, bool has_ms1,
                                            const bind::View<const float, 2>& mz_ranges,
                                            std::span<const int64_t> window_precursor_indices,
                                            std::span<const int64_t> window_indices, double rt_start, double rt_stop,
                                            std::span<const double> isotope_mzs, std::span<const float> fragment_mzs,
                                            double precursor_mz_tolerance, double fragment_mz_tolerance,
                                            double precursor_mz_lower, double precursor_mz_upper, bool return_max_mz) {
    return candidate_xics(windows, has_ms1, mz_ranges, window_precursor_indices, window_indices, rt_start, rt_stop,
                          isotope_mzs, fragment_mzs, precursor_mz_tolerance, fragment_mz_tolerance, precursor_mz_lower,
                          precursor_mz_upper, return_max_mz);
}

CandidateXicsResult get_candidate_xics_transposed_core(
    std::span<const CscWindowView> windows, bool has_ms1, const bind::View<const float, 2>& mz_ranges,
    std::span<const int64_t> window_precursor_indices, std::span<const int64_t> window_indices, double rt_start,
    double rt_stop, std::span<const double> isotope_mzs, std::span<const float> fragment_mzs,
    double precursor_mz_tolerance, double fragment_mz_tolerance, double precursor_mz_lower, double precursor_mz_upper,
    bool return_max_mz) {
    return candidate_xics(windows, has_ms1, mz_ranges, window_precursor_indices, window_indices, rt_start, rt_stop,
                          isotope_mzs, fragment_mzs, precursor_mz_tolerance, fragment_mz_tolerance, precursor_mz_lower,
                          precursor_mz_upper, return_max_mz);
}

// ---------------------------------------------------------------------------
// Python surface

namespace {

constexpr char kSpectraIndexDoc[] =
    "Cached per-window representation of a run's spectra.\n\n"
    "Holds one NumPy array per window per field, borrowed without copying (in production the\n"
    "arrays are views of the memory-mapped window objects of the OSTREL reader, already of the\n"
    "canonical dtype and contiguous). There is no concatenation across windows: selection and\n"
    "extraction build per-window `CsrWindowView` / `CscWindowView` values from these arrays and\n"
    "never materialise a flat buffer. Windows may be given as tuples or as objects with\n"
    "attributes, which is why the builders take any iterable. The columns live in a\n"
    "layout-specific `SpectraData` value behind this one class, so that the Python surface does\n"
    "not depend on the layout (\"csr\" or \"csc\").";

// The first line and the "--" line follow CPython's convention for a text signature: Python splits
// them off the docstring and offers them to inspect.signature. The parameter names there are the
// ones the function asks its arguments for, so the two have to be renamed together.
constexpr char kBuildCsrDoc[] =
    "build_csr_spectra_index(spectramaps)\n--\n\n"
    "Build a CSR `SpectraIndex` from an iterable of windows, each a tuple\n"
    "(rts, mzs, ints, last_indices) or an object exposing those attributes. Each per-window\n"
    "array is borrowed without copying (float32 rts/mzs/ints, int64 last_indices, aligned and\n"
    "contiguous), and the content is validated before the index is returned.";

constexpr char kBuildCscDoc[] =
    "build_csc_spectra_index(transposed_windows)\n--\n\n"
    "Build a CSC `SpectraIndex` from an iterable of windows, each a tuple\n"
    "(rts, bin_edges, mzs, scan_indices, ints, bin_indptr) or an object exposing those\n"
    "attributes. Each per-window array is borrowed without copying (float32 rts/bin_edges/mzs/\n"
    "ints, int32 scan_indices/bin_indptr, aligned and contiguous), and the content is\n"
    "validated before the index is returned.";

constexpr char kWindowColumnsDoc[] =
    "_window_columns($self)\n--\n\n"
    "Private inspection accessor for tests (checking that the arrays are shared, not copied,\n"
    "and their values); not public API. Returns a dict of column name -> list of the very\n"
    "per-window arrays.";

// The $self marker tells Python that this is a method, so the first parameter is left out for
// bound calls. get_dense asks for return_max_mz without naming a default; the value True stands in
// this signature line.
constexpr char kGetDenseDoc[] =
    "get_dense($self, spectra_map_indices, query_mz_ranges, rt_start, rt_stop, return_max_mz=True)\n--\n\n"
    "Gather dense XICs from the windows listed in `spectra_map_indices` (int64 window numbers,\n"
    "duplicates allowed) for every row [lower, upper] of `query_mz_ranges` (float32, shape\n"
    "(n_query, 2), inclusive bounds) over the spectra whose retention time lies in\n"
    "[rt_start, rt_stop). Dispatches on the index layout (CSR or CSC gather).\n\n"
    "Returns a float32 array of shape (channels, n_query, n_maps, max_rt_points): channel 0 the\n"
    "highest intensity in range per spectrum, channel 1 (only with `return_max_mz`) that peak's\n"
    "m/z; empty cells are 0.0.";

constexpr char kGetXicsWindowDoc[] =
    "_get_xics_window(mzs, ints, last_indices, start_index, mz_ranges)\n--\n\n"
    "Per-window two-channel CSR extraction: per spectrum and m/z range the highest peak's\n"
    "intensity into `xics` and its m/z into `max_mzs` (NaN where empty). The picked values are\n"
    "copied from the input, so results are bit-exact. Returns (max_mzs, xics).";

constexpr char kGetXicsIntensityWindowDoc[] =
    "_get_xics_intensity_window(mzs, ints, last_indices, start_index, mz_ranges)\n--\n\n"
    "Intensity-only variant of `_get_xics_window`: returns the (n_ranges, n_spectra) intensity\n"
    "matrix.";

constexpr char kGetXicsIntensityTransposedDoc[] =
    "_get_xics_intensity_transposed(bin_edges, mzs, scan_indices, ints, bin_indptr, mz_ranges, "
    "rt_start_index, rt_end_index)\n--\n\n"
    "Test surface of the per-window CSC intensity gather: a (n_ranges, n_points) matrix of the\n"
    "largest positive in-range intensity per range and scan in [rt_start_index, rt_end_index).";

PyObject* window_columns(SpectraIndexState& st, bind::Args&) {
    const SpectraData& d = st.data;
    bind::Ref dict = bind::Ref::steal(bind::check(PyDict_New()));
    auto put = [&](const char* key, const std::vector<bind::Ref>& column) {
        std::vector<PyObject*> items;
        items.reserve(column.size());
        // Each list item gets a reference of its own, so the lists may outlive the index, and the
        // objects handed out are the same arrays that the index holds.
        for (const bind::Ref& r : column) items.push_back(r.new_ref());
        bind::Ref l = bind::Ref::steal(bind::list(std::move(items)));
        // PyDict_SetItemString takes its own reference to the value, so l still has to drop the
        // one it owns, which its destructor does.
        bind::check(PyDict_SetItemString(dict.get(), key, l.get()));
    };
    put("rts", d.rts);
    put("mzs", d.mzs);
    put("ints", d.ints);
    // The columns that exist depend on the layout, so only those that the builder filled are
    // listed; the three before this are common to both.
    if (d.layout == Layout::Csr) {
        put("last_indices", d.last_indices);
    } else {
        put("bin_edges", d.bin_edges);
        put("bin_indptr", d.bin_indptr);
        put("scan_indices", d.scan_indices);
    }
    return dict.release();
}

PyObject* block_to_array(DenseXicBlock&& b) {
    // Moves the vector into the array, so b is left without its data. The extents are passed in
    // the order of the memory layout, outermost first.
    return bind::to_array(std::move(b.data), {b.channels, b.n_query, b.n_maps, b.max_rt_points});
}

PyObject* get_dense(SpectraIndexState& st, bind::Args& a) {
    auto maps = a.read<int64_t, 1>("spectra_map_indices");
    auto query = a.read<float, 2>("query_mz_ranges");
    double rt_start = a.f64("rt_start");
    double rt_stop = a.f64("rt_stop");
    bool return_max_mz = a.boolean("return_max_mz");
    if (query.shape[1] != 2) bind::value_error("query_mz_ranges must have 2 columns");
    auto map_span = maps.span();
    const int64_t n_windows = static_cast<int64_t>(st.data.n_windows());
    // Checked here so that a bad window number reaches Python as a ValueError with a clear text,
    // before any window is borrowed. entry_slices checks the same thing again for callers that
    // come in another way.
    for (int64_t m : map_span)
        if (m < 0 || m >= n_windows) bind::value_error("spectra_map_indices out of range [0, n_windows)");
    if (st.data.layout == Layout::Csr) {
        // The borrows must be a named local that lives through the gather, since the views only
        // point into the arrays it holds. The finished block owns its values, so nothing in the
        // result depends on the borrows once they end.
        CsrWindowBorrows borrows = borrow_csr_windows(st.data);
        std::vector<CsrWindowView> views = csr_window_views(borrows);
        return block_to_array(get_xics_dense_core(views, map_span, query, rt_start, rt_stop, return_max_mz));
    }
    CscWindowBorrows borrows = borrow_csc_windows(st.data);
    std::vector<CscWindowView> views = csc_window_views(borrows);
    return block_to_array(get_xics_dense_transposed_core(views, map_span, query, rt_start, rt_stop, return_max_mz));
}

bind::Class<SpectraIndexState>& the_class() {
    // A function-local static is built on the first call and shared by all later ones. The module
    // setup, both builders and spectra_index_class therefore refer to the same class object,
    // whichever of them asks first.
    static bind::Class<SpectraIndexState> cls(
        "SpectraIndex", "quorvane.native._lib.xic_loader", kSpectraIndexDoc, [](bind::Class<SpectraIndexState>& c) {
            c.getter("layout", [](SpectraIndexState& s) { return bind::to_py(std::string_view(layout_name(s.data.layout))); });
            c.getter("n_windows", [](SpectraIndexState& s) { return bind::to_py(static_cast<uint64_t>(s.data.n_windows())); });
            c.method<window_columns>(kWindowColumnsDoc);
            c.method<get_dense>(kGetDenseDoc);
        });
    return cls;
}

// Iterates the windows of a builder's argument, calling read(window) for each.
template <class F>
void for_each_window(PyObject* iterable, F&& read) {
    bind::Ref it = bind::Ref::steal(bind::check(PyObject_GetIter(iterable)));
    // PyIter_Next returns a new reference, which the Ref releases at the end of each round. A
    // generator may hold no other reference to the window, so read must take its own references to
    // what it keeps, as get_window_field does.
    while (PyObject* item = PyIter_Next(it.get())) {
        bind::Ref window = bind::Ref::steal(item);
        read(window.get());
    }
    // PyIter_Next returns null both at the end and on failure. Without this test, an exception
    // raised inside a generator would pass for a short but complete list of windows.
    if (PyErr_Occurred()) throw bind::PyErrorSet();
}

PyObject* build_csr_spectra_index(bind::Args& a) {
    PyObject* maps = a.object("spectramaps");
    SpectraData d;
    d.layout = Layout::Csr;
    for_each_window(maps, [&](PyObject* w) {
        // The position in a tuple window is part of the Python interface: rts, mzs, ints,
        // last_indices. One item is pushed to each column per window, so index w means the same
        // window in all of them. If a later window is refused, the exception unwinds and d
        // releases what was collected.
        d.rts.push_back(take_f32_window_field(get_window_field(w, 0, "rts"), "rts"));
        d.mzs.push_back(take_f32_window_field(get_window_field(w, 1, "mzs"), "mzs"));
        d.ints.push_back(take_f32_window_field(get_window_field(w, 2, "ints"), "ints"));
        d.last_indices.push_back(take_i64_window_field(get_window_field(w, 3, "last_indices"), "last_indices"));
    });
    {
        // The content is checked through temporary borrows. The inner scope ends them before d is
        // moved into the new object, which therefore starts without any borrow left over from its
        // construction.
        CsrWindowBorrows borrows = borrow_csr_windows(d);
        std::vector<CsrWindowView> views = csr_window_views(borrows);
        if (auto err = validate_csr_windows(views)) bind::value_error(*err);
    }
    return the_class().create(SpectraIndexState{std::move(d)});
}

PyObject* build_csc_spectra_index(bind::Args& a) {
    PyObject* maps = a.object("transposed_windows");
    SpectraData d;
    d.layout = Layout::Csc;
    for_each_window(maps, [&](PyObject* w) {
        // Tuple windows are read here in the order rts, bin_edges, mzs, scan_indices, ints,
        // bin_indptr. The two integer columns are int32, unlike the int64 last_indices of the CSR
        // layout.
        d.rts.push_back(take_f32_window_field(get_window_field(w, 0, "rts"), "rts"));
        d.bin_edges.push_back(take_f32_window_field(get_window_field(w, 1, "bin_edges"), "bin_edges"));
        d.mzs.push_back(take_f32_window_field(get_window_field(w, 2, "mzs"), "mzs"));
        d.scan_indices.push_back(take_i32_window_field(get_window_field(w, 3, "scan_indices"), "scan_indices"));
        d.ints.push_back(take_f32_window_field(get_window_field(w, 4, "ints"), "ints"));
        d.bin_indptr.push_back(take_i32_window_field(get_window_field(w, 5, "bin_indptr"), "bin_indptr"));
    });
    {
        CscWindowBorrows borrows = borrow_csc_windows(d);
        std::vector<CscWindowView> views = csc_window_views(borrows);
        // Windows are checked one at a time and the first bad one ends the build, so no index
        // object exists unless all of its windows passed.
        for (const CscWindowView& v : views)
            if (auto err = validate_csc_window(v)) bind::value_error(*err);
    }
    return the_class().create(SpectraIndexState{std::move(d)});
}

// Shared checks of the two CSR test functions (steps 2 to 6).
struct CsrTestInput {
    // The spans and the view refer to the caller's arrays and own nothing, so this struct is meant
    // to be used only within the call whose arguments it was read from.
    std::span<const float> mzs, ints;
    std::span<const int64_t> last_indices;
    int64_t start_index;
    bind::View<const float, 2> ranges;
};

CsrTestInput read_csr_test_input(bind::Args& a) {
    auto mzs = a.read<float, 1>("mzs");
    auto ints = a.read<float, 1>("ints");
    auto last = a.read<int64_t, 1>("last_indices");
    int64_t start_index = a.i64("start_index");
    auto ranges = a.read<float, 2>("mz_ranges");
    CsrTestInput in{mzs.span(), ints.span(), last.span(), start_index, ranges};
    if (ranges.shape[1] != 2) bind::value_error("mz_ranges must have 2 columns");
    if (in.mzs.size() != in.ints.size()) bind::value_error("CSR window: mzs and ints must have equal length");
    if (auto err = check_last_indices(in.last_indices, in.mzs.size())) bind::value_error(*err);
    // The peak count itself is an allowed start, which leaves no peaks to read. The negative case
    // is tested first so that the cast only sees values that fit.
    if (start_index < 0 || static_cast<uint64_t>(start_index) > in.mzs.size())
        bind::value_error("start_index out of range [0, n_peaks]");
    return in;
}

// Fills xics (and max_mzs, when given) of shape (n_ranges, n_spectra).
void gather_csr_test(const CsrTestInput& in, float* xics, float* max_mzs) {
    // Covers all spectra, from 0 to n_spectra, and uses n_spectra as the distance between rows, so
    // range r starts at r * n_spectra in both outputs. With a null max_mzs the intensities alone
    // are gathered.
    std::vector<float> bounds = query_bounds(in.ranges);
    const size_t n_spectra = in.last_indices.size();
    gather_csr_spectra<float>(in.mzs, in.ints, in.last_indices, 0, n_spectra, static_cast<uint64_t>(in.start_index),
                              bounds.data(), static_cast<size_t>(in.ranges.shape[0]), xics, max_mzs, n_spectra);
}

// The size comes from the caller's arrays, so the product and its byte count are checked before
// any vector is allocated with it.
size_t checked_cells(int64_t rows, size_t cols) {
    uint64_t n = bind::checked_mul(static_cast<uint64_t>(rows), cols);
    bind::checked_bytes(n, sizeof(float));
    return static_cast<size_t>(n);
}

PyObject* get_xics_window(bind::Args& a) {
    CsrTestInput in = read_csr_test_input(a);
    const int64_t n_ranges = in.ranges.shape[0];
    const int64_t n_spectra = static_cast<int64_t>(in.last_indices.size());
    const size_t cells = checked_cells(n_ranges, in.last_indices.size());
    // The two outputs start from different fill values: an empty cell shows NaN as its m/z and 0
    // as its intensity. This differs from get_dense, where both channels use 0.0.
    std::vector<float> max_mzs(cells, kNaN), xics(cells, 0.0f);
    gather_csr_test(in, xics.data(), max_mzs.data());
    // Each array is held by a Ref until the tuple is made, so if the second conversion throws, the
    // first array is released. The m/z array comes first in the returned pair.
    bind::Ref m = bind::Ref::steal(bind::to_array(std::move(max_mzs), {n_ranges, n_spectra}));
    bind::Ref x = bind::Ref::steal(bind::to_array(std::move(xics), {n_ranges, n_spectra}));
    return bind::tuple({m.release(), x.release()});
}

PyObject* get_xics_intensity_window(bind::Args& a) {
    CsrTestInput in = read_csr_test_input(a);
    const int64_t n_ranges = in.ranges.shape[0];
    const int64_t n_spectra = static_cast<int64_t>(in.last_indices.size());
    std::vector<float> xics(checked_cells(n_ranges, in.last_indices.size()), 0.0f);
    gather_csr_test(in, xics.data(), nullptr);
    return bind::to_array(std::move(xics), {n_ranges, n_spectra});
}

PyObject* get_xics_intensity_transposed(bind::Args& a) {
    auto bin_edges = a.read<float, 1>("bin_edges");
    auto mzs = a.read<float, 1>("mzs");
    auto scan_indices = a.read<int32_t, 1>("scan_indices");
    auto ints = a.read<float, 1>("ints");
    auto bin_indptr = a.read<int32_t, 1>("bin_indptr");
    auto ranges = a.read<float, 2>("mz_ranges");
    int64_t rt_start_index = a.i64("rt_start_index");
    int64_t rt_end_index = a.i64("rt_end_index");
    // rts stays empty because this function is given scan positions directly and needs no
    // retention times; validate_csc_window does not look at rts either.
    CscWindowView w;
    w.bin_edges = bin_edges.span();
    w.mzs = mzs.span();
    w.scan_indices = scan_indices.span();
    w.ints = ints.span();
    w.bin_indptr = bin_indptr.span();
    if (ranges.shape[1] != 2) bind::value_error("mz_ranges must have 2 columns");
    // Done before the bins are used and before the result is allocated, because the gather takes
    // its peak positions from bin_indptr.
    if (auto err = validate_csc_window(w)) bind::value_error(*err);
    // The result is allocated as the array itself: its size comes from the
    // caller's scan range, and a refused allocation is a MemoryError.
    const int64_t n_points = intensity_points(ranges.shape[0], rt_start_index, rt_end_index);
    bind::Ref out = bind::Ref::steal(bind::zeros(DType::F32, {ranges.shape[0], n_points}));
    // Gets the memory of the array just created so that the gather writes straight into it. It is
    // already zeroed and contiguous, with n_points values per row, which is the layout that the
    // function below expects.
    float* data = reinterpret_cast<float*>(bind::array_info(out.get(), DType::F32, 2).data);
    get_xics_intensity_transposed_into(w, ranges, rt_start_index, rt_end_index, data);
    return out.release();
}

}  // namespace

// Gives other code the class through its base type, so that it needs no knowledge of the state
// type behind it.
bind::ClassBase& spectra_index_class() { return the_class(); }

}  // namespace xic

void init_xic_loader_module(bind::Module& m) {
    m.add_class(xic::the_class());
    m.def<xic::build_csr_spectra_index>(xic::kBuildCsrDoc);
    m.def<xic::build_csc_spectra_index>(xic::kBuildCscDoc);
    m.def<xic::get_xics_window>(xic::kGetXicsWindowDoc);
    m.def<xic::get_xics_intensity_window>(xic::kGetXicsIntensityWindowDoc);
    m.def<xic::get_xics_intensity_transposed>(xic::kGetXicsIntensityTransposedDoc);
}
