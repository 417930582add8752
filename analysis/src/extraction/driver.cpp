// The extraction driver: candidate routing between selection and extraction,
// the per-candidate query, and `parallel_extract` on both roads.
#include "extraction/driver.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "candidate_batch.hpp"
#include "extraction/kernels.hpp"
#include "precursor_batch.hpp"
#include "extraction/n_glyco.hpp"
#include "extraction/tims.hpp"
#include "pool.hpp"
#include "psm_output.hpp"
#include "xic_loader.hpp"

namespace {

// ---------------------------------------------------------------------------
// Candidate routing: which candidates to extract, the library row of each, and
// its row in the coming PsmOutput.

struct RoutingInputs {
    // The length of candidate_scores is the reference the other candidate columns and both output
    // buffers are checked against; the per-precursor columns are checked against precursor_indices
    // instead.
    std::span<const float> candidate_scores;
    std::span<const uint32_t> candidate_precursor_indices;
    size_t n_candidate_ranks = 0;  // only lengths of these three are checked
    std::span<const uint32_t> precursor_indices;
    size_t n_precursor_elution_group_indices = 0;
    size_t n_precursor_decoys = 0;
    // Caller-owned buffers, written in place and indexed by candidate position. They may be longer
    // than the candidate list, and entries of candidates that are not kept are left as they were.
    std::span<int64_t> precursor_row_indices_out;
    std::span<int64_t> output_indices_out;
};

// The two vectors run in parallel: entry k describes the candidate whose output_indices_out value
// is k.
struct RoutedCandidates {
    std::vector<int64_t> positions;  // kept candidates, ascending
    std::vector<float> scores;
};

// Returns the message instead of raising, so the checks can be chained and the binding function
// decides how to report. With lengths 3 and 4 it yields, for example, "candidate_ranks length (3)
// must match candidate_scores length (4)".
std::optional<std::string> check_length_match(std::string_view name1, size_t len1, size_t len2,
                                              std::string_view name2) {
    if (len1 == len2) return std::nullopt;
    return fmt::format("{} length ({}) must match {} length ({})", name1, len1, name2, len2);
}

// The six length checks in order; the first failing message.
std::optional<std::string> check_routing_lengths(const RoutingInputs& in) {
    const size_t c = in.candidate_scores.size();
    if (auto m = check_length_match("candidate_precursor_indices", in.candidate_precursor_indices.size(), c,
                                    "candidate_scores"))
        return m;
    if (auto m = check_length_match("candidate_ranks", in.n_candidate_ranks, c, "candidate_scores")) return m;
    const size_t p = in.precursor_indices.size();
    if (auto m = check_length_match("precursor_elution_group_indices", in.n_precursor_elution_group_indices, p,
                                    "precursor_indices"))
        return m;
    if (auto m = check_length_match("precursor_decoys", in.n_precursor_decoys, p, "precursor_indices")) return m;
    // The output buffers need a minimum capacity rather than an exact length. It is measured
    // against the number of candidates, not of kept ones, because the walk writes at the
    // candidate's own position.
    if (in.precursor_row_indices_out.size() < c)
        return fmt::format("precursor_row_indices_out capacity ({}) must be at least candidate length ({})",
                           in.precursor_row_indices_out.size(), c);
    if (in.output_indices_out.size() < c)
        return fmt::format("output_indices_out capacity ({}) must be at least candidate length ({})",
                           in.output_indices_out.size(), c);
    return std::nullopt;
}

// Keeps the candidates scoring strictly above threshold and writes their
// routing entries; an identifier missing from precursor_indices stops the walk
// and is returned (the entries written before it stay written).
std::variant<RoutedCandidates, uint32_t> prepare_extraction_candidates_core(const RoutingInputs& in,
                                                                            float threshold) {
    // Identifier -> row; a repeated identifier maps to its last row.
    std::unordered_map<uint32_t, uint64_t> rows;
    // Sized for the case without repeated identifiers, so filling the map does not rehash on the
    // way.
    rows.reserve(in.precursor_indices.size());
    // Assignment overwrites, which is what makes the last row win: identifiers [7, 9, 7] leave 7
    // mapped to row 2 and 9 to row 1.
    for (size_t j = 0; j < in.precursor_indices.size(); ++j) rows[in.precursor_indices[j]] = j;

    RoutedCandidates out;
    const size_t c = in.candidate_scores.size();
    for (size_t i = 0; i < c; ++i) {
        const float s = in.candidate_scores[i];
        if (!(s > threshold)) continue;  // strict; NaN never passes
        bind::check_index(i, in.candidate_precursor_indices.size());
        const uint32_t id = in.candidate_precursor_indices[i];
        // The lookup comes after the threshold test, so an unknown identifier on a candidate that
        // scores too low goes unnoticed and does not stop the walk.
        const auto it = rows.find(id);
        if (it == rows.end()) return id;
        bind::check_index(i, in.precursor_row_indices_out.size());
        bind::check_index(i, in.output_indices_out.size());
        in.precursor_row_indices_out[i] = static_cast<int64_t>(it->second);
        // The size before the push is the next free output row, which keeps output rows dense.
        // Scores [0.5, -1, 2] with threshold 0 write 0 at position 0 and 1 at position 2, while
        // position 1 stays untouched.
        in.output_indices_out[i] = static_cast<int64_t>(out.positions.size());
        out.positions.push_back(static_cast<int64_t>(i));
        out.scores.push_back(s);
    }
    return out;
}

// ---------------------------------------------------------------------------
// The extraction batch: whole columns of the two batch records, borrowed for
// the call; `valid_indices` selects the candidates.

struct ExtractBatch {
    // Candidate columns.
    std::span<const int64_t> output_indices;
    // Candidate columns are indexed by candidate position, the values found in valid_indices, and
    // not by output row.
    std::span<const uint8_t> ranks;
    std::span<const int64_t> scan_starts, scan_stops, scan_centers;
    // The columns of the road not taken stay empty spans, so code shared by both roads has to test
    // the road before indexing them, as first_query does.
    std::span<const float> rt_starts, rt_stops, rt_centers;                     // retention-time road
    std::span<const int64_t> rt_start_indices, rt_stop_indices, rt_center_indices;  // ion-mobility road
    // The link between the two halves of the batch: the value at a candidate's position is the
    // index into every per-precursor and ragged column below.
    std::span<const int64_t> precursor_row_indices;
    // Per-precursor columns.
    std::span<const int32_t> charges;
    std::span<const double> precursor_mzs;
    std::span<const uint32_t> precursor_indices;
    std::span<const int64_t> precursor_n_aas;
    std::span<const int64_t> precursor_quant_window_indices;  // retention-time road
    // Ragged columns, one slice per precursor.
    std::vector<std::span<const float>> isotopes;
    // Outer index is the precursor row, inner index the fragment. The five fragment columns are
    // read side by side by library_fragments, so entry j of each must describe the same fragment.
    std::vector<std::span<const double>> theoretical_fragment_mzs, fragment_mzs;
    std::vector<std::span<const float>> fragment_ints;
    std::vector<std::span<const int32_t>> fragment_ids;
    std::vector<std::span<const uint8_t>> fragment_cardinality;
};

// Decides which columns are borrowed and whether the first query carries retention times; each
// road has its own batch validator and its own task function.
enum class Road { RetentionTime, IonMobility };

// Column positions in the records (see candidate_batch.hpp, precursor_batch.hpp).
enum CandidateColumn { kCPrecursorIndices, kCRanks, kCScores, kCScanCenters, kCScanStarts, kCScanStops,
                       kCRtCenters, kCRtStarts, kCRtStops, kCPrecursorRowIndices, kCOutputIndices };
// The values index prec.scalars directly, so their order has to follow the record. kPRts and
// kPMobilities are not read in BatchBorrows, yet dropping them would shift the positions of the
// columns after them.
enum PrecursorColumn { kPCharges, kPRts, kPMobilities, kPMzs, kPIndices, kPNAas, kPQuantWindowIndices };

// Borrows the batch columns a road reads, in the road's order (a ragged
// column's cells in one go), then takes each as a contiguous slice (TypeError
// for a column that is not).
class BatchBorrows {
public:
    // Works in two passes: first each column is borrowed with its element type, then the views are
    // turned into spans. A column that cannot be borrowed is therefore reported before an earlier
    // one that is merely not contiguous. The views are locals while the spans live on in `batch`,
    // so `batch` must not be used beyond the call that `a` belongs to.
    BatchBorrows(bind::Args& a, const CandidateBatchArrays& c, const PrecursorBatchState& prec, Road road) : a_(a) {
        auto i64 = [&](int col) { return read<int64_t>(c.columns[col].get()); };
        auto output_indices = i64(kCOutputIndices);
        auto ranks = read<uint8_t>(c.columns[kCRanks].get());
        auto scan_starts = i64(kCScanStarts), scan_stops = i64(kCScanStops), scan_centers = i64(kCScanCenters);
        bind::View<const float, 1> rt_starts, rt_stops, rt_centers;
        bind::View<const int64_t, 1> rt_start_indices, rt_stop_indices, rt_center_indices;
        // Just one of the two sets of time columns is borrowed; the other views stay
        // default-constructed and are not turned into spans further down.
        if (road == Road::RetentionTime) {
            rt_starts = read<float>(c.columns[kCRtStarts].get());
            rt_stops = read<float>(c.columns[kCRtStops].get());
            rt_centers = read<float>(c.columns[kCRtCenters].get());
        } else {
            // Tested before the optional is dereferenced below. A retention-time batch passed
            // together with a cycle matrix ends here with a ValueError that tells the caller how
            // to build the right one.
            if (!c.ion_mobility)
                bind::value_error(
                    "this kernel requires an ion-mobility CandidateBatch (rt_start_indices missing); build it with "
                    "CandidateBatch(n_candidates, ion_mobility=True)");
            // The record stores centre, start, stop at positions 0, 1, 2, while the borrow order
            // is start, stop, centre; the indices are deliberately not ascending.
            rt_start_indices = read<int64_t>((*c.ion_mobility)[1].get());
            rt_stop_indices = read<int64_t>((*c.ion_mobility)[2].get());
            rt_center_indices = read<int64_t>((*c.ion_mobility)[0].get());
        }
        auto rows = i64(kCPrecursorRowIndices);
        auto charges = read<int32_t>(prec.scalars[kPCharges].get());
        auto mzs = read<double>(prec.scalars[kPMzs].get());
        auto ids = read<uint32_t>(prec.scalars[kPIndices].get());
        auto n_aas = read<int64_t>(prec.scalars[kPNAas].get());
        bind::View<const int64_t, 1> quant;
        // The quantification window column is borrowed on the retention-time road alone, because
        // the ion-mobility task does not read it.
        if (road == Road::RetentionTime) quant = read<int64_t>(prec.scalars[kPQuantWindowIndices].get());
        auto isotopes = a.borrow_cells<float>(prec.jagged[kIsotopes]);
        auto theo = a.borrow_cells<double>(prec.jagged[kTheoreticalFragmentMzs]);
        auto frag_mzs = a.borrow_cells<double>(prec.jagged[kFragmentMzs]);
        auto frag_ints = a.borrow_cells<float>(prec.jagged[kFragmentInts]);
        auto frag_ids = a.borrow_cells<int32_t>(prec.jagged[kFragmentIds]);
        auto cards = a.borrow_cells<uint8_t>(prec.jagged[kFragmentCardinality]);

        ExtractBatch& b = batch;
        b.output_indices = output_indices.span();
        b.ranks = ranks.span();
        b.scan_starts = scan_starts.span();
        b.scan_stops = scan_stops.span();
        b.scan_centers = scan_centers.span();
        if (road == Road::RetentionTime) {
            b.rt_starts = rt_starts.span();
            b.rt_stops = rt_stops.span();
            b.rt_centers = rt_centers.span();
        } else {
            b.rt_start_indices = rt_start_indices.span();
            b.rt_stop_indices = rt_stop_indices.span();
            b.rt_center_indices = rt_center_indices.span();
        }
        b.precursor_row_indices = rows.span();
        b.charges = charges.span();
        b.precursor_mzs = mzs.span();
        b.precursor_indices = ids.span();
        b.precursor_n_aas = n_aas.span();
        if (road == Road::RetentionTime) b.precursor_quant_window_indices = quant.span();
        b.isotopes = std::move(isotopes).take();
        b.theoretical_fragment_mzs = std::move(theo).take();
        b.fragment_mzs = std::move(frag_mzs).take();
        b.fragment_ints = std::move(frag_ints).take();
        b.fragment_ids = std::move(frag_ids).take();
        b.fragment_cardinality = std::move(cards).take();
    }

