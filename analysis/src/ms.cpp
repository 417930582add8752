// Submodule `ms`: mass and m/z conversions, row statistics, isotope ladders,
// scan windows, and the peak search and joining cores that selection shares.
#include "ms.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "submodules.hpp"

// ---------------------------------------------------------------------------
// Cores

std::vector<double> construct_isotope_mzs_values(double mono_mz, int64_t charge, uint64_t n_isotopes,
                                                 double delta_c12_c13) {
    // Checks the byte size before the vector is sized, because n_isotopes can come straight from a
    // Python argument.
    bind::checked_bytes(n_isotopes, sizeof(double));
    std::vector<double> out(n_isotopes);
    const double z = static_cast<double>(charge);
    // The spacing is scaled by i before the division, and that order fixes the rounding. With
    // mono_mz 500, charge 2 and spacing 1.0033548378 the ladder is 500, 500.5016774189,
    // 501.0033548378. Charge 0 makes entry 0 NaN, as 0/0.
    for (uint64_t i = 0; i < n_isotopes; ++i) out[i] = (static_cast<double>(i) * delta_c12_c13) / z + mono_mz;
    return out;
}

// Turns two mobility bounds into scan numbers by counting grid entries at or below each bound,
// then pads the width up to a multiple of optimize_size. With scan_max_index 99, counts 20 and 50
// and optimize_size 16: base is 79, width 30, q 2, padded 32, and the result is (79, 47).
std::pair<int64_t, int64_t> get_scan_indices_values(double mobility_start, double mobility_stop,
                                                    std::span<const float> mobilities, int64_t scan_max_index,
                                                    int64_t optimize_size) {
    // Counts, not binary searches: the grid's order is not assumed, and a NaN
    // entry is counted by neither comparison.
    uint64_t n_start = 0, n_stop = 0;
    for (float m : mobilities) {
        // The grid value is widened to double, so it is compared with the bounds without rounding
        // them to float.
        const double v = m;
        n_start += v <= mobility_start;
        n_stop += v <= mobility_stop;
    }
    // Wrapping 64-bit arithmetic throughout (done unsigned, read back signed).
    const auto wrap = [](uint64_t v) { return static_cast<int64_t>(v); };
    // Counting from the top index means that a larger mobility bound gives a smaller scan number,
    // which is why the start bound yields the upper scan.
    const int64_t base = wrap(static_cast<uint64_t>(scan_max_index) - n_start);
    const int64_t width = wrap(n_stop - n_start);
    // The division is done in floating point, so optimize_size 0 gives infinity or NaN here
    // instead of an integer fault. The product below is then 0 whatever q is, and both returned
    // scans equal base.
    const auto q = bind::saturating_cast<int64_t>(
        std::ceil(static_cast<double>(width) / static_cast<double>(optimize_size)));
    const int64_t padded = wrap(static_cast<uint64_t>(optimize_size) * static_cast<uint64_t>(q));
    const int64_t lower = wrap(static_cast<uint64_t>(base) - static_cast<uint64_t>(padded));
    // The padding is taken entirely from the lower end. If that passes scan 0, the window is moved
    // to start at 0 and keeps its padded length, capped at scan_max_index: base 20 with padded 32
    // gives lower -12, so the result is (32, 0).
    if (lower >= 0) return {base, lower};
    return {std::min(padded, scan_max_index), 0};
}

#include "simd.hpp"

