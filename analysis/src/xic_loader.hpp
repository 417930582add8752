// The spectra index `SpectraIndex` and the dense XIC gathers over it.
//
// An index holds, per DIA window, the caller's column arrays by reference
// (CSR: spectra one after another; CSC: peaks grouped by m/z bin). A kernel
// that reads an index borrows every window for the call
// (`borrow_csr_windows` / `borrow_csc_windows`), turns the borrows into plain
// read-only views (`csr_window_views` / `csc_window_views`), runs on the views
// (also from worker-pool tasks) and drops views, then borrows, before it
// returns.
//
// Python code may change the arrays' values between calls, so the gathers do
// not trust offsets validated at build time: every spectrum range and bin range
// read per call is checked against the peak columns, and a breach is an
// internal fault (the panic exception), never an out-of-range read.
#pragma once

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "binding.hpp"

namespace xic {

// ---------------------------------------------------------------------------
// The index and its per-call window access

enum class Layout : uint8_t { Csr = 0, Csc = 1 };

inline const char* layout_name(Layout l) { return l == Layout::Csr ? "csr" : "csc"; }

// One list per column, entry w of every list belonging to window w. CSR uses
// rts, mzs, ints, last_indices; CSC uses rts, mzs, ints, bin_edges,
// bin_indptr, scan_indices. Each entry is a strong reference to the caller's
// 1-D array.
struct SpectraData {
    Layout layout = Layout::Csr;
    std::vector<bind::Ref> rts, mzs, ints;
    std::vector<bind::Ref> last_indices;                        // CSR
    std::vector<bind::Ref> bin_edges, bin_indptr, scan_indices;  // CSC
    size_t n_windows() const { return rts.size(); }
    uint8_t layout_code() const { return static_cast<uint8_t>(layout); }
};

// The state of a `SpectraIndex` instance.
struct SpectraIndexState {
    SpectraData data;
};

// The class, for functions that take a SpectraIndex argument:
//     auto& st = a.instance<xic::SpectraIndexState>("index", xic::spectra_index_class());
bind::ClassBase& spectra_index_class();

// One CSR window as read-only slices, valid while its borrows live.
struct CsrWindowView {
    std::span<const float> rts;
    std::span<const int64_t> last_indices;
    std::span<const float> mzs;
    std::span<const float> ints;
};

// One CSC window as read-only slices, valid while its borrows live.
struct CscWindowView {
    std::span<const float> rts;
    std::span<const float> bin_edges;
    std::span<const int32_t> bin_indptr;
    std::span<const float> mzs;
    std::span<const int32_t> scan_indices;
    std::span<const float> ints;
};

// Read-only borrows of every window of an index for one call. Columns are in
// view order; `info` holds 4 (CSR) or 6 (CSC) entries per window, window by
// window. Dropping the value releases the borrows, then the references. Needs
// the interpreter lock; never outlives the call.
struct CsrWindowBorrows {
    std::vector<bind::Ref> rts, last_indices, mzs, ints;
    std::vector<bind::ArrayInfo> info;
    std::unique_ptr<bind::BorrowSet> set = std::make_unique<bind::BorrowSet>();
    size_t n_windows() const { return rts.size(); }
};
struct CscWindowBorrows {
    std::vector<bind::Ref> rts, bin_edges, bin_indptr, mzs, scan_indices, ints;
    std::vector<bind::ArrayInfo> info;
    std::unique_ptr<bind::BorrowSet> set = std::make_unique<bind::BorrowSet>();
    size_t n_windows() const { return rts.size(); }
};

// ValueError "expected a CSR SpectraIndex, got layout csc" (and the CSC twin)
// for the other layout; a borrow conflict is the panic exception.
CsrWindowBorrows borrow_csr_windows(const SpectraData& data);
CscWindowBorrows borrow_csc_windows(const SpectraData& data);

// The views of all windows in window order. TypeError "The given array is not
// contiguous or is misaligned." for the first non-empty column (window order,
// then view field order) that is not aligned and contiguous.
std::vector<CsrWindowView> csr_window_views(const CsrWindowBorrows& b);
std::vector<CscWindowView> csc_window_views(const CscWindowBorrows& b);

// Build-time checks; the message of the first failing check, if any.
std::optional<std::string> validate_csr_windows(std::span<const CsrWindowView> windows);
std::optional<std::string> validate_csc_window(const CscWindowView& w);

// The routing check of the extraction driver, run after the views are
// collected and before any task starts: n_windows must be positive, the two
// routing arrays at least n_rows long, and every window_precursor_indices
// value a window number. Returns the message of the first failure (the caller
// raises it as ValueError); on success the window count is n_windows.
std::optional<std::string> validate_window_routing(uint64_t n_windows, std::span<const int64_t> window_precursor_indices,
                                                   uint64_t n_window_indices, uint64_t n_rows);
// The same checks with, when mz_ranges_cols is given, the test that mz_ranges
// has 2 columns between the window count and the lengths (the selection
// driver's window check).
std::optional<std::string> validate_routing_windows(uint64_t n_windows, std::optional<uint64_t> mz_ranges_cols,
                                                    std::span<const int64_t> window_precursor_indices,
                                                    uint64_t n_window_indices, uint64_t n_rows);

// ---------------------------------------------------------------------------
// Shared rules

// Number of leading elements of a[0, n) for which pred holds (pred true, then
// false). A halving search without data-dependent branches.
template <class T, class P>
inline size_t partition_count(const T* a, size_t n, P pred) {
    const T* base = a;
    size_t len = n;
    while (len > 1) {
        size_t half = len / 2;
        base = pred(base[half]) ? base + half : base;
        len -= half;
    }
    return static_cast<size_t>(base - a) + static_cast<size_t>(len == 1 && pred(*base));
}

// The spectra (or scans) lo .. hi-1 of a window whose retention times, widened
// to f64, lie in [rt_start, rt_stop): the counts of values below each bound. A
// NaN bound counts no value.
inline std::pair<size_t, size_t> retention_slice(std::span<const float> rts, double rt_start, double rt_stop) {
    if (rts.empty()) return {0, 0};
    size_t lo = partition_count(rts.data(), rts.size(), [&](float r) { return static_cast<double>(r) < rt_start; });
    size_t hi = partition_count(rts.data(), rts.size(), [&](float r) { return static_cast<double>(r) < rt_stop; });
    return {lo, hi};
}

inline constexpr size_t kNoPeak = static_cast<size_t>(-1);

// b + the number of leading elements of a[b, n) for which pred holds, by
// doubling steps from b and halving inside the last step: cheap when the
// count is small (a narrow m/z range holds few peaks).
template <class T, class P>
inline size_t partition_count_from(const T* a, size_t n, size_t b, P pred) {
    size_t i = b, step = 1;
    while (step <= n - i && pred(a[i + step - 1])) {
        i += step;
        step *= 2;
    }
    size_t len = std::min(step - 1, n - i);
    return i + partition_count(a + i, len, pred);
}

// The first maximum of the intensities among the peaks b .. c-1, c being b
// plus the number of peaks from b on with m/z <= upper; kNoPeak when c <= b.
template <class B>
inline size_t highest_peak_from(const float* mzs, const float* ints, size_t n, size_t b, B upper) {
    size_t c = partition_count_from(mzs, n, b, [&](float m) { return static_cast<B>(m) <= upper; });
    if (c <= b) return kNoPeak;
    size_t best = b;
    float best_int = ints[b];
    for (size_t p = b + 1; p < c; ++p)
        if (ints[p] > best_int) {
            best = p;
            best_int = ints[p];
        }
    return best;
}

// The peak of one spectrum (m/z ascending) reported for the inclusive range
// [lower, upper]: the first maximum of the intensities among the peaks with
// lower <= m/z <= upper, in m/z order (a later peak replaces the running
// maximum only when strictly greater, so a NaN never replaces it and a NaN first
// candidate stays). B is float (float32 comparisons) or double (m/z widened to
// 64 bits). A NaN lower bound is no lower limit; a NaN upper bound, or an upper
// bound below the lower one, gives no peak. Returns the index within the
// spectrum or kNoPeak.
template <class B>
inline size_t highest_peak_in_range(const float* mzs, const float* ints, size_t n, B lower, B upper) {
    size_t b = partition_count(mzs, n, [&](float m) { return static_cast<B>(m) < lower; });
    return highest_peak_from<B>(mzs, ints, n, b, upper);
}
template <class B>
inline size_t highest_peak_in_range(std::span<const float> mzs, std::span<const float> ints, B lower, B upper) {
    if (ints.size() < mzs.size()) bind::panic("spectrum intensities shorter than its m/z values");
    return highest_peak_in_range<B>(mzs.data(), ints.data(), mzs.size(), lower, upper);
}

// The peak range [start, end) of spectrum k of a CSR window; start >= end is an
// empty spectrum. Spectrum 0 starts at first_start (0 for an index window).
// A spectrum outside last_indices, or an end past the peak columns, panics.
inline std::pair<uint64_t, uint64_t> csr_spectrum_range(std::span<const int64_t> last_indices, size_t n_peaks, size_t k,
                                                        uint64_t first_start = 0) {
    bind::check_index(k, last_indices.size());
    uint64_t start = k == 0 ? first_start : static_cast<uint64_t>(last_indices[k - 1]);
    uint64_t end = static_cast<uint64_t>(last_indices[k]);
    if (start < end && end > n_peaks) bind::panic("spectrum peak range [{}, {}) out of bounds for {} peaks", start, end, n_peaks);
    return {start, end};
}

// Peak searches run side by side, one lane per (spectrum, query) pair: the
// halving steps of all lanes are interleaved, so their loads are independent
// and the memory latency of one search overlaps with the others.
inline constexpr size_t kSearchLanes = 64;

// Queues highest_peak_in_range searches and runs them in batches (each lane
// reads its spectrum's n m/z values and intensities); a found peak
// writes its intensity to the lane's intensity cell and, when the lane has an
// m/z cell, its m/z there. Cells without a peak are left as they are. Call
// flush() after the last add(). Lives on the stack; allocates nothing.
template <class B>
class PeakSearchBatch {
public:
    void add(const float* mzs, const float* ints, size_t n, B lower, B upper, float* out_int, float* out_mz) {
        if (n == 0) return;  // an empty spectrum has no peak
        if (count_ == kSearchLanes) flush();
        const size_t j = count_++;
        mzs_[j] = mzs;
        lower_[j] = lower;
        base_[j] = 0;
        len_[j] = n;
        rest_[j] = Rest{ints, n, upper, out_int, out_mz};
    }