    ExtractBatch batch;

private:
    template <class T>
    bind::View<const T, 1> read(PyObject* arr) {
        return a_.borrow_read<T, 1>(arr);
    }
    bind::Args& a_;
};

using Check = std::optional<std::string>;

// The candidate, its library row and its output row must be in range.
Check check_candidate_indices(const ExtractBatch& b, int64_t c, size_t n_candidates, size_t n_precursors,
                              size_t n_psm) {
    // Checked first because c indexes the two columns read next. The sign test must precede the
    // cast: a negative value would otherwise turn into a huge unsigned one. Both validators
    // compare the column lengths beforehand, so n_candidates bounds those columns too.
    if (c < 0 || static_cast<uint64_t>(c) >= n_candidates) return "valid_indices out of range [0, n_candidates)";
    const int64_t p = b.precursor_row_indices[static_cast<size_t>(c)];
    if (p < 0 || static_cast<uint64_t>(p) >= n_precursors) return "precursor_row_indices out of range [0, n_precursors)";
    // n_psm is the number of valid indices, since the output gets one row for each. Three valid
    // indices allow rows 0 to 2. Two candidates naming the same row are not refused; the later one
    // in slot order then owns the row.
    const int64_t o = b.output_indices[static_cast<size_t>(c)];
    if (o < 0 || static_cast<uint64_t>(o) >= n_psm) return "output_indices out of range [0, n_psm)";
    return std::nullopt;
}

// The ragged columns hold one slice per precursor, and the output's fragment
// width (max(top_k_fragments, 0)) holds top_k_fragments, compared as unsigned.
Check check_extract_batch_shapes(const ExtractBatch& b, size_t n_precursors, int64_t top_k_fragments,
                                 uint64_t psm_fragment_columns) {
    // Compares the number of slices only, not the lengths of the slices themselves.
    for (size_t n : {b.isotopes.size(), b.theoretical_fragment_mzs.size(), b.fragment_mzs.size(),
                     b.fragment_ints.size(), b.fragment_ids.size(), b.fragment_cardinality.size()})
        if (n != n_precursors) return "all ragged precursor columns must have length charges.len()";
    // The unsigned comparison is what refuses a negative top_k_fragments: for -1 the output width
    // is max(-1, 0) = 0, while the cast gives 2^64 - 1, so 0 is smaller and the message is
    // returned. For 0 both sides are 0 and the check passes.
    if (psm_fragment_columns < static_cast<uint64_t>(top_k_fragments))
        return "psm fragment arrays must have at least top_k_fragments columns";
    return std::nullopt;
}

// Compares every length with the first one. An empty list counts as equal, since the loop body
// that reads the first element is not entered.
bool same_length(std::initializer_list<size_t> lens) {
    for (size_t n : lens)
        if (n != *lens.begin()) return false;
    return true;
}

// Column lengths are compared before the per-candidate loop, because that loop indexes the columns
// without bounds checks of its own. Only candidates named in valid_indices are examined, so the
// routing entries of candidates that were not kept may hold anything.
Check validate_rt_extract_batch(const ExtractBatch& b, std::span<const int64_t> valid_indices, int64_t top_k_fragments) {
    const size_t nc = b.output_indices.size();
    if (!same_length({nc, b.ranks.size(), b.scan_starts.size(), b.scan_stops.size(), b.scan_centers.size(),
                      b.rt_starts.size(), b.rt_stops.size(), b.rt_centers.size(), b.precursor_row_indices.size()}))
        return "all candidate columns must have equal length";
    const size_t np = b.charges.size();
    if (!same_length({np, b.precursor_mzs.size(), b.precursor_indices.size(), b.precursor_n_aas.size(),
                      b.precursor_quant_window_indices.size()}))
        return "all per-precursor arrays must have length charges.len()";
    if (auto m = check_extract_batch_shapes(b, np, top_k_fragments, static_cast<uint64_t>(std::max<int64_t>(top_k_fragments, 0))))
        return m;
    for (int64_t c : valid_indices)
        if (auto m = check_candidate_indices(b, c, nc, np, valid_indices.size())) return m;
    return std::nullopt;
}

// Sizes of the axes that the ion-mobility columns index: the reference retention times, the
// mobilities and the scan axis of the cycle array. The last two are kept apart because a scan stop
// has to fit both.
struct ImExtents {
    size_t n_rt, n_mobilities, n_scans;
};

// Goes further than the retention-time validator: here frames and scans are indices into arrays,
// so their ranges are checked as well before a task may use them.
Check validate_im_extract_batch(const ExtractBatch& b, std::span<const int64_t> valid_indices, int64_t top_k_fragments,
                                const ImExtents& ext) {
    const size_t nc = b.output_indices.size();
    if (!same_length({nc, b.ranks.size(), b.scan_starts.size(), b.scan_stops.size(), b.scan_centers.size(),
                      b.rt_start_indices.size(), b.rt_stop_indices.size(), b.rt_center_indices.size(),
                      b.precursor_row_indices.size()}))
        return "all candidate columns must have equal length";
    const size_t np = b.charges.size();
    if (!same_length({np, b.precursor_mzs.size(), b.precursor_indices.size(), b.precursor_n_aas.size()}))
        return "all per-precursor arrays must have length charges.len()";
    if (auto m = check_extract_batch_shapes(b, np, top_k_fragments, static_cast<uint64_t>(std::max<int64_t>(top_k_fragments, 0))))
        return m;
    // Range test for an index that addresses an element: with n = 5 it accepts 0 to 4.
    const auto below = [](int64_t v, size_t n) { return v >= 0 && static_cast<uint64_t>(v) < n; };
    // Range test for an exclusive stop: with n = 5 it accepts 1 to 5. A stop of 0 fails even when
    // the start is 0 too.
    const auto within = [](int64_t v, size_t n) { return v >= 1 && static_cast<uint64_t>(v) <= n; };
    for (int64_t c : valid_indices) {
        if (auto m = check_candidate_indices(b, c, nc, np, valid_indices.size())) return m;
        const auto i = static_cast<size_t>(c);
        // Start and stop may be equal as long as the stop is at least 1, so an empty frame range
        // such as [3, 3) passes. The centre has to lie on the time axis but is not compared with
        // start and stop.
        if (!below(b.rt_center_indices[i], ext.n_rt) || !below(b.rt_start_indices[i], ext.n_rt) ||
            !within(b.rt_stop_indices[i], ext.n_rt) || b.rt_stop_indices[i] < b.rt_start_indices[i])
            return "frame index columns out of range [0, rts.len())";
        const int64_t start = b.scan_starts[i], stop = b.scan_stops[i];
        // The stop is held against both the mobility axis and the scan axis of the cycle; with 900
        // mobilities and 800 cycle scans, a stop of 850 is refused. The centre is not required to
        // fall between start and stop.
        if (!below(start, ext.n_mobilities) || stop < start || !within(stop, ext.n_mobilities) ||
            static_cast<uint64_t>(stop) > ext.n_scans || !below(b.scan_centers[i], ext.n_mobilities))
            return "scan (mobility) index columns out of range";
    }
    return std::nullopt;
}

// Turns a failed check into a Python ValueError by throwing; an empty optional passes through. The
// first failing call ends the run, so the order of these calls decides which message the user
// sees.
void raise_check(Check&& m) {
    if (m) bind::value_error(std::move(*m));
}

// ---------------------------------------------------------------------------
// The extraction query of one candidate

struct PreparedCandidate {
    // The first four fields are filled for each candidate, valid or not, because a rejected
    // candidate still writes its identity into its output row.
    int64_t output_index = 0;
    uint32_t precursor_index = 0;
    uint8_t rank = 0;
    uint8_t n_aas = 0;
    // While this is false the fields below keep their defaults, so callers must test it before
    // using the scan range, the isotopes or the fragments.
    bool is_valid = false;
    int64_t scan_start = 0, scan_stop = 0, scan_center = 0;
    float rt_start = 0.0f, rt_stop = 0.0f, rt_observed = 0.0f;
    std::vector<float> isotope_ints;
    std::vector<double> isotope_mzs;
    // Owned columns, not spans. The query therefore survives the temporary backbone selection it
    // may have been built from, but spans taken from it are valid only as long as the query lives.
    FragmentColumns fragments;
    double mz_lower = 0.0, mz_upper = 0.0;
};

// first_query fills this by position. Neighbouring fields share a type, so reordering them, for
// instance scan_start and scan_stop, would still compile and silently swap values.
struct CandidateIdentity {
    int64_t output_index;
    uint8_t rank;
    int64_t scan_start, scan_stop, scan_center;
    float rt_start, rt_stop, rt_observed;
    uint32_t precursor_index;
    int64_t charge;
    double precursor_mz;
    int64_t n_aas;
};

// The settings that are the same for all candidates of one call.
struct QueryParams {
    int64_t top_k_isotopes, top_k_fragments;
    bool exclude_shared_ions;
    double delta_mz;
};

// Builds the query in stages and returns early when one fails. The identity is set first, so
// either early return still yields a usable rejected row with is_valid false.
PreparedCandidate prepare_extract_candidate_core(const CandidateIdentity& id, std::span<const float> isotopes,
                                                 const FragmentSpans& fragments, const QueryParams& q) {
    PreparedCandidate p;
    p.output_index = id.output_index;
    p.precursor_index = id.precursor_index;
    p.rank = id.rank;
    // Keeps the low eight bits, the width of the output column: 300 becomes 44 and -1 becomes 255.
    // The feature kernels do not use this value; the tasks hand them the full count from the
    // batch.
    p.n_aas = static_cast<uint8_t>(static_cast<uint64_t>(id.n_aas));
    // Without isotopes there is no ladder to build, so the candidate stays invalid; this is a
    // rejection, not an error.
    if (isotopes.empty()) return p;
    IsotopeLadder ladder = isotope_ladder(isotopes, id.charge, id.precursor_mz, q.top_k_isotopes);
    auto [ok, kept] = filter_fragments_core(fragments, q.exclude_shared_ions, q.top_k_fragments, 3);
    // When the filter reports failure, its fragments are dropped and the candidate is rejected
    // with its identity alone.
    if (!ok) return p;
    // Works on the complete ladder, so it has to run before the intensities and m/z values are
    // moved out of it below.
    set_ladder_span(ladder, q.delta_mz);
    p.is_valid = true;
    p.scan_start = id.scan_start;
    p.scan_stop = id.scan_stop;
    p.scan_center = id.scan_center;
    p.rt_start = id.rt_start;
    p.rt_stop = id.rt_stop;
    p.rt_observed = id.rt_observed;
    p.isotope_ints = std::move(ladder.ints);
    p.isotope_mzs = std::move(ladder.mzs);
    p.fragments = std::move(kept);
    p.mz_lower = ladder.mz_lower;
    p.mz_upper = ladder.mz_upper;
    return p;
}

// Arguments are converted in the order of the Python signature, so with several bad arguments the
// leftmost one is reported. Keep the order of these lines in step with the signature in the doc
// string.
PyObject* prepare_extract_candidate(bind::Args& a) {
    CandidateIdentity id;
    id.output_index = a.i64("output_index");
    id.rank = a.u8("rank");
    id.scan_start = a.i64("scan_start");
    id.scan_stop = a.i64("scan_stop");
    id.scan_center = a.i64("scan_center");
    id.rt_start = a.f32("rt_start");
    id.rt_stop = a.f32("rt_stop");
    id.rt_observed = a.f32("rt_observed");
    id.precursor_index = a.u32("precursor_index");
    id.charge = a.i64("charge");
    id.precursor_mz = a.f64("precursor_mz");
    id.n_aas = a.i64("n_aas");
    auto isotopes = a.read<float, 1>("isotopes");
    auto theo = a.read<double, 1>("theoretical_fragment_mzs");
    auto mzs = a.read<double, 1>("fragment_mzs");
    auto ints = a.read<float, 1>("fragment_ints");
    auto ids = a.read<int32_t, 1>("fragment_ids");
    auto cards = a.read<uint8_t, 1>("fragment_cardinality");
    QueryParams q;
    q.top_k_isotopes = a.i64("top_k_isotopes");
    q.top_k_fragments = a.i64("top_k_fragments");
    q.exclude_shared_ions = a.boolean("exclude_shared_ions");
    q.delta_mz = a.f64("delta_mz");
    const auto iso = isotopes.span();
    const FragmentSpans frags{theo.span(), mzs.span(), ints.span(), ids.span(), cards.span()};
    PreparedCandidate p = prepare_extract_candidate_core(id, iso, frags, q);
    FragmentColumns& f = p.fragments;
    // Returns seven items: identity flags, output and scan indices, retention times, isotope
    // intensities, isotope m/z, the five fragment columns and the m/z bounds. The arrays are moved
    // out of p, so p must not be read afterwards. An invalid candidate raises nothing; it comes
    // back with is_valid False, zeros and empty arrays.
    return bind::tuple({
        bind::tuple({bind::py_bool(p.is_valid), bind::to_py(p.precursor_index), bind::to_py(static_cast<int64_t>(p.rank)),
                     bind::to_py(static_cast<int64_t>(p.n_aas))}),
        bind::tuple({bind::to_py(p.output_index), bind::to_py(p.scan_start), bind::to_py(p.scan_stop),
                     bind::to_py(p.scan_center)}),
        bind::tuple({bind::to_py(p.rt_start), bind::to_py(p.rt_stop), bind::to_py(p.rt_observed)}),
        bind::to_array(std::move(p.isotope_ints)),
        bind::to_array(std::move(p.isotope_mzs)),
        bind::tuple({bind::to_array(std::move(f.theoretical_mzs)), bind::to_array(std::move(f.mzs)),
                     bind::to_array(std::move(f.intensities)), bind::to_array(std::move(f.fragment_ids)),
                     bind::to_array(std::move(f.cardinalities))}),
        bind::tuple({bind::to_py(p.mz_lower), bind::to_py(p.mz_upper)}),
    });
}
constexpr char kPrepareExtractCandidateDoc[] =
    "prepare_extract_candidate(output_index, rank, scan_start, scan_stop, scan_center, rt_start, rt_stop, "
    "rt_observed, precursor_index, charge, precursor_mz, n_aas, isotopes, theoretical_fragment_mzs, fragment_mzs, "
    "fragment_ints, fragment_ids, fragment_cardinality, top_k_isotopes, top_k_fragments, exclude_shared_ions, "
    "delta_mz)\n--\n\n"
    "Native twin of `extraction.xic._prepare_extract_candidate`: the extraction query of one candidate.";

// ---------------------------------------------------------------------------
// Per-candidate outcomes and their scatter into a PsmOutput

struct ExtractOutcome {
    // Rejected and Extracted both produce an output row, the first one marked invalid. Failed
    // produces none and turns the entire call into a ValueError.
    enum class Kind : uint8_t { Rejected, Extracted, Failed };
    int64_t output_index = 0;
    uint32_t precursor_index = 0;
    uint8_t rank = 0;
    uint8_t n_aas = 0;
    Kind kind = Kind::Rejected;
    // The writer looks at whether this is set, not at `kind`, to tell a valid row from a rejected
    // one, so the two have to agree.
    std::optional<ExtractResult> result;  // Extracted
    std::string error;                    // Failed

