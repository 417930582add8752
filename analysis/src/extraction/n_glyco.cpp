// The N-glycopeptide second pass of extraction (see n_glyco.hpp).
#include "extraction/n_glyco.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "features.hpp"
#include "quadrupole.hpp"

// Keeps the first min(size, top_k_isotopes) intensities and builds one m/z per kept intensity from
// the precursor m/z and charge, so ints and mzs stay parallel. The bounds mz_lower and mz_upper
// are not filled here; set_ladder_span does that in a second step.
IsotopeLadder isotope_ladder(std::span<const float> isotopes, int64_t charge, double precursor_mz,
                             int64_t top_k_isotopes) {
    IsotopeLadder l;
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(isotopes.size()), top_k_isotopes);
    // Must come before the copy and the unsigned cast: a negative top_k_isotopes would put the end
    // iterator before begin and turn into a huge count.
    if (n <= 0) return l;
    l.ints.assign(isotopes.begin(), isotopes.begin() + n);
    l.mzs = construct_isotope_mzs_values(precursor_mz, charge, static_cast<uint64_t>(n), DELTA_C12_C13);
    return l;
}

// Finds the extremes by scanning, so the m/z values need not be sorted, then widens them by
// delta_mz on both sides. With no usable m/z the infinities remain and the span is inverted (lower
// +inf, upper -inf) for a finite delta_mz.
void set_ladder_span(IsotopeLadder& l, double delta_mz) {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (double m : l.mzs) {
        if (std::isnan(m)) continue;
        lo = std::min(lo, m);
        hi = std::max(hi, m);
    }
    l.mz_lower = lo - delta_mz;
    l.mz_upper = hi + delta_mz;
}

// Builds the query for one candidate, or nullopt when there are no isotopes or
// filter_fragments_core reports failure. Fragment m/z and ids come from the same kept set in the
// same order, so index j means the same fragment in both vectors.
std::optional<NGlycoQuery> prepare_n_glyco_candidate(std::span<const float> isotopes, int64_t charge,
                                                     double precursor_mz, int64_t top_k_isotopes,
                                                     const FragmentSpans& fragments, bool exclude_shared_ions,
                                                     int64_t top_k_fragments, double delta_mz) {
    if (isotopes.empty()) return std::nullopt;
    IsotopeLadder ladder = isotope_ladder(isotopes, charge, precursor_mz, top_k_isotopes);
    auto [ok, kept] = filter_fragments_core(fragments, exclude_shared_ions, top_k_fragments, 3);
    if (!ok) return std::nullopt;
    set_ladder_span(ladder, delta_mz);
    NGlycoQuery q;
    q.isotope_ints = std::move(ladder.ints);
    q.isotope_mzs = std::move(ladder.mzs);
    q.fragment_mzs.reserve(kept.size());
    for (double m : kept.mzs) q.fragment_mzs.push_back(static_cast<float>(m));
    q.fragment_ids.reserve(kept.size());
    // The cast keeps the bit pattern, so the top four bits of an id can later be read with an
    // unsigned shift.
    for (int32_t id : kept.fragment_ids) q.fragment_ids.push_back(static_cast<uint32_t>(id));
    // Only the two vectors were moved out of the ladder; its scalar bounds are still valid to
    // read.
    q.mz_lower = ladder.mz_lower;
    q.mz_upper = ladder.mz_upper;
    return q;
}