    void flush() {
        const size_t m = count_;
        if (m == 0) return;
        size_t steps = 0;
        for (size_t j = 0; j < m; ++j) steps = std::max(steps, len_[j]);
        // Every lane runs the halving search of partition_count; a lane whose
        // length is already 1 takes steps of 0 and stays where it is.
        while (steps > 1) {
            for (size_t j = 0; j < m; ++j) {
                const size_t half = len_[j] / 2;
                base_[j] = static_cast<B>(mzs_[j][base_[j] + half]) < lower_[j] ? base_[j] + half : base_[j];
                len_[j] -= half;
            }
            steps -= steps / 2;
        }
        for (size_t j = 0; j < m; ++j) {
            const Rest& r = rest_[j];
            const float* mz = mzs_[j];
            const size_t b = base_[j] + static_cast<size_t>(len_[j] == 1 && static_cast<B>(mz[base_[j]]) < lower_[j]);
            const size_t p = highest_peak_from<B>(mz, r.ints, r.n, b, r.upper);
            if (p == kNoPeak) continue;
            *r.out_int = r.ints[p];
            if (r.out_mz != nullptr) *r.out_mz = mz[p];
        }
        count_ = 0;
    }

private:
    struct Rest {
        const float* ints;
        size_t n;
        B upper;
        float* out_int;
        float* out_mz;
    };
    const float* mzs_[kSearchLanes];
    B lower_[kSearchLanes];
    size_t base_[kSearchLanes];
    size_t len_[kSearchLanes];
    Rest rest_[kSearchLanes];
    size_t count_ = 0;
};

// One spectrum's peaks against n_query ranges (highest_peak_in_range for each);
// bounds holds (lower, upper) pairs. A found peak writes its intensity to
// out_int[q * q_stride] and, when out_mz is not null, its m/z to
// out_mz[q * q_stride]; cells without a peak are left as they are.
template <class B>
inline void gather_spectrum(const float* mzs, const float* ints, size_t n, const B* bounds, size_t n_query,
                            float* out_int, float* out_mz, size_t q_stride) {
    if (n == 0) return;
    PeakSearchBatch<B> batch;
    for (size_t q = 0; q < n_query; ++q)
        batch.add(mzs, ints, n, bounds[2 * q], bounds[2 * q + 1], out_int + q * q_stride,
                  out_mz ? out_mz + q * q_stride : nullptr);
    batch.flush();
}

// Asks for the cache lines of a[0, n) ahead of the searches that will read
// them: the searches of a batch then find a spectrum's m/z values arriving
// together instead of waiting for each line in turn.
inline void prefetch_span(const float* a, size_t n) {
    constexpr size_t kLine = 64 / sizeof(float);
    for (size_t i = 0; i < n; i += kLine) __builtin_prefetch(a + i);
    if (n > 0) __builtin_prefetch(a + n - 1);
}

// Runs up to 16 queries against many spectra in batches: the searches of a
// spectrum share its length, so they take the halving steps of
// partition_count in step, four comparisons to a vector (each lane's result is
// the one its own scalar search gives; the lanes are independent). B as for
// highest_peak_in_range. A found peak writes what PeakSearchBatch writes.
// Short ascending spectra (kShortPeaks) are not queued: their peaks are
// counted against the bounds at once, after the queued spectra are written,
// so that cells are written in add order. Spectra of 2^31 peaks or more take
// PeakSearchBatch. Set the queries, add the spectra, and call flush() after
// the last add() (set_queries flushes too). Lives on the stack; allocates
// nothing.
template <class B>
class SpectrumSearchBatch {
public:
    using v4f = float __attribute__((vector_size(16)));
    using v4i = int32_t __attribute__((vector_size(16)));
    using v2d = double __attribute__((vector_size(16)));
    static constexpr size_t kVectorLanes = 4;
    static constexpr size_t kLanes = 16;    // queries per batch
    static constexpr size_t kEntries = 8;  // spectra per flush

