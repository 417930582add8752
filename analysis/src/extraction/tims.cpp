// The ion-mobility road of extraction (see tims.hpp).
#include "extraction/tims.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "extraction/kernels.hpp"
#include "features.hpp"
#include "quadrupole.hpp"
#include "scores.hpp"

namespace {

// Truncating signed division whose divisor comes from the caller.
int64_t checked_div(int64_t a, int64_t b) {
    if (b == 0) bind::panic("attempt to divide by zero");
    if (b == -1 && a == std::numeric_limits<int64_t>::min()) bind::panic("attempt to divide with overflow");
    return a / b;
}

// A zeroed C-order (2, n_query, n_slots, n_scans, n_points) block.
xic::CandidateBlock zero_block(int64_t n_query, int64_t n_slots, int64_t n_scans, int64_t n_points) {
    xic::CandidateBlock b;
    b.shape = {2, n_query, n_slots, n_scans, n_points};
    uint64_t n = 2;
    for (int d = 1; d < 5; ++d) n = bind::checked_mul(n, static_cast<uint64_t>(b.shape[d]));
    bind::checked_bytes(n, sizeof(float));
    b.data.assign(static_cast<size_t>(n), 0.0f);
    return b;
}

// Distinct ascending slots of the rows that pass `test` within the scan range.
template <class Test>
std::vector<int64_t> slot_list(const TimsRouting& r, int64_t scan_start, int64_t scan_stop, const Test& test) {
    std::vector<int64_t> slots;
    for (size_t row = 0; row < r.windows.size(); ++row) {
        const int64_t s = r.scan_indices[row];
        if (s >= scan_start && s < scan_stop && test(row)) slots.push_back(r.window_precursor_indices[row]);
    }
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    return slots;
}

// A row a gather visits: its scan offset, slot position and retention-time
// counts below rt_a (j0) and rt_b (k0).
struct GatherRow {
    size_t row;
    int64_t f, g;
    size_t j0, k0;
};

// Searches run side by side over the rows' retention times.
constexpr size_t kRtLanes = 16;

// The counts of rts values below rt_a and below rt_b for every row: the halving
// steps of partition_count, interleaved over up to kRtLanes searches so that
// their cache misses overlap, the next probe of each prefetched.
void retention_counts(const TimsRouting& r, float rt_a, float rt_b, std::span<GatherRow> rows) {
    for (size_t i0 = 0; i0 < rows.size(); i0 += kRtLanes / 2) {
        const size_t m = std::min(kRtLanes / 2, rows.size() - i0);
        const float* base[kRtLanes];
        size_t len[kRtLanes];
        float x[kRtLanes];
        size_t steps = 0;
        for (size_t i = 0; i < m; ++i) {
            const std::span<const float> rts = r.windows[rows[i0 + i].row].rts;
            base[2 * i] = base[2 * i + 1] = rts.data();
            len[2 * i] = len[2 * i + 1] = rts.size();
            x[2 * i] = rt_a, x[2 * i + 1] = rt_b;
            steps = std::max(steps, rts.size());
        }
        const size_t n = 2 * m;
        for (size_t i = 0; i < n; ++i) __builtin_prefetch(base[i] + len[i] / 2);
        // A search whose length is already 1 takes steps of 0 and stays where it is.
        while (steps > 1) {
            for (size_t i = 0; i < n; ++i) {
                const size_t half = len[i] / 2;
                base[i] = base[i][half] < x[i] ? base[i] + half : base[i];
                len[i] -= half;
                __builtin_prefetch(base[i] + len[i] / 2);
            }
            steps -= steps / 2;
        }
        for (size_t i = 0; i < m; ++i) {
            GatherRow& row = rows[i0 + i];
            const float* a = r.windows[row.row].rts.data();
            const auto count = [&](size_t k) {
                return static_cast<size_t>(base[k] - a) + static_cast<size_t>(len[k] == 1 && *base[k] < x[k]);
            };
            row.j0 = count(2 * i);
            row.k0 = count(2 * i + 1);
            // The spectrum bounds the gather reads first.
            const std::span<const int64_t> li = r.windows[row.row].last_indices;
            if (row.j0 < li.size()) __builtin_prefetch(li.data() + row.j0);
            if (row.j0 > 0 && row.j0 - 1 < li.size()) __builtin_prefetch(li.data() + row.j0 - 1);
        }
    }
}

// The rows of every scan that pass `test`, whose slot is listed and that hold
// spectra, in the order of the scans and of each scan's rows.
template <class Test>
void gather_rows(const TimsRouting& r, const TimsScanIndex* by_scan, int64_t scan_start, int64_t n_scans,
                 const std::vector<int64_t>& slots, const Test& test, std::vector<GatherRow>& out) {
    out.clear();
    const auto take = [&](size_t row, int64_t f) {
        if (!test(row)) return;
        const auto it = std::lower_bound(slots.begin(), slots.end(), r.window_precursor_indices[row]);
        if (it == slots.end() || *it != r.window_precursor_indices[row]) return;
        if (r.windows[row].rts.empty()) return;
        out.push_back(GatherRow{row, f, it - slots.begin(), 0, 0});
    };
    for (int64_t f = 0; f < n_scans; ++f) {
        const int64_t s = scan_start + f;
        if (by_scan && by_scan->usable()) {
            for (uint32_t row : by_scan->rows_of(s)) take(row, f);
        } else {
            for (size_t row = 0; row < r.windows.size(); ++row)
                if (r.scan_indices[row] == s) take(row, f);
        }
    }
}

// Fills one block from the rows of every scan that pass `test` and whose slot
// is listed. Bounds hold (lower, upper) per query; B is the comparison width.
// slot_list has run `test` on every row of the scan range, so it cannot fail
// here: the rows are tested and their retention times searched ahead of the
// gathers, which then run in the same order, and their errors too.
template <class B, class Test>
void slot_gather(const TimsRouting& r, const TimsScanIndex* by_scan, int64_t frame_start, int64_t frame_stop,
                 int64_t scan_start, const std::vector<int64_t>& slots, const std::vector<B>& bounds,
                 const Test& test, xic::CandidateBlock& block) {
    bind::check_index(0, r.rts.size());
    const size_t last = r.rts.size() - 1;
    const float rt_a = r.rts[std::min<uint64_t>(static_cast<uint64_t>(frame_start), last)];
    const float rt_b = r.rts[std::min<uint64_t>(static_cast<uint64_t>(frame_stop), last)];
    const int64_t n_query = block.shape[1], n_slots = block.shape[2], n_scans = block.shape[3], n_points = block.shape[4];
    const auto cell = [&](int64_t ch, int64_t q, int64_t g, int64_t f, int64_t j) -> float& {
        return block.data[static_cast<size_t>((((ch * n_query + q) * n_slots + g) * n_scans + f) * n_points + j)];
    };
    thread_local std::vector<GatherRow> rows;  // reused across candidates
    gather_rows(r, by_scan, scan_start, n_scans, slots, test, rows);
    retention_counts(r, rt_a, rt_b, rows);
    using Batch = xic::SpectrumSearchBatch<B>;
    Batch batch;
    for (const GatherRow& gr : rows) {
        const xic::CsrWindowView& w = r.windows[gr.row];
        const int64_t g = gr.g, f = gr.f;
        const size_t j0 = gr.j0, k0 = gr.k0;
        if (w.last_indices.empty() || k0 <= j0) continue;
        const auto l = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(n_points), k0 - j0));
        batch.flush();  // a row of the same slot and scan may have queued peaks for the cells reset here
        for (int64_t q = 0; q < n_query; ++q)
            for (int64_t j = 0; j < l; ++j) {
                cell(0, q, g, f, j) = 0.0f;
                cell(1, q, g, f, j) = std::numeric_limits<float>::quiet_NaN();
            }
        // Spectra past the cycle axis would never be written: they are not read. Queries in
        // chunks of the batch's lanes; a later row's peak replaces an earlier one's.
        const size_t q_stride = static_cast<size_t>(n_slots * n_scans * n_points);
        for (int64_t q0 = 0; q0 < n_query; q0 += static_cast<int64_t>(Batch::kLanes)) {
            batch.set_queries(bounds.data() + 2 * q0, std::min<size_t>(Batch::kLanes, static_cast<size_t>(n_query - q0)),
                              q_stride);
            for (int64_t j = 0; j < l; ++j) {
                const auto [b, e] = xic::csr_spectrum_range(w.last_indices, w.mzs.size(), j0 + static_cast<size_t>(j));
                if (b >= e) continue;
                if (w.ints.size() < e) bind::panic("spectrum peak range [{}, {}) out of bounds for {} peaks", b, e, w.ints.size());
                batch.add(w.mzs.data() + b, w.ints.data() + b, static_cast<size_t>(e - b), &cell(0, q0, g, f, j),
                          &cell(1, q0, g, f, j));
            }
        }
    }
    batch.flush();
}

}  // namespace