namespace {

// A C-order float32 (fragment, observation, scan, frame) block.
struct Block4 {
    // Holds n * o * s * t floats with the fragment axis slowest and the frame axis fastest.
    std::vector<float> v;
    int64_t n = 0, o = 0, s = 0, t = 0;
    // With o = 2, s = 3, t = 4, at(1, 1, 2, 3) is ((1 * 2 + 1) * 3 + 2) * 4 + 3 = 47, the last
    // cell of a two-fragment block. There is no bounds check.
    float& at(int64_t f, int64_t oo, int64_t ss, int64_t tt) { return v[static_cast<size_t>(((f * o + oo) * s + ss) * t + tt)]; }
    // The view borrows v, so the block must outlive it and v must not be resized meanwhile.
    // Strides count elements, not bytes.
    bind::View<const float, 4> view() const {
        bind::View<const float, 4> w;
        w.data = v.data();
        w.shape = {n, o, s, t};
        w.strides = {o * s * t, s * t, t, 1};
        return w;
    }
};

// ids[j] belongs to fragment row j of weighted; both are filled in the same loop and must stay in
// step.
struct KeptFragments {
    Block4 weighted;
    std::vector<uint32_t> ids;
};

// Channel 0 of the fragment block weighted by the mean transfer of its
// observation and scan (an axis of length 1 in the transfer is broadcast); the
// fragments whose weighted f32 total is positive, when at least two are.
std::optional<KeptFragments> filter_n_glyco_fragments(const bind::View<const double, 4>& transfer_mean,
                                                      const bind::View<const float, 5>& dense,
                                                      std::span<const uint32_t> query_fragment_ids) {
    // Axis 0 of dense is the channel; the remaining axes are fragment, observation, scan and
    // frame.
    const int64_t nf = dense.shape[1], no = dense.shape[2], ns = dense.shape[3], nt = dense.shape[4];
    Block4 all{std::vector<float>(checked_cells<4>({nf, no, ns, nt}, sizeof(float))), nf, no, ns, nt};
    std::vector<int64_t> keep;
    for (int64_t f = 0; f < nf; ++f) {
        float total = 0.0f;
        for (int64_t o = 0; o < no; ++o) {
            const int64_t oq = transfer_mean.shape[1] == 1 ? 0 : o;
            for (int64_t s = 0; s < ns; ++s) {
                // The transfer is read at frame 0 only, so all frames of one observation and scan
                // share a weight.
                const double m = transfer_mean.at(0, oq, transfer_mean.shape[2] == 1 ? 0 : s, 0);
                for (int64_t t = 0; t < nt; ++t) {
                    // The product is formed in double and rounded to float32 before it is stored
                    // and summed, so the total is built from exactly the values that are kept.
                    const auto w = static_cast<float>(static_cast<double>(dense(0, f, o, s, t)) * m);
                    all.at(f, o, s, t) = w;
                    total += w;
                }
            }
        }
        // A NaN total also fails this comparison, so such a fragment is dropped.
        if (total > 0.0f) keep.push_back(f);
    }
    if (keep.size() < 2) return std::nullopt;
    KeptFragments k;
    const auto n = static_cast<int64_t>(keep.size());
    k.weighted = Block4{std::vector<float>(checked_cells<4>({n, no, ns, nt}, sizeof(float))), n, no, ns, nt};
    // Cells per fragment: with 2 observations, 3 scans and 4 frames a row is 24 cells, and source
    // fragment 5 starts at cell 120. The copy packs kept rows together in their original order.
    const size_t row = static_cast<size_t>(no * ns * nt);
    for (int64_t j = 0; j < n; ++j) {
        const auto f = static_cast<size_t>(keep[static_cast<size_t>(j)]);
        std::copy_n(all.v.begin() + static_cast<std::ptrdiff_t>(f * row), row,
                    k.weighted.v.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(j) * row));
        // The fragment axis of the dense block and the query's id list are separate inputs, so the
        // index is checked before the id is read.
        bind::check_index(f, query_fragment_ids.size());
        k.ids.push_back(query_fragment_ids[f]);
    }
    return k;
}