    // The queries: n_query <= kLanes (lower, upper) pairs; query q of a
    // spectrum added with cells out_int / out_mz writes to out_int[q * q_stride]
    // (and out_mz likewise).
    void set_queries(const B* bounds, size_t n_query, size_t q_stride) {
        flush();
        lanes_ = std::min(n_query, kLanes);
        vectors_ = (lanes_ + kVectorLanes - 1) / kVectorLanes;
        q_stride_ = q_stride;
        for (size_t l = 0; l < vectors_ * kVectorLanes; ++l) {
            const size_t q = std::min(l, lanes_ - 1);  // spare lanes repeat the last query
            lower_[l] = bounds[2 * q];
            lower_f32_[l] = float_threshold(bounds[2 * q]);
            upper_f32_[l] = float_ceiling(bounds[2 * q + 1]);
            upper_[l] = bounds[2 * q + 1];
        }
    }

    void add(const float* mzs, const float* ints, size_t n, float* out_int, float* out_mz) {
        if (n == 0 || lanes_ == 0) return;  // an empty spectrum has no peak
        if (n <= kShortPeaks) {
            if (count_ != 0) flush();  // queued spectra write first, as they were added first
            if (gather_short(mzs, ints, n, out_int, out_mz)) return;
        }
        if (n > static_cast<size_t>(INT32_MAX)) {
            PeakSearchBatch<B> wide;
            for (size_t q = 0; q < lanes_; ++q)
                wide.add(mzs, ints, n, lower_[q], upper_[q], out_int + q * q_stride_,
                         out_mz ? out_mz + q * q_stride_ : nullptr);
            wide.flush();
            return;
        }
        if (count_ == kEntries) flush();
        prefetch_span(mzs, n);  // its lines arrive while the spectra queued before it are searched
        entries_[count_++] = Entry{mzs, ints, static_cast<uint32_t>(n), out_int, out_mz};
    }