    // Copies the identity and leaves the kind at its default, Rejected. extracted() starts from
    // the same copy, so both outcomes name their row in the same way.
    static ExtractOutcome rejected(const PreparedCandidate& p) {
        ExtractOutcome o;
        o.output_index = p.output_index;
        o.precursor_index = p.precursor_index;
        o.rank = p.rank;
        o.n_aas = p.n_aas;
        return o;
    }
    static ExtractOutcome extracted(const PreparedCandidate& p, ExtractResult&& r) {
        ExtractOutcome o = rejected(p);
        o.kind = Kind::Extracted;
        o.result = std::move(r);
        return o;
    }
    // Carries no output index. That is harmless, because extract_in_blocks records the failure
    // before it would write the slot and skips writing from then on.
    static ExtractOutcome failed(std::string text) {
        ExtractOutcome o;
        o.kind = Kind::Failed;
        o.error = std::move(text);
        return o;
    }
};

// One PsmOutput column or matrix as a typed row-major buffer.
template <class T>
struct OutputColumn {
    // Points into the NumPy array's memory without owning a reference; the PsmWriter's arrays_
    // keep that memory alive.
    T* data = nullptr;
    uint64_t rows = 0, width = 1;

    OutputColumn(const bind::Ref& arr, bind::DType dtype, int ndim) {
        const bind::ArrayInfo info = bind::array_info(arr.get(), dtype, ndim);
        data = reinterpret_cast<T*>(info.data);
        rows = static_cast<uint64_t>(info.shape[0]);
        width = ndim == 2 ? static_cast<uint64_t>(info.shape[1]) : 1;
    }
    // Meant for one-dimensional columns: the index is the bare row number and the width is not
    // applied.
    T& at(uint64_t r) const {
        bind::check_index(r, rows);
        return data[r];
    }
    // Row r: the vector's elements in its first cells, zeros after them.
    void set_row(uint64_t r, const std::vector<T>& v) const {
        // One test covers the entire row write, so the copy and the fill below need no further
        // checks. A vector longer than the row is refused rather than cut.
        if (r >= rows || v.size() > width) bind::panic(kArrayOutOfBounds);
        // Row-major addressing. With width 6, row 2 and a vector of 4 values, cells 12 to 15
        // receive the values and cells 16 and 17 are zeroed.
        T* row = data + r * width;
        std::copy(v.begin(), v.end(), row);
        std::fill(row + v.size(), row + width, T{});
    }
};

// The PsmOutput of a call, allocated up front and written row by row.
class PsmWriter {
public:
    // Ties each typed column to a position in the array list made by create_psm_output_core.
    // Position, element type and number of dimensions must match what that function creates, so a
    // new or moved output array has to be changed in both places.
    PsmWriter(uint64_t n_psm, uint64_t n_features, uint64_t top_k)
        : arrays_(create_psm_output_core(n_psm, n_features, top_k)),
          valid_(arrays_[0], bind::DType::Bool, 1),
          precursor_indices_(arrays_[1], bind::DType::U32, 1),
          n_aas_(arrays_[2], bind::DType::U8, 1),
          ranks_(arrays_[3], bind::DType::U8, 1),
          quant_(arrays_[4], bind::DType::I32, 1),
          features_(arrays_[5], bind::DType::F32, 2),
          frag_precursors_(arrays_[6], bind::DType::U32, 2),
          theo_(arrays_[7], bind::DType::F64, 2),
          mzs_(arrays_[8], bind::DType::F64, 2),
          observed_(arrays_[9], bind::DType::F64, 2),
          heights_(arrays_[10], bind::DType::F32, 2),
          intensities_(arrays_[11], bind::DType::F32, 2),
          errors_(arrays_[12], bind::DType::F32, 2),
          correlations_(arrays_[13], bind::DType::F32, 2),
          ids_(arrays_[14], bind::DType::U32, 2) {}