TimsScanIndex::TimsScanIndex(std::span<const int32_t> scan_indices, size_t n_rows) {
    bind::check_range(0, n_rows, scan_indices.size());
    int32_t lo = std::numeric_limits<int32_t>::max(), hi = std::numeric_limits<int32_t>::min();
    for (size_t r = 0; r < n_rows; ++r) lo = std::min(lo, scan_indices[r]), hi = std::max(hi, scan_indices[r]);
    if (n_rows == 0) return;
    const auto span = static_cast<size_t>(static_cast<int64_t>(hi) - lo) + 1;
    if (span > 4 * n_rows + 1024) return;  // sparse scan labels: the plain row walk is as good
    usable_ = true;
    first_scan_ = lo;
    offsets_.assign(span + 1, 0);
    for (size_t r = 0; r < n_rows; ++r) ++offsets_[static_cast<size_t>(scan_indices[r] - lo) + 1];
    for (size_t i = 0; i < span; ++i) offsets_[i + 1] += offsets_[i];
    rows_.resize(n_rows);
    std::vector<uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (size_t r = 0; r < n_rows; ++r) rows_[fill[static_cast<size_t>(scan_indices[r] - lo)]++] = static_cast<uint32_t>(r);
}

std::span<const uint32_t> TimsScanIndex::rows_of(int64_t scan) const {
    if (offsets_.empty() || scan < first_scan_) return {};
    const auto i = static_cast<uint64_t>(scan - first_scan_);
    if (i + 1 >= offsets_.size()) return {};
    return std::span<const uint32_t>(rows_).subspan(offsets_[i], offsets_[i + 1] - offsets_[i]);
}