    void flush() {
        const size_t m = count_;
        if (m == 0) return;
        uint32_t len[kEntries];
        alignas(16) int32_t base[kEntries][kLanes];
        uint32_t steps = 0;
        for (size_t j = 0; j < m; ++j) {
            len[j] = entries_[j].n;
            for (size_t l = 0; l < kLanes; ++l) base[j][l] = 0;
            steps = std::max(steps, len[j]);
        }
        // The halving steps of partition_count for every spectrum; one whose
        // length is already 1 takes steps of 0 and stays where it is.
        while (steps > 1) {
            for (size_t j = 0; j < m; ++j) {
                const uint32_t half = len[j] / 2;
                const float* a = entries_[j].mzs + half;
                for (size_t v = 0; v < vectors_; ++v) {
                    int32_t* b = base[j] + v * kVectorLanes;
                    v4i bv;
                    __builtin_memcpy(&bv, b, sizeof bv);
                    bv += below(lower_ + v * kVectorLanes, a, b) & static_cast<int32_t>(half);
                    __builtin_memcpy(b, &bv, sizeof bv);
                }
                len[j] -= half;
            }
            steps -= steps / 2;
        }
        // The last step of partition_count (every length is 1 now), then the
        // first test of highest_peak_from: a lane has a candidate only when it
        // is not past the end and not above the upper bound. Both tests four
        // lanes at a time; the scan for the highest peak only for the lanes that
        // pass.
        for (size_t j = 0; j < m; ++j) {
            const Entry& e = entries_[j];
            const int32_t n = static_cast<int32_t>(e.n);
            for (size_t v = 0; v < vectors_; ++v) {
                int32_t* b = base[j] + v * kVectorLanes;
                v4i bv;
                __builtin_memcpy(&bv, b, sizeof bv);
                bv -= below(lower_ + v * kVectorLanes, e.mzs, b);
                __builtin_memcpy(b, &bv, sizeof bv);
                const v4i inside = bv < n;
                alignas(16) int32_t probe_at[kVectorLanes];
                for (size_t l = 0; l < kVectorLanes; ++l) probe_at[l] = std::min(b[l], n - 1);
                const v4i pass = inside & at_most(upper_ + v * kVectorLanes, e.mzs, probe_at);
                for (size_t l = 0; l < kVectorLanes; ++l) {
                    const size_t lane = v * kVectorLanes + l;
                    if (!pass[l] || lane >= lanes_) continue;
                    const size_t p = highest_peak_from<B>(e.mzs, e.ints, e.n, static_cast<size_t>(b[l]), upper_[lane]);
                    if (p == kNoPeak) continue;
                    e.out_int[lane * q_stride_] = e.ints[p];
                    if (e.out_mz != nullptr) e.out_mz[lane * q_stride_] = e.mzs[p];
                }
            }
        }
        count_ = 0;
    }

    // Spectra up to this length whose m/z values ascend skip the halving
    // search: the lower bound's insertion point is counted over all peaks.
    static constexpr size_t kShortPeaks = 64;

private:
    struct Entry {
        const float* mzs;
        const float* ints;
        uint32_t n;
        float* out_int;
        float* out_mz;
    };

    // One spectrum of at most kShortPeaks peaks against the queries: per lane
    // the count of peaks whose m/z, widened to B, is below the lower bound
    // (compared in float32 with the bound's float_threshold), then
    // highest_peak_from there. Only when every m/z value is at most the next
    // (no NaN): the halving search of partition_count then stops at that
    // count. Returns false, writing nothing, for any other spectrum.
    bool gather_short(const float* mzs, const float* ints, size_t n, float* out_int, float* out_mz) {
        alignas(16) int32_t below[kLanes];
        if (!count_below(mzs, n, below)) return false;
        const int32_t last = static_cast<int32_t>(n) - 1;
        for (size_t v = 0; v < vectors_; ++v) {
            // A lane has a peak when its insertion point is inside the spectrum and the peak there
            // is not above the upper bound: four lanes at a time, most spectra have none.
            v4i b;
            __builtin_memcpy(&b, below + v * kVectorLanes, sizeof b);
            const v4f probe = {mzs[std::min(b[0], last)], mzs[std::min(b[1], last)], mzs[std::min(b[2], last)],
                               mzs[std::min(b[3], last)]};
            v4f upper;
            __builtin_memcpy(&upper, upper_f32_ + v * kVectorLanes, sizeof upper);
            const v4i pass = (b <= last) & (probe <= upper);
            if ((pass[0] | pass[1] | pass[2] | pass[3]) == 0) continue;
            for (size_t l = 0; l < kVectorLanes; ++l) {
                const size_t lane = v * kVectorLanes + l;
                if (!pass[l] || lane >= lanes_) continue;
                const size_t p = highest_peak_from<B>(mzs, ints, n, static_cast<size_t>(b[l]), upper_[lane]);
                if (p == kNoPeak) continue;  // never, the probe having passed
                out_int[lane * q_stride_] = ints[p];
                if (out_mz != nullptr) out_mz[lane * q_stride_] = mzs[p];
            }
        }
        return true;
    }