// The kept block summed over its scans in float32: (fragment, observation, frame).
NdArray<float, 3> frame_profiles(const Block4& b) {
    NdArray<float, 3> p = zeros_nd<float, 3>({b.n, b.o, b.t});
    for (int64_t f = 0; f < b.n; ++f)
        for (int64_t o = 0; o < b.o; ++o)
            for (int64_t t = 0; t < b.t; ++t) {
                float sum = 0.0f;
                // Spells out the Block4 index because at() is not const and b is.
                for (int64_t s = 0; s < b.s; ++s) sum += b.v[static_cast<size_t>(((f * b.o + o) * b.s + s) * b.t + t)];
                p.values[static_cast<size_t>((f * b.o + o) * b.t + t)] = sum;
            }
    return p;
}

// Both vectors are indexed by kept fragment row. The areas are all 0 when no integration window
// fits.
struct FragmentPeaks {
    std::vector<float> heights;
    std::vector<double> areas;
};

// A per-observation vector seen as a (rows, observations) view.
bind::View<const float, 2> broadcast_rows(const std::vector<float>& v, int64_t rows) {
    bind::View<const float, 2> w;
    w.data = v.data();
    w.shape = {rows, static_cast<int64_t>(v.size())};
    // A row stride of 0 makes each row read the same vector without a copy, so v must outlive the
    // view.
    w.strides = {0, 1};
    // The buffer holds one row only; a reader that took it as contiguous would run past its end
    // when rows exceeds 1.
    w.c_contiguous = w.f_contiguous = false;
    return w;
}