namespace {

// One maximum as discovered. The score is the sort key; scan stays 0 when only row 0 is searched.
struct PeakRecord {
    double score;
    int64_t scan;
    int64_t peak;
};

// Vector path for rows of unit stride: the columns c in [2, cols - 3] where
// row[c] is a five-point maximum along the row, ascending (NaN compares
// false). No helper takes or returns a vector: the clones are built for
// different targets.
typedef double v4d __attribute__((vector_size(32)));
// Comparing two v4d values gives 64-bit integer lanes, -1 for true and 0 for false, so this type
// holds the masks and they combine with a plain bitwise and.
typedef int64_t v4l __attribute__((vector_size(32)));

// Writes the matching columns to out and returns how many there are. The caller must provide room
// for them; vector_row sizes the buffer to cols, which is more than can match. Rows under five
// columns fall through both loops and give 0.
VECTOR_CLONES int64_t row_maxima(const double* row, int64_t cols, int64_t* out) {
    int64_t n = 0, c = 2;
    // Eight positions per step, tested together: most steps hold no maximum.
    for (; c + 8 <= cols - 2; c += 8) {
        v4d a, b, v, d, e, a2, b2, v2, d2, e2;
        // The loads go through memcpy because a row pointer need not be aligned to 32 bytes. The
        // furthest load ends at column c + 9, which the loop condition keeps at or below cols - 1:
        // with cols 12 the single step at c = 2 reads columns 0 to 11.
        std::memcpy(&a, row + c - 2, sizeof(a));
        std::memcpy(&b, row + c - 1, sizeof(b));
        std::memcpy(&v, row + c, sizeof(v));
        std::memcpy(&d, row + c + 1, sizeof(d));
        std::memcpy(&e, row + c + 2, sizeof(e));
        // The second group is centred on c + 4, so its leftmost neighbour starts at c + 2, the
        // same offset as e in the first group.
        std::memcpy(&a2, row + c + 2, sizeof(a2));
        std::memcpy(&b2, row + c + 3, sizeof(b2));
        std::memcpy(&v2, row + c + 4, sizeof(v2));
        std::memcpy(&d2, row + c + 5, sizeof(d2));
        std::memcpy(&e2, row + c + 6, sizeof(e2));
        // Lane q of m is set when column c + q is a maximum, and lane q of m2 when column c + 4 +
        // q is.
        const v4l m = (a < b) & (b < v) & (v > d) & (d > e);
        const v4l m2 = (a2 < b2) & (b2 < v2) & (v2 > d2) & (d2 > e2);
        const v4l any = m | m2;
        if ((any[0] | any[1] | any[2] | any[3]) == 0) continue;
        // Lanes are read from low to high, and the first group before the second, to keep the
        // columns ascending. The order among equal scores in find_peaks_core depends on this
        // discovery order.
        for (int q = 0; q < 4; ++q)
            if (m[q]) out[n++] = c + q;
        for (int q = 0; q < 4; ++q)
            if (m2[q]) out[n++] = c + 4 + q;
    }
    // Handles the columns left over when fewer than eight centres remain, with the same test one
    // column at a time.
    for (; c <= cols - 3; ++c) {
        const double* p = row + c;
        if (p[-2] < p[-1] && p[-1] < p[0] && p[0] > p[1] && p[1] > p[2]) out[n++] = c;
    }
    return n;
}

}  // namespace