    // The float t with m < t exactly when B(m) < x, for every float m: x itself
    // for float bounds; for double bounds the least float not below x (NaN
    // stays NaN; beyond the float range an infinity or the lowest float).
    static float float_threshold(B x) {
        if constexpr (std::is_same_v<B, float>) {
            return x;
        } else {
            float t = static_cast<float>(x);  // nearest, or an infinity beyond the float range
            if (static_cast<double>(t) < x) t = std::nextafter(t, std::numeric_limits<float>::infinity());
            return t;
        }
    }
    // The float t with m <= t exactly when B(m) <= x: the greatest float not
    // above x.
    static float float_ceiling(B x) {
        if constexpr (std::is_same_v<B, float>) {
            return x;
        } else {
            float t = static_cast<float>(x);
            if (static_cast<double>(t) > x) t = std::nextafter(t, -std::numeric_limits<float>::infinity());
            return t;
        }
    }

    // Whether every m/z value is at most the next one (false at a NaN, unless
    // there is one value), four neighbour pairs to a vector.
    static bool ascending(const float* a, size_t n) {
        v4i all = ~v4i{};
        size_t i = 0;
        for (; i + 4 < n; i += 4) {
            v4f x, y;
            __builtin_memcpy(&x, a + i, sizeof x);
            __builtin_memcpy(&y, a + i + 1, sizeof y);
            all &= x <= y;
        }
        bool ok = (all[0] & all[1] & all[2] & all[3]) != 0;
        for (; i + 1 < n; ++i) ok &= a[i] <= a[i + 1];
        return ok;
    }

    // The counts below the lower bounds into below[0, kLanes), or false when
    // the m/z values do not ascend. One vector of queries: each query against
    // four peaks at a time; more: each peak against every query vector (the
    // vector count fixed per call, so that the running counts stay in
    // registers).
    bool count_below(const float* mzs, size_t n, int32_t* below) const {
        if (!ascending(mzs, n)) return false;
        switch (vectors_) {
            case 1: count_below_by_peaks(mzs, n, below); break;
            case 2: count_below_by_queries<2>(mzs, n, below); break;
            case 3: count_below_by_queries<3>(mzs, n, below); break;
            default: count_below_by_queries<4>(mzs, n, below); break;
        }
        return true;
    }

    void count_below_by_peaks(const float* mzs, size_t n, int32_t* below) const {
        const v4f l0 = v4f{} + lower_f32_[0], l1 = v4f{} + lower_f32_[1], l2 = v4f{} + lower_f32_[2],
                  l3 = v4f{} + lower_f32_[3];
        v4i a0 = {}, a1 = {}, a2 = {}, a3 = {};
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            v4f p;
            __builtin_memcpy(&p, mzs + i, sizeof p);
            a0 -= p < l0;
            a1 -= p < l1;
            a2 -= p < l2;
            a3 -= p < l3;
        }
        v4f lanes;
        __builtin_memcpy(&lanes, lower_f32_, sizeof lanes);
        v4i tail = {};
        for (; i < n; ++i) tail -= (v4f{} + mzs[i]) < lanes;
        below[0] = a0[0] + a0[1] + a0[2] + a0[3] + tail[0];
        below[1] = a1[0] + a1[1] + a1[2] + a1[3] + tail[1];
        below[2] = a2[0] + a2[1] + a2[2] + a2[3] + tail[2];
        below[3] = a3[0] + a3[1] + a3[2] + a3[3] + tail[3];
    }

    template <size_t V>
    void count_below_by_queries(const float* mzs, size_t n, int32_t* below) const {
        v4f l0, l1, l2 = {}, l3 = {};
        __builtin_memcpy(&l0, lower_f32_, sizeof l0);
        __builtin_memcpy(&l1, lower_f32_ + 4, sizeof l1);
        if constexpr (V > 2) __builtin_memcpy(&l2, lower_f32_ + 8, sizeof l2);
        if constexpr (V > 3) __builtin_memcpy(&l3, lower_f32_ + 12, sizeof l3);
        v4i a0 = {}, a1 = {}, a2 = {}, a3 = {};
        for (size_t i = 0; i < n; ++i) {
            const v4f m = v4f{} + mzs[i];
            a0 -= m < l0;
            a1 -= m < l1;
            if constexpr (V > 2) a2 -= m < l2;
            if constexpr (V > 3) a3 -= m < l3;
        }
        __builtin_memcpy(below, &a0, sizeof a0);
        __builtin_memcpy(below + 4, &a1, sizeof a1);
        if constexpr (V > 2) __builtin_memcpy(below + 8, &a2, sizeof a2);
        if constexpr (V > 3) __builtin_memcpy(below + 12, &a3, sizeof a3);
    }

    // -1 in the lanes whose probe a[b[l]], widened to B, is below the lane's
    // lower bound (false for NaN, as the scalar comparison), else 0.
    static v4i below(const B* lower4, const float* a, const int32_t* b) {
        if constexpr (std::is_same_v<B, float>) {
            const v4f probe = {a[b[0]], a[b[1]], a[b[2]], a[b[3]]};
            v4f lower;
            __builtin_memcpy(&lower, lower4, sizeof lower);
            return probe < lower;
        } else {
            const v2d p0 = {static_cast<double>(a[b[0]]), static_cast<double>(a[b[1]])};
            const v2d p1 = {static_cast<double>(a[b[2]]), static_cast<double>(a[b[3]])};
            v2d l0, l1;
            __builtin_memcpy(&l0, lower4, sizeof l0);
            __builtin_memcpy(&l1, lower4 + 2, sizeof l1);
            const auto m0 = p0 < l0, m1 = p1 < l1;
            return v4i{static_cast<int32_t>(m0[0]), static_cast<int32_t>(m0[1]), static_cast<int32_t>(m1[0]),
                       static_cast<int32_t>(m1[1])};
        }
    }