xic::CandidateXicsResult get_candidate_xics_tims_core(const TimsRouting& r, int64_t frame_start, int64_t frame_stop,
                                                      int64_t scan_start, int64_t scan_stop,
                                                      std::span<const double> isotope_mzs,
                                                      std::span<const float> fragment_mzs,
                                                      double precursor_mz_tolerance, double fragment_mz_tolerance,
                                                      double precursor_mz_lower, double precursor_mz_upper) {
    int64_t n_scans = 0;
    if (scan_stop > scan_start && __builtin_sub_overflow(scan_stop, scan_start, &n_scans)) n_scans = INT64_MAX;
    const int64_t cycles_a = checked_div(frame_start, r.frames_per_cycle);
    const int64_t cycles_b = checked_div(frame_stop, r.frames_per_cycle);
    const int64_t n_points = cycles_b > cycles_a ? cycles_b - cycles_a : 0;
    if (!r.has_ms1) return std::string("No MS1 spectra");
    const size_t n_rows = r.windows.size();
    bind::check_range(0, n_rows, r.window_precursor_indices.size());
    bind::check_range(0, n_rows, r.scan_indices.size());

    const auto is_ms1 = [&](size_t row) { return r.window_precursor_indices[row] == 0; };
    const std::vector<int64_t> ms1_slots = slot_list(r, scan_start, scan_stop, is_ms1);
    xic::CandidateXics out;
    const auto n_iso = static_cast<int64_t>(isotope_mzs.size());
    out.dense_precursors = zero_block(n_iso, static_cast<int64_t>(ms1_slots.size()), n_scans, n_points);
    if (n_points > 0 && n_scans > 0 && n_iso > 0 && !ms1_slots.empty()) {
        const std::vector<double> bounds = xic::precursor_bounds(isotope_mzs, precursor_mz_tolerance);
        slot_gather<double>(r, r.by_scan, frame_start, frame_stop, scan_start, ms1_slots, bounds, is_ms1,
                            out.dense_precursors);
    }

    const auto is_ms2 = [&](size_t row) {
        if (precursor_mz_lower < 0.0) return r.window_precursor_indices[row] == 0;
        bind::check_index(row, static_cast<uint64_t>(r.mz_ranges.shape[0]));
        if (r.mz_ranges.shape[1] < 2) bind::index_out_of_range(1, static_cast<uint64_t>(r.mz_ranges.shape[1]));
        return static_cast<double>(r.mz_ranges(row, 1)) >= precursor_mz_lower &&
               precursor_mz_upper >= static_cast<double>(r.mz_ranges(row, 0));
    };
    const std::vector<int64_t> ms2_slots = slot_list(r, scan_start, scan_stop, is_ms2);
    const auto n_frag = static_cast<int64_t>(fragment_mzs.size());
    out.dense_fragments = zero_block(n_frag, static_cast<int64_t>(ms2_slots.size()), n_scans, n_points);
    if (n_points > 0 && n_scans > 0 && n_frag > 0 && !ms2_slots.empty()) {
        const std::vector<float> bounds = xic::fragment_bounds(fragment_mzs, fragment_mz_tolerance);
        slot_gather<float>(r, r.by_scan, frame_start, frame_stop, scan_start, ms2_slots, bounds, is_ms2,
                           out.dense_fragments);
    }
    out.frag_precursor_index = ms2_slots;
    return out;
}