    // The row the outcome names, reset to a fresh row first: the last outcome
    // naming a row owns all of it.
    void write(const ExtractOutcome& o) const {
        // The validators have already limited the index to the output rows; the cast is followed
        // by the bounds check in at(), where a negative value would show up as a huge one.
        const auto r = static_cast<uint64_t>(o.output_index);
        precursor_indices_.at(r) = o.precursor_index;
        ranks_.at(r) = o.rank;
        n_aas_.at(r) = o.n_aas;
        const ExtractResult* res = o.result ? &*o.result : nullptr;
        valid_.at(r) = res != nullptr;
        // A rejected row gets the marker constant here instead of 0, which could be read as a real
        // window index.
        quant_.at(r) = res ? res->quant_window_index : NO_FIXED_QUANT_WINDOW_INDEX;
        static const ExtractResult kFresh;  // a fresh row: zeros everywhere
        // Rejected outcomes run through the same set_row calls as extracted ones. If a row is
        // named twice and the later candidate is rejected, the features and fragments of the
        // earlier one are wiped.
        const ExtractResult& row = res ? *res : kFresh;
        features_.set_row(r, row.features);
        frag_precursors_.set_row(r, row.fragment_precursor_indices);
        theo_.set_row(r, row.theoretical_fragment_mzs);
        mzs_.set_row(r, row.fragment_mzs);
        observed_.set_row(r, row.fragment_mzs_observed);
        heights_.set_row(r, row.fragment_heights);
        intensities_.set_row(r, row.fragment_intensities);
        errors_.set_row(r, row.fragment_mass_errors);
        correlations_.set_row(r, row.fragment_correlations);
        ids_.set_row(r, row.fragment_ids);
    }