    // -1 in the lanes whose a[b[l]], widened to B, is at most the lane's upper
    // bound (false for NaN), else 0.
    static v4i at_most(const B* upper4, const float* a, const int32_t* b) {
        if constexpr (std::is_same_v<B, float>) {
            const v4f probe = {a[b[0]], a[b[1]], a[b[2]], a[b[3]]};
            v4f upper;
            __builtin_memcpy(&upper, upper4, sizeof upper);
            return probe <= upper;
        } else {
            const v2d p0 = {static_cast<double>(a[b[0]]), static_cast<double>(a[b[1]])};
            const v2d p1 = {static_cast<double>(a[b[2]]), static_cast<double>(a[b[3]])};
            v2d u0, u1;
            __builtin_memcpy(&u0, upper4, sizeof u0);
            __builtin_memcpy(&u1, upper4 + 2, sizeof u1);
            const auto m0 = p0 <= u0, m1 = p1 <= u1;
            return v4i{static_cast<int32_t>(m0[0]), static_cast<int32_t>(m0[1]), static_cast<int32_t>(m1[0]),
                       static_cast<int32_t>(m1[1])};
        }
    }

    alignas(16) B lower_[kLanes];
    alignas(16) float lower_f32_[kLanes];  // float_threshold of each lower bound
    alignas(16) float upper_f32_[kLanes];  // float_ceiling of each upper bound
    alignas(16) B upper_[kLanes];
    size_t lanes_ = 0, vectors_ = 0, q_stride_ = 0;
    Entry entries_[kEntries];
    size_t count_ = 0;
};

// Spectra lo .. hi-1 of CSR peak columns against n_query ranges: point
// t = k - lo of query q goes to out_int[q * q_stride + t] (and out_mz
// likewise, when not null). Spectrum 0 starts at first_start. Allocates nothing.
template <class B>
inline void gather_csr_spectra(std::span<const float> mzs, std::span<const float> ints,
                               std::span<const int64_t> last_indices, size_t lo, size_t hi, uint64_t first_start,
                               const B* bounds, size_t n_query, float* out_int, float* out_mz, size_t q_stride) {
    if (hi <= lo || n_query == 0) return;
    if (hi > last_indices.size()) bind::panic("retention slice end {} past {} spectra", hi, last_indices.size());
    const size_t n_peaks = mzs.size();
    if (ints.size() != n_peaks) bind::panic("CSR window: mzs and ints lengths differ");
    // Queries in chunks of the batch's lanes, each chunk over all spectra.
    SpectrumSearchBatch<B> batch;
    for (size_t q0 = 0; q0 < n_query; q0 += SpectrumSearchBatch<B>::kLanes) {
        const size_t chunk = std::min(SpectrumSearchBatch<B>::kLanes, n_query - q0);
        batch.set_queries(bounds + 2 * q0, chunk, q_stride);
        float* chunk_int = out_int + q0 * q_stride;
        float* chunk_mz = out_mz ? out_mz + q0 * q_stride : nullptr;
        for (size_t k = lo; k < hi; ++k) {
            auto [start, end] = csr_spectrum_range(last_indices, n_peaks, k, first_start);
            if (start >= end) continue;
            const size_t t = k - lo;
            batch.add(mzs.data() + start, ints.data() + start, static_cast<size_t>(end - start), chunk_int + t,
                      chunk_mz ? chunk_mz + t : nullptr);
        }
    }
    batch.flush();
}

// The same over the spectra lo .. hi-1 of a CSR window.
template <class B>
inline void gather_csr_window(const CsrWindowView& w, size_t lo, size_t hi, const B* bounds, size_t n_query,
                              float* out_int, float* out_mz, size_t q_stride) {
    gather_csr_spectra<B>(w.mzs, w.ints, w.last_indices, lo, hi, 0, bounds, n_query, out_int, out_mz, q_stride);
}

// The bins first .. stop-1 of a CSC window that a query [lower, upper] reads
// (B float: float32 comparisons; double: edges widened to 64 bits).
template <class B>
inline std::pair<size_t, size_t> csc_bin_range(const CscWindowView& w, B lower, B upper) {
    if (w.bin_edges.empty()) return {0, 0};
    const size_t n_bins = w.bin_indptr.empty() ? 0 : w.bin_indptr.size() - 1;
    const float* e = w.bin_edges.data();
    const size_t n_e = w.bin_edges.size();
    size_t at_lower = partition_count(e, n_e, [&](float x) { return static_cast<B>(x) <= lower; });
    size_t first = at_lower > 0 ? at_lower - 1 : 0;
    size_t stop = partition_count(e, n_e, [&](float x) { return static_cast<B>(x) <= upper; });
    if (stop > n_bins) stop = n_bins;
    if (first >= stop) return {0, 0};
    return {first, stop};
}

