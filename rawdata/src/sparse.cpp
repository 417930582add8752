// Submodule `sparse`: running per-row maxima over small CSR patches
// (uint16 row pointers and column indices into the patch's m/z values).
#include <algorithm>
#include <cstdint>
#include <span>

#include "submodules.hpp"
#include "utils.hpp"

namespace {

// Running maximum of one row; a NaN stops the fold and wins.
class RowMax {
public:
    // The first value is taken whatever it is, even a negative one. `m_ < v` is false for a NaN v,
    // hence the second test. Once m_ is NaN, no ordinary number replaces it, so stopping early
    // changes the work and not the result.
    void add(float v) {
        if (!seen_) {
            m_ = v;
            seen_ = true;
        } else if (m_ < v || v != v) {
            m_ = v;
        }
    }
    // True only once a NaN has been stored, since only NaN differs from itself.
    bool done() const { return seen_ && m_ != m_; }
    // Raises the entry to the row maximum; a NaN maximum, an equal one or an
    // empty row leaves it unchanged.
    void apply(float& entry) const {
        // Any comparison with NaN is false, so an entry that is itself NaN stays NaN as well.
        if (seen_ && entry < m_) entry = m_;
    }

private:
    float m_ = 0.0f;
    // Tells an empty row from one whose maximum is 0. Without it the initial 0 would raise a
    // negative entry; with it, a row {-1} lifts an entry of -2 to -1 only.
    bool seen_ = false;
};

uint64_t processed_rows(std::span<const uint16_t> rt_indptr, std::span<float> max_ints) {
    // n pointers delimit n - 1 rows, and the test keeps an empty table from wrapping around to a
    // huge count. Four pointers and five entries give three rows; the remaining entries are not
    // touched.
    const uint64_t pairs = rt_indptr.size() > 0 ? rt_indptr.size() - 1 : 0;
    return std::min<uint64_t>(max_ints.size(), pairs);
}

void update_max_core(std::span<const float> ints, std::span<const uint16_t> rt_indptr, std::span<float> max_ints) {
    const uint64_t n_rows = processed_rows(rt_indptr, max_ints);
    for (uint64_t i = 0; i < n_rows; ++i) {
        const uint64_t a = rt_indptr[i], b = rt_indptr[i + 1];
        // Empty rows and decreasing pointers are skipped before the range check, so they do not
        // fault.
        if (a >= b) continue;
        // Checked once per row, which covers every ints[j] read below. Rows before a faulting one
        // have already been updated.
        bind::check_range(a, b, ints.size());
        RowMax m;
        for (uint64_t j = a; j < b && !m.done(); ++j) m.add(ints[j]);
        m.apply(max_ints[i]);
    }
}

void update_max_with_mask_core(std::span<const float> ints, std::span<const uint16_t> rt_indptr,
                               std::span<const float> mzs, std::span<const uint16_t> mz_indices, double mz,
                               double tolerance, std::span<float> max_ints) {
    const float lo = static_cast<float>(mz - tolerance);
    const float hi = static_cast<float>(mz + tolerance);
    // The window becomes a half-open column range once, before the rows are walked. For columns
    // {100, 101, 102} and edges 101 and 102, c0 is 1 and c1 is 3. An inverted window gives a range
    // that no column satisfies.
    const uint64_t c0 = rawdata::left_insertion<float>(mzs, lo);
    const uint64_t c1 = rawdata::right_insertion<float>(mzs, hi);
    const uint64_t n_rows = processed_rows(rt_indptr, max_ints);
    for (uint64_t i = 0; i < n_rows; ++i) {
        const uint64_t a = rt_indptr[i], b = rt_indptr[i + 1];
        if (a >= b) continue;
        // This covers the reads of mz_indices only; ints is checked separately for each value that
        // is used.
        bind::check_range(a, b, mz_indices.size());
        RowMax m;
        for (uint64_t j = a; j < b && !m.done(); ++j) {
            const uint64_t c = mz_indices[j];
            // The column is only compared, never used to index mzs, so one past the end of mzs
            // simply falls outside the window.
            if (c < c0 || c >= c1) continue;
            // A position missing from ints faults only if its column lies in the window.
            bind::check_index(j, ints.size());
            m.add(ints[j]);
        }
        // When no column of the row lies in the window, m has seen nothing and the entry is left
        // alone.
        m.apply(max_ints[i]);
    }
}

PyObject* update_max(bind::Args& a) {
    auto ints_v = a.read<float, 1>("ints");
    auto indptr_v = a.read<uint16_t, 1>("rt_indptr");
    auto max_v = a.write<float, 1>("max_ints");
    const auto ints = ints_v.span();
    const auto rt_indptr = indptr_v.span();
    // The span points into the caller's array, so the maxima are raised in place. An array that is
    // not contiguous is refused with a TypeError.
    const auto max_ints = max_v.span();
    // The arguments are already reduced to spans here, so the core needs no Python object while
    // the GIL is released.
    bind::without_gil([&] { update_max_core(ints, rt_indptr, max_ints); });
    return bind::none();
}
constexpr char kUpdateMaxDoc[] =
    "update_max(ints, rt_indptr, max_ints)\n--\n\n"
    "Raise each running maximum to the peak intensity of its retention-time row.\n\n"
    "Row i holds ``ints[rt_indptr[i]:rt_indptr[i + 1]]``; ``max_ints[i]`` takes the row's maximum\n"
    "only when that is larger. A row holding a NaN leaves its entry unchanged.\n\n"
    "Parameters\n----------\n"
    "ints : numpy.ndarray[float32]\n    Stored intensities of the patch, row after row.\n"
    "rt_indptr : numpy.ndarray[uint16]\n    Row pointers into `ints`, one more than the rows.\n"
    "max_ints : numpy.ndarray[float32]\n    Running maximum per row, updated in place.";

// Arguments are read in the order of the documented signature, with the output last. Every array
// must be contiguous, since each is turned into a span before the core runs.
PyObject* update_max_with_mask(bind::Args& a) {
    auto ints_v = a.read<float, 1>("ints");
    auto indptr_v = a.read<uint16_t, 1>("rt_indptr");
    auto mzs_v = a.read<float, 1>("mzs");
    auto idx_v = a.read<uint16_t, 1>("mz_indices");
    const double mz = a.f64("mz");
    const double tolerance = a.f64("tolerance");
    auto max_v = a.write<float, 1>("max_ints");
    const auto ints = ints_v.span();
    const auto rt_indptr = indptr_v.span();
    const auto mzs = mzs_v.span();
    const auto mz_indices = idx_v.span();
    const auto max_ints = max_v.span();
    bind::without_gil([&] { update_max_with_mask_core(ints, rt_indptr, mzs, mz_indices, mz, tolerance, max_ints); });
    return bind::none();
}
// As in the core, the edges are rounded before the column search, so a column equal to a rounded
// edge counts as inside.
constexpr char kUpdateMaxWithMaskDoc[] =
    "update_max_with_mask(ints, rt_indptr, mzs, mz_indices, mz, tolerance, max_ints)\n--\n\n"
    "Raise each running maximum to the row's peak intensity inside one m/z window.\n\n"
    "The window ``[mz - tolerance, mz + tolerance]`` (edges rounded to float32, inclusive) is\n"
    "turned into a range of columns of `mzs`; only values whose column lies in it count.\n\n"
    "Parameters\n----------\n"
    "ints : numpy.ndarray[float32]\n    Stored intensities of the patch, row after row.\n"
    "rt_indptr : numpy.ndarray[uint16]\n    Row pointers into `ints`, one more than the rows.\n"
    "mzs : numpy.ndarray[float32]\n    Distinct m/z values of the patch's columns, ascending.\n"
    "mz_indices : numpy.ndarray[uint16]\n    Column of each stored value.\n"
    "mz : float\n    Window centre.\n"
    "tolerance : float\n    Window half-width.\n"
    "max_ints : numpy.ndarray[float32]\n    Running maximum per row, updated in place.";

}  // namespace

void init_sparse_module(bind::Module& m) {
    // Both functions share processed_rows and RowMax, so they agree on surplus rows and on NaN
    // handling.
    m.def<update_max>(kUpdateMaxDoc);
    m.def<update_max_with_mask>(kUpdateMaxWithMaskDoc);
}