    // Moves the arrays into the Python object, so it may be called once, after the last write; the
    // column pointers must not be used through this writer afterwards.
    PyObject* finish() { return new_psm_output_object(std::move(arrays_)); }

private:
    // Has to stay the first member: members are initialised in declaration order, and the columns
    // below take their pointers from it.
    PsmOutputArrays arrays_;
    OutputColumn<bool> valid_;
    OutputColumn<uint32_t> precursor_indices_;
    OutputColumn<uint8_t> n_aas_, ranks_;
    OutputColumn<int32_t> quant_;
    OutputColumn<float> features_;
    OutputColumn<uint32_t> frag_precursors_;
    OutputColumn<double> theo_, mzs_, observed_;
    OutputColumn<float> heights_, intensities_, errors_, correlations_;
    OutputColumn<uint32_t> ids_;
};

// Candidates per block of extract_in_blocks: enough to keep every worker busy
// between two scatters, few enough that a block's result rows stay small.
constexpr size_t kExtractBlock = 4096;

// Runs one task per valid candidate on the pool in ordered blocks of slots and
// writes each block's outcomes into their rows, in slot order, before the next
// block runs, so that only one block of result rows is ever held. Which error
// wins does not depend on the blocks: a task fault (the lowest slot's) beats
// a Failed outcome, whose first in slot order becomes the ValueError of the
// call, which beats a fault while writing rows; on any of them nothing is
// returned, so the blocks after a Failed outcome only run their tasks.
template <class Task>
PyObject* extract_in_blocks(std::span<const int64_t> valid_indices, uint64_t n_features, int64_t top_k_fragments,
                            const Task& task) {
    // A negative fragment count is clamped to width 0 before the cast; cast directly, it would ask
    // for an enormous array. The validators apply the same clamp.
    PsmWriter out(valid_indices.size(), n_features, static_cast<uint64_t>(std::max<int64_t>(top_k_fragments, 0)));
    // With no valid index the block is empty, but then the loop below is not entered either.
    // Otherwise it has at least one slot, so stepping by block.size() makes progress. For 10000
    // indices the blocks hold 4096, 4096 and 1808 tasks.
    std::vector<ExtractOutcome> block(std::min(valid_indices.size(), kExtractBlock));
    std::optional<std::string> failure;
    std::exception_ptr write_fault;
    for (size_t start = 0; start < valid_indices.size(); start += block.size()) {
        const size_t n = std::min(block.size(), valid_indices.size() - start);
        // Each task assigns its own slot and nothing else in the block, so the workers need no
        // lock, and the result order does not depend on which thread finishes first.
        bind::parallel_for(n, [&](size_t i) {
            // One scratch per worker thread, reused by later tasks on that thread to save
            // allocations. It can still hold data from an earlier candidate, so a task must not
            // expect it to be empty.
            thread_local ExtractScratch scratch;
            block[i] = task(valid_indices[start + i], scratch);
        });
        for (size_t i = 0; i < n; ++i) {
            ExtractOutcome& o = block[i];
            // The scatter loop runs on the calling thread in slot order, which is why the first
            // failure seen is the one with the lowest slot, however the tasks were scheduled.
            // Later failures are ignored.
            if (!failure && o.kind == ExtractOutcome::Kind::Failed) failure = std::move(o.error);
            if (!failure && !write_fault) {
                try {
                    out.write(o);
                } catch (...) {
                    // Stored instead of thrown at once, because a Failed outcome in a later slot
                    // or block still takes precedence. After the first write fault no more rows
                    // are written.
                    write_fault = std::current_exception();
                }
            }
            o = ExtractOutcome{};  // the row's heap goes now, not with the block
        }
    }
    // Raised only after the last block, so a fault thrown by a task in a later block still wins.
    // The failure comes before the stored write fault to keep the documented order.
    if (failure) bind::value_error(std::move(*failure));
    if (write_fault) std::rethrow_exception(write_fault);
    return out.finish();
}

// ---------------------------------------------------------------------------
// parallel_extract: the per-call configuration and the retention-time road

struct ExtractConfig {
    // The spans borrow from the views in ExtractCall, and on the ion-mobility road also from the
    // local window list, so both must outlive the tasks. Members of the road not taken stay empty.
    std::span<const float> mobilities, rts;
    std::span<const int64_t> window_precursor_indices, window_indices;
    std::span<const int32_t> scan_indices;            // ion-mobility road
    std::span<const xic::CsrWindowView> csr_windows;  // ion-mobility road
    QueryParams query{};
    int64_t maximum_window_size = 0;
    double observation_importance_flatness_threshold = 0.0;
    uint64_t n_features = 0;
    bind::View<const float, 4> cycle;  // ion-mobility road
    uint64_t cycle_length = 0;
    double precursor_mz_tolerance = 0.0, fragment_mz_tolerance = 0.0;
    bind::View<const float, 2> mz_ranges;
    float ms2_detection_floor = 0.0f;
    bool use_all_fragments = false, has_ms1 = false;
};

// The single definition of a glyco fragment. backbone_fragments leaves out exactly the rows that
// count_glyco counts; a second, differing test would make the widened budget disagree with the
// rows removed from the first pass.
inline bool is_glyco_type(int32_t id) {
    const uint32_t t = fragment_type_of(id);
    return t == 9 || t == 10;
}

// Filled by position, and two of the columns are both spans of double: swapping the theoretical
// and the plain m/z would compile without a warning. The result borrows from the batch and copies
// nothing.
FragmentSpans library_fragments(const ExtractBatch& b, size_t p) {
    return {b.theoretical_fragment_mzs[p], b.fragment_mzs[p], b.fragment_ints[p], b.fragment_ids[p],
            b.fragment_cardinality[p]};
}

// The backbone rows (types other than 9 and 10), in library order.
FragmentColumns backbone_fragments(const FragmentSpans& f) {
    // Row numbers are collected in ascending order, which preserves the library order. Fragments
    // of types [1, 9, 2] keep rows 0 and 2.
    std::vector<uint64_t> keep;
    for (size_t j = 0; j < f.fragment_ids.size(); ++j)
        if (!is_glyco_type(f.fragment_ids[j])) keep.push_back(j);
    return gather_fragment_columns(f, keep);
}

size_t count_glyco(std::span<const int32_t> ids) {
    size_t n = 0;
    for (int32_t id : ids) n += is_glyco_type(id);
    return n;
}

// The query keeps fragment m/z in double precision while the loaders take single precision, so the
// first pass narrows them here just before the gather.
std::vector<float> to_f32(std::span<const double> v) {
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i]);
    return out;
}

// Sets feature columns 64-66, and 67-68 / 69-71 when they exist, to 0.
void clear_n_glyco_columns(std::vector<float>& f) {
    // The first three columns are required: a row with fewer than 67 features fails the index
    // check. The others are cleared by group, so with 70 columns 67 and 68 are zeroed but 69 is
    // left alone, and from 72 columns on all eight are zeroed.
    for (size_t c = 64; c <= 66; ++c) bind::check_index(c, f.size()), f[c] = 0.0f;
    if (f.size() >= 69) f[67] = f[68] = 0.0f;
    if (f.size() >= 72) f[69] = f[70] = f[71] = 0.0f;
}

// The first query of candidate c: with glyco over the backbone fragments only.
// The ion-mobility road carries no retention times in its query.
struct FirstQuery {
    // Library row of the precursor, kept because the tasks need it again for the residue count and
    // the second query.
    size_t p;
    FragmentSpans all;  // every library fragment of the precursor
    PreparedCandidate q;
};

FirstQuery first_query(const ExtractBatch& b, const ExtractConfig& cfg, bool glyco, size_t c, Road road) {
    // Indexed without a check: the validators have confirmed both the candidate index and the row
    // it leads to.
    const auto p = static_cast<size_t>(b.precursor_row_indices[c]);
    const bool rt = road == Road::RetentionTime;
    // The initialiser follows the field order of CandidateIdentity. The first part is indexed by
    // candidate c, the last four values by precursor row p.
    const CandidateIdentity id{b.output_indices[c], b.ranks[c], b.scan_starts[c], b.scan_stops[c], b.scan_centers[c],
                               rt ? b.rt_starts[c] : 0.0f, rt ? b.rt_stops[c] : 0.0f, rt ? b.rt_centers[c] : 0.0f,
                               b.precursor_indices[p], b.charges[p], b.precursor_mzs[p], b.precursor_n_aas[p]};
    const FragmentSpans all = library_fragments(b, p);
    // Dies when this function returns. That is fine because the prepared query owns the fragments
    // it kept; `all`, by contrast, refers to the batch and may be handed back to the caller.
    FragmentColumns backbone;
    if (glyco) backbone = backbone_fragments(all);
    return {p, all, prepare_extract_candidate_core(id, b.isotopes[p], glyco ? backbone.spans() : all, cfg.query)};
}

// The N-glycopeptide query: all fragments, the budget widened by the glyco ones.
std::optional<NGlycoQuery> second_query(const ExtractBatch& b, const ExtractConfig& cfg, size_t p,
                                        const FragmentSpans& all) {
    // Room for the glyco fragments is added on top, so they do not push backbone fragments out of
    // the selection: a limit of 12 with 5 glyco rows gives 17. The sum is made in unsigned
    // arithmetic, where it cannot overflow with undefined behaviour.
    const uint64_t budget =
        static_cast<uint64_t>(cfg.query.top_k_fragments) + static_cast<uint64_t>(count_glyco(all.fragment_ids));
    return prepare_n_glyco_candidate(b.isotopes[p], b.charges[p], b.precursor_mzs[p], cfg.query.top_k_isotopes, all,
                                     cfg.query.exclude_shared_ions, static_cast<int64_t>(budget), cfg.query.delta_mz);
}

// Whether the intensity channel (channel 0) of a gathered block is finite. A
// non-finite peak would fault the feature kernels' medians or turn the row
// into NaN, so its candidate is rejected instead of ending the call.
bool intensities_finite(const xic::CandidateBlock& block) {
    // Channels lie one after the other in the data, so dividing by their number gives the cells of
    // one channel: 600 values in 2 channels mean the first 300 are tested. A block without
    // channels skips the division and counts as finite.
    const size_t n = block.shape[0] > 0 ? block.data.size() / static_cast<size_t>(block.shape[0]) : 0;
    bool finite = true;
    for (size_t i = 0; i < n; ++i) finite &= std::isfinite(block.data[i]);
    return finite;
}

// Both blocks have to pass, since a single bad peak in either is enough to reject the candidate.
bool gather_finite(const xic::CandidateXics& x) {
    return intensities_finite(x.dense_precursors) && intensities_finite(x.dense_fragments);
}