// Calls f(p) for every peak p of the bins a query selects whose m/z is not NaN
// and lies in [lower, upper], bins ascending, peaks in stored order. Bin ranges
// are checked against the peak columns.
template <class B, class F>
inline void for_each_csc_peak(const CscWindowView& w, B lower, B upper, F&& f) {
    auto [first, stop] = csc_bin_range<B>(w, lower, upper);
    if (first >= stop) return;
    const size_t n_peaks = w.mzs.size();
    if (w.scan_indices.size() != n_peaks || w.ints.size() != n_peaks)
        bind::panic("CSC window: mzs, scan_indices and ints lengths differ");
    const int32_t* ptr = w.bin_indptr.data();
    for (size_t b = first; b < stop; ++b) {
        int64_t s = ptr[b], e = ptr[b + 1];
        if (s >= e) continue;
        if (s < 0 || static_cast<uint64_t>(e) > n_peaks)
            bind::panic("bin peak range [{}, {}) out of bounds for {} peaks", s, e, n_peaks);
        for (int64_t p = s; p < e; ++p) {
            float m = w.mzs[static_cast<size_t>(p)];
            if (std::isnan(m)) continue;
            B mb = static_cast<B>(m);
            if (mb > upper || mb < lower) continue;
            f(static_cast<size_t>(p));
        }
    }
}

// One query over the scans [lo, hi) of a CSC window, keeping the m/z: a cell
// takes its first accepted peak and later ones only when strictly more
// intense. out_mz[t] must be NaN on entry (NaN marks an empty cell; accepted
// peaks never have a NaN m/z) and out_int[t] 0.0; the caller turns the NaN of
// empty cells into 0.0.
template <class B>
inline void gather_csc_query_with_mz(const CscWindowView& w, B lower, B upper, int64_t lo, int64_t hi, float* out_int,
                                     float* out_mz) {
    for_each_csc_peak<B>(w, lower, upper, [&](size_t p) {
        int64_t s = w.scan_indices[p];
        if (s < lo || s >= hi) return;
        size_t t = static_cast<size_t>(static_cast<uint64_t>(s) - static_cast<uint64_t>(lo));
        float v = w.ints[p];
        if (std::isnan(out_mz[t]) || v > out_int[t]) {
            out_int[t] = v;
            out_mz[t] = w.mzs[p];
        }
    });
}

// One query over the scans [lo, hi) of a CSC window, intensity only: a cell
// (0.0 on entry) becomes a peak's intensity when strictly greater, so it ends
// with the largest positive in-range intensity, or 0.0.
template <class B>
inline void gather_csc_query_intensity(const CscWindowView& w, B lower, B upper, int64_t lo, int64_t hi, float* out_int) {
    for_each_csc_peak<B>(w, lower, upper, [&](size_t p) {
        int64_t s = w.scan_indices[p];
        if (s < lo || s >= hi) return;
        size_t t = static_cast<size_t>(static_cast<uint64_t>(s) - static_cast<uint64_t>(lo));
        float v = w.ints[p];
        if (v > out_int[t]) out_int[t] = v;
    });
}

// ---------------------------------------------------------------------------
// Dense gathers

// A dense XIC block: float32, C order, (channels, n_query, n_maps,
// max_rt_points). Channel 0 the intensity of the chosen peak, channel 1 (when
// asked for) its m/z; empty cells 0.0.
struct DenseXicBlock {
    std::vector<float> data;
    int64_t channels = 1, n_query = 0, n_maps = 0, max_rt_points = 1;
};

// Query ranges as (lower, upper) pairs read from a (n_query, 2) view; a view
// with rows but not two columns is an internal fault.
std::vector<float> query_bounds(const bind::View<const float, 2>& query);

// The zero block of the final size (a checked product: "capacity overflow").
DenseXicBlock zero_block(int64_t channels, int64_t n_query, int64_t n_maps, int64_t max_rt_points);

// Dense gathers over the map list (window numbers into `windows`, each below
// its size; duplicates allowed), the query rows and the retention interval.
DenseXicBlock get_xics_dense_core(std::span<const CsrWindowView> windows, std::span<const int64_t> spectra_map_indices,
                                  const bind::View<const float, 2>& query_mz_ranges, double rt_start, double rt_stop,
                                  bool return_max_mz);
DenseXicBlock get_xics_dense_transposed_core(std::span<const CscWindowView> windows,
                                             std::span<const int64_t> spectra_map_indices,
                                             const bind::View<const float, 2>& query_mz_ranges, double rt_start,
                                             double rt_stop, bool return_max_mz);

// The intensity-only gather of one CSC window over scans [rt_start_index,
// rt_end_index): a (n_ranges, n_points) C-order matrix, n_points =
// max(rt_end_index - rt_start_index, 0).
struct IntensityMatrix {
    std::vector<float> data;
    int64_t n_ranges = 0, n_points = 0;
};
IntensityMatrix get_xics_intensity_transposed_core(const CscWindowView& w, const bind::View<const float, 2>& mz_ranges,
                                                   int64_t rt_start_index, int64_t rt_end_index);
// The matrix's point count (a breach of the 64-bit size range panics with
// "capacity overflow"), and the gather into a zeroed buffer of
// n_ranges * n_points cells.
int64_t intensity_points(int64_t n_ranges, int64_t rt_start_index, int64_t rt_end_index);
void get_xics_intensity_transposed_into(const CscWindowView& w, const bind::View<const float, 2>& mz_ranges,
                                        int64_t rt_start_index, int64_t rt_end_index, float* out);

// ---------------------------------------------------------------------------
// Per-candidate loaders