// Collects all the maxima first, then sorts and cuts to top_n, so the cut keeps the best scores
// and not the first ones found. The scalar and vector row scans must find the same peaks in the
// same order, since the memory layout alone chooses between them.
PeakList find_peaks_core(const bind::View<const double, 2>& s, uint64_t top_n, bool both_axes) {
    const int64_t rows = s.shape[0], cols = s.shape[1];
    // Strides are used as steps on a double pointer, so they count elements, not bytes; a column
    // stride of 1 means that the row is contiguous.
    const int64_t rs = s.strides[0], cs = s.strides[1];
    std::vector<PeakRecord> found;
    // Any strides: s[x-2] < s[x-1] < s[x] > s[x+1] > s[x+2] along the row and,
    // in 2-D mode, down the column (any comparison with NaN is false).
    const auto five_point = [](const double* p, int64_t step) {
        // Reads two steps either way without a bounds check. Callers must keep the centre at least
        // two positions from both ends of the axis being tested.
        return p[-2 * step] < p[-step] && p[-step] < p[0] && p[0] > p[step] && p[step] > p[2 * step];
    };
    const auto scalar_row = [&](int64_t r) {
        for (int64_t c = 2; c <= cols - 3; ++c) {
            const double* p = s.data + r * rs + c * cs;
            if (five_point(p, cs) && (!both_axes || five_point(p, rs))) found.push_back({p[0], both_axes ? r : 0, c});
        }
    };
    // Unit column stride: candidates along the row first (vectorised), then
    // the column test for each candidate.
    std::vector<int64_t> cand;
    const auto vector_row = [&](int64_t r) {
        // The buffer is shared by all rows, so it is allocated once and later resizes to the same
        // length cost nothing.
        cand.resize(static_cast<size_t>(cols));
        const double* row = s.data + r * rs;
        const int64_t n = row_maxima(row, cols, cand.data());
        for (int64_t k = 0; k < n; ++k) {
            const int64_t c = cand[k];
            const double* p = row + c;
            // The row test has already passed in row_maxima, so only the column test is left,
            // stepping by the row stride.
            if (!both_axes || five_point(p, rs)) found.push_back({p[0], both_axes ? r : 0, c});
        }
    };
    // With one axis and fewer than five columns no maximum is possible, so the result is empty and
    // a missing row 0 is not reported.
    if (!both_axes) {
        if (cols >= 5) {
            if (rows == 0) bind::check_index(0, 0);  // row 0 does not exist
            if (cs == 1)
                vector_row(0);
            else
                scalar_row(0);
        }
    } else if (rows >= 5 && cols >= 5) {
        // Leaving out two rows at each end keeps the column test inside the array.
        for (int64_t r = 2; r <= rows - 3; ++r) {
            if (cs == 1)
                vector_row(r);
            else
                scalar_row(r);
        }
    }
    // Stable ascending sort, then the whole list reversed: equal scores come
    // out in reverse discovery order.
    std::stable_sort(found.begin(), found.end(),
                     [](const PeakRecord& a, const PeakRecord& b) { return a.score < b.score; });
    // For scores 5, 7, 5 found as A, B, C, the sort gives A, C, B and the reversal B, C, A. A
    // descending stable sort would put A before C instead. NaN never reaches the sort, because a
    // NaN centre fails the five-point test.
    std::reverse(found.begin(), found.end());
    // The minimum is taken in 64 bits before narrowing, so a huge top_n simply returns all the
    // peaks, and 0 returns none.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(found.size(), top_n));
    PeakList out;
    out.scans.reserve(k);
    out.peaks.reserve(k);
    out.scores.reserve(k);
    for (size_t i = 0; i < k; ++i) {
        out.scans.push_back(found[i].scan);
        out.peaks.push_back(found[i].peak);
        out.scores.push_back(found[i].score);
    }
    return out;
}

// Compares each surviving peak with the later surviving ones and clears the flag of the loser. The
// outcome depends on the input order. With scores 5, 5, 3 all within tolerance, peak 0 loses the
// tie to peak 1 but still removes peak 2, leaving 0, 1, 0.
KeepMask join_close_peaks_core(std::span<const int64_t> peak_scans, std::span<const int64_t> peak_cycles,
                               std::span<const double> peak_scores, int64_t scan_tolerance,
                               int64_t cycle_tolerance) {
    const size_t n = peak_scans.size();
    // peak_cycles and peak_scores may be shorter than peak_scans: each read
    // past their end is a checked fault, at the point where the scan needs it.
    const auto cycle = [&](size_t k) {
        bind::check_index(k, peak_cycles.size());
        return peak_cycles[k];
    };
    const auto score = [&](size_t k) {
        bind::check_index(k, peak_scores.size());
        return peak_scores[k];
    };
    // |a - b| <= tol on 64-bit values, without overflow.
    const auto within = [](int64_t a, int64_t b, int64_t tol) {
        // The difference of two 64-bit values can need 65 bits, hence the 128-bit type. A negative
        // tolerance matches nothing, not even equal values.
        const __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
        return (d < 0 ? -d : d) <= static_cast<__int128>(tol);
    };
    KeepMask keep(n, 1);
    for (size_t i = 0; i < n; ++i) {
        // A peak dropped earlier does not start a pass of its own, though one dropped during its
        // own pass finishes that pass.
        if (!keep[i]) continue;
        const int64_t scan_i = peak_scans[i], cycle_i = cycle(i);
        const double score_i = score(i);
        // Goes on after i itself is dropped, still with i's values.
        for (size_t j = i + 1; j < n; ++j) {
            if (!keep[j]) continue;
            // The scan test comes first and short-circuits, so the cycle of j is read, and its
            // bounds checked, only for peaks close enough in scan.
            if (within(scan_i, peak_scans[j], scan_tolerance) && within(cycle_i, cycle(j), cycle_tolerance)) {
                // A tie drops the earlier peak, and so does a NaN on either side, because the
                // comparison is then false.
                if (score_i > score(j))
                    keep[j] = 0;
                else
                    keep[i] = 0;
            }
        }
    }
    return keep;
}