// One retention-time task: the query, the gather, the feature row and, with
// glyco, the second pass. Load(rt_start, rt_stop, isotope_mzs, fragment_mzs,
// mz_lower, mz_upper) is the layout's candidate loader.
template <class Load>
ExtractOutcome run_extract_xic_task(const ExtractBatch& b, const ExtractConfig& cfg, const ExtractParams& params,
                                    bool glyco, int64_t c_signed, const Load& load, ExtractScratch& scratch) {
    const auto [p, all, q] = first_query(b, cfg, glyco, static_cast<size_t>(c_signed), Road::RetentionTime);
    // A candidate without a usable query is a normal result: its row keeps the identity and is
    // marked invalid, and no spectrum data is loaded.
    if (!q.is_valid) return ExtractOutcome::rejected(q);
    // With glyco the feature code sees at least one scan.
    const int64_t scan_stop =
        glyco ? std::max(q.scan_stop, static_cast<int64_t>(static_cast<uint64_t>(q.scan_start) + 1u)) : q.scan_stop;
    const std::vector<float> frag_mzs = to_f32(q.fragments.mzs);
    xic::CandidateXicsResult x = load(q.rt_start, q.rt_stop, q.isotope_mzs, frag_mzs, q.mz_lower, q.mz_upper);
    // A message from the loader ends the entire call, in contrast to unusable data, which merely
    // rejects this one candidate.
    if (auto* err = std::get_if<std::string>(&x)) return ExtractOutcome::failed(std::move(*err));
    const xic::CandidateXics& xics = std::get<xic::CandidateXics>(x);
    if (!gather_finite(xics)) return ExtractOutcome::rejected(q);

    // Holds views into xics and spans into q instead of copies, so those locals must stay alive
    // and unchanged until the feature kernel has returned.
    ExtractCandidate cand;
    cand.dense_precursors = xics.dense_precursors.view();
    cand.dense_fragments = xics.dense_fragments.view();
    cand.frag_precursor_index = xics.frag_precursor_index;
    cand.scan_start = static_cast<uint64_t>(q.scan_start);
    cand.scan_stop = static_cast<uint64_t>(scan_stop);
    cand.scan_center = static_cast<uint64_t>(q.scan_center);
    cand.rt_start = q.rt_start;
    cand.rt_stop = q.rt_stop;
    cand.rt_observed = q.rt_observed;
    cand.isotope_ints = q.isotope_ints;
    cand.isotope_mzs = q.isotope_mzs;
    cand.fragments = q.fragments.spans();
    cand.precursor_index = q.precursor_index;
    // Taken from the batch, not from q, whose count has been reduced to eight bits.
    cand.n_aas = b.precursor_n_aas[p];
    cand.quant_window_index = b.precursor_quant_window_indices[p];
    std::optional<ExtractResult> r = extract_candidate_features_core(cand, params, &scratch);
    if (!r) return ExtractOutcome::rejected(q);
    if (!glyco) return ExtractOutcome::extracted(q, std::move(*r));

    // Done before the second query is attempted, so a row for which that query or its features are
    // missing shows zeros in these columns and not values left by the first pass.
    clear_n_glyco_columns(r->features);
    std::optional<NGlycoQuery> g = second_query(b, cfg, p, all);
    // No second query is not a failure: the candidate keeps the features of its backbone pass.
    if (!g) return ExtractOutcome::extracted(q, std::move(*r));
    // Loads the same time range again, this time for the isotopes and fragments of the second
    // query. Its fragment m/z values go to the loader as they are, without the narrowing the first
    // pass needs.
    xic::CandidateXicsResult x2 = load(q.rt_start, q.rt_stop, g->isotope_mzs, g->fragment_mzs, g->mz_lower, g->mz_upper);
    if (auto* err = std::get_if<std::string>(&x2)) return ExtractOutcome::failed(std::move(*err));
    const xic::CandidateXics& xics2 = std::get<xic::CandidateXics>(x2);
    // Non-finite data in the second pass rejects the candidate as a whole; the features already
    // computed from the backbone are discarded with r.
    if (!gather_finite(xics2)) return ExtractOutcome::rejected(q);
    const NGlycoGather g2{xics2.dense_precursors.view(), xics2.dense_fragments.view(), xics2.frag_precursor_index,
                          all.fragment_ids, all.intensities};
    // Writes into the feature row of the first pass, so both passes end up in one result; the
    // remaining output columns still come from the backbone pass.
    n_glyco_candidate_features(g2, *g, q.scan_start, scan_stop, q.rt_start, q.rt_stop, cfg.mz_ranges, cfg.rts,
                               cfg.maximum_window_size, cfg.use_all_fragments, r->features);
    return ExtractOutcome::extracted(q, std::move(*r));
}

// The arguments of one parallel_extract call, converted in signature order.
struct ExtractCall {
    // Borrowed from the Python argument, as are the precursor and candidate pointers below, so
    // this struct must not outlive the call.
    const xic::SpectraIndexState* spectra = nullptr;
    bind::View<const float, 1> rts, mobilities;
    bool has_ms1 = false;
    bind::View<const float, 2> mz_ranges;
    bind::View<const int64_t, 1> window_precursor_indices, window_indices, valid_indices;
    bind::View<const int32_t, 1> scan_indices;
    // Its presence alone selects the road: empty for the retention-time road, set for ion
    // mobility.
    std::optional<bind::View<const float, 4>> cycle;
    QueryParams query{};
    double fragment_mz_tolerance = 0.0, precursor_mz_tolerance = 0.0;
    int64_t maximum_window_size = 0;
    bool use_all_fragments = false;
    const PrecursorBatchState* precursors = nullptr;
    const CandidateBatchArrays* candidate = nullptr;
    uint64_t n_features = 0;
    bool glyco = false;
    float ms2_detection_floor = 0.0f;
};

// Copies just the settings that both roads use in the same way. Each road adds its own spans and
// its flatness threshold afterwards, so the result is not ready for the tasks as returned.
ExtractConfig base_config(const ExtractCall& call) {
    ExtractConfig cfg;
    cfg.query = call.query;
    cfg.maximum_window_size = call.maximum_window_size;
    cfg.n_features = call.n_features;
    cfg.precursor_mz_tolerance = call.precursor_mz_tolerance;
    cfg.fragment_mz_tolerance = call.fragment_mz_tolerance;
    cfg.mz_ranges = call.mz_ranges;
    cfg.ms2_detection_floor = call.ms2_detection_floor;
    cfg.use_all_fragments = call.use_all_fragments;
    cfg.has_ms1 = call.has_ms1;
    return cfg;
}

PyObject* run_extract_xic(bind::Args& a, const ExtractCall& call) {
    ExtractConfig cfg = base_config(call);
    cfg.rts = call.rts.span();
    cfg.window_precursor_indices = call.window_precursor_indices.span();
    cfg.window_indices = call.window_indices.span();
    cfg.mobilities = call.mobilities.span();
    const std::span<const int64_t> valid = call.valid_indices.span();
    // The batch lives inside this object, so it has to remain in scope until the tasks are done.
    BatchBorrows borrows(a, *call.candidate, *call.precursors, Road::RetentionTime);
    const ExtractBatch& b = borrows.batch;
    // Must come before any task starts: the tasks index the batch columns without bounds checks.
    raise_check(validate_rt_extract_batch(b, valid, cfg.query.top_k_fragments));
    if (call.mz_ranges.shape[1] != 2) bind::value_error("mz_ranges must have 2 columns");
    // Differs between the roads: 0.05 here, 0.0 for ion mobility.
    cfg.observation_importance_flatness_threshold = 0.05;
    const auto n_rows = static_cast<uint64_t>(call.mz_ranges.shape[0]);
    // Kept as a function because the number of windows is known only once the layout below has
    // been chosen and its windows borrowed. Routing errors therefore surface after errors in the
    // batch columns.
    const auto routing = [&](uint64_t n_windows) {
        raise_check(xic::validate_window_routing(n_windows, cfg.window_precursor_indices, cfg.window_indices.size(), n_rows));
    };
    // The kernel settings: fixed on this road, shared by every task.
    ExtractParams params;
    params.has_mobility = false;
    params.mz_ranges = cfg.mz_ranges;
    params.mobilities = cfg.mobilities;
    params.rts = cfg.rts;
    params.maximum_window_size = cfg.maximum_window_size;
    params.use_all_fragments = cfg.use_all_fragments;
    params.observation_importance_flatness_threshold = cfg.observation_importance_flatness_threshold;
    params.n_features = cfg.n_features;
    params.ms2_detection_floor = cfg.ms2_detection_floor;
    params.reject_infinite_library_sum = true;
    // One task per candidate over the layout's windows; get_xics is the layout's candidate loader.
    const auto extract = [&](const auto& windows, const auto& get_xics) {
        routing(windows.size());
        // The lambdas capture by reference. This works because extract_in_blocks returns only
        // after its tasks have finished, while everything they refer to is still in scope here.
        return extract_in_blocks(valid, cfg.n_features, cfg.query.top_k_fragments, [&](int64_t c, ExtractScratch& scratch) {
            // Adapts the layout's loader to the six arguments that run_extract_xic_task passes, so
            // that function does not depend on how the peaks are stored.
            const auto load = [&](float rt_start, float rt_stop, std::span<const double> iso, std::span<const float> frag,
                                  double lo, double hi) {
                return get_xics(windows, cfg.has_ms1, cfg.mz_ranges, cfg.window_precursor_indices, cfg.window_indices,
                                rt_start, rt_stop, iso, frag, cfg.precursor_mz_tolerance, cfg.fragment_mz_tolerance, lo,
                                hi, true);
            };
            return run_extract_xic_task(b, cfg, params, call.glyco, c, load, scratch);
        });
    };
    const auto& data = call.spectra->data;
    // The two layouts differ in window type and loader and share the rest through `extract`. In
    // both branches the borrows are held in a named local, because the views made from them must
    // not outlive them.
    if (data.layout == xic::Layout::Csr) {
        const xic::CsrWindowBorrows wb = xic::borrow_csr_windows(data);
        return extract(xic::csr_window_views(wb), [](const auto&... a) { return xic::get_candidate_xics_core(a...); });
    }
    const xic::CscWindowBorrows wb = xic::borrow_csc_windows(data);
    return extract(xic::csc_window_views(wb),
                   [](const auto&... a) { return xic::get_candidate_xics_transposed_core(a...); });
}