// Heights and areas take separate routes. Heights are read from the kept block around the
// template's centre of mass and averaged over observations; areas are integrated from the
// scan-summed profiles after centring.
FragmentPeaks n_glyco_fragment_peaks(const Block4& kept, const NdArray<float, 3>& profiles, std::span<const float> frame_rt,
                                     std::span<const float> importance, const NdArray<float, 3>& templ,
                                     float rt_scale, int64_t maximum_window_size, bool use_all_fragments) {
    CenterOfMass com = weighted_center_of_mass_1d_core(templ.view());
    // Moves the frame centres from the template's frame grid to the fragments' grid. Scan centres
    // need no such factor.
    for (float& c : com.frame_center_of_mass) c *= rt_scale;
    const int64_t nk = kept.n, no = kept.o;
    const auto h = weighted_center_mean_2d_core(kept.view(), broadcast_rows(com.scan_center_of_mass, nk),
                                                broadcast_rows(com.frame_center_of_mass, nk));
    // Observation weights per fragment: the importance where the height is positive, normalised.
    std::vector<double> w(static_cast<size_t>(nk * no));
    for (int64_t f = 0; f < nk; ++f) {
        std::vector<float> g(static_cast<size_t>(no));
        float sum = 0.0f;
        for (int64_t o = 0; o < no; ++o) {
            bind::check_index(static_cast<uint64_t>(o), importance.size());
            // An observation without a positive height also leaves the denominator. Importances
            // 0.5, 0.3, 0.2 with the third height at zero give a sum of 0.8 and weights of about
            // 0.625, 0.375 and 0. If no height is positive, the 1e-6 term keeps the division at 0
            // instead of NaN.
            g[static_cast<size_t>(o)] = h.values[static_cast<size_t>(f * no + o)] > 0.0 ? importance[static_cast<size_t>(o)] : 0.0f;
            sum += g[static_cast<size_t>(o)];
        }
        for (int64_t o = 0; o < no; ++o)
            w[static_cast<size_t>(f * no + o)] = static_cast<double>(g[static_cast<size_t>(o)]) / (static_cast<double>(sum) + 1e-6);
    }
    bind::View<const double, 2> wv;
    wv.data = w.data();
    wv.shape = {nk, no};
    wv.strides = {no, 1};
    FragmentPeaks out;
    out.heights = weighted_row_mean_f32(h.view(), wv);

    // Area profiles: the most important observation's, or the sum over all.
    const int64_t nt = kept.t;
    NdArray<float, 2> area_profiles = zeros_nd<float, 2>({nk, nt});
    const auto prof = [&](int64_t f, int64_t o, int64_t t) { return profiles.values[static_cast<size_t>((f * no + o) * nt + t)]; };
    const auto area = [&](int64_t f, int64_t t) -> float& { return area_profiles.values[static_cast<size_t>(f * nt + t)]; };
    // The strict comparison below means the earliest observation wins a tie.
    int64_t best = 0;
    for (int64_t o = 1; o < no && static_cast<size_t>(o) < importance.size(); ++o)
        if (importance[static_cast<size_t>(o)] > importance[static_cast<size_t>(best)]) best = o;
    for (int64_t f = 0; f < nk; ++f)
        for (int64_t t = 0; t < nt; ++t) {
            float v = 0.0f;
            // Despite its name, the flag chooses between observations: sum them all, or take only
            // the best one. Fragments are never mixed.
            if (use_all_fragments) {
                for (int64_t o = 0; o < no; ++o) v += prof(f, o, t);
            } else {
                bind::check_index(static_cast<uint64_t>(best), static_cast<uint64_t>(no));
                v = prof(f, best, t);
            }
            area(f, t) = v;
        }
    // Changes area_profiles in place, so it has to run before the integration below, which assumes
    // the peak sits around frame nt / 2.
    center_envelope_1d_core(area_profiles.view());

    // Trapezoid area over the centred window of radius v, times v.
    const int64_t c = nt / 2;
    // The radius is limited by both edges. For nt = 10, c is 5 and the right side has 4 frames: a
    // maximum of 3 gives frames 2 to 8, a maximum of 8 gives v = 4 and frames 1 to 9.
    int64_t v = std::min({c, nt - 1 - c, maximum_window_size});
    if (maximum_window_size < 1 || nt < 1 || v < 1) v = 0;
    out.areas.assign(static_cast<size_t>(nk), 0.0);
    // The areas are already sized to one zero per fragment, so callers can index them as usual.
    if (v == 0) return out;
    // The window has 2v + 1 points, and frame_rt comes from elsewhere than the profiles, so its
    // length is checked once here instead of in the loop.
    bind::check_range(static_cast<uint64_t>(c - v), static_cast<uint64_t>(c + v + 1), frame_rt.size());
    for (int64_t f = 0; f < nk; ++f) {
        double sum = 0.0;
        // Starts one past the left edge because each step pairs frame i with i - 1. Values 2, 4, 2
        // at times 10, 11, 12 with v = 1 give 3 + 3 = 6, then times v.
        for (int64_t i = c - v + 1; i <= c + v; ++i) {
            const float y = area(f, i) + area(f, i - 1);
            const float dt = frame_rt[static_cast<size_t>(i)] - frame_rt[static_cast<size_t>(i - 1)];
            sum += 0.5 * static_cast<double>(y * dt);
        }
        out.areas[static_cast<size_t>(f)] = static_cast<double>(v) * sum;
    }
    return out;
}