// Greedy merge in row order: row i absorbs later rows and grows as it does, so later comparisons
// use the widened limits. Rows already rejected are not tried again after a widening. The flags
// follow the row count of scan_limits.
KeepMask join_overlapping_candidates_core(const bind::View<int32_t, 2>& scan_limits,
                                          const bind::View<int32_t, 2>& cycle_limits, double p_scan_overlap,
                                          double p_cycle_overlap) {
    const int64_t n = scan_limits.shape[0];
    // With two or more rows the pair (0, 1) is compared and every later row is
    // compared with row 0, so every row and both columns of both tables are
    // read. Check that up front, in the order the comparisons would read, so
    // a bad shape fails before any row is widened.
    if (n >= 2) {
        const auto c_rows = static_cast<uint64_t>(cycle_limits.shape[0]);
        const auto c_cols = static_cast<uint64_t>(cycle_limits.shape[1]);
        const auto s_cols = static_cast<uint64_t>(scan_limits.shape[1]);
        // Passing a length as its own index is always out of range, so these calls are how the
        // function raises. With fewer than two rows nothing is compared and the shapes are not
        // checked.
        if (c_cols < 2) bind::check_index(c_cols, c_cols);
        if (c_rows < 2) bind::check_index(c_rows, c_rows);
        if (s_cols < 2) bind::check_index(s_cols, s_cols);
        if (c_rows < static_cast<uint64_t>(n)) bind::check_index(c_rows, c_rows);
    }
    // The share of row i's range that row j covers; the differences wrap in
    // 32 bits and are divided in f64.
    const auto fraction = [](const bind::View<int32_t, 2>& t, int64_t i, int64_t j) {
        // For ranges that do not meet, hi is below lo and the overlap is negative: [0, 10] and
        // [15, 20] give 10 - 15 = -5, a fraction of -0.5.
        const int32_t lo = std::max(t(i, 0), t(j, 0));
        const int32_t hi = std::min(t(i, 1), t(j, 1));
        const auto overlap = static_cast<int32_t>(static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo));
        // The divisor is the width of row i alone, so the fraction is not symmetric. A row of zero
        // width with zero overlap gives 0/0, a NaN that fails the merge test.
        const auto width = static_cast<int32_t>(static_cast<uint32_t>(t(i, 1)) - static_cast<uint32_t>(t(i, 0)));
        return static_cast<double>(overlap) / static_cast<double>(width);
    };
    // Row i becomes the smallest range that holds both rows, including any part covered by
    // neither.
    const auto widen = [](const bind::View<int32_t, 2>& t, int64_t i, int64_t j) {
        t(i, 0) = std::min(t(i, 0), t(j, 0));
        t(i, 1) = std::max(t(i, 1), t(j, 1));
    };
    KeepMask keep(static_cast<size_t>(std::max<int64_t>(n, 0)), 1);
    for (int64_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        for (int64_t j = i + 1; j < n; ++j) {
            if (!keep[j]) continue;
            // Both fractions are computed before either table is widened, so the two tests see the
            // same state of row i.
            const double fc = fraction(cycle_limits, i, j);
            const double fs = fraction(scan_limits, i, j);
            // The tests against zero reject disjoint ranges even when a threshold is negative. The
            // thresholds are strict: cycles [0, 10] and [4, 14] give 6/10, which does not pass
            // 0.6, while [3, 13] gives 0.7 and, if the scans also pass, widens row i to [0, 13].
            if (fc >= 0.0 && fs >= 0.0 && fc > p_cycle_overlap && fs > p_scan_overlap) {
                widen(scan_limits, i, j);
                widen(cycle_limits, i, j);
                keep[j] = 0;
            }
        }
    }
    return keep;
}

// ---------------------------------------------------------------------------
// Python functions