// The ppm factors 1 - tol/1e6 and 1 + tol/1e6, rounded to float32.
std::pair<float, float> ppm_factors(double tolerance);
// (lower, upper) per isotope: the 64-bit m/z times the widened factors.
std::vector<double> precursor_bounds(std::span<const double> isotope_mzs, double tolerance);
// (lower, upper) per fragment, products in float32.
std::vector<float> fragment_bounds(std::span<const float> fragment_mzs, double tolerance);

// A float32 5-D block in the candidate layout, C order: (channel, query, map,
// scan, retention-time point). On the retention-time road the scan axis has
// two entries holding the same values.
struct CandidateBlock {
    std::vector<float> data;
    std::array<int64_t, 5> shape{};
    bind::View<const float, 5> view() const;
};

// What the loaders gather for one candidate: the isotope XICs of the MS1
// window, the fragment XICs of the chosen MS2 windows, and the window id of
// the routing row behind each map of dense_fragments.
struct CandidateXics {
    CandidateBlock dense_precursors;
    CandidateBlock dense_fragments;
    std::vector<int64_t> frag_precursor_index;
};

// The loaders' gathers before the pair axis is added, in buffers that a worker
// reuses from candidate to candidate (so that its gathers allocate only while
// the buffers grow): the isotope XICs as (channels, n_isotopes, 1,
// n_rt_precursors) and the fragment XICs as (channels, n_fragments, n_maps,
// n_rt_fragments), C order, empty cells 0.0; `maps` the window of every map and
// frag_precursor_index its routing row's window id.
struct CandidateGather {
    std::vector<float> precursors, fragments;
    std::vector<int64_t> maps, frag_precursor_index;
    int64_t channels = 1, n_isotopes = 0, n_rt_precursors = 1, n_fragments = 0, n_rt_fragments = 1;
    // Working lists of the gathers.
    std::vector<double> precursor_bounds;
    std::vector<float> fragment_bounds;
    std::vector<std::pair<size_t, size_t>> slices;
};

// The gathers of get_candidate_xics_core / get_candidate_xics_transposed_core
// into `out`; the error text ("No MS1 spectra") instead when there is no MS1.
std::optional<std::string> gather_candidate_xics(std::span<const CsrWindowView> windows, bool has_ms1,
                                                 const bind::View<const float, 2>& mz_ranges,
                                                 std::span<const int64_t> window_precursor_indices,
                                                 std::span<const int64_t> window_indices, double rt_start,
                                                 double rt_stop, std::span<const double> isotope_mzs,
                                                 std::span<const float> fragment_mzs, double precursor_mz_tolerance,
                                                 double fragment_mz_tolerance, double precursor_mz_lower,
                                                 double precursor_mz_upper, bool return_max_mz, CandidateGather& out);
std::optional<std::string> gather_candidate_xics(std::span<const CscWindowView> windows, bool has_ms1,
                                                 const bind::View<const float, 2>& mz_ranges,
                                                 std::span<const int64_t> window_precursor_indices,
                                                 std::span<const int64_t> window_indices, double rt_start,
                                                 double rt_stop, std::span<const double> isotope_mzs,
                                                 std::span<const float> fragment_mzs, double precursor_mz_tolerance,
                                                 double fragment_mz_tolerance, double precursor_mz_lower,
                                                 double precursor_mz_upper, bool return_max_mz, CandidateGather& out);

// The loaders' result: the record, or the error text ("No MS1 spectra").
using CandidateXicsResult = std::variant<CandidateXics, std::string>;

// (a, b, c, n) -> (a, b, c, 2, n), both entries of the new axis equal.
CandidateBlock duplicate_pair_axis(const DenseXicBlock& block);

// The precursor's isotope XICs from window 0 (64-bit ppm bounds, factors
// rounded to float32) and its fragment XICs (float32 bounds) from the window of
// every routing row whose isolation range [mz_ranges[r, 0], mz_ranges[r, 1]]
// meets [precursor_mz_lower, precursor_mz_upper] (window 0 alone when
// precursor_mz_lower < 0), over the spectra with rt_start <= rt < rt_stop.
// Preconditions (checked; a breach is the panic exception): at least one
// window, routing arrays at least as long as mz_ranges has rows, window numbers
// below the window count, two mz_ranges columns whenever it has rows.
CandidateXicsResult get_candidate_xics_core(std::span<const CsrWindowView> windows, bool has_ms1,
                                            const bind::View<const float, 2>& mz_ranges,
                                            std::span<const int64_t> window_precursor_indices,
                                            std::span<const int64_t> window_indices, double rt_start, double rt_stop,
                                            std::span<const double> isotope_mzs, std::span<const float> fragment_mzs,
                                            double precursor_mz_tolerance, double fragment_mz_tolerance,
                                            double precursor_mz_lower, double precursor_mz_upper, bool return_max_mz);
// The same over CSC windows.
CandidateXicsResult get_candidate_xics_transposed_core(
    std::span<const CscWindowView> windows, bool has_ms1, const bind::View<const float, 2>& mz_ranges,
    std::span<const int64_t> window_precursor_indices, std::span<const int64_t> window_indices, double rt_start,
    double rt_stop, std::span<const double> isotope_mzs, std::span<const float> fragment_mzs,
    double precursor_mz_tolerance, double fragment_mz_tolerance, double precursor_mz_lower, double precursor_mz_upper,
    bool return_max_mz);

}  // namespace xic