std::optional<ExtractResult> tims_extract_candidate_features_core(const TimsCandidate& c, const TimsParams& p) {
    const auto& df = c.dense_fragments;
    if (df.shape[4] == 0 || df.shape[1] < 2) return std::nullopt;
    std::vector<uint64_t> scans;
    for (int64_t s = c.scan_start; s < c.scan_stop; ++s) scans.push_back(static_cast<uint64_t>(s));
    QuadrupoleTransfer qtf =
        quadrupole_transfer_function_3d(p.cycle, as_u64_indices(c.frag_precursor_index), scans, c.isotope_mzs);
    const TemplateWeights tw = build_template_and_observation_weights_core(std::move(qtf), c.dense_precursors, c.isotope_ints);
    const auto tmpl = tw.template_.view();
    const std::span<const float> importance = tw.observation_weights;
    ObservationFilterResult ofr = filter_fragments_by_observation_core(tw.qtf_mean.view(), df, c.fragments, 2);
    if (!ofr.accepted) return std::nullopt;
    // Kept library intensities that do not sum to more than 0 would rescale to
    // NaN, a sum of +inf every one of them to 0.
    if (!kept_intensities_positive(ofr.keep_mask, c.fragments.intensities, true)) return std::nullopt;
    const FragmentColumns& kept = ofr.kept_fragments;
    const std::span<const float> ints = kept.intensities;
    const auto masked = ofr.masked_intensities.view();
    const auto second = ofr.second_channel.view();
    const int64_t a = masked.shape[3], b = c.dense_precursors.shape[4];
    const float rt_scale = a < b ? static_cast<float>(static_cast<double>(a) / static_cast<double>(b)) : 1.0f;
    NdArray<float, 3> ffp = fragment_frame_profiles(ofr);
    const NdArray<float, 2> tfp = template_frame_profile(tmpl);
    const std::vector<float> frame_rt = frame_grid_by_index(p.rts, c.rt_start_index, c.rt_stop_index, p.cycle_length);
    // Columns 0-3, indices tested in this order.
    bind::check_index(static_cast<uint64_t>(c.scan_start), p.mobilities.size());
    bind::check_index(static_cast<uint64_t>(c.scan_stop - 1), p.mobilities.size());
    bind::check_index(static_cast<uint64_t>(c.rt_stop_index - 1), p.rts.size());
    bind::check_index(static_cast<uint64_t>(c.rt_start_index), p.rts.size());
    bind::check_index(static_cast<uint64_t>(c.rt_center_index), p.rts.size());
    bind::check_index(static_cast<uint64_t>(c.scan_center), p.mobilities.size());
    const float mobility_width = p.mobilities[static_cast<size_t>(c.scan_start)] - p.mobilities[static_cast<size_t>(c.scan_stop - 1)];
    const float rt_width = p.rts[static_cast<size_t>(c.rt_stop_index - 1)] - p.rts[static_cast<size_t>(c.rt_start_index)];
    const float rt_observed = p.rts[static_cast<size_t>(c.rt_center_index)];
    const float mobility_observed = p.mobilities[static_cast<size_t>(c.scan_center)];

    const PrecursorFeatures pf = precursor_features_core(c.isotope_mzs, c.isotope_ints, c.dense_precursors, importance);
    FragmentFeatures ff = fragment_features_core(masked, second, ffp.view(), frame_rt, importance, tmpl, kept.mzs, ints,
                                                 kept.fragment_ids, c.precursor_n_aas,
                                                 p.observation_importance_flatness_threshold, rt_scale,
                                                 p.maximum_window_size, p.use_all_fragments, false, -1);
    center_quant_traces(ffp, ff.quant_observation_index);
    MobilityCorrelationResult mob =
        calculate_mobility_correlation_core(true, masked, tmpl, importance, ints, static_cast<uint64_t>(masked.shape[0]));
    const ExtractHead head{mobility_width, rt_width, rt_observed, mobility_observed};
    const ExtractTail tail{&pf, &ff, &mob, &ofr, ffp.view(), tfp.view(), importance, true,
                           p.mobilities, static_cast<uint64_t>(c.scan_start), static_cast<uint64_t>(c.scan_stop),
                           static_cast<double>(rt_width), c.precursor_index, p.n_features,
                           static_cast<uint64_t>(ofr.keep_mask.size())};
    return assemble_extract_result(head, tail);
}