// A candidate whose scans hold fragment windows but no window of the MS1
// slot has no precursor observation to build its template from.
bool lacks_ms1_observation(const xic::CandidateXics& x) {
    // Looks at the third extent of each block. Zero for precursors with 4 for fragments is
    // refused; zero for both is not caught here and goes on to the feature kernel.
    return x.dense_precursors.shape[2] == 0 && x.dense_fragments.shape[2] > 0;
}

// One ion-mobility task: the query, the gather over (slot, scan) windows, the
// feature row and, with glyco, the second pass.
ExtractOutcome run_extract_tims_task(const ExtractBatch& b, const ExtractConfig& cfg, const TimsRouting& routing,
                                     const TimsParams& params, bool glyco, int64_t c_signed) {
    const auto c = static_cast<size_t>(c_signed);
    const auto [p, all, q] = first_query(b, cfg, glyco, c, Road::IonMobility);
    if (!q.is_valid) return ExtractOutcome::rejected(q);
    // Frame indices come from the batch rather than the query, whose retention times are all 0 on
    // this road.
    const int64_t frame_start = b.rt_start_indices[c], frame_stop = b.rt_stop_indices[c];
    const std::vector<float> frag_mzs = to_f32(q.fragments.mzs);
    xic::CandidateXicsResult x =
        get_candidate_xics_tims_core(routing, frame_start, frame_stop, q.scan_start, q.scan_stop, q.isotope_mzs,
                                     frag_mzs, cfg.precursor_mz_tolerance, cfg.fragment_mz_tolerance, q.mz_lower,
                                     q.mz_upper);
    if (auto* err = std::get_if<std::string>(&x)) return ExtractOutcome::failed(std::move(*err));
    const xic::CandidateXics& xics = std::get<xic::CandidateXics>(x);
    // The missing-precursor test needs just the block shapes, so it runs before the scan over the
    // intensities. Either reason rejects this candidate without ending the call.
    if (lacks_ms1_observation(xics) || !gather_finite(xics)) return ExtractOutcome::rejected(q);

    // As on the other road, this struct refers to xics and q and must not be used after they are
    // gone. Time is given as frame indices here, not as retention times.
    TimsCandidate cand;
    cand.dense_precursors = xics.dense_precursors.view();
    cand.dense_fragments = xics.dense_fragments.view();
    cand.frag_precursor_index = xics.frag_precursor_index;
    cand.scan_start = q.scan_start;
    cand.scan_stop = q.scan_stop;
    cand.scan_center = q.scan_center;
    cand.rt_start_index = frame_start;
    cand.rt_stop_index = frame_stop;
    cand.rt_center_index = b.rt_center_indices[c];
    cand.isotope_ints = q.isotope_ints;
    cand.isotope_mzs = q.isotope_mzs;
    cand.fragments = q.fragments.spans();
    cand.precursor_index = q.precursor_index;
    cand.precursor_n_aas = b.precursor_n_aas[p];
    std::optional<ExtractResult> r = tims_extract_candidate_features_core(cand, params);
    if (!r) return ExtractOutcome::rejected(q);
    if (!glyco) return ExtractOutcome::extracted(q, std::move(*r));

    // Same order as on the retention-time road: clear first, then try the second query, so a row
    // without one reports zeros.
    clear_n_glyco_columns(r->features);
    std::optional<NGlycoQuery> g = second_query(b, cfg, p, all);
    if (!g) return ExtractOutcome::extracted(q, std::move(*r));
    xic::CandidateXicsResult x2 =
        get_candidate_xics_tims_core(routing, frame_start, frame_stop, q.scan_start, q.scan_stop, g->isotope_mzs,
                                     g->fragment_mzs, cfg.precursor_mz_tolerance, cfg.fragment_mz_tolerance,
                                     g->mz_lower, g->mz_upper);
    if (auto* err = std::get_if<std::string>(&x2)) return ExtractOutcome::failed(std::move(*err));
    const xic::CandidateXics& xics2 = std::get<xic::CandidateXics>(x2);
    // The second gather has to meet the same conditions as the first; otherwise the candidate is
    // rejected although its backbone features were complete.
    if (lacks_ms1_observation(xics2) || !gather_finite(xics2)) return ExtractOutcome::rejected(q);
    const NGlycoGather g2{xics2.dense_precursors.view(), xics2.dense_fragments.view(), xics2.frag_precursor_index,
                          all.fragment_ids, all.intensities};
    n_glyco_candidate_features_tims(g2, *g, q.scan_start, q.scan_stop, frame_start, frame_stop, cfg.cycle,
                                    static_cast<int64_t>(cfg.cycle_length), cfg.rts, cfg.maximum_window_size,
                                    cfg.use_all_fragments, r->features);
    return ExtractOutcome::extracted(q, std::move(*r));
}

PyObject* run_extract_tims(bind::Args& a, const ExtractCall& call) {
    // Owns the window borrows that `windows` looks into. `windows` in turn is referred to by cfg
    // and routing, so these two locals have to stay alive for the rest of the function.
    const xic::CsrWindowBorrows wb = xic::borrow_csr_windows(call.spectra->data);
    const std::vector<xic::CsrWindowView> windows = xic::csr_window_views(wb);
    ExtractConfig cfg = base_config(call);
    cfg.rts = call.rts.span();
    cfg.window_precursor_indices = call.window_precursor_indices.span();
    cfg.window_indices = call.window_indices.span();
    cfg.scan_indices = call.scan_indices.span();
    cfg.mobilities = call.mobilities.span();
    const std::span<const int64_t> valid = call.valid_indices.span();
    // Dereferenced without a test, which relies on parallel_extract coming here only when a cycle
    // was given.
    cfg.cycle = *call.cycle;
    BatchBorrows borrows(a, *call.candidate, *call.precursors, Road::IonMobility);
    const ExtractBatch& b = borrows.batch;
    if (call.mz_ranges.shape[1] != 2) bind::value_error("mz_ranges must have 2 columns");
    const auto n_rows = static_cast<uint64_t>(call.mz_ranges.shape[0]);
    raise_check(xic::validate_window_routing(windows.size(), cfg.window_precursor_indices, cfg.window_indices.size(), n_rows));
    // Row i of mz_ranges, entry i of scan_indices and window i belong together on this road, so
    // the counts have to be equal.
    if (n_rows != windows.size()) bind::value_error("mz_ranges must have one row per window");
    if (cfg.scan_indices.size() != n_rows) bind::value_error("scan_indices must have one entry per window");
    if (cfg.rts.empty()) bind::value_error("rts (reference RT grid) must be non-empty");
    const auto& shape = cfg.cycle.shape;
    // The scan extent shape[2] has no lower limit here. It goes into the batch validation instead,
    // where an extent of 0 makes any valid candidate fail, since its scan stop must be at least 1.
    if (shape[0] < 1 || shape[1] < 1 || shape[3] < 2) bind::value_error("cycle must have shape (>=1, >=1, n_scans, 2)");
    // Each value is used as a position along the second axis of the cycle. With shape[1] = 5 the
    // values 0 to 4 are accepted.
    for (int64_t slot : cfg.window_precursor_indices)
        if (slot < 0 || slot >= shape[1]) bind::value_error("window_precursor_indices out of range [0, cycle.shape[1])");
    // Runs after the shape checks because it takes its limits from the cycle, the retention times
    // and the mobilities.
    raise_check(validate_im_extract_batch(
        b, valid, cfg.query.top_k_fragments,
        ImExtents{cfg.rts.size(), cfg.mobilities.size(), static_cast<size_t>(shape[2])}));
    cfg.csr_windows = windows;
    cfg.cycle_length = static_cast<uint64_t>(shape[1]);
    cfg.observation_importance_flatness_threshold = 0.0;

    // Built once per call and shared by the tasks through a const pointer in routing, so it must
    // stay in scope until extract_in_blocks returns.
    const TimsScanIndex by_scan(cfg.scan_indices, windows.size());
    TimsRouting routing;
    routing.windows = windows;
    routing.rts = cfg.rts;
    routing.has_ms1 = cfg.has_ms1;
    routing.mz_ranges = cfg.mz_ranges;
    routing.window_precursor_indices = cfg.window_precursor_indices;
    routing.scan_indices = cfg.scan_indices;
    routing.frames_per_cycle = static_cast<int64_t>(cfg.cycle_length);
    routing.by_scan = &by_scan;
    TimsParams params;
    params.cycle = cfg.cycle;
    params.cycle_length = static_cast<int64_t>(cfg.cycle_length);
    params.mobilities = cfg.mobilities;
    params.rts = cfg.rts;
    params.maximum_window_size = cfg.maximum_window_size;
    params.use_all_fragments = cfg.use_all_fragments;
    params.observation_importance_flatness_threshold = cfg.observation_importance_flatness_threshold;
    params.n_features = cfg.n_features;
    // The scratch argument is part of the task signature of extract_in_blocks; the ion-mobility
    // kernel takes none, so it stays unnamed.
    return extract_in_blocks(valid, cfg.n_features, cfg.query.top_k_fragments, [&](int64_t c, ExtractScratch&) {
        return run_extract_tims_task(b, cfg, routing, params, call.glyco, c);
    });
}