namespace {

// Moves the mask to the heap so that it can outlive this call. The array points at the vector's
// own storage, and the deleter passed along with it frees the vector.
PyObject* mask_array(KeepMask&& mask) {
    auto* owned = new KeepMask(std::move(mask));
    const int64_t n = static_cast<int64_t>(owned->size());
    return bind::wrap_buffer(bind::DType::Bool, owned->empty() ? nullptr : owned->data(), 1, &n, nullptr, owned,
                             [](void* p) { delete static_cast<KeepMask*>(p); });
}

// All three conversions finish before any reference is released into the tuple, so a failure in a
// later one leaves the earlier arrays owned by their Ref objects.
PyObject* peak_tuple(PeakList&& p) {
    bind::Ref scans = bind::Ref::steal(bind::to_array(std::move(p.scans)));
    bind::Ref peaks = bind::Ref::steal(bind::to_array(std::move(p.peaks)));
    bind::Ref scores = bind::Ref::steal(bind::to_array(std::move(p.scores)));
    return bind::tuple({scans.release(), peaks.release(), scores.release()});
}

PyObject* mass_to_mz(bind::Args& a) {
    const double mass = a.f64("monoisotopic_mass");
    // The charge becomes a double before any arithmetic, so charge 0 follows floating-point rules
    // and cannot cause an integer division fault.
    const double z = static_cast<double>(a.i64("charge"));
    const double proton = a.f64("mass_proton");
    return bind::to_py((mass + proton * z) / z);
}
constexpr char kMassToMzDoc[] =
    "mass_to_mz(monoisotopic_mass, charge, mass_proton)\n--\n\n"
    "Convert a neutral monoisotopic mass to m/z.\n\n"
    "Computes ``(monoisotopic_mass + mass_proton * charge) / charge`` in float64.\n\n"
    "Parameters\n----------\n"
    "monoisotopic_mass : float\n    Neutral monoisotopic mass.\n"
    "charge : int\n    Charge state (0 gives inf or NaN).\n"
    "mass_proton : float\n    Proton mass; the Python layer passes ``MASS_PROTON``.\n\n"
    "Returns\n-------\nfloat\n    The m/z value.";

// Inverse of mass_to_mz up to rounding, for a non-zero charge: m/z 501.00727646677 at charge 2
// with proton mass 1.00727646677 gives back 1000.
PyObject* mz_to_mass(bind::Args& a) {
    const double mz = a.f64("mz");
    const double z = static_cast<double>(a.i64("charge"));
    const double proton = a.f64("mass_proton");
    return bind::to_py(mz * z - proton * z);
}
constexpr char kMzToMassDoc[] =
    "mz_to_mass(mz, charge, mass_proton)\n--\n\n"
    "Convert an m/z value to a neutral monoisotopic mass.\n\n"
    "Computes ``mz * charge - mass_proton * charge`` in float64.\n\n"
    "Parameters\n----------\n"
    "mz : float\n    The m/z value.\n"
    "charge : int\n    Charge state.\n"
    "mass_proton : float\n    Proton mass; the Python layer passes ``MASS_PROTON``.\n\n"
    "Returns\n-------\nfloat\n    The neutral monoisotopic mass.";

// Per-row mean (and, for the standard deviation, the population deviation):
// sequential f64 sums from -0.0 in column order.
template <bool Std>
PyObject* row_statistic(bind::Args& a) {
    auto x = a.read<double, 2>("array");
    const int64_t rows = x.shape[0], cols = x.shape[1];
    // Raised only when there are rows to reduce; an array with no rows returns an empty result
    // even if it also has no columns.
    if (rows > 0 && cols == 0) throw bind::Error(bind::ErrorKind::ZeroDivision, "division by zero");
    std::vector<double> out(static_cast<size_t>(rows));
    // Sized only when there is a row: no rows give an empty result whatever
    // the column count.
    std::vector<double> row;
    const double c = static_cast<double>(cols);
    for (int64_t r = 0; r < rows; ++r) {
        if (r == 0) row.resize(static_cast<size_t>(cols));
        // Copies the row through the view's strides into a contiguous buffer, which both the mean
        // and the deviation pass then read.
        for (int64_t k = 0; k < cols; ++k) row[k] = x(r, k);
        // Negative zero is the exact additive identity: a row holding only -0.0 keeps its sign,
        // which a start at +0.0 would lose.
        double sum = -0.0;
        for (double v : row) sum += v;
        const double mean = sum / c;
        if constexpr (Std) {
            double sq = -0.0;
            // A second pass around the finished mean. For the row 1, 3 the mean is 2, the squares
            // sum to 2, and sqrt(2 / 2) gives 1.
            for (double v : row) sq += (v - mean) * (v - mean);
            out[r] = std::sqrt(sq / c);
        } else {
            out[r] = mean;
        }
    }
    return bind::to_array(std::move(out));
}
constexpr char kAmean1Doc[] =
    "amean1(array)\n--\n\n"
    "Mean of each row of a 2-D array.\n\n"
    "The reduction is done in float64 whatever the caller's dtype (the Python layer\n"
    "casts the result back).\n\n"
    "Parameters\n----------\n"
    "array : numpy.ndarray\n    2-D float64 array.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    1-D float64 array, one mean per row.\n\n"
    "Raises\n------\nZeroDivisionError\n    If the rows are empty.";
constexpr char kAstd1Doc[] =
    "astd1(array)\n--\n\n"
    "Population standard deviation of each row of a 2-D array.\n\n"
    "The reduction is done in float64 whatever the caller's dtype (the Python layer\n"
    "casts the result back); the divisor is the row length.\n\n"
    "Parameters\n----------\n"
    "array : numpy.ndarray\n    2-D float64 array.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    1-D float64 array, one standard deviation per row.\n\n"
    "Raises\n------\nZeroDivisionError\n    If the rows are empty.";

// The letter is validated before the table argument is read, so a bad letter is reported ahead of
// a bad table.
PyObject* get_aa_mass(bind::Args& a) {
    // One code point, read from the str itself (any code point, surrogates included).
    PyObject* obj = a.object("aa");
    if (!PyUnicode_Check(obj)) (void)a.str("aa");  // the converter's TypeError
    // The length counts code points, so both an empty string and a longer one such as "AB" are
    // rejected.
    if (PyUnicode_GetLength(obj) != 1) {
        // The Python exception is set first, the note is then added to it, and PyErrorSet only
        // signals that an error is already pending.
        PyErr_SetString(PyExc_ValueError, "expected a string of length 1");
        bind::add_processing_note("aa");
        throw bind::PyErrorSet();
    }
    const Py_UCS4 k = PyUnicode_ReadChar(obj, 0);
    auto masses = a.read<double, 1>("aa_masses");
    const auto table = masses.span();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 'A' is code point 65 and maps to index 1, 'Z' to 26, so a table needs 27 entries to cover
    // the alphabet; letters past the end of a shorter one give NaN.
    if (table.empty() || k < 'A' || k > 'Z' || static_cast<size_t>(k - 64) >= table.size()) return bind::to_py(nan);
    return bind::to_py(table[static_cast<size_t>(k - 64)]);
}
constexpr char kGetAaMassDoc[] =
    "get_aa_mass(aa, aa_masses)\n--\n\n"
    "Residue mass of one amino-acid letter.\n\n"
    "Parameters\n----------\n"
    "aa : str\n    One character.\n"
    "aa_masses : numpy.ndarray\n"
    "    1-D float64 table, the Python layer's ``AA_MASSES``, with 'A' at index 1\n"
    "    (index = code point - 64).\n\n"
    "Returns\n-------\nfloat\n"
    "    The table mass; NaN outside A-Z, past the end of the table, or for a NaN table mass.";

PyObject* construct_isotope_mzs(bind::Args& a) {
    const double mono_mz = a.f64("mono_mz");
    const int64_t charge = a.i64("charge");
    const uint64_t n = a.u64("n_isotopes");
    const double delta = a.f64("delta_c12_c13");
    return bind::to_array(construct_isotope_mzs_values(mono_mz, charge, n, delta));
}
constexpr char kConstructIsotopeMzsDoc[] = "construct_isotope_mzs(mono_mz, charge, n_isotopes, delta_c12_c13)\n--\n\n";

PyObject* get_scan_indices(bind::Args& a) {
    const double start = a.f64("mobility_start");
    const double stop = a.f64("mobility_stop");
    auto mobilities = a.read<float, 1>("mobilities");
    const int64_t scan_max_index = a.i64("scan_max_index");
    const int64_t optimize_size = a.i64("optimize_size");
    const auto r = get_scan_indices_values(start, stop, mobilities.span(), scan_max_index, optimize_size);
    // The upper scan comes first in the tuple, in the order the core returns it.
    return bind::tuple({bind::to_py(r.first), bind::to_py(r.second)});
}
constexpr char kGetScanIndicesDoc[] =
    "get_scan_indices(mobility_start, mobility_stop, mobilities, scan_max_index, optimize_size=16)\n--\n\n";

PyObject* join_close_peaks(bind::Args& a) {
    auto scans = a.read<int64_t, 1>("peak_scans");
    auto cycles = a.read<int64_t, 1>("peak_cycles");
    auto scores = a.read<double, 1>("peak_scores");
    const int64_t scan_tolerance = a.i64("scan_tolerance");
    const int64_t cycle_tolerance = a.i64("cycle_tolerance");
    // The spans refer to data held through the three views above, which therefore stay alive as
    // locals until the core returns.
    const auto s = scans.span();
    const auto c = cycles.span();
    const auto v = scores.span();
    return mask_array(join_close_peaks_core(s, c, v, scan_tolerance, cycle_tolerance));
}
constexpr char kJoinClosePeaksDoc[] =
    "join_close_peaks(peak_scans, peak_cycles, peak_scores, scan_tolerance, cycle_tolerance)\n--\n\n";

// Both tables are opened for writing because the core changes them. Afterwards a row flagged 1
// holds its merged limits, while a row flagged 0 still has its original ones.
PyObject* join_overlapping_candidates(bind::Args& a) {
    auto scan_limits = a.write<int32_t, 2>("scan_limitses");
    auto cycle_limits = a.write<int32_t, 2>("cycle_limitses");
    const double p_scan = a.f64("p_scan_overlap");
    const double p_cycle = a.f64("p_cycle_overlap");
    return mask_array(join_overlapping_candidates_core(scan_limits, cycle_limits, p_scan, p_cycle));
}
constexpr char kJoinOverlappingCandidatesDoc[] =
    "join_overlapping_candidates(scan_limitses, cycle_limitses, p_scan_overlap=0.01, p_cycle_overlap=0.6)\n--\n\n";

// One body serves both Python functions. The one-axis form still takes a 2-D array, and its
// returned scans are all 0.
template <bool BothAxes>
PyObject* find_peaks(bind::Args& a) {
    auto scores = a.read<double, 2>("scores");
    const uint64_t top_n = a.u64("top_n");
    return peak_tuple(find_peaks_core(scores, top_n, BothAxes));
}
constexpr char kFindPeaks1dDoc[] =
    "find_peaks_1d(scores, top_n=3)\n--\n\n"
    "Local maxima over row 0 of `scores`, the top `top_n` by intensity.";
constexpr char kFindPeaks2dDoc[] =
    "find_peaks_2d(scores, top_n=3)\n--\n\n"
    "Local maxima of `scores` peaking along both axes, the top `top_n` by intensity.";

}  // namespace

void init_ms_module(bind::Module& m) {
    m.def<mass_to_mz>(kMassToMzDoc);
    m.def<mz_to_mass>(kMzToMassDoc);
    // The names amean1 and astd1 appear only in the first line of their doc strings, since both
    // come from one template. That signature line must therefore stay in step with the name Python
    // callers use; the same holds for find_peaks_1d and find_peaks_2d.
    m.def<row_statistic<false>>(kAmean1Doc);
    m.def<row_statistic<true>>(kAstd1Doc);
    m.def<get_aa_mass>(kGetAaMassDoc);
    m.def<construct_isotope_mzs>(kConstructIsotopeMzsDoc);
    m.def<get_scan_indices>(kGetScanIndicesDoc);
    m.def<join_close_peaks>(kJoinClosePeaksDoc);
    m.def<join_overlapping_candidates>(kJoinOverlappingCandidatesDoc);
    m.def<find_peaks<false>>(kFindPeaks1dDoc);
    m.def<find_peaks<true>>(kFindPeaks2dDoc);
}