// Writes slots 64 to 71 in groups, each later group only if the vector is long enough to hold it;
// otherwise those slots are not touched.
void write_n_glyco_features(std::span<const int32_t> library_ids, std::span<const float> library_ints,
                            std::span<const uint32_t> kept_ids, const FragmentPeaks& peaks, std::vector<float>& features) {
    // The fragment type is in the top four bits: 0x90000005 gives 9. Signed library ids are cast
    // to unsigned first, or the shift would extend the sign.
    const auto type_of = [](uint32_t id) { return id >> 28; };
    size_t n9_lib = 0, n10_lib = 0;
    for (int32_t id : library_ids) {
        n9_lib += type_of(static_cast<uint32_t>(id)) == 9;
        n10_lib += type_of(static_cast<uint32_t>(id)) == 10;
    }
    // The loops below index areas by kept id position, so areas may not be the shorter of the two.
    if (peaks.areas.size() < kept_ids.size()) bind::index_out_of_range(peaks.areas.size(), peaks.areas.size());
    size_t n_id = 0, n_obs = 0, n9_obs = 0, n10_obs = 0;
    for (size_t j = 0; j < kept_ids.size(); ++j) {
        const uint32_t id = kept_ids[j];
        // An id of 0 counts as no fragment and is left out here, in the mask and in the area
        // shares.
        n_id += id != 0;
        if (peaks.areas[j] > 0.0) {
            n_obs += id != 0;
            n9_obs += type_of(id) == 9;
            n10_obs += type_of(id) == 10;
        }
    }
    const auto ratio = [](size_t a, size_t b) { return b > 0 ? static_cast<float>(static_cast<double>(a) / static_cast<double>(b)) : 0.0f; };
    // Checking the highest of the three slots covers the two below it.
    bind::check_index(66, features.size());
    // Slots 64 and 65 divide by library counts, slot 66 by the kept nonzero ids. With four library
    // ids of type 9 and two of them kept with a positive area, slot 64 is 0.5.
    features[64] = ratio(n9_obs, n9_lib);
    features[65] = ratio(n10_obs, n10_lib);
    features[66] = ratio(n_obs, n_id);
    if (features.size() > 68) {
        const std::vector<float> aligned = build_aligned_fragment_intensity_norm_core(kept_ids, library_ids, library_ints);
        std::vector<float> areas_f32(peaks.areas.size());
        for (size_t j = 0; j < areas_f32.size(); ++j) areas_f32[j] = static_cast<float>(peaks.areas[j]);
        std::vector<uint8_t> height_mask(peaks.heights.size()), id_mask(kept_ids.size());
        for (size_t j = 0; j < height_mask.size(); ++j) height_mask[j] = peaks.heights[j] > 0.0f;
        for (size_t j = 0; j < id_mask.size(); ++j) id_mask[j] = kept_ids[j] != 0;
        const auto [r1, r2] = compute_fragment_correlations_core(areas_f32, aligned, peaks.heights, height_mask, id_mask);
        features[67] = static_cast<float>(r1);
        features[68] = static_cast<float>(r2);
    }
    if (features.size() > 71) {
        double total = 0.0, t9 = 0.0, t10 = 0.0, backbone = 0.0;
        for (size_t j = 0; j < kept_ids.size(); ++j) {
            if (kept_ids[j] == 0) continue;
            const double a = peaks.areas[j];
            total += a;
            const uint32_t t = type_of(kept_ids[j]);
            // Whatever is neither type 9 nor type 10 counts as backbone. Areas of 30, 50 and 20
            // for type 9, type 10 and backbone give 0.3, 0.5 and 50 / 20 = 2.5, so slot 71 can
            // exceed 1.
            if (t == 9) t9 += a;
            else if (t == 10) t10 += a;
            else backbone += a;
        }
        features[69] = total > 0.0 ? static_cast<float>(t9 / total) : 0.0f;
        features[70] = total > 0.0 ? static_cast<float>(t10 / total) : 0.0f;
        features[71] = backbone > 0.0 ? static_cast<float>(t10 / backbone) : 0.0f;
    }
}