// Reads the arguments in signature order and leaves value checks to the road chosen at the end.
// Changing the order here changes which of several bad arguments is reported.
PyObject* parallel_extract(bind::Args& a) {
    ExtractCall call;
    call.spectra = &a.instance<xic::SpectraIndexState>("spectra", xic::spectra_index_class());
    call.rts = a.read<float, 1>("rts");
    call.has_ms1 = a.boolean("has_ms1");
    call.mz_ranges = a.read<float, 2>("mz_ranges");
    call.window_precursor_indices = a.read<int64_t, 1>("window_precursor_indices");
    call.window_indices = a.read<int64_t, 1>("window_indices");
    call.scan_indices = a.read<int32_t, 1>("scan_indices");
    call.mobilities = a.read<float, 1>("mobilities");
    call.cycle = a.read_opt<float, 4>("cycle");
    call.query.top_k_isotopes = a.i64("top_k_isotopes");
    call.query.top_k_fragments = a.i64("top_k_fragments");
    call.fragment_mz_tolerance = a.f64("fragment_mz_tolerance");
    call.precursor_mz_tolerance = a.f64("precursor_mz_tolerance");
    call.maximum_window_size = a.i64("maximum_window_size");
    call.use_all_fragments = a.boolean("use_all_fragments");
    call.query.exclude_shared_ions = a.boolean("exclude_shared_ions");
    call.query.delta_mz = a.f64("delta_mz");
    call.precursors = &a.instance<PrecursorBatchState>("precursors", precursor_batch_class());
    call.candidate = &candidate_batch_arg(a, "candidate");
    call.valid_indices = a.read<int64_t, 1>("valid_indices");
    call.n_features = a.u64("n_features");
    call.glyco = a.boolean("glyco");
    call.ms2_detection_floor = a.f32("ms2_detection_floor");
    if (!call.cycle) return run_extract_xic(a, call);
    return run_extract_tims(a, call);
}
constexpr char kParallelExtractDoc[] =
    "parallel_extract(spectra, rts, has_ms1, mz_ranges, window_precursor_indices, window_indices, scan_indices, "
    "mobilities, cycle, top_k_isotopes, top_k_fragments, fragment_mz_tolerance, precursor_mz_tolerance, "
    "maximum_window_size, use_all_fragments, exclude_shared_ions, delta_mz, precursors, candidate, valid_indices, "
    "n_features, glyco, ms2_detection_floor)\n--\n\n"
    "The single feature-extraction entry point.\n\n"
    "Dispatches on instrument (the XIC/RT path when `cycle` is None, the TIMS path when `cycle` is the\n"
    "DIA cycle matrix) and on `glyco` (backbone-only extraction against the N-glycopeptide second\n"
    "pass), delegating to `run_extract_xic` / `run_extract_tims`. Allocates and returns its\n"
    "`PsmOutput`, one row per entry of `valid_indices`.\n\n"
    "Note: `scan_indices` serves the ion-mobility path only and `has_mobility` the RT path only.";

PyObject* prepare_extraction_candidates(bind::Args& a) {
    auto scores = a.read<float, 1>("candidate_scores");
    auto cand_ids = a.read<uint32_t, 1>("candidate_precursor_indices");
    auto ranks = a.read<uint8_t, 1>("candidate_ranks");
    auto prec_ids = a.read<uint32_t, 1>("precursor_indices");
    auto groups = a.read<int64_t, 1>("precursor_elution_group_indices");
    auto decoys = a.read<int64_t, 1>("precursor_decoys");
    auto rows_out = a.write<int64_t, 1>("precursor_row_indices_out");
    auto out_out = a.write<int64_t, 1>("output_indices_out");
    const float cutoff = a.f32("score_cutoff");
    const bool apply_cutoff = a.boolean("apply_cutoff");
    RoutingInputs in;
    in.candidate_scores = scores.span();
    in.candidate_precursor_indices = cand_ids.span();
    // The ranks, like the elution groups and decoys below, take part in the length checks alone;
    // their values do not influence the routing.
    in.n_candidate_ranks = ranks.span().size();
    in.precursor_indices = prec_ids.span();
    in.n_precursor_elution_group_indices = groups.span().size();
    in.n_precursor_decoys = decoys.span().size();
    in.precursor_row_indices_out = rows_out.span();
    in.output_indices_out = out_out.span();
    // Comes before the walk, so a call with mismatched lengths leaves both output buffers
    // untouched.
    if (auto msg = check_routing_lengths(in)) bind::value_error(std::move(*msg));
    // Turning the cutoff off does not keep every candidate: the threshold becomes 0, and a score
    // of exactly 0 or below is still dropped.
    auto routed = prepare_extraction_candidates_core(in, apply_cutoff ? cutoff : 0.0f);
    if (const uint32_t* missing = std::get_if<uint32_t>(&routed)) {
        // PyErr_SetObject takes its own reference to the key, so the one created here has to be
        // released. The exception thrown afterwards tells the binding layer that a Python error is
        // already set.
        PyObject* key = bind::to_py(*missing);
        PyErr_SetObject(PyExc_KeyError, key);
        Py_DECREF(key);
        throw bind::PyErrorSet();
    }
    auto& kept = std::get<RoutedCandidates>(routed);
    // Read before the vectors are moved into arrays in the return statement; afterwards positions
    // can no longer be relied on for the count.
    const auto n_valid = static_cast<int64_t>(kept.positions.size());
    return bind::tuple({bind::to_array(std::move(kept.positions)), bind::to_array(std::move(kept.scores)),
                        bind::to_py(n_valid)});
}
constexpr char kPrepareExtractionCandidatesDoc[] =
    "prepare_extraction_candidates(candidate_scores, candidate_precursor_indices, candidate_ranks, "
    "precursor_indices, precursor_elution_group_indices, precursor_decoys, precursor_row_indices_out, "
    "output_indices_out, score_cutoff=0.0, apply_cutoff=False)\n--\n\n"
    "Candidate routing before extraction.\n\n"
    "Keeps the candidates whose score is strictly greater (`>`) than the threshold (`score_cutoff`\n"
    "when `apply_cutoff`, else 0.0; a NaN score never passes), writes each kept candidate's\n"
    "precursor row (the last `precursor_indices` row holding its identifier) into\n"
    "`precursor_row_indices_out` and its output row into `output_indices_out`: output indices are\n"
    "`0..n_valids-1` in valid-candidate order. Grouped scatter stays refused on the Python side.\n\n"
    "Returns (valid candidate indices int64, their scores float32, n_valids). A kept candidate\n"
    "whose precursor identifier is unknown raises KeyError(identifier); the routing entries\n"
    "written before it stay written.";

}  // namespace

// The one function here with external linkage; the rest sits in the unnamed namespace and is
// reachable from Python only through these three registrations.
void register_extraction_driver(bind::Module& m) {
    m.def<prepare_extraction_candidates>(kPrepareExtractionCandidatesDoc);
    m.def<prepare_extract_candidate>(kPrepareExtractCandidateDoc);
    m.def<parallel_extract>(kParallelExtractDoc);
}