// The steps shared by both roads once the transfer and the frame grid are known.
void n_glyco_features_from(const NGlycoGather& g, const NGlycoQuery& q, QuadrupoleTransfer&& transfer,
                           const std::vector<float>& frame_rt, bool ion_mobility, int64_t maximum_window_size,
                           bool use_all_fragments, std::vector<float>& features) {
    // Takes over the transfer; its mean weights the fragments, while the template and observation
    // weights feed the peak step.
    TemplateWeights tw = build_template_and_observation_weights_core(std::move(transfer), g.dense_precursors,
                                                                     q.isotope_ints);
    std::optional<KeptFragments> kept = filter_n_glyco_fragments(tw.qtf_mean.view(), g.dense_fragments, q.fragment_ids);
    // Fewer than two fragments with signal: features keeps whatever the caller had put there.
    if (!kept) return;
    const int64_t a = kept->weighted.t, b = g.dense_precursors.shape[4];
    float rt_scale = 1.0f;
    // The condition reads as ion_mobility ? (a < b) : (b != 0). With 10 fragment and 20 precursor
    // frames both roads scale by 0.5; with 20 and 10 the ion mobility road stays at 1 and the
    // other uses 2.
    if (ion_mobility ? a < b : b != 0) rt_scale = static_cast<float>(static_cast<double>(a) / static_cast<double>(b));
    NdArray<float, 3> profiles = frame_profiles(kept->weighted);
    const FragmentPeaks peaks = n_glyco_fragment_peaks(kept->weighted, profiles, frame_rt, tw.observation_weights,
                                                       tw.template_, rt_scale, maximum_window_size, use_all_fragments);
    write_n_glyco_features(g.library_fragment_ids, g.library_fragment_ints, kept->ids, peaks, features);
}

// Looks at the shape only, not at intensities: no frames, or fewer than the two fragments that the
// later filter needs anyway. Returning early saves computing the transfer.
bool too_little_signal(const bind::View<const float, 5>& dense_fragments) {
    return dense_fragments.shape[4] == 0 || dense_fragments.shape[1] < 2;
}

}  // namespace

// Road without ion mobility: the transfer comes from a 2D table of m/z ranges and the frame times
// from a retention time interval. On an early return features is unchanged.
void n_glyco_candidate_features(const NGlycoGather& g, const NGlycoQuery& q, int64_t scan_start, int64_t scan_stop,
                                float rt_start, float rt_stop, const bind::View<const float, 2>& mz_ranges,
                                std::span<const float> rts, int64_t maximum_window_size, bool use_all_fragments,
                                std::vector<float>& features) {
    if (too_little_signal(g.dense_fragments)) return;
    // Only the number of scans is passed on. The subtraction is unsigned, so scan_stop must not be
    // below scan_start.
    const uint64_t n_scans = static_cast<uint64_t>(scan_stop) - static_cast<uint64_t>(scan_start);
    QuadrupoleTransfer transfer =
        quadrupole_transfer_function_2d(mz_ranges, as_u64_indices(g.frag_precursor_index), n_scans, q.isotope_mzs);
    const std::vector<float> frame_rt = candidate_frame_rt(rts, rt_start, rt_stop, mz_ranges.shape[0]);
    n_glyco_features_from(g, q, std::move(transfer), frame_rt, false, maximum_window_size, use_all_fragments, features);
}

// Ion mobility road: the transfer is looked up in the 4D cycle, and the frame grid is chosen by
// index rather than by time.
void n_glyco_candidate_features_tims(const NGlycoGather& g, const NGlycoQuery& q, int64_t scan_start,
                                     int64_t scan_stop, int64_t rt_start_index, int64_t rt_stop_index,
                                     const bind::View<const float, 4>& cycle, int64_t cycle_length,
                                     std::span<const float> rts, int64_t maximum_window_size, bool use_all_fragments,
                                     std::vector<float>& features) {
    if (too_little_signal(g.dense_fragments)) return;
    std::vector<uint64_t> scans;
    // This transfer needs the actual scan numbers, not just their count. The range is half-open: 5
    // to 8 lists 5, 6 and 7.
    for (int64_t s = scan_start; s < scan_stop; ++s) scans.push_back(static_cast<uint64_t>(s));
    QuadrupoleTransfer transfer =
        quadrupole_transfer_function_3d(cycle, as_u64_indices(g.frag_precursor_index), scans, q.isotope_mzs);
    const std::vector<float> frame_rt = frame_grid_by_index(rts, rt_start_index, rt_stop_index, cycle_length);
    n_glyco_features_from(g, q, std::move(transfer), frame_rt, true, maximum_window_size, use_all_fragments, features);
}
