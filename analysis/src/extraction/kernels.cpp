// The per-candidate extraction kernels of submodule `extraction` and their
// Python surfaces; the bottom of the submodule (includes nothing above it).
#include "extraction/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "binding.hpp"
#include "scores.hpp"
#include "simd.hpp"

namespace {

// These 32-byte vectors from the GCC/Clang vector extension hold four doubles or eight floats, so
// the lane loops below advance by 4 or 8. They are filled element by element or through memcpy, so
// the float pointers handed to the loops need no 32-byte alignment.
typedef double v4d __attribute__((vector_size(32)));
typedef float v8f __attribute__((vector_size(32)));

// Running maxima start from minus this value and running minima from plus it, so the first finite
// value replaces the start. It is also the upper bound that kept_intensities_positive tests
// against.
constexpr float kF32Inf = std::numeric_limits<float>::infinity();

// Sequential f32 sum from a stated start value.
float sum_f32(std::span<const float> v, float start) {
    // The callers here start from -0.0f, the true neutral element of IEEE addition: -0.0 + x gives
    // back x even when x is -0.0. An empty span therefore returns -0.0f. The additions must stay
    // in order, because regrouping float32 sums can change the last bits.
    float s = start;
    for (float x : v) s += x;
    return s;
}

// Position of the first strict maximum; NaN never wins, a NaN at 0 stays.
int64_t first_argmax(std::span<const float> v) {
    // An empty span also returns 0, so the caller has to rule that case out first, as
    // select_quant_observation_index_core does. For {0.2, 0.5, 0.5} the result is 1, since the
    // equal value at 2 is not strictly greater.
    int64_t best = 0;
    for (size_t k = 1; k < v.size(); ++k)
        if (v[k] > v[static_cast<size_t>(best)]) best = static_cast<int64_t>(k);
    return best;
}

// Positions 0..n-1 ordered by a stable ascending sort of key, then reversed:
// the largest first, equal keys later position first. A NaN met by a
// comparison is the fault `nan_message`.
std::vector<uint64_t> descending_order(std::span<const float> key, size_t n, const char* nan_message) {
    // Reads the first n entries of key without a bounds check, so key must hold at least n values
    // once n reaches 2. With n of 0 or 1 the key is not read at all, and a lone NaN raises no
    // fault.
    std::vector<uint64_t> order(n);
    std::iota(order.begin(), order.end(), uint64_t{0});
    if (n >= 2) {
        // A NaN would break the strict ordering that std::stable_sort requires of its comparison,
        // so it is reported before a result built on it can be returned.
        std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
            const float x = key[a], y = key[b];
            if (std::isnan(x) || std::isnan(y)) bind::panic(nan_message);
            return x < y;
        });
    }
    // Reversing a stable ascending sort is what puts later positions first among equals. Keys {5,
    // 9, 5} sort to 0, 2, 1 and come out as 1, 2, 0; a plain descending stable sort would give 1,
    // 0, 2.
    std::reverse(order.begin(), order.end());
    return order;
}

// Copies col[i] for each entry of index in index order, so the index list decides both which rows
// survive and how they are arranged.
template <class T>
std::vector<T> gather_column(std::span<const T> col, std::span<const uint64_t> index) {
    std::vector<T> out;
    out.reserve(index.size());
    for (uint64_t i : index) {
        // The index list is often built from one column and then applied to its siblings. A
        // sibling that is too short is caught here instead of being read past its end.
        bind::check_index(i, col.size());
        out.push_back(col[i]);
    }
    return out;
}

// The last-axis run v[i..., :] of a view: its first element and stride. Hot
// loops walk these instead of indexing every element through all axes.
template <class T>
struct Run {
    T* p;
    // Counted in elements, not bytes; nd_to_array multiplies strides by the element size when an
    // array leaves for Python.
    int64_t st;
    T& operator[](int64_t k) const { return p[k * st]; }
};
// Takes the N - 1 leading indices and adds index times stride per axis to reach the start of the
// run. Nothing is range-checked here, so a caller must have compared its loop limits with the
// view's shape beforehand.
template <class T, int N, class... I>
inline Run<T> run(const bind::View<T, N>& v, I... idx) {
    static_assert(sizeof...(I) == N - 1);
    const int64_t ix[N - 1] = {static_cast<int64_t>(idx)...};
    T* p = v.data;
    for (int d = 0; d < N - 1; ++d) p += ix[d] * v.strides[d];
    return {p, v.strides[N - 1]};
}
}  // namespace

// ---------------------------------------------------------------------------
// Fragment columns and filters

FragmentColumns gather_fragment_columns(const FragmentSpans& f, std::span<const uint64_t> index) {
    // The five columns are gathered with the same index list, so row k of the result still
    // describes one fragment across all of them.
    FragmentColumns out;
    out.theoretical_mzs = gather_column(f.theoretical_mzs, index);
    out.mzs = gather_column(f.mzs, index);
    out.intensities = gather_column(f.intensities, index);
    out.fragment_ids = gather_column(f.fragment_ids, index);
    out.cardinalities = gather_column(f.cardinalities, index);
    return out;
}

// Collects the passing row numbers in ascending order and gathers them. The cardinality is widened
// to int64 before the comparison, so a negative limit stays negative and keeps nothing.
// Cardinalities {1, 3, 1} with a limit of 1 keep rows 0 and 2.
FragmentColumns fragment_filter_by_cardinality_core(const FragmentSpans& f, int64_t max_cardinality) {
    std::vector<uint64_t> keep;
    for (size_t i = 0; i < f.cardinalities.size(); ++i)
        if (static_cast<int64_t>(f.cardinalities[i]) <= max_cardinality) keep.push_back(i);
    return gather_fragment_columns(f, keep);
}

// The mask's length drives the loop: rows beyond a shorter mask are dropped, while a nonzero mask
// entry beyond the columns faults in gather_column. The kept intensities are then rescaled by
// their own sum, not by the sum over the input.
FragmentColumns fragment_apply_mask_core(const FragmentSpans& f, std::span<const uint8_t> mask) {
    std::vector<uint64_t> keep;
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i] != 0) keep.push_back(i);
    FragmentColumns out = gather_fragment_columns(f, keep);
    // The division has no guard for a zero sum, and 0/0 gives NaN; extract_candidate_features_core
    // tests the same sum with kept_intensities_positive before it uses these columns. Intensities
    // {2, 5, 6} under mask {1, 0, 1} become 0.25 and 0.75.
    if (!out.intensities.empty()) {
        const float s = sum_f32(out.intensities, -0.0f);
        for (float& v : out.intensities) v = v / s;
    }
    return out;
}

// Orders all rows by descending intensity, cuts the order list to k and gathers, so the output
// rows are ranked by intensity and no longer in input order.
FragmentColumns fragment_filter_top_k_core(const FragmentSpans& f, int64_t top_k) {
    const size_t n = f.intensities.size();
    std::vector<uint64_t> order = descending_order(f.intensities, n, "NaN intensity in fragment filter");
    // The sign is tested before the cast to unsigned: -1 would otherwise turn into a huge count
    // and keep all rows. A top_k larger than n simply keeps n.
    const size_t k = top_k < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(top_k), n);
    order.resize(k);
    return gather_fragment_columns(f, order);
}

std::pair<bool, FragmentColumns> filter_fragments_core(const FragmentSpans& f, bool exclude_shared_ions, int64_t top_k,
                                                       int64_t min_fragments) {
    FragmentColumns result;
    if (exclude_shared_ions) {
        // Stage owns the filtered columns and stage.spans() only points into them, so it has to
        // stay a named local until the top-k filter has copied its rows out.
        const FragmentColumns stage = fragment_filter_by_cardinality_core(f, 1);
        result = fragment_filter_top_k_core(stage.spans(), top_k);
    } else {
        // The top-k filter over an unchanged copy selects the same rows.
        result = fragment_filter_top_k_core(f, top_k);
    }
    // The comparison is strict, so a min_fragments of 3 needs four remaining fragments. The
    // columns are returned either way, and the caller has to look at the flag.
    const bool valid = static_cast<int64_t>(result.size()) > min_fragments;
    return {valid, std::move(result)};
}

// ---------------------------------------------------------------------------
// Quantification observation choice

float template_sum_f32(const bind::View<const float, 3>& t) {
    // Adds in index order i, j, k whatever the strides are, so the rounded float32 total does not
    // depend on how the array is laid out in memory.
    float s = -0.0f;
    for (int64_t i = 0; i < t.shape[0]; ++i)
        for (int64_t j = 0; j < t.shape[1]; ++j)
        {
            const Run<const float> r = run(t, i, j);
            for (int64_t k = 0; k < t.shape[2]; ++k) s += r[k];
        }
    return s;
}

// Decides in three steps: a template sum of practically nothing is uninformative, fewer than two
// values are not judged flat, and otherwise the spread between largest and smallest is compared
// with the threshold. Values {0.50, 0.48} with a threshold of 0.05 spread by 0.02 and count as
// uninformative.
bool is_observation_importance_uninformative_core(float template_sum, std::span<const float> observation_importance,
                                                  double flatness_threshold) {
    // A NaN template sum fails this comparison, so the decision passes on to the importance
    // values.
    if (static_cast<double>(template_sum) <= 1e-6) return true;
    if (observation_importance.size() < 2) return false;
    // If all values are NaN, neither bound moves and hi - lo is minus infinity. An ordinary
    // threshold is above that, so such an importance vector counts as uninformative.
    float hi = -kF32Inf, lo = kF32Inf;
    for (float v : observation_importance) {
        if (std::isnan(v)) continue;
        if (v > hi) hi = v;
        if (v < lo) lo = v;
    }
    const double spread = static_cast<double>(hi - lo);
    return flatness_threshold >= spread;
}

// For each observation, copies its traces, envelopes them, integrates a centred window per
// fragment, and multiplies three numbers: the total area d, the cosine between area shares and
// library intensities, and the library share of fragments with positive area. With library {0.6,
// 0.4} and areas {6, 0} this is 6 * 0.832 * 0.6, about 3.0.
std::vector<float> score_observations_by_fragment_set_core(const bind::View<const float, 3>& fragments_frame_profile,
                                                           std::span<const float> frame_rt,
                                                           std::span<const float> fragment_intensity_norm,
                                                           int64_t maximum_window_size) {
    const auto& prof = fragments_frame_profile;
    const int64_t F = prof.shape[0], O = prof.shape[1], T = prof.shape[2];
    // Zero is the score of an observation that is skipped below, and the early return hands back O
    // zeros. The caller recognises a useless set of scores by their sum not being positive.
    std::vector<float> scores(static_cast<size_t>(O), 0.0f);
    // The number of frames that both the time axis and the profile can supply; a surplus on either
    // side is ignored. Fewer than three frames leave no middle frame with a neighbour on both
    // sides.
    const int64_t c = std::min<int64_t>(static_cast<int64_t>(frame_rt.size()), T);
    if (c < 3 || maximum_window_size <= 0) return scores;
    // The window runs from h - r to h + r around the middle frame, which is 2r + 1 frames and 2r
    // trapezoids. With c = 9 and r = 2 it covers frames 2 to 6.
    const int64_t h = c / 2;
    const int64_t r = centered_window_radius(c, maximum_window_size);
    const int64_t lo = h - r;
    // The squares are added in float32 and only the root is widened to double. Widening earlier
    // would change the low digits of the cosine.
    float sq = -0.0f;
    for (float w : fragment_intensity_norm) sq += w * w;
    const double wn = static_cast<double>(std::sqrt(sq));
    // If the fragment count and the library length differ, the dot product covers the shared part.
    // The coverage sum below is stricter and faults when a fragment with positive area has no
    // library entry.
    const size_t n_dot = std::min<size_t>(static_cast<size_t>(F), fragment_intensity_norm.size());

    // One buffer serves all observations; it is refilled completely at the start of each pass,
    // because the envelope step works in place and the input profile must stay unchanged.
    NdArray<float, 2> x = zeros_nd<float, 2>({F, c});
    std::vector<double> area(static_cast<size_t>(F));
    for (int64_t m = 0; m < O; ++m) {
        // A fresh copy of the observation's traces: the centring rewrites it.
        for (int64_t i = 0; i < F; ++i)
        {
            const Run<const float> r = run(prof, i, m);
            for (int64_t t = 0; t < c; ++t) x.values[static_cast<size_t>(i * c + t)] = r[t];
        }
        center_envelope_1d_core(x.view());
        for (int64_t i = 0; i < F; ++i) {
            const float* row = x.values.data() + i * c;
            // Trapezoid rule with the real frame times, followed by a factor r. Times 10, 11, 12
            // with values 2, 4, 2 and r = 1 give 3 + 3 = 6. With r = 0 the loop does not run and
            // the area is 0, which leaves the score at 0.
            double s = 0.0;
            for (int64_t j = 0; j < 2 * r; ++j) {
                const float a = (frame_rt[lo + j + 1] - frame_rt[lo + j]) * (row[lo + j + 1] + row[lo + j]);
                s += 0.5 * static_cast<double>(a);
            }
            area[static_cast<size_t>(i)] = s * static_cast<double>(r);
        }
        if (F == 0) continue;
        double d = -0.0;
        for (double a : area) d += a;
        // Avoids dividing by a zero total. A NaN total is not caught by this comparison and
        // produces a NaN score, which select_quant_observation_index_core then rejects through its
        // sum test.
        if (d <= 0.0) continue;
        double pn2 = -0.0;
        // The areas are divided by d first, so the cosine compares shares of the total and the
        // overall signal strength enters the score once, through d.
        for (double a : area) pn2 += (a / d) * (a / d);
        const double pn = std::sqrt(pn2);
        double dot = -0.0;
        for (size_t i = 0; i < n_dot; ++i) dot += static_cast<double>(fragment_intensity_norm[i]) * (area[i] / d);
        // The small constant keeps the quotient finite when the library vector is all zeros; the
        // cosine is then 0.
        double cos = dot / (pn * wn + 1e-6);
        if (cos < 0.0) cos = 0.0;
        // Adds up the library intensity of fragments whose area is positive. An observation that
        // matches the library pattern but misses strong fragments is scaled down by the share it
        // lacks.
        double coverage = 0.0;
        for (size_t i = 0; i < area.size(); ++i) {
            if (!(area[i] > 0.0)) continue;
            bind::check_index(i, fragment_intensity_norm.size());
            coverage += static_cast<double>(fragment_intensity_norm[i]);
        }
        scores[static_cast<size_t>(m)] = static_cast<float>((d * cos) * coverage);
    }
    return scores;
}

// Runs through its options in order of precedence: no observations gives -1, a valid fixed index
// wins, then the importance maximum is the answer unless the fallback is on and the importance is
// uninformative. The costly profile scoring is reached only in that last case.
int64_t select_quant_observation_index_core(const bind::View<const float, 3>& fragments_frame_profile,
                                            std::span<const float> frame_rt,
                                            std::span<const float> observation_importance, float template_sum,
                                            std::span<const float> fragment_intensity_norm,
                                            int64_t maximum_window_size, bool use_ms2_observation_fallback,
                                            double observation_importance_flatness_threshold,
                                            int64_t fixed_observation_index) {
    const uint64_t n = observation_importance.size();
    if (n == 0) return -1;
    // The cast turns a negative index into a very large number, so one comparison rejects both -1,
    // which stands for no fixed index, and an index past the end.
    if (static_cast<uint64_t>(fixed_observation_index) < n) return fixed_observation_index;
    const int64_t best = first_argmax(observation_importance);
    if (!use_ms2_observation_fallback) return best;
    if (!is_observation_importance_uninformative_core(template_sum, observation_importance,
                                                      observation_importance_flatness_threshold))
        return best;
    const std::vector<float> scores = score_observations_by_fragment_set_core(fragments_frame_profile, frame_rt,
                                                                              fragment_intensity_norm,
                                                                              maximum_window_size);
    // The scores have one entry per observation of the profile, not per importance value, so they
    // can be empty although n is not 0.
    if (scores.empty()) return best;
    // Written as a negated comparison so that a NaN sum is rejected together with a zero one. In
    // both cases the scores say nothing useful and the importance maximum stands.
    if (!(sum_f32(scores, -0.0f) > 0.0f)) return best;
    return first_argmax(scores);
}

// ---------------------------------------------------------------------------
// Fragment filter by observation

namespace {

// acc[t] = in[t * st] where it is greater (a NaN never replaces, a NaN
// accumulator stays), vector lanes for a contiguous run.
VECTOR_CLONES void max_run(const float* in, int64_t st, float* acc, int64_t n) {
    int64_t t = 0;
    // The lanes are used only for contiguous data; a strided run goes entirely through the scalar
    // loop below. With n = 19 and stride 1, two passes cover 0 to 15 and the scalar loop finishes
    // 16 to 18.
    if (st == 1)
        for (; t + 8 <= n; t += 8) {
            v8f x, a;
            std::memcpy(&x, in + t, sizeof(x));
            std::memcpy(&a, acc + t, sizeof(a));
            // The comparison works lane by lane and is false for NaN on either side, which selects
            // the old accumulator. That is the same rule as the scalar loop, so where the lanes
            // end does not affect the result.
            a = x > a ? x : a;
            std::memcpy(acc + t, &a, sizeof(a));
        }
    for (; t < n; ++t)
        if (in[t * st] > acc[t]) acc[t] = in[t * st];
}

// out[t] += in[t] over n contiguous floats, vector lanes (each element its own sum).
VECTOR_CLONES void add_run(const float* in, float* out, int64_t n) {
    // A caller that adds several scans makes one call per scan, so each out[t] collects them in
    // call order. The lanes sit side by side in t and do not alter that order.
    int64_t t = 0;
    for (; t + 8 <= n; t += 8) {
        v8f a, b;
        std::memcpy(&a, out + t, sizeof(a));
        std::memcpy(&b, in + t, sizeof(b));
        a += b;
        std::memcpy(out + t, &a, sizeof(a));
    }
    for (; t < n; ++t) out[t] += in[t];
}

// out[t] = float32(float64(in[t * st]) * m), vector lanes for a contiguous run.
VECTOR_CLONES void scale_run(const float* in, int64_t st, double m, float* out, int64_t n) {
    int64_t t = 0;
    if (st == 1) {
        // The product is formed in double and rounded to float32 once. Narrowing m to float first
        // would round twice and could change the stored value, which is why the lanes are doubles
        // and come four at a time.
        const v4d mv = {m, m, m, m};
        for (; t + 4 <= n; t += 4) {
            const v4d x = {static_cast<double>(in[t]), static_cast<double>(in[t + 1]), static_cast<double>(in[t + 2]),
                           static_cast<double>(in[t + 3])};
            const v4d y = x * mv;
            for (int l = 0; l < 4; ++l) out[t + l] = static_cast<float>(y[l]);
        }
    }
    for (; t < n; ++t) out[t] = static_cast<float>(static_cast<double>(in[t * st]) * m);
}

// sums[k] = the float32 sum from +0.0, in order, of block k (n blocks of len
// contiguous values); eight blocks side by side as independent lanes.
VECTOR_CLONES void block_sums(const float* x, int64_t n, int64_t len, float* sums) {
    for (int64_t k0 = 0; k0 < n; k0 += 8) {
        const int64_t m = std::min<int64_t>(8, n - k0);
        const float* rows[8];
        // With n = 10 the second pass has m = 2, so lanes 0 and 1 read blocks 8 and 9 and the
        // other six read block 9 again. That keeps the reads inside x, and the repeated lanes are
        // not written to sums.
        for (int64_t l = 0; l < 8; ++l) rows[l] = x + (k0 + std::min(l, m - 1)) * len;  // spare lanes repeat
        // Each lane carries the sum of one whole block, so its additions run in the same order as
        // a scalar loop. Spreading a single block over the lanes would regroup the additions and
        // could change the rounded sum.
        v8f acc = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        for (int64_t c = 0; c < len; ++c) {
            const v8f v = {rows[0][c], rows[1][c], rows[2][c], rows[3][c],
                           rows[4][c], rows[5][c], rows[6][c], rows[7][c]};
            acc += v;
        }
        for (int64_t l = 0; l < m; ++l) sums[k0 + l] = acc[l];
    }
}

}  // namespace

// Multiplies channel 0 of each fragment by the transfer weight of its observation and scan, keeps
// fragments whose weighted sum is positive, and then collects channel 1 and the library columns
// for the same fragments. The keep mask is filled in on rejection too; the two blocks and the
// columns are set only on acceptance.
ObservationFilterResult filter_fragments_by_observation_core(const bind::View<const double, 4>& qtf_mask,
                                                             const bind::View<const float, 5>& dense_fragments,
                                                             const FragmentSpans& fragments, int64_t min_fragments) {
    const auto& df = dense_fragments;
    // The axes of the dense block are, in order, channel, fragment, observation, scan and frame.
    const int64_t K = df.shape[0], F = df.shape[1], O = df.shape[2], S = df.shape[3], T = df.shape[4];
    const int64_t A = qtf_mask.shape[0], B = qtf_mask.shape[1], C = qtf_mask.shape[2], D = qtf_mask.shape[3];
    ObservationFilterResult res;
    // One entry per offered fragment, whatever is kept, so callers can index it with the original
    // fragment positions.
    res.keep_mask.assign(static_cast<size_t>(F), 0);
    // The weighted blocks of the fragments kept so far, compacted: a fragment
    // that is not kept is overwritten by the next one.
    NdArray<float, 4> w = zeros_nd<float, 4>({F, O, S, T});
    int64_t kept = 0;
    // With no fragments, observations or scans nothing is weighted and kept stays 0. The outcome
    // is then a rejection unless min_fragments is 0 or less.
    if (F != 0 && O != 0 && S != 0) {
        // The loops below read through raw runs without bounds checks, so the limits they rely on
        // are verified here once. The mask is read at position 0 of its last axis, which therefore
        // must exist.
        if (D == 0) bind::panic(kArrayOutOfBounds);
        if (T > 0 && K == 0) bind::panic(kArrayOutOfBounds);
        for (int64_t o = 0; o < O; ++o) {
            // A mask axis of length 1 is shared by all observations, and a longer one must reach
            // each of them. With four observations, B = 1 passes, while B = 3 faults at o = 3. The
            // scan axis follows the same rule.
            if ((B == 1 ? 0 : o) >= B || A == 0) bind::panic(kArrayOutOfBounds);
            for (int64_t s = 0; s < S; ++s)
                if ((C == 1 ? 0 : s) >= C) bind::panic(kArrayOutOfBounds);
        }
        // Every fragment's weighted block first, then the sums (fragments as
        // independent accumulators, each over its cells in order from +0.0),
        // then the kept blocks moved together in fragment order.
        const int64_t ost = O * S * T;
        for (int64_t k = 0; k < F; ++k) {
            float* out = w.values.data() + k * ost;
            for (int64_t o = 0; o < O; ++o) {
                const int64_t b = B == 1 ? 0 : o;
                for (int64_t s = 0; s < S; ++s) {
                    // The weight does not vary along frames, so it is read once per observation
                    // and scan and applied to the whole run of T values.
                    const double m = qtf_mask(0, b, C == 1 ? 0 : s, 0);
                    const Run<const float> in = run(df, 0, k, o, s);
                    scale_run(in.p, in.st, m, out + (o * S + s) * T, T);
                }
            }
        }
        std::vector<float> sums(static_cast<size_t>(F));
        block_sums(w.values.data(), F, ost, sums.data());
        for (int64_t k = 0; k < F; ++k) {
            // The negated comparison drops a fragment whose sum is zero, negative or NaN. With no
            // frames each sum is 0, so nothing is kept.
            if (!(sums[static_cast<size_t>(k)] > 0.0f)) continue;
            res.keep_mask[static_cast<size_t>(k)] = 1;
            // The target index never exceeds k, so a move overwrites only a block that has already
            // been examined. With fragments 1 and 2 of three kept, block 1 moves to place 0 and
            // block 2 to place 1.
            if (kept != k)
                std::copy_n(w.values.data() + k * ost, ost, w.values.data() + kept * ost);
            ++kept;
        }
    }
    // A rejected result leaves with the keep mask filled and accepted still unset.
    if (kept < min_fragments) return res;
    // Accepted.
    res.accepted = true;
    const int64_t ost = O * S * T;
    // Fragments are the outermost axis, so cutting the vector after the kept blocks removes whole
    // fragments and the strides of the inner axes remain valid.
    w.values.resize(static_cast<size_t>(kept * ost));
    w.shape = {kept, O, S, T};
    res.masked_intensities = std::move(w);
    res.second_channel = zeros_nd<float, 4>({kept, O, S, T});
    // Channel index 1 is read below only for kept fragments, so a block with a single channel is a
    // fault only when something was kept.
    if (kept > 0 && K < 2) bind::panic(kArrayOutOfBounds);
    int64_t j = 0;
    // Walks the fragments in the same order as the compaction above, with j counting the kept
    // ones. Row j of masked_intensities, second_channel and kept_fragments therefore belongs to
    // the same fragment.
    for (int64_t k = 0; k < F; ++k) {
        if (!res.keep_mask[static_cast<size_t>(k)]) continue;
        float* out = res.second_channel.values.data() + j * ost;
        for (int64_t o = 0; o < O; ++o)
            for (int64_t s = 0; s < S; ++s) {
                const Run<const float> in = run(df, 1, k, o, s);
                float* row = out + (o * S + s) * T;
                // The second channel is copied as it is; the transfer weight applies to channel 0
                // alone.
                for (int64_t t = 0; t < T; ++t) row[t] = in[t];
            }
        ++j;
    }
    // This also rescales the library intensities to the kept set, so they sum to 1 over the
    // surviving fragments when their sum is positive and finite.
    res.kept_fragments = fragment_apply_mask_core(fragments, res.keep_mask);
    return res;
}

// Repeats the sum that fragment_apply_mask_core divides by, over the same entries in the same
// order, and reports whether it is usable. A NaN sum fails. With below_infinity set an infinite
// sum fails too, since dividing by it turns finite intensities into 0 and infinite ones into NaN.
bool kept_intensities_positive(std::span<const uint8_t> keep_mask, std::span<const float> intensities,
                               bool below_infinity) {
    float s = -0.0f;
    for (size_t k = 0; k < keep_mask.size(); ++k)
        if (keep_mask[k] != 0) {
            bind::check_index(k, intensities.size());
            s += intensities[k];
        }
    return s > 0.0f && (!below_infinity || s < kF32Inf);
}

// ---------------------------------------------------------------------------
// Template and observation weights

TemplateWeights build_template_and_observation_weights_core(QuadrupoleTransfer&& qtf,
                                                            const bind::View<const float, 5>& dense_precursors,
                                                            std::span<const float> isotope_ints) {
    TemplateWeights tw;
    const int64_t I = qtf.n_isotopes, O = qtf.n_observations, S = qtf.n_scans;
    // The fragment and frame axes get length 1, which is the shape
    // filter_fragments_by_observation_core reads: position 0 on the outer axes, with the
    // observation and scan axes filled in.
    tw.qtf_mean = zeros_nd<double, 4>({1, O, S, 1});
    for (int64_t o = 0; o < O; ++o)
        for (int64_t s = 0; s < S; ++s) {
            double sum = 0.0;
            for (int64_t i = 0; i < I; ++i) sum += qtf.at(i, o, s);
            // Without isotopes this is 0/0 and the mean is NaN. Weighted fragment sums then become
            // NaN as well, and the observation filter keeps none of them.
            tw.qtf_mean.values[static_cast<size_t>(o * S + s)] = sum / static_cast<double>(I);
        }
    // The template is computed from a view of qtf, so this has to happen before qtf is moved into
    // the result two lines down.
    CubeF32 t = calculate_template_single_core(qtf.view(), dense_precursors, isotope_ints);
    tw.template_ = adopt_nd<float, 3>({t.n0, t.n1, t.n2}, std::move(t.values));
    tw.qtf = std::move(qtf);

    const int64_t n_frames = tw.template_.shape[2];
    std::vector<float>& w = tw.observation_weights;
    w.assign(static_cast<size_t>(O), 0.0f);
    const bind::View<const float, 3> tv = tw.template_.view();
    for (int64_t o = 0; o < O; ++o) {
        // Frames are added into inner and the scan totals into outer. The grouping affects float32
        // rounding, and fragment_features_core uses the same one when it totals the template.
        float outer = 0.0f;
        for (int64_t s = 0; s < S; ++s) {
            float inner = 0.0f;
            const Run<const float> r = run(tv, o, s);
            for (int64_t f = 0; f < n_frames; ++f) inner += r[f];
            outer += inner;
        }
        w[static_cast<size_t>(o)] = outer;
    }
    const float total = sum_f32(w, -0.0f);
    // Turns totals into shares: {3, 1} becomes {0.75, 0.25}. An exactly zero total gives each
    // observation 1/O instead, for example 0.25 with four, so the weights still sum to about 1 and
    // nothing is divided by zero.
    if (total != 0.0f) {
        for (float& v : w) v = v / total;
    } else {
        for (float& v : w) v = 1.0f / static_cast<float>(O);
    }
    return tw;
}

// ---------------------------------------------------------------------------
// Fragment correlations, intensity alignment, row means

std::pair<double, double> compute_fragment_correlations_core(std::span<const float> fragment_area_norm,
                                                             std::span<const float> fragment_intensity_norm,
                                                             std::span<const float> observed_fragment_height,
                                                             std::span<const uint8_t> fragment_height_mask_1d,
                                                             std::span<const uint8_t> fragment_mask) {
    // Correlates areas and heights with the library intensities over the fragments picked by
    // fragment_mask. The height mask only decides whether there is enough signal to try; it does
    // not remove rows from the correlation.
    if (fragment_mask.empty()) return {0.0, 0.0};
    size_t selected = 0, doubly = 0;
    for (size_t i = 0; i < fragment_mask.size(); ++i) {
        // Checked before the selection test, so a height mask that is too short faults even when
        // the uncovered fragments are not selected.
        bind::check_index(i, fragment_height_mask_1d.size());
        if (fragment_mask[i] == 0) continue;
        ++selected;
        if (fragment_height_mask_1d[i] != 0) ++doubly;
    }
    // A correlation needs at least two points, and without a single selected fragment that has a
    // height there is nothing to compare. Both results are 0.0 in these cases.
    if (selected < 2 || doubly == 0) return {0.0, 0.0};
    std::vector<uint64_t> pos;
    pos.reserve(selected);
    for (size_t i = 0; i < fragment_mask.size(); ++i)
        if (fragment_mask[i] != 0) pos.push_back(i);
    std::vector<float> ints = gather_column(fragment_intensity_norm, pos);
    const float s = sum_f32(ints, -0.0f);
    // The library values are rescaled to sum to 1 over the selection. A sum that is zero, negative
    // or NaN leaves them as they are, which avoids dividing by zero.
    if (s > 0.0f)
        for (float& v : ints) v = v / s;
    const std::vector<float> areas = gather_column(fragment_area_norm, pos);
    const std::vector<float> heights = gather_column(observed_fragment_height, pos);
    return {get_pearson_correlation_core(areas, ints), get_pearson_correlation_core(heights, ints)};
}

// Searches the library from the start for each filtered id and takes the first match, so duplicate
// library ids after the first have no effect. The cost grows with the product of the two lengths.
std::vector<float> build_aligned_fragment_intensity_norm_core(std::span<const uint32_t> filtered_fragment_ids,
                                                              std::span<const int32_t> library_fragment_ids,
                                                              std::span<const float> library_fragment_ints) {
    std::vector<float> out(filtered_fragment_ids.size(), 0.0f);
    for (size_t k = 0; k < filtered_fragment_ids.size(); ++k) {
        const uint32_t id = filtered_fragment_ids[k];
        // Id 0 is not looked up, even if the library contains it, and its output stays 0.
        if (id == 0) continue;
        for (size_t j = 0; j < library_fragment_ids.size(); ++j) {
            // The signed library id is reinterpreted as unsigned for the comparison, so a library
            // id of -1 matches a filtered id of 4294967295.
            if (static_cast<uint32_t>(library_fragment_ids[j]) != id) continue;
            bind::check_index(j, library_fragment_ints.size());
            out[k] = library_fragment_ints[j];
            break;
        }
    }
    const float s = sum_f32(out, -0.0f);
    // Found intensities 3 and 1 next to one unknown id become 0.75, 0.25 and 0. If nothing was
    // found, the zeros stay zeros.
    if (s > 0.0f)
        for (float& v : out) v = v / s;
    return out;
}

// For each row, averages the values whose weight is positive and divides by the sum of those
// weights. The weights need not be normalised beforehand.
std::vector<double> weighted_row_mean(const bind::View<const double, 2>& values,
                                      const bind::View<const double, 2>& weights) {
    const int64_t R = values.shape[0], C = values.shape[1];
    std::vector<double> out(static_cast<size_t>(R), 0.0);
    if (C == 0) return out;
    // The weights may be larger than the values but not smaller. With no rows nothing is read, so
    // a mismatch is not a fault then.
    if (weights.shape[0] < R || weights.shape[1] < C) {
        if (R > 0) bind::panic(kArrayOutOfBounds);
    }
    for (int64_t i = 0; i < R; ++i) {
        double num = 0.0, den = 0.0;
        for (int64_t j = 0; j < C; ++j) {
            const double w = weights(i, j);
            // Skipping the cell, instead of multiplying by 0, keeps a NaN value with zero weight
            // from spoiling the row. A NaN weight is skipped as well.
            if (!(w > 0.0)) continue;
            num += values(i, j) * w;
            den += w;
        }
        // A row without a positive weight keeps the 0.0 it was initialised with, so 0.0 can mean
        // that nothing was observed.
        if (den > 0.0) out[static_cast<size_t>(i)] = num / den;
    }
    return out;
}

// The means are formed entirely in double and rounded to float32 once at the end.
std::vector<float> weighted_row_mean_f32(const bind::View<const double, 2>& values,
                                         const bind::View<const double, 2>& weights) {
    const std::vector<double> m = weighted_row_mean(values, weights);
    return std::vector<float>(m.begin(), m.end());
}

// ---------------------------------------------------------------------------
// Fragment features

namespace {

// The elution profiles P (N x F) the window is cut from: the traces of
// observation q, or (q < 0 with use_all) their sum over the first O observations.
NdArray<float, 2> fragment_profile_matrix(const bind::View<const float, 3>& prof, int64_t n, int64_t n_obs,
                                          bool use_all, int64_t q) {
    // Builds a fresh n by F matrix, because the caller envelopes it in place and the input
    // profiles are still needed afterwards.
    const int64_t F = prof.shape[2];
    NdArray<float, 2> p = zeros_nd<float, 2>({n, F});
    if (n == 0 || F == 0) return p;
    // The profile may hold more fragments than n, and the extra ones are ignored; fewer is a
    // fault.
    if (prof.shape[0] < n) bind::panic(kArrayOutOfBounds);
    if (use_all) {
        if (n_obs > prof.shape[1]) bind::panic(kArrayOutOfBounds);
        // Each cell sums the observations in order from +0.0.
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < n_obs; ++j) {
                const Run<const float> r = run(prof, i, j);
                float* out = p.values.data() + i * F;
                for (int64_t f = 0; f < F; ++f) out[f] += r[f];
            }
    } else {
        // A q of -1, which the selection returns when there are no observations, ends here as a
        // fault. An empty matrix has already been returned above, before q is looked at.
        if (q < 0 || q >= prof.shape[1]) bind::panic(kArrayOutOfBounds);
        for (int64_t i = 0; i < n; ++i)
        {
            const Run<const float> r = run(prof, i, q);
            for (int64_t f = 0; f < F; ++f) p.values[static_cast<size_t>(i * F + f)] = r[f];
        }
    }
    return p;
}

// Centre grids of n_rows identical rows: one (scan, frame) centre per observation.
struct CentreGrid {
    // The number of fragments the single stored row stands for. CentreMeans uses it to check that
    // the grid covers a block without the rows being stored.
    int64_t n_rows = 0;
    // Both vectors are indexed by observation and are filled to the same length, which lets
    // CentreMeans check the length of scan alone.
    std::vector<double> scan, frame;
};


// exp(-0.1 * distance) of every (scan, frame) cell from the centre (cs, cf).
void centre_weights(int64_t S, int64_t T, double cs, double cf, double* w) {
    // Weight falls with Euclidean distance in scan and frame steps. For a centre at (2, 5) the
    // cell (2, 5) weighs 1, and the cell (5, 9) lies at distance 5 and weighs exp(-0.5), about
    // 0.61. The table is laid out scan by scan, as centre_mean_rows4 reads it.
    for (int64_t s = 0; s < S; ++s) {
        const double ds = static_cast<double>(s) - cs;
        for (int64_t f = 0; f < T; ++f) {
            const double df = static_cast<double>(f) - cf;
            w[s * T + f] = std::exp(std::sqrt(df * df + ds * ds) * -0.1);
        }
    }
}

// The weighted means of four rows at once, rows as lanes: row l's cell
// (s, f) is rows[l][s * ss + f * fs], its weight w[s * T + f]. A cell that is
// not positive adds +0.0 to both sums, which leaves them as they are (they
// start at +0.0 and every term is >= +0.0 or NaN), so each lane is the scalar
// loop that skips the cell.
VECTOR_CLONES void centre_mean_rows4(const float* const* rows, int64_t ss, int64_t fs, int64_t S, int64_t T,
                                     const double* w, double* sum, double* total) {
    const v4d zero = {0.0, 0.0, 0.0, 0.0};
    v4d sv = zero, tv = zero;
    for (int64_t s = 0; s < S; ++s) {
        const float *r0 = rows[0] + s * ss, *r1 = rows[1] + s * ss, *r2 = rows[2] + s * ss, *r3 = rows[3] + s * ss;
        const double* ws = w + s * T;
        for (int64_t f = 0; f < T; ++f) {
            const v4d v = {static_cast<double>(r0[f * fs]), static_cast<double>(r1[f * fs]),
                           static_cast<double>(r2[f * fs]), static_cast<double>(r3[f * fs])};
            const v4d wk = {ws[f], ws[f], ws[f], ws[f]};
            // Compares each lane with zero and yields a mask. A NaN cell compares false, so its
            // product is computed but the select below puts zero in its place.
            const auto pos = v > zero;
            sv += pos ? v * wk : zero;
            tv += pos ? wk : zero;
        }
    }
    std::memcpy(sum, &sv, sizeof(sv));
    std::memcpy(total, &tv, sizeof(tv));
}

// The weighted centre mean of every (row, observation) plane of a 4-D block:
// the mean of its positive values weighted by exp(-0.1 * distance) from the
// observation's centre. The weights depend on the observation and the cell
// only, so they are computed once per observation cell (and shared by the
// blocks of one call) instead of once per plane cell; each value is the same
// as weighted_center_mean_2d_core's.
struct CentreMeans {
    // Held by reference, so the grid must outlive this object and must not change between calls:
    // the cached tables are tied to the block shape and would not notice new centres.
    const CentreGrid& g;
    // The table of observation j starts at j times the number of cells per plane and holds one
    // weight per (scan, frame) cell.
    std::vector<double> w;        // weight tables, one per observation
    std::vector<uint8_t> tabled;  // whether w holds the table of an observation
    // No real block has a negative shape, so the first call with cells always finds a mismatch and
    // sets the tables up.
    std::array<int64_t, 3> table_shape{-1, -1, -1};

    // Returns one mean per (fragment, observation) plane. Weight tables are built on first need
    // and kept, so a second call with a block of the same shape skips the exponentials and pays
    // only for the sums.
    NdArray<double, 2> operator()(const bind::View<const float, 4>& d) {
        const int64_t A = d.shape[0], B = d.shape[1], S = d.shape[2], T = d.shape[3];
        if (A > 0 && B > 0) {  // the grid must cover every plane
            bind::check_index(static_cast<uint64_t>(A - 1), static_cast<uint64_t>(g.n_rows));
            bind::check_index(static_cast<uint64_t>(B - 1), g.scan.size());
        }
        NdArray<double, 2> out = zeros_nd<double, 2>({A, B});
        if (A == 0 || S == 0 || T == 0) return out;
        // Both the position of a table and the meaning of its cells depend on this shape, so
        // another shape discards all tables.
        if (table_shape != std::array<int64_t, 3>{B, S, T}) {
            table_shape = {B, S, T};
            w.resize(checked_cells(table_shape, sizeof(double)));
            tabled.assign(static_cast<size_t>(B), 0);
        }
        const size_t n_cells = static_cast<size_t>(S * T);
        for (int64_t j = 0; j < B; ++j) {
            double* wj = w.data() + static_cast<size_t>(j) * n_cells;
            if (!tabled[static_cast<size_t>(j)]) {
                centre_weights(S, T, g.scan[static_cast<size_t>(j)], g.frame[static_cast<size_t>(j)], wj);
                tabled[static_cast<size_t>(j)] = 1;
            }
            // Fragments are handled four at a time. With A = 6 the second pass takes rows 4, 5, 5,
            // 5, and only its first two lanes are stored.
            for (int64_t i0 = 0; i0 < A; i0 += 4) {
                const int64_t m = std::min<int64_t>(4, A - i0);
                const float* rows[4];
                for (int64_t l = 0; l < 4; ++l) rows[l] = &d(i0 + std::min(l, m - 1), j, 0, 0);  // spare lanes repeat
                double sum[4], total[4];
                centre_mean_rows4(rows, d.strides[2], d.strides[3], S, T, wj, sum, total);
                // A plane without a positive cell has a total weight of 0 and gets a mean of 0.0
                // instead of 0/0.
                for (int64_t l = 0; l < m; ++l)
                    out.values[static_cast<size_t>((i0 + l) * B + j)] = total[l] > 0.0 ? sum[l] / total[l] : 0.0;
            }
        }
        return out;
    }
};

// Sum over scans (outer, f32 from +0.0) of sums over frames (inner, f32 from +0.0).
float scan_frame_total(const bind::View<const float, 4>& d, int64_t i, int64_t j) {
    // Totals one fragment in one observation. The frame-then-scan grouping matches the template
    // totals in fragment_features_core, to which these values are compared by cosine.
    float outer = 0.0f;
    for (int64_t s = 0; s < d.shape[2]; ++s) {
        float inner = 0.0f;
        const Run<const float> r = run(d, i, j, s);
        for (int64_t f = 0; f < d.shape[3]; ++f) inner += r[f];
        outer += inner;
    }
    return outer;
}

}  // namespace

// The form for callers that do not want the enveloped profile matrix back: it forwards everything
// and passes a null quant_profile.
FragmentFeatures fragment_features_core(const bind::View<const float, 4>& dense_intensities,
                                        const bind::View<const float, 4>& dense_mzs,
                                        const bind::View<const float, 3>& fragments_frame_profile,
                                        std::span<const float> frame_rt, std::span<const float> observation_importance,
                                        const bind::View<const float, 3>& template_,
                                        std::span<const double> fragment_mzs,
                                        std::span<const float> fragment_intensities,
                                        std::span<const int32_t> fragment_ids, int64_t precursor_n_aas,
                                        double observation_importance_flatness_threshold, float rt_scale,
                                        int64_t maximum_window_size, bool use_all_fragments,
                                        bool use_ms2_observation_fallback, int64_t fixed_observation_index) {
    return fragment_features_core(dense_intensities, dense_mzs, fragments_frame_profile, frame_rt,
                                  observation_importance, template_, fragment_mzs, fragment_intensities, fragment_ids,
                                  precursor_n_aas, observation_importance_flatness_threshold, rt_scale,
                                  maximum_window_size, use_all_fragments, use_ms2_observation_fallback,
                                  fixed_observation_index, nullptr);
}

// The steps build on each other. The window sums of step 7 feed 13, 15 and 17, the heights of step
// 10 feed 12 and 13, and the mass errors of step 14 feed 16 and 18. The fragment count comes from
// axis 0 of dense_intensities and the observation count from the length of observation_importance.
FragmentFeatures fragment_features_core(const bind::View<const float, 4>& dense_intensities,
                                        const bind::View<const float, 4>& dense_mzs,
                                        const bind::View<const float, 3>& fragments_frame_profile,
                                        std::span<const float> frame_rt, std::span<const float> observation_importance,
                                        const bind::View<const float, 3>& template_,
                                        std::span<const double> fragment_mzs,
                                        std::span<const float> fragment_intensities,
                                        std::span<const int32_t> fragment_ids, int64_t precursor_n_aas,
                                        double observation_importance_flatness_threshold, float rt_scale,
                                        int64_t maximum_window_size, bool use_all_fragments,
                                        bool use_ms2_observation_fallback, int64_t fixed_observation_index,
                                        NdArray<float, 2>* quant_profile) {
    const int64_t N = dense_intensities.shape[0];
    const int64_t O = static_cast<int64_t>(observation_importance.size());
    const size_t n = static_cast<size_t>(N);
    FragmentFeatures ff;
    ff.n_observations = O;

    // 1. Library intensities normalised over all entries (no guard).
    std::vector<float> norm(fragment_intensities.begin(), fragment_intensities.end());
    {
        // The total is taken from the input span, not from norm, which is being overwritten. An
        // all-zero library gives NaN in norm, since this division has no guard.
        const float s = sum_f32(fragment_intensities, -0.0f);
        for (float& v : norm) v = v / s;
    }
    // 2-3. Template centres: every row of the (N x O) centre grids is the
    // same, so one centre per observation is kept.
    const CenterOfMass com = weighted_center_of_mass_1d_core(template_);
    CentreGrid grid;
    grid.n_rows = N;
    if (N > 0) {
        for (int64_t j = 0; j < O; ++j) {
            bind::check_index(static_cast<uint64_t>(j), com.scan_center_of_mass.size());
            grid.scan.push_back(static_cast<double>(com.scan_center_of_mass[static_cast<size_t>(j)]));
            bind::check_index(static_cast<uint64_t>(j), com.frame_center_of_mass.size());
            // The template's frame centre is converted to the fragments' frame axis. With 20
            // fragment frames over 10 template frames rt_scale is 2, and a centre of 4.5 becomes
            // 9.0. The product is formed in float32 before it is widened.
            grid.frame.push_back(
                static_cast<double>(com.frame_center_of_mass[static_cast<size_t>(j)] * rt_scale));
        }
    } else {
        // Without fragments no centre is used to build a weight table, so the grid only needs its
        // length and the centres of mass are not checked.
        grid.scan.assign(static_cast<size_t>(O), 0.0);
        grid.frame.assign(static_cast<size_t>(O), 0.0);
    }
    // 4. Quantification observation and the profile matrix.
    int64_t q = -1;
    // When all observations are used together there is no single one to quantify in, and q stays
    // -1.
    if (!use_all_fragments) {
        q = select_quant_observation_index_core(fragments_frame_profile, frame_rt, observation_importance,
                                                template_sum_f32(template_), norm, maximum_window_size,
                                                use_ms2_observation_fallback,
                                                observation_importance_flatness_threshold, fixed_observation_index);
    }
    ff.quant_observation_index = q;
    NdArray<float, 2> p = fragment_profile_matrix(fragments_frame_profile, N, O, use_all_fragments, q);
    // 5. Envelope along frames.
    center_envelope_1d_core(p.view());
    // 6. Centred window.
    const int64_t F = p.shape[1];
    // The window is c - r to c + r around the middle frame. With nine frames and a radius of 2, c
    // is 4 and frames 2 to 6 are used.
    const int64_t c = F / 2;
    const int64_t r = centered_window_radius(F, maximum_window_size);
    const int64_t lo = c - r;
    // The loops below read frame_rt without further checks up to index c + r, so its length is
    // verified here once.
    bind::check_range(static_cast<uint64_t>(lo), static_cast<uint64_t>(c + r + 1), frame_rt.size());
    // A profile without frames has no middle frame to read.
    if (N > 0 && c + r >= F) bind::panic(kArrayOutOfBounds);
    // 7. Window sums and areas.
    std::vector<float> wsum(n, 0.0f);
    ff.fragment_areas.assign(n, 0.0);
    for (int64_t i = 0; i < N; ++i) {
        const float* row = p.values.data() + i * F;
        float s = 0.0f;
        // The sum includes both end frames, 2r + 1 values in all, while the area loop below has 2r
        // intervals.
        for (int64_t f = lo; f <= c + r; ++f) s += row[f];
        wsum[static_cast<size_t>(i)] = s;
        // With a radius of 0 there is no interval to integrate, so the area stays 0 although the
        // window sum holds the middle frame.
        if (r == 0) continue;
        double a = 0.0;
        for (int64_t f = lo; f < c + r; ++f) {
            // The same trapezoid rule and the same factor r as in
            // score_observations_by_fragment_set_core, so the areas reported here are on the scale
            // that ranked the observations.
            const float af = (row[f + 1] + row[f]) * (frame_rt[f + 1] - frame_rt[f]);
            a += 0.5 * static_cast<double>(af);
        }
        ff.fragment_areas[static_cast<size_t>(i)] = a * static_cast<double>(r);
    }
    // 8. Template-centred m/z and intensity per (fragment, observation).
    CentreMeans centre_means{grid, {}, {}, {-1, -1, -1}};
    // The m/z and intensity blocks go through the same CentreMeans object, so with equal shapes
    // the second call reuses the weight tables of the first. Each block averages over its own
    // positive cells.
    const NdArray<double, 2> mz_c = centre_means(dense_mzs);
    const NdArray<double, 2> int_c = centre_means(dense_intensities);
    const auto intv = int_c.view();
    // 9. Observation weights and the height mask.
    NdArray<double, 2> w = zeros_nd<double, 2>({N, O});
    std::vector<uint8_t> height_mask(n, 0);
    // The observation axis of int_c comes from dense_intensities and may differ from O, so it has
    // to cover the importance vector before the unchecked reads below.
    if (N > 0 && O > 0 && (intv.shape[0] < N || intv.shape[1] < O)) bind::panic(kArrayOutOfBounds);
    for (int64_t i = 0; i < N; ++i) {
        // Redistributes importance over the observations in which this fragment has intensity.
        // With importance {0.7, 0.3} and signal only in the second, the weights become 0 and about
        // 1. The height mask records whether there was such an observation.
        float s = 0.0f;
        for (int64_t j = 0; j < O; ++j)
            if (intv(i, j) > 0.0) {
                s += observation_importance[static_cast<size_t>(j)];
                height_mask[static_cast<size_t>(i)] = 1;
            }
        // The small constant prevents 0/0 for a fragment without signal. It makes the weights sum
        // to slightly less than 1, which does no harm because weighted_row_mean divides by their
        // sum again.
        const double den = static_cast<double>(s) + 1e-6;
        for (int64_t j = 0; j < O; ++j) {
            const float taken = intv(i, j) > 0.0 ? observation_importance[static_cast<size_t>(j)] : 0.0f;
            w.values[static_cast<size_t>(i * O + j)] = static_cast<double>(taken) / den;
        }
    }
    // 10. Observed m/z and heights.
    ff.fragment_mzs_observed = weighted_row_mean(mz_c.view(), w.view());
    ff.fragment_heights = weighted_row_mean_f32(int_c.view(), w.view());
    // 11. Fragment types and numbers.
    std::vector<uint32_t> types(n), numbers(n);
    for (size_t i = 0; i < n; ++i) {
        bind::check_index(i, fragment_ids.size());
        types[i] = fragment_type_of(fragment_ids[i]);
        numbers[i] = fragment_number_of(fragment_ids[i]);
    }
    // 12. Correlations with the library intensities.
    {
        std::vector<float> area_f32(ff.fragment_areas.begin(), ff.fragment_areas.end());
        // Selects all fragments, so the correlation covers the whole set and the height mask only
        // decides whether it is computed.
        const std::vector<uint8_t> all(n, 1);
        const auto corr = compute_fragment_correlations_core(area_f32, norm, ff.fragment_heights, height_mask, all);
        ff.area_correlation = corr.first;
        ff.height_correlation = corr.second;
    }
    // 13. Detection fractions.
    {
        size_t n_profile = 0, n_height = 0;
        float i_profile = 0.0f, i_height = 0.0f;
        for (size_t i = 0; i < n; ++i) {
            const bool pp = wsum[i] > 0.0f;
            bind::check_index(i, ff.fragment_heights.size());
            const bool hp = ff.fragment_heights[i] > 0.0f;
            // The library share is read only for a fragment that counts as detected by one of the
            // two tests, so its length is checked only then.
            if (pp || hp) bind::check_index(i, norm.size());
            if (pp) {
                ++n_profile;
                i_profile += norm[i];
            }
            if (hp) {
                ++n_height;
                i_height += norm[i];
            }
        }
        // The first pair counts fragments and the second adds their library shares. With shares
        // 0.4, 0.3, 0.2, 0.1 and the first three detected, the count fraction is 0.75 and the
        // intensity fraction 0.9. Without fragments the count fractions are 0/0, NaN.
        ff.fraction_profile_positive = static_cast<double>(n_profile) / static_cast<double>(N);
        ff.fraction_height_positive = static_cast<double>(n_height) / static_cast<double>(N);
        ff.intensity_fraction_profile_positive = static_cast<double>(i_profile);
        ff.intensity_fraction_height_positive = static_cast<double>(i_height);
    }
    // 14. Mass errors.
    ff.fragment_mass_errors.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        bind::check_index(i, ff.fragment_mzs_observed.size());
        bind::check_index(i, fragment_mzs.size());
        // Signed relative error in parts per million: 500.001 observed against 500 gives 2. A
        // fragment that was not observed has an m/z of 0.0 and comes out at -1000000.
        ff.fragment_mass_errors[i] = ((ff.fragment_mzs_observed[i] - fragment_mzs[i]) / fragment_mzs[i]) * 1000000.0;
    }
    // 15. Mean cosine of the fragments' observation totals against the template's.
    {
        std::vector<float> t(static_cast<size_t>(O), 0.0f);
        const int64_t ts = template_.shape[1], tf = template_.shape[2];
        // A template with too few observations is a fault only if the loops below would read a
        // cell; empty scan or frame axes leave the totals at 0.
        if (O > 0 && ts > 0 && tf > 0 && template_.shape[0] < O) bind::panic(kArrayOutOfBounds);
        for (int64_t j = 0; j < O; ++j) {
            float outer = 0.0f;
            for (int64_t s = 0; s < ts; ++s) {
                float inner = 0.0f;
                const Run<const float> r = run(template_, j, s);
                for (int64_t f = 0; f < tf; ++f) inner += r[f];
                outer += inner;
            }
            t[static_cast<size_t>(j)] = outer;
        }
        // Counted first so that the matrix can be sized for the fragments with a positive window
        // sum. Fragments without signal take no part in the mean.
        int64_t rows = 0;
        for (float s : wsum)
            if (s > 0.0f) ++rows;
        if (rows == 0) {
            ff.mean_observation_cosine = 0.0;
        } else {
            if (O > 0 && dense_intensities.shape[1] < O) bind::panic(kArrayOutOfBounds);
            // The rows are compacted: k advances only for fragments that pass the same test as in
            // the count, so it ends exactly at rows.
            NdArray<float, 2> d = zeros_nd<float, 2>({rows, O});
            int64_t k = 0;
            for (int64_t i = 0; i < N; ++i) {
                if (!(wsum[static_cast<size_t>(i)] > 0.0f)) continue;
                for (int64_t j = 0; j < O; ++j)
                    d.values[static_cast<size_t>(k * O + j)] = scan_frame_total(dense_intensities, i, j);
                ++k;
            }
            const std::vector<double> cos = cosine_similarity_a1_core(t, d.view());
            // Each fragment contributes one cosine with equal weight, whatever its intensity.
            double sum = -0.0;
            for (double v : cos) sum += v;
            ff.mean_observation_cosine = sum / static_cast<double>(rows);
        }
    }
    // 16. Top-three and mean mass errors (raw library intensities rank).
    {
        // descending_order reads its key without bounds checks, so the last index it can reach is
        // verified here. With fewer than two fragments it reads nothing.
        if (n >= 2) bind::check_index(n - 1, fragment_intensities.size());
        const std::vector<uint64_t> order = descending_order(fragment_intensities, n, "NaN in fragment_intensities");
        // Fewer than three fragments average over what is there, and none at all gives 0/0, NaN.
        // The errors keep their sign, so opposite errors cancel in both means.
        const size_t k = std::min<size_t>(3, n);
        double s = -0.0;
        for (size_t j = 0; j < k; ++j) s += ff.fragment_mass_errors[order[j]];
        ff.top3_mass_error = s / static_cast<double>(k);
        double m = -0.0;
        for (double e : ff.fragment_mass_errors) m += e;
        ff.mean_mass_error = m / static_cast<double>(n);
    }
    // 17. b/y window-sum balance.
    {
        // Adding 1 before the logarithm maps an empty or silent series to 0. The ratio is a
        // difference of logarithms: b = 99 and y = 9 give log(100) - log(10), about 2.30.
        float b = 0.0f, y = 0.0f;
        size_t nb = 0, ny = 0;
        for (size_t i = 0; i < n; ++i) {
            if (types[i] == 0) {
                b += wsum[i];
                ++nb;
            } else if (types[i] == 1) {
                y += wsum[i];
                ++ny;
            }
        }
        ff.log_b_intensity = nb > 0 ? std::log(static_cast<double>(b) + 1.0) : 0.0;
        ff.log_y_intensity = ny > 0 ? std::log(static_cast<double>(y) + 1.0) : 0.0;
        ff.log_b_y_ratio = ff.log_b_intensity - ff.log_y_intensity;
    }
    // 18. b/y overlap of cleavage positions (32-bit arithmetic, wrapping).
    {
        const uint32_t n32 = static_cast<uint32_t>(static_cast<uint64_t>(precursor_n_aas));
        std::vector<float> pos(n);
        bool has_b = false, has_y = false;
        float y_min = kF32Inf, b_max = -kF32Inf;
        for (size_t i = 0; i < n; ++i) {
            // Puts both series on one axis of backbone positions. In a peptide of 10 residues b3
            // maps to 3 - 1 = 2 and y7 to 10 - 7 - 1 = 2, the same cleavage. Other types also take
            // the y formula, but their positions are not used below.
            const uint32_t p32 = types[i] == 0 ? numbers[i] - 1u : n32 - numbers[i] - 1u;
            // The detour through int32 turns a wrapped result back into a negative position: a b
            // fragment numbered 0 becomes -1, not about 4.29 billion.
            pos[i] = static_cast<float>(static_cast<int32_t>(p32));
            if (types[i] == 0) {
                has_b = true;
                if (pos[i] > b_max) b_max = pos[i];
            } else if (types[i] == 1) {
                has_y = true;
                if (pos[i] < y_min) y_min = pos[i];
            }
        }
        // If one of the series is missing, the three overlap fields keep the values they were
        // constructed with, which is a different path from having both series but no overlap.
        if (has_b && has_y) {
            size_t m = 0;
            double area = 0.0, err = 0.0;
            for (size_t i = 0; i < n; ++i) {
                // A b fragment overlaps when it reaches past the lowest y position, and a y
                // fragment when it lies below the highest b position. In a peptide of 10 with b up
                // to b5 and y up to y7, the limits are 2 and 4, so b4, b5, y6 and y7 count.
                const bool overlaps = (types[i] == 0 && pos[i] > y_min) || (types[i] == 1 && pos[i] < b_max);
                if (!overlaps) continue;
                ++m;
                area += ff.fragment_areas[i];
                err += ff.fragment_mass_errors[i];
            }
            if (m == 0) {
                ff.n_overlapping_fragments = 0.0;
                ff.overlapping_area_mean = 0.0;
                // With no overlapping fragment the mean error is this fixed fill value, not a
                // measurement; the count and the area mean are 0.
                ff.overlapping_mass_error_mean = 15.0;
            } else {
                ff.n_overlapping_fragments = static_cast<double>(m);
                ff.overlapping_area_mean = area / static_cast<double>(m);
                ff.overlapping_mass_error_mean = err / static_cast<double>(m);
            }
        }
    }
    // The matrix is handed over only when it holds the traces of one observation. With
    // use_all_fragments it is a sum over observations and must not be written back as the traces
    // of one. Nothing reads p after the move.
    if (quant_profile != nullptr && q >= 0) *quant_profile = std::move(p);
    return ff;
}

// ---------------------------------------------------------------------------
// Mobility correlation

MobilityCorrelationResult calculate_mobility_correlation_core(bool has_mobility,
                                                              const bind::View<const float, 4>& dense_fragment_ints,
                                                              const bind::View<const float, 3>& template_,
                                                              std::span<const float> observation_importance,
                                                              std::span<const float> frag_ints,
                                                              uint64_t n_rt_fragments) {
    MobilityCorrelationResult res;
    if (!has_mobility) {
        // A count past INT64_MAX turns negative here: the shape-overflow fault.
        res.fragments_scan_profile = zeros_nd<float, 3>({static_cast<int64_t>(n_rt_fragments), 1, 1});
        return res;
    }
    const auto& d = dense_fragment_ints;
    const int64_t Fr = d.shape[0], O = d.shape[1], S = d.shape[2], T = d.shape[3];
    // Sums each fragment's intensities over frames, which leaves one scan profile per fragment and
    // observation.
    NdArray<float, 3> scan = zeros_nd<float, 3>({Fr, O, S});
    for (int64_t f = 0; f < Fr; ++f)
        for (int64_t o = 0; o < O; ++o)
            for (int64_t s = 0; s < S; ++s) {
                float acc = 0.0f;
                const Run<const float> r = run(d, f, o, s);
                for (int64_t t = 0; t < T; ++t) acc += r[t];
                scan.values[static_cast<size_t>((f * O + o) * S + s)] = acc;
            }
    NdArray<float, 3> e = or_envelope_2d_core(scan.view());
    const int64_t ts = template_.shape[1], tf = template_.shape[2];
    // The template's scan profiles, one per observation. With no template frames they stay zero
    // and the coverage check is skipped, because nothing is read.
    NdArray<float, 2> tp = zeros_nd<float, 2>({O, ts});
    if (tf > 0) {
        if (O > 0 && ts > 0 && template_.shape[0] < O) bind::panic(kArrayOutOfBounds);
        for (int64_t o = 0; o < O; ++o)
            for (int64_t s = 0; s < ts; ++s) {
                float acc = 0.0f;
                const Run<const float> r = run(template_, o, s);
                for (int64_t t = 0; t < tf; ++t) acc += r[t];
                tp.values[static_cast<size_t>(o * ts + s)] = acc;
            }
    }
    const NdArray<float, 2> tpe = or_envelope_1d_core(tp.view());
    // Fragment and template profiles have both been through the OR envelope by now, so the
    // correlation compares curves treated in the same way.
    const MobilityCorrelation mc =
        fragment_mobility_correlation_core(e.view(), tpe.view(), observation_importance, frag_ints);
    res.fragment_fragment = mc.fragment_scan_correlation;
    res.fragment_template = mc.template_scan_correlation;
    res.fragments_scan_profile = std::move(e);
    return res;
}

// ---------------------------------------------------------------------------
// Candidate feature vector

namespace {

// Left insertion point of v in ascending a: the number of leading entries < v
// (a comparison with NaN counts as not less).
size_t left_insertion_point(std::span<const float> a, float v) {
    // Binary search that needs ascending input. In {1, 2, 2, 3} the value 2 gives 1, the first of
    // the equal entries. A NaN target compares false throughout and gives 0.
    size_t lo = 0, hi = a.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (a[mid] < v)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Per-frame maxima of every offered fragment over scans, then observations
// (NaN-ignoring, from 0), and the detectability values over the apex window.
DetectableFragmentFeatures detectability(const bind::View<const float, 5>& df, std::span<const float> frag_ints,
                                         int64_t maximum_window_size, float floor, ExtractScratch& scratch) {
    if (df.shape[0] == 0) bind::panic(kIndexBelowDim);
    const int64_t F = df.shape[1], O = df.shape[2], S = df.shape[3], T = df.shape[4];
    // Both work buffers live in the scratch object, so a caller that passes the same one for many
    // candidates can reuse their memory. The assign calls reset them to 0, which also means that
    // negative intensities cannot become a maximum.
    std::vector<float>& m3 = scratch.m3;
    m3.assign(checked_cells<3>({F, O, T}, sizeof(float)), 0.0f);
    // First pass: folds the scans of channel 0 into one maximum per fragment, observation and
    // frame. A second pass then folds the observations, so each fragment ends up with one curve
    // over frames.
    for (int64_t s = 0; s < S; ++s)
        for (int64_t f = 0; f < F; ++f)
            for (int64_t o = 0; o < O; ++o) {
                const Run<const float> in = run(df, 0, f, o, s);
                max_run(in.p, in.st, m3.data() + (f * O + o) * T, T);
            }
    std::vector<float>& fmp = scratch.fragment_max_profile;
    fmp.assign(static_cast<size_t>(F * T), 0.0f);
    for (int64_t o = 0; o < O; ++o)
        for (int64_t f = 0; f < F; ++f) {
            max_run(m3.data() + (f * O + o) * T, 1, fmp.data() + f * T, T);
        }
    // Describes the scratch buffer as an F by T matrix without copying, so it is valid only until
    // the buffer is next resized.
    bind::View<const float, 2> v;
    v.data = fmp.data();
    v.shape = {F, T};
    v.strides = {T, 1};
    // The half-open window handed on is clipped to the number of frames. With nine frames and a
    // radius of 1 it runs from 3 up to, but not including, 6.
    const int64_t c = T / 2;
    const int64_t r = centered_window_radius(T, maximum_window_size);
    const uint64_t start = static_cast<uint64_t>(c - r);
    const uint64_t stop = static_cast<uint64_t>(std::min<int64_t>(c + r + 1, T));
    return detectable_fragment_features_core(v, frag_ints, floor, start, stop);
}

// Writes the feature columns in order; each write is checked against the length.
class FeatureWriter {
public:
    // Keeps a reference to the vector, so the vector must outlive the writer and must already have
    // its final length.
    explicit FeatureWriter(std::vector<float>& f) : f_(f) {}
    void put(size_t col, float v) {
        bind::check_index(col, f_.size());
        f_[col] = v;
    }
    // Narrows to float and goes through the checked overload, so wider values are bounds-checked
    // the same way.
    void put(size_t col, double v) { put(col, static_cast<float>(v)); }
    void put(size_t col, int64_t v) { put(col, static_cast<float>(v)); }

private:
    std::vector<float>& f_;
};

}  // namespace

// Finds the frames with rt_start <= time < rt_stop in the ascending list rts and takes every r-th
// of them. For ten frames at times 0 to 9, a range of 2 to 9 and a step of 3, it returns the times
// at positions 2, 5 and 8.
std::vector<float> candidate_frame_rt(std::span<const float> rts, float rt_start, float rt_stop, int64_t n_rows) {
    const size_t lo = left_insertion_point(rts, rt_start);
    const size_t hi = left_insertion_point(rts, rt_stop);
    // A reversed range would wrap around in unsigned subtraction, so it is turned into an empty
    // selection.
    const size_t count = hi > lo ? hi - lo : 0;
    // The step is the caller's row count; a value below 1 means that each frame is taken, which
    // also rules out a division by zero.
    const size_t r = n_rows < 1 ? 1 : static_cast<size_t>(n_rows);
    // Rounds the quotient up, because a partial last step still contributes its first frame: 7
    // frames in steps of 3 give 3 times.
    const size_t m = count / r + (count % r != 0 ? 1 : 0);
    std::vector<float> out(m);
    for (size_t i = 0; i < m; ++i) {
        const size_t k = lo + i * r;
        bind::check_index(k, rts.size());
        out[i] = rts[k];
    }
    return out;
}

// Selects by frame index what candidate_frame_rt selects by time: positions start, start + step
// and so on below stop. An index outside rts, including a negative start, is a fault, not a
// shortened result.
std::vector<float> frame_grid_by_index(std::span<const float> rts, int64_t start, int64_t stop, int64_t cycle_length) {
    const int64_t step = cycle_length >= 2 ? cycle_length : 1;
    std::vector<float> out;
    for (int64_t f = start; f < stop; f = static_cast<int64_t>(static_cast<uint64_t>(f) + static_cast<uint64_t>(step))) {
        bind::check_index(static_cast<uint64_t>(f), rts.size());
        out.push_back(rts[static_cast<size_t>(f)]);
        // Leaves before an increment that would pass the largest int64. Without this, the unsigned
        // addition in the loop header would wrap to a negative index that still compares below
        // stop.
        if (f > INT64_MAX - step) break;
    }
    return out;
}

// Runs one candidate from its dense blocks to its feature vector. An empty optional is the
// ordinary answer for a candidate with too little signal, while inconsistent indices or shapes
// raise a fault instead, so the two outcomes have to be handled separately.
std::optional<ExtractResult> extract_candidate_features_core(const ExtractCandidate& c, const ExtractParams& p,
                                                             ExtractScratch* scratch_in) {
    // Used when the caller supplies no scratch. A supplied one carries only buffers, which are
    // reset before use, so results do not depend on earlier candidates.
    ExtractScratch local;
    ExtractScratch& scratch = scratch_in ? *scratch_in : local;
    const auto& df = c.dense_fragments;
    const int64_t F = df.shape[1], T = df.shape[4];
    // 1. Early rejection.
    if (F < 2 || T == 0) return std::nullopt;
    // The mobility reads, checked before anything is sized from the scan range.
    const uint64_t effective_scan_stop = std::max<uint64_t>(c.scan_stop, c.scan_start + 1);
    // The stop index was raised to at least scan_start + 1, so an empty range still covers one
    // scan and the last-scan index cannot fall below the first. A start and stop of 5 give an
    // effective stop of 6 and a last scan of 5.
    bind::check_index(c.scan_center, p.mobilities.size());
    bind::check_index(c.scan_start, p.mobilities.size());
    bind::check_index(effective_scan_stop - 1, p.mobilities.size());
    // 2. Frame scale between fragment and precursor blocks.
    const int64_t Tp = c.dense_precursors.shape[4];
    // Converts template frame positions to fragment frame positions in step 8 of
    // fragment_features_core. Without precursor frames there is nothing to convert, and 1 avoids a
    // division by zero.
    const float rt_scale = Tp == 0 ? 1.0f : static_cast<float>(static_cast<double>(T) / static_cast<double>(Tp));
    // 3-4. Transfer, template and observation weights.
    const uint64_t n_scans = effective_scan_stop - c.scan_start;
    QuadrupoleTransfer qtf =
        quadrupole_transfer_function_2d(p.mz_ranges, as_u64_indices(c.frag_precursor_index), n_scans, c.isotope_mzs);
    // The transfer is moved into tw, and tmpl and importance are only views of it, so tw has to
    // stay alive until the result is assembled.
    const TemplateWeights tw =
        build_template_and_observation_weights_core(std::move(qtf), c.dense_precursors, c.isotope_ints);
    const auto tmpl = tw.template_.view();
    const std::span<const float> importance = tw.observation_weights;
    // 5. Detectability over the unfiltered fragments.
    DetectableFragmentFeatures det{};
    // The detectability pairs dense traces with library intensities by position, so it runs only
    // when the two counts agree. Otherwise det keeps its initial values, and those are what
    // columns 61 to 63 receive.
    if (static_cast<uint64_t>(F) == c.fragments.intensities.size())
        det = detectability(df, c.fragments.intensities, p.maximum_window_size, p.ms2_detection_floor, scratch);
    // 6. Observation filter; kept library intensities that do not sum to more
    // than 0 would turn every rescaled intensity into NaN: rejected.
    ObservationFilterResult ofr = filter_fragments_by_observation_core(tw.qtf_mean.view(), df, c.fragments, 2);
    // Fewer than two fragments with weighted signal are not enough for the features that follow.
    if (!ofr.accepted) return std::nullopt;
    if (!kept_intensities_positive(ofr.keep_mask, c.fragments.intensities, p.reject_infinite_library_sum))
        return std::nullopt;
    // The references and views taken here point into ofr, which must not be changed or moved
    // before the end of the function.
    const FragmentColumns& kept = ofr.kept_fragments;
    const std::span<const float> ints = kept.intensities;
    const auto masked = ofr.masked_intensities.view();
    const auto second = ofr.second_channel.view();
    // 7-8. Fragment frame profiles and the template frame profile.
    NdArray<float, 3> ffp = fragment_frame_profiles(ofr);
    // Its scans are summed and the result enveloped right away, whereas the fragment profiles stay
    // raw until the quantification observation has been chosen.
    const NdArray<float, 2> tfp = template_frame_profile(tmpl);
    // 9. Frame times.
    const std::vector<float> frame_rt = candidate_frame_rt(p.rts, c.rt_start, c.rt_stop, p.mz_ranges.shape[0]);
    // 10. Mobility columns (indices checked above).
    const float mobility_center = p.mobilities[c.scan_center];
    // Mobility of the first scan minus that of the last, so it is positive when mobility falls
    // with the scan number, and 0 for a single scan.
    const float mobility_span = p.mobilities[c.scan_start] - p.mobilities[effective_scan_stop - 1];
    // 11. Precursor features.
    const PrecursorFeatures pf = precursor_features_core(c.isotope_mzs, c.isotope_ints, c.dense_precursors, importance);
    // 12. Quantification observation.
    int64_t q = -1;
    // Stays -1 when no observation is chosen here, including the mode that uses all observations.
    int32_t quant_window_index = -1;
    if (!p.use_all_fragments) {
        // Selection needs intensities that sum to 1. If the sum is not positive, q stays -1 and
        // the choice is left to fragment_features_core.
        const float s = sum_f32(ints, -0.0f);
        if (s > 0.0f) {
            std::vector<float>& norm = scratch.normalised;
            norm.assign(ints.begin(), ints.end());
            for (float& v : norm) v = v / s;
            // Translates the requested window number into a position among this candidate's
            // observations. With windows {4, 7} and a request for 7, fixed becomes 1; a window
            // that is not among them leaves -1, which means a free choice.
            int64_t fixed = -1;
            if (c.quant_window_index >= 0) {
                for (size_t i = 0; i < c.frag_precursor_index.size(); ++i)
                    if (c.frag_precursor_index[i] == c.quant_window_index) {
                        fixed = static_cast<int64_t>(i);
                        break;
                    }
            }
            q = select_quant_observation_index_core(ffp.view(), frame_rt, importance, template_sum_f32(tmpl), norm,
                                                    p.maximum_window_size, true,
                                                    p.observation_importance_flatness_threshold, fixed);
            // The reverse translation: the chosen position is turned back into its window number,
            // which is what the result reports. With windows {4, 7} and q = 1 that is 7.
            if (q >= 0 && static_cast<uint64_t>(q) < c.frag_precursor_index.size())
                quant_window_index = static_cast<int32_t>(
                    static_cast<uint32_t>(static_cast<uint64_t>(c.frag_precursor_index[static_cast<size_t>(q)])));
        }
    }
    // 13. Fragment features on the unchanged profiles.
    NdArray<float, 2> quant_profile;
    // Passing q as the fixed index makes the function repeat the choice made above instead of
    // deciding again, so the reported window and the features refer to the same observation. It
    // must see the raw ffp, because it applies the envelope itself.
    FragmentFeatures ff = fragment_features_core(masked, second, ffp.view(), frame_rt, importance, tmpl, kept.mzs, ints,
                                                 kept.fragment_ids, c.n_aas,
                                                 p.observation_importance_flatness_threshold, rt_scale,
                                                 p.maximum_window_size, p.use_all_fragments, true, q, &quant_profile);
    // 14. Mobility correlation.
    MobilityCorrelationResult mob = calculate_mobility_correlation_core(p.has_mobility, masked, tmpl, importance, ints,
                                                                        static_cast<uint64_t>(ffp.shape[0]));
    // 15-19. Centre envelope of the quantification traces, profile and
    // additional features, fragment columns and feature columns 0 to 60.
    set_quant_traces(ffp, ff.quant_observation_index, quant_profile);
    const ExtractHead head{mobility_span, c.rt_stop - c.rt_start, c.rt_observed, mobility_center};
    // The tail holds pointers to the locals above and views of their data, so it is good for this
    // call only. The assembly moves vectors out of ff, which must not be read for them afterwards.
    const ExtractTail tail{&pf, &ff, &mob, &ofr, ffp.view(), tfp.view(), importance, p.has_mobility, p.mobilities,
                           c.scan_start, effective_scan_stop, static_cast<double>(c.rt_stop - c.rt_start),
                           c.precursor_index, p.n_features, static_cast<uint64_t>(F)};
    ExtractResult res = assemble_extract_result(head, tail);
    res.quant_window_index = quant_window_index;
    FeatureWriter w(res.features);
    // The last three columns exist only in vectors of at least 64 entries; with 61 to 63 entries
    // they are left out without a fault. Fewer than 61 entries already fault while the other
    // columns are written.
    if (p.n_features >= 64) {
        w.put(61, det.log_median_intensity_ratio);
        w.put(62, det.detected_fraction);
        w.put(63, det.detectable_cosine_similarity);
    }
    return res;
}

// Adds up the scans of the weighted intensities, leaving one trace over frames for each kept
// fragment and observation.
NdArray<float, 3> fragment_frame_profiles(const ObservationFilterResult& ofr) {
    const auto& m = ofr.masked_intensities;
    const int64_t n = m.shape[0], O = m.shape[1], S = m.shape[2], T = m.shape[3];
    NdArray<float, 3> ffp = zeros_nd<float, 3>({n, O, T});
    // (the block is C-ordered; each cell still sums its scans in order from +0.0)
    for (int64_t f = 0; f < n; ++f)
        for (int64_t o = 0; o < O; ++o) {
            float* out = ffp.values.data() + (f * O + o) * T;
            const float* in = m.values.data() + (f * O + o) * S * T;
            for (int64_t s = 0; s < S; ++s) add_run(in + s * T, out, T);
        }
    return ffp;
}

// Sums the template over scans and envelopes the result along frames. It returns a new array and
// leaves the template itself untouched.
NdArray<float, 2> template_frame_profile(const bind::View<const float, 3>& tmpl) {
    NdArray<float, 2> tsum = zeros_nd<float, 2>({tmpl.shape[0], tmpl.shape[2]});
    for (int64_t o = 0; o < tmpl.shape[0]; ++o)
        for (int64_t s = 0; s < tmpl.shape[1]; ++s) {
            const Run<const float> r = run(tmpl, o, s);
            float* out = tsum.values.data() + o * tmpl.shape[2];
            for (int64_t t = 0; t < tmpl.shape[2]; ++t) out[t] += r[t];
        }
    return or_envelope_1d_core(tsum.view());
}

// Replaces the traces of observation q by their enveloped form, preferably by copying the matrix
// that fragment_features_core has already computed. With q out of range, as when all observations
// are used, the profiles stay as they are.
void set_quant_traces(NdArray<float, 3>& ffp, int64_t q, const NdArray<float, 2>& enveloped) {
    const int64_t n = ffp.shape[0], O = ffp.shape[1], T = ffp.shape[2];
    if (q < 0 || q >= O) return;
    // The matrix is left empty by callers that do not obtain one, and a wrong shape would write to
    // the wrong cells. In both cases the envelope is computed again in place.
    if (enveloped.shape != std::array<int64_t, 2>{n, T} || enveloped.values.size() != static_cast<size_t>(n * T)) {
        center_quant_traces(ffp, q);
        return;
    }
    for (int64_t i = 0; i < n; ++i)
        std::copy_n(enveloped.values.data() + i * T, T, ffp.values.data() + (i * O + q) * T);
}

// Envelopes the traces of one observation inside the three-axis array, without copying them out
// and back.
void center_quant_traces(NdArray<float, 3>& ffp, int64_t q) {
    const int64_t n = ffp.shape[0], O = ffp.shape[1], T = ffp.shape[2];
    if (q < 0 || q >= O) return;
    // Describes row q of each fragment as a matrix by striding over the other observations. With
    // three observations, five frames and q = 1, the rows begin at elements 5 and 20.
    bind::View<float, 2> traces;
    traces.data = ffp.values.data() + q * T;
    traces.shape = {n, T};
    traces.strides = {O * T, 1};
    // Neighbouring rows are O * T elements apart, so code that treats the view as one dense block
    // would run into other observations.
    traces.c_contiguous = traces.f_contiguous = false;
    center_envelope_1d_core(traces);
}

// Computes the last two groups of features, fills the per-fragment columns and writes feature
// columns 0 to 60. It takes vectors out of t.fragment by moving them, so the caller's
// FragmentFeatures is partly emptied.
ExtractResult assemble_extract_result(const ExtractHead& head, const ExtractTail& t) {
    const ObservationFilterResult& ofr = *t.observation_filter;
    const FragmentColumns& kept = ofr.kept_fragments;
    const std::span<const float> ints = kept.intensities;
    FragmentFeatures& ff = *t.fragment;
    const PrecursorFeatures& pf = *t.precursor;
    const MobilityCorrelationResult& mob = *t.mobility;
    // Taken before the vector is moved into the result further down, where its size would no
    // longer be reliable.
    const size_t nf = ff.fragment_mzs_observed.size();
    // The fragment types are kept twice because the profile features take them as bytes and the
    // additional features as 32-bit values.
    std::vector<uint8_t> types_u8(nf);
    std::vector<uint32_t> types(nf), numbers(nf);
    for (size_t i = 0; i < nf; ++i) {
        bind::check_index(i, kept.fragment_ids.size());
        types[i] = fragment_type_of(kept.fragment_ids[i]);
        types_u8[i] = static_cast<uint8_t>(types[i]);
        numbers[i] = fragment_number_of(kept.fragment_ids[i]);
    }
    ProfileFeatures prof = profile_features_core(t.mobilities, t.has_mobility, ints, types_u8, t.observation_importance,
                                                 mob.fragments_scan_profile.view(), t.fragments_frame_profile,
                                                 t.template_frame_profile, t.scan_start, t.scan_stop, t.rt_width);
    const auto masked = ofr.masked_intensities.view();
    const auto second = ofr.second_channel.view();
    const AdditionalFeatures add = calculate_additional_features_core(
        masked, second, kept.theoretical_mzs, ints, std::span<const uint32_t>(types), std::span<const uint32_t>(numbers));

    ExtractResult res;
    // Repeats the candidate's precursor index once per fragment, so rows of several candidates can
    // be joined and still be told apart.
    res.fragment_precursor_indices.assign(nf, t.precursor_index);
    res.theoretical_fragment_mzs = kept.theoretical_mzs;
    res.fragment_mzs = kept.mzs;
    res.fragment_ids.assign(kept.fragment_ids.begin(), kept.fragment_ids.end());
    // Moved, not copied. The code after this reads only the scalar members of ff, together with
    // the areas and mass errors that are copied with a change of type.
    res.fragment_mzs_observed = std::move(ff.fragment_mzs_observed);
    res.fragment_heights = std::move(ff.fragment_heights);
    // The column called intensities holds the integrated window areas, narrowed from double, not
    // the library intensities.
    res.fragment_intensities.assign(ff.fragment_areas.begin(), ff.fragment_areas.end());
    res.fragment_mass_errors.assign(ff.fragment_mass_errors.begin(), ff.fragment_mass_errors.end());
    res.fragment_correlations = std::move(prof.weighted_fragment_correlations);
    // The byte size of the vector must fit into a signed 64-bit number, so an absurd feature count
    // is reported as a shape fault instead of reaching the allocation.
    if (t.n_features > static_cast<uint64_t>(INT64_MAX) / sizeof(float)) bind::panic(bind::kShapeOverflow);
    res.features.assign(static_cast<size_t>(t.n_features), 0.0f);
    std::vector<float>& f = res.features;
    // Checks the column against the requested length on each write and stores it as float, so a
    // vector that is too short for columns 0 to 60 is a fault and not a truncated result.
    const auto put = [&](size_t col, auto v) {
        bind::check_index(col, f.size());
        f[col] = static_cast<float>(v);
    };
    put(0, head.mobility_width);
    put(1, head.rt_width);
    put(2, head.rt_observed);
    put(3, head.mobility_observed);
    // The order inside these arrays is the column order of the output. This one fills columns 4 to
    // 16, and the next fixed column is 17, so adding or moving an entry shifts meanings or runs
    // into a neighbour.
    const double precursor_columns[13] = {
        pf.weighted_mono_intensity, pf.weighted_top_intensity, pf.weighted_intensity_sum, pf.weighted_library_dot,
        pf.mass_error_ppm,          pf.abs_mass_error_ppm,     pf.observed_precursor_mz,  pf.centre_mono_intensity,
        pf.centre_top_intensity,    pf.centre_intensity_sum,   pf.centre_library_dot,     pf.total_isotope_correlation,
        pf.centre_isotope_correlation};
    for (size_t i = 0; i < 13; ++i) put(4 + i, precursor_columns[i]);
    put(17, ff.n_observations);
    // Fills columns 18 to 24.
    const double fragment_columns[7] = {ff.area_correlation,
                                        ff.height_correlation,
                                        ff.fraction_profile_positive,
                                        ff.fraction_height_positive,
                                        ff.intensity_fraction_profile_positive,
                                        ff.intensity_fraction_height_positive,
                                        ff.mean_observation_cosine};
    for (size_t i = 0; i < 7; ++i) put(18 + i, fragment_columns[i]);
    size_t n_keep = 0;
    for (uint8_t k : ofr.keep_mask) n_keep += k != 0;
    // Share of the offered fragments that survived the observation filter; 6 kept out of 8 give
    // 0.75.
    put(25, static_cast<float>(n_keep) / static_cast<float>(t.n_offered));
    put(26, mob.fragment_fragment);
    put(27, mob.fragment_template);
    // Fills columns 28 to 36, directly before the retention-time shift in column 37.
    const float profile_columns[9] = {prof.mean_fragment_correlation, prof.top3_correlation, prof.template_correlation,
                                      prof.b_correlation,             prof.b_count,          prof.y_correlation,
                                      prof.y_count,                   prof.rt_fwhm,          prof.mobility_fwhm};
    for (size_t i = 0; i < 9; ++i) put(28 + i, profile_columns[i]);
    put(37, prof.rt_shift);
    // Fills columns 38 to 45.
    const double mass_columns[8] = {ff.top3_mass_error,        ff.mean_mass_error,   ff.n_overlapping_fragments,
                                    ff.overlapping_area_mean,  ff.overlapping_mass_error_mean, ff.log_b_intensity,
                                    ff.log_y_intensity,        ff.log_b_y_ratio};
    for (size_t i = 0; i < 8; ++i) put(38 + i, mass_columns[i]);
    // Fills columns 46 to 58, and the two ladder lengths complete the block at 59 and 60.
    const double additional_columns[13] = {add.correlation_mean,     add.correlation_median,  add.correlation_std,
                                           add.n_correlation_gt_095, add.n_correlation_gt_090, add.n_correlation_gt_080,
                                           add.n_correlation_gt_050, add.n_correlation_gt_0,   add.hyperscore_observed,
                                           add.hyperscore_library,   add.hyperscore_mass_weighted,
                                           add.log10_b_intensity,    add.log10_y_intensity};
    for (size_t i = 0; i < 13; ++i) put(46 + i, additional_columns[i]);
    put(59, add.longest_b_ladder);
    put(60, add.longest_y_ladder);
    return res;
}

// ---------------------------------------------------------------------------
// Python surfaces

namespace {

// Views one-byte NumPy booleans as plain bytes without copying. The source array must therefore
// outlive the span.
template <class T>
std::span<const uint8_t> as_bytes_mask(std::span<const T> m) {
    static_assert(sizeof(T) == 1);
    return {reinterpret_cast<const uint8_t*>(m.data()), m.size()};
}

// A new array taking over an owned n-d result (its strides kept).
template <class T, int N>
PyObject* nd_to_array(NdArray<T, N>&& a) {
    // The values move to the heap because the Python array outlives this call. The deleter passed
    // along with the buffer frees the vector when it is released.
    auto* owned = new std::vector<T>(std::move(a.values));
    int64_t strides[N];
    // NdArray counts strides in elements while NumPy expects bytes, hence the factor.
    for (int d = 0; d < N; ++d) strides[d] = a.strides[d] * static_cast<int64_t>(sizeof(T));
    // An empty vector may have no usable data pointer, so null is passed for both the data and the
    // strides.
    void* data = owned->empty() ? nullptr : owned->data();
    return bind::wrap_buffer(bind::dtype_of<T>(), data, N, a.shape.data(), owned->empty() ? nullptr : strides, owned,
                             [](void* p) { delete static_cast<std::vector<T>*>(p); });
}

PyObject* mask_to_array(const std::vector<uint8_t>& m) {
    // Each nonzero byte becomes True, so the array returned to Python is a proper boolean array.
    bind::Buffer<bool> b(m.size());
    for (size_t i = 0; i < m.size(); ++i) b[i] = m[i] != 0;
    return bind::to_array(std::move(b));
}

// The five fragment columns of a signature, converted in order.
struct FragmentArgs {
    // Members are initialised in declaration order, and each initialiser reads one argument. The
    // declarations must therefore stay in the order of the Python signature.
    bind::View<const double, 1> theo, mzs;
    bind::View<const float, 1> ints;
    bind::View<const int32_t, 1> ids;
    bind::View<const uint8_t, 1> cards;
    FragmentArgs(bind::Args& a, const char* n0, const char* n1, const char* n2, const char* n3, const char* n4)
        : theo(a.read<double, 1>(n0)),
          mzs(a.read<double, 1>(n1)),
          ints(a.read<float, 1>(n2)),
          ids(a.read<int32_t, 1>(n3)),
          cards(a.read<uint8_t, 1>(n4)) {}
    // The spans point into the views held here, so this object must live at least as long as they
    // are used.
    FragmentSpans spans() const { return {theo.span(), mzs.span(), ints.span(), ids.span(), cards.span()}; }
};
FragmentArgs column_args(bind::Args& a) {
    return FragmentArgs(a, "theoretical_mzs", "mzs", "intensities", "fragment_ids", "cardinalities");
}

// Elements of a braced list are evaluated from left to right, so the arrays are created in column
// order. The columns are moved out, and f is not usable afterwards.
std::vector<PyObject*> columns_to_arrays(FragmentColumns&& f) {
    return {bind::to_array(std::move(f.theoretical_mzs)), bind::to_array(std::move(f.mzs)),
            bind::to_array(std::move(f.intensities)), bind::to_array(std::move(f.fragment_ids)),
            bind::to_array(std::move(f.cardinalities))};
}
PyObject* columns_tuple(FragmentColumns&& f) { return bind::tuple(columns_to_arrays(std::move(f))); }

int64_t fixed_index_arg(bind::Args& a, const char* name) {
    // An Ellipsis, the default shown in the signatures, means that no index was given. It becomes
    // -1, which the selection treats as no fixed choice.
    return a.object(name) == Py_Ellipsis ? -1 : a.i64(name);
}

PyObject* centered_window_radius_py(bind::Args& a) {
    const int64_t n = a.i64("n_frames");
    const int64_t w = a.i64("maximum_window_size");
    return bind::to_py(centered_window_radius(n, w));
}
// The part before the two dashes follows the CPython convention from which __text_signature__ is
// derived, so the argument list shown in Python comes from this string and has to match the reads
// in the function.
constexpr char kCenteredWindowRadiusDoc[] =
    "centered_window_radius(n_frames, maximum_window_size)\n--\n\n"
    "Largest centered radius that stays within the frame profile.";

PyObject* fragment_filter_by_cardinality(bind::Args& a) {
    FragmentArgs f = column_args(a);
    const int64_t m = a.i64("max_cardinality");
    return columns_tuple(fragment_filter_by_cardinality_core(f.spans(), m));
}
constexpr char kFragmentFilterByCardinalityDoc[] =
    "fragment_filter_by_cardinality(theoretical_mzs, mzs, intensities, fragment_ids, cardinalities, "
    "max_cardinality)\n--\n\n"
    "Keep fragments with `cardinality <= max_cardinality`.\n\n"
    "Returns the five kept columns (theoretical_mzs, mzs, intensities, fragment_ids, cardinalities) as new\n"
    "arrays, in input order.";

PyObject* fragment_filter_top_k(bind::Args& a) {
    FragmentArgs f = column_args(a);
    const int64_t k = a.i64("top_k");
    return columns_tuple(fragment_filter_top_k_core(f.spans(), k));
}
constexpr char kFragmentFilterTopKDoc[] =
    "fragment_filter_top_k(theoretical_mzs, mzs, intensities, fragment_ids, cardinalities, top_k)\n--\n\n"
    "Keep the `top_k` most intense fragments (descending by intensity).\n\n"
    "Equal intensities come later input position first. Returns the five kept columns as new arrays.";

PyObject* fragment_apply_mask(bind::Args& a) {
    FragmentArgs f = column_args(a);
    auto mask = a.read<bind::NpBool, 1>("mask");
    const FragmentSpans s = f.spans();
    return columns_tuple(fragment_apply_mask_core(s, as_bytes_mask(mask.span())));
}
constexpr char kFragmentApplyMaskDoc[] =
    "fragment_apply_mask(theoretical_mzs, mzs, intensities, fragment_ids, cardinalities, mask)\n--\n\n"
    "Keep the fragments whose mask entry is True, in input order, with their intensities rescaled to sum 1.\n\n"
    "Returns the five kept columns as new arrays; kept intensities that sum to 0 come back as NaN.";

PyObject* filter_fragments(bind::Args& a) {
    FragmentArgs f = column_args(a);
    const bool exclude = a.boolean("exclude_shared_ions");
    const int64_t k = a.i64("top_k");
    const int64_t min_fragments = a.i64("min_fragments");
    auto [valid, cols] = filter_fragments_core(f.spans(), exclude, k, min_fragments);
    std::vector<PyObject*> items = columns_to_arrays(std::move(cols));
    // The flag goes in front of the five columns, which keep the order given by columns_to_arrays.
    items.insert(items.begin(), bind::py_bool(valid));
    return bind::tuple(std::move(items));
}
constexpr char kFilterFragmentsDoc[] =
    "filter_fragments(theoretical_mzs, mzs, intensities, fragment_ids, cardinalities, exclude_shared_ions, top_k, "
    "min_fragments=3)\n--\n\n"
    "Filter fragments by cardinality (optional) then top-k intensity; report validity.\n\n"
    "Returns (is_valid, theoretical_mzs, mzs, intensities, fragment_ids, cardinalities): is_valid is True\n"
    "when more than `min_fragments` fragments remain; the kept columns run by descending intensity.";

PyObject* build_aligned_fragment_intensity_norm(bind::Args& a) {
    auto filtered = a.read<uint32_t, 1>("filtered_fragment_ids");
    auto lib_ids = a.read<int32_t, 1>("library_fragment_ids");
    auto lib_ints = a.read<float, 1>("library_fragment_ints");
    const auto s0 = filtered.span();
    const auto s1 = lib_ids.span();
    const auto s2 = lib_ints.span();
    return bind::to_array(build_aligned_fragment_intensity_norm_core(s0, s1, s2));
}
constexpr char kBuildAlignedDoc[] =
    "build_aligned_fragment_intensity_norm(filtered_fragment_ids, library_fragment_ids, library_fragment_ints)"
    "\n--\n\n"
    "Library intensity of each filtered fragment id (first match; 0 for id 0 or an unknown id), normalised\n"
    "to sum 1 when the sum is positive.";

// Sums an array of any number of dimensions in index order with the last axis fastest. For three
// axes that is the order of template_sum_f32, so both give the same float32 total.
float dyn_sum_f32(const bind::DynView<const float>& v) {
    float s = -0.0f;
    const size_t nd = v.shape.size();
    if (v.size() == 0) return s;
    std::vector<int64_t> idx(nd, 0);
    while (true) {
        int64_t off = 0;
        for (size_t d = 0; d < nd; ++d) off += idx[d] * v.strides[d];
        s += v.data[off];
        // Advances the index like an odometer: the last axis counts up, and an axis that overflows
        // returns to 0 and carries to the one before it. In shape {2, 3} the index after (0, 2) is
        // (1, 0). Overflow of the first axis ends the sum.
        size_t d = nd;
        while (d > 0) {
            --d;
            if (++idx[d] < v.shape[d]) break;
            idx[d] = 0;
            if (d == 0) return s;
        }
        // An array without axes has a single element and nothing to advance, so the loop ends
        // after reading it.
        if (nd == 0) return s;
    }
}

PyObject* is_observation_importance_uninformative(bind::Args& a) {
    auto tmpl = a.read_dyn<float>("template");
    auto imp = a.read<float, 1>("observation_importance");
    const double t = a.f64("observation_importance_flatness_threshold");
    const auto is = imp.span();
    return bind::py_bool(is_observation_importance_uninformative_core(dyn_sum_f32(tmpl), is, t));
}
constexpr char kIsUninformativeDoc[] =
    "is_observation_importance_uninformative(template, observation_importance, "
    "observation_importance_flatness_threshold)\n--\n\n"
    "True when the template sum is at most 1e-6, or when two or more importance values (NaN ignored) span\n"
    "no more than the threshold.";

PyObject* compute_fragment_correlations(bind::Args& a) {
    auto area = a.read<float, 1>("fragment_area_norm");
    auto norm = a.read<float, 1>("fragment_intensity_norm");
    auto height = a.read<float, 1>("observed_fragment_height");
    auto hmask = a.read<bind::NpBool, 1>("fragment_height_mask_1d");
    auto mask = a.read<bind::NpBool, 1>("fragment_mask");
    const auto s0 = area.span();
    const auto s1 = norm.span();
    const auto s2 = height.span();
    const auto s3 = hmask.span();
    const auto s4 = mask.span();
    const auto [ca, ch] = compute_fragment_correlations_core(s0, s1, s2, as_bytes_mask(s3), as_bytes_mask(s4));
    return bind::tuple({bind::to_py(ca), bind::to_py(ch)});
}
constexpr char kComputeFragmentCorrelationsDoc[] =
    "compute_fragment_correlations(fragment_area_norm, fragment_intensity_norm, observed_fragment_height, "
    "fragment_height_mask_1d, fragment_mask)\n--\n\n"
    "Pearson correlations of the selected fragments' areas and heights with their library intensities\n"
    "(normalised over the selection); (0.0, 0.0) with fewer than two selected fragments or none with a height.";

PyObject* score_observations_by_fragment_set(bind::Args& a) {
    auto prof = a.read<float, 3>("fragments_frame_profile");
    auto rt = a.read<float, 1>("frame_rt");
    auto norm = a.read<float, 1>("fragment_intensity_norm");
    const int64_t w = a.i64("maximum_window_size");
    const auto s0 = rt.span();
    const auto s1 = norm.span();
    return bind::to_array(score_observations_by_fragment_set_core(prof, s0, s1, w));
}
constexpr char kScoreObservationsDoc[] =
    "score_observations_by_fragment_set(fragments_frame_profile, frame_rt, fragment_intensity_norm, "
    "maximum_window_size)\n--\n\n"
    "Per observation: the centred window area of its fragments, weighted by the cosine of their area shares\n"
    "against the library intensities and by the library share of the fragments with signal.";

PyObject* select_quant_observation_index(bind::Args& a) {
    auto prof = a.read<float, 3>("fragments_frame_profile");
    auto rt = a.read<float, 1>("frame_rt");
    auto imp = a.read<float, 1>("observation_importance");
    auto tmpl = a.read_dyn<float>("template");
    auto norm = a.read<float, 1>("fragment_intensity_norm");
    const int64_t w = a.i64("maximum_window_size");
    const bool fallback = a.boolean("use_ms2_observation_fallback");
    const double t = a.f64("observation_importance_flatness_threshold");
    const int64_t fixed = fixed_index_arg(a, "fixed_observation_index");
    // Only the total of the template enters the choice, which is why its number of dimensions is
    // left open here.
    const float tsum = dyn_sum_f32(tmpl);
    const auto s0 = rt.span();
    const auto s1 = imp.span();
    const auto s2 = norm.span();
    return bind::to_py(select_quant_observation_index_core(prof, s0, s1, tsum, s2, w, fallback, t, fixed));
}
constexpr char kSelectQuantDoc[] =
    "select_quant_observation_index(fragments_frame_profile, frame_rt, observation_importance, template, "
    "fragment_intensity_norm, maximum_window_size, use_ms2_observation_fallback, "
    "observation_importance_flatness_threshold, fixed_observation_index=...)\n--\n\n"
    "The observation to quantify in: the fixed index when it is in range, else the importance maximum, or,\n"
    "with the fallback on and an uninformative importance, the best fragment-set score; -1 without\n"
    "observations.";

PyObject* build_template_and_observation_weights(bind::Args& a) {
    auto mz_ranges = a.read<float, 2>("mz_ranges");
    auto obs = a.read<int64_t, 1>("frag_precursor_index");
    const uint64_t n_scans = a.u64("n_scans");
    auto iso_mzs = a.read<float, 1>("isotope_mzs");
    auto dense = a.read<float, 5>("dense_precursors");
    auto iso_ints = a.read<float, 1>("isotope_ints");
    const auto s_obs = obs.span();
    const auto s_mz = iso_mzs.span();
    const auto s_int = iso_ints.span();
    // Isotope m/z values are read as float32 on this path, while extract_candidate_features reads
    // them as float64 and goes through quadrupole_transfer_function_2d. Results of the two paths
    // should not be expected to agree bit for bit.
    QuadrupoleTransfer qtf = get_quadrupole_transfer_function_core(mz_ranges, as_u64_indices(s_obs), n_scans, s_mz);
    TemplateWeights tw = build_template_and_observation_weights_core(std::move(qtf), dense, s_int);
    NdArray<double, 3> q =
        adopt_nd<double, 3>({tw.qtf.n_isotopes, tw.qtf.n_observations, tw.qtf.n_scans}, std::move(tw.qtf.values));
    return bind::tuple({nd_to_array(std::move(q)), nd_to_array(std::move(tw.qtf_mean)),
                        nd_to_array(std::move(tw.template_)), bind::to_array(std::move(tw.observation_weights))});
}
constexpr char kBuildTemplateDoc[] =
    "build_template_and_observation_weights(mz_ranges, frag_precursor_index, n_scans, isotope_mzs, "
    "dense_precursors, isotope_ints)\n--\n\n"
    "Quadrupole transfer of every isotope through every observation's window, its mean over isotopes, the\n"
    "expected precursor template and each observation's share of it.\n\n"
    "Returns (qtf, qtf_mean, template, observation_weights): float64 (n_isotopes, n_observations, n_scans),\n"
    "float64 (1, n_observations, n_scans, 1), float32 (n_observations, n_template_scans, n_frames) and\n"
    "float32 (n_observations,).";

PyObject* filter_fragments_by_observation(bind::Args& a) {
    auto mask = a.read<double, 4>("qtf_mask");
    auto dense = a.read<float, 5>("dense_fragments");
    FragmentArgs f(a, "frag_theoretical_mzs", "frag_mzs", "frag_ints", "frag_ids", "frag_cards");
    const int64_t min_fragments = a.i64("min_fragments");
    const FragmentSpans s = f.spans();
    ObservationFilterResult r = filter_fragments_by_observation_core(mask, dense, s, min_fragments);
    // The tuple has nine items whether or not the fragments were accepted. On rejection the blocks
    // and columns are those of an untouched result, while the keep mask still has one entry per
    // offered fragment.
    std::vector<PyObject*> items;
    items.push_back(bind::py_bool(r.accepted));
    items.push_back(nd_to_array(std::move(r.masked_intensities)));
    items.push_back(nd_to_array(std::move(r.second_channel)));
    for (PyObject* col : columns_to_arrays(std::move(r.kept_fragments))) items.push_back(col);
    items.push_back(mask_to_array(r.keep_mask));
    return bind::tuple(std::move(items));
}
constexpr char kFilterByObservationDoc[] =
    "filter_fragments_by_observation(qtf_mask, dense_fragments, frag_theoretical_mzs, frag_mzs, frag_ints, "
    "frag_ids, frag_cards, min_fragments=2)\n--\n\n"
    "Weight each fragment's channel-0 intensities by the transfer mask of its observation and scan and keep\n"
    "the fragments whose weighted sum is positive; accepted with at least `min_fragments` kept.\n\n"
    "Returns (accepted, masked_intensities, second_channel, theoretical_mzs, mzs, intensities, fragment_ids,\n"
    "cardinalities, keep_mask).";

PyObject* fragment_features(bind::Args& a) {
    auto dint = a.read<float, 4>("dense_intensites");
    auto dmz = a.read<float, 4>("dense_mzs");
    auto prof = a.read<float, 3>("fragments_frame_profile");
    auto rt = a.read<float, 1>("frame_rt");
    auto imp = a.read<float, 1>("observation_importance");
    auto tmpl = a.read<float, 3>("template");
    auto mzs = a.read<double, 1>("fragment_mzs");
    auto ints = a.read<float, 1>("fragment_intensities");
    auto ids = a.read<int32_t, 1>("fragment_ids");
    const int64_t n_aas = a.i64("precursor_n_aas");
    const double t = a.f64("observation_importance_flatness_threshold");
    const float rt_scale = a.f32("rt_scale");
    const int64_t w = a.i64("maximum_window_size");
    const bool use_all = a.boolean("use_all_fragments");
    const bool fallback = a.boolean("use_ms2_observation_fallback");
    const int64_t fixed = fixed_index_arg(a, "fixed_observation_index");
    const auto s_rt = rt.span();
    const auto s_imp = imp.span();
    const auto s_mz = mzs.span();
    const auto s_int = ints.span();
    const auto s_id = ids.span();
    FragmentFeatures ff = fragment_features_core(dint, dmz, prof, s_rt, s_imp, tmpl, s_mz, s_int, s_id, n_aas, t,
                                                 rt_scale, w, use_all, fallback, fixed);
    using bind::to_py;
    return bind::tuple({
        to_py(ff.n_observations),
        bind::tuple({to_py(ff.area_correlation), to_py(ff.height_correlation)}),
        bind::tuple({to_py(ff.fraction_profile_positive), to_py(ff.fraction_height_positive),
                     to_py(ff.intensity_fraction_profile_positive), to_py(ff.intensity_fraction_height_positive)}),
        to_py(ff.mean_observation_cosine),
        bind::tuple({to_py(ff.top3_mass_error), to_py(ff.mean_mass_error)}),
        bind::tuple({to_py(ff.n_overlapping_fragments), to_py(ff.overlapping_area_mean),
                     to_py(ff.overlapping_mass_error_mean)}),
        bind::tuple({to_py(ff.log_b_intensity), to_py(ff.log_y_intensity), to_py(ff.log_b_y_ratio)}),
        bind::tuple({bind::to_array(std::move(ff.fragment_mzs_observed)),
                     bind::to_array(std::move(ff.fragment_mass_errors)), bind::to_array(std::move(ff.fragment_heights)),
                     bind::to_array(std::move(ff.fragment_areas))}),
    });
}
constexpr char kFragmentFeaturesDoc[] =
    "fragment_features(dense_intensites, dense_mzs, fragments_frame_profile, frame_rt, observation_importance, "
    "template, fragment_mzs, fragment_intensities, fragment_ids, precursor_n_aas, "
    "observation_importance_flatness_threshold, rt_scale, maximum_window_size=3, use_all_fragments=False, "
    "use_ms2_observation_fallback=False, fixed_observation_index=...)\n--\n\n"
    "Per-fragment observed values and fragment-level features of one candidate.\n\n"
    "Returns (n_observations, (area_correlation, height_correlation), (fraction_profile_positive,\n"
    "fraction_height_positive, intensity_fraction_profile_positive, intensity_fraction_height_positive),\n"
    "mean_observation_cosine, (top3_mass_error, mean_mass_error), (n_overlapping_fragments,\n"
    "overlapping_area_mean, overlapping_mass_error_mean), (log_b_intensity, log_y_intensity, log_b_y_ratio),\n"
    "(fragment_mzs_observed, fragment_mass_errors, fragment_heights, fragment_areas)).";

PyObject* calculate_mobility_correlation(bind::Args& a) {
    const bool has_mobility = a.boolean("has_mobility");
    auto dense = a.read<float, 4>("dense_fragment_ints");
    auto tmpl = a.read<float, 3>("template");
    auto imp = a.read<float, 1>("observation_importance");
    auto ints = a.read<float, 1>("frag_ints");
    auto rt_prof = a.read<float, 3>("fragments_rt_profile");
    const auto s_imp = imp.span();
    const auto s_int = ints.span();
    // Of the retention-time profile only the number of fragments is used, to size the zero
    // placeholder when there is no mobility.
    MobilityCorrelationResult r = calculate_mobility_correlation_core(has_mobility, dense, tmpl, s_imp, s_int,
                                                                      static_cast<uint64_t>(rt_prof.shape[0]));
    return bind::tuple({bind::to_py(r.fragment_fragment), bind::to_py(r.fragment_template),
                        nd_to_array(std::move(r.fragments_scan_profile))});
}
constexpr char kMobilityCorrelationDoc[] =
    "calculate_mobility_correlation(has_mobility, dense_fragment_ints, template, observation_importance, "
    "frag_ints, fragments_rt_profile)\n--\n\n"
    "Fragment-to-fragment and fragment-to-template correlations of the OR-enveloped scan profiles, and the\n"
    "fragment scan profiles; (0.0, 0.0, zeros (n, 1, 1)) without mobility.";

PyObject* extract_result_tuple(std::optional<ExtractResult>&& r, uint64_t n_features) {
    // A rejected candidate yields the same twelve items with the same element types as an accepted
    // one, so Python code can unpack both alike. The two lists must be changed together.
    if (!r) {
        // The count is capped so that the conversion to a signed shape cannot turn negative.
        const int64_t nf = static_cast<int64_t>(std::min<uint64_t>(n_features, INT64_MAX));
        return bind::tuple({bind::py_bool(false), bind::zeros(bind::DType::F32, {nf}), bind::to_py(int64_t{-1}),
                            bind::zeros(bind::DType::U32, {0}), bind::zeros(bind::DType::F64, {0}),
                            bind::zeros(bind::DType::F64, {0}), bind::zeros(bind::DType::F64, {0}),
                            bind::zeros(bind::DType::F32, {0}), bind::zeros(bind::DType::F32, {0}),
                            bind::zeros(bind::DType::F32, {0}), bind::zeros(bind::DType::U32, {0}),
                            bind::zeros(bind::DType::F32, {0})});
    }
    // The vectors are moved out of the result one by one, in the order that the doc string
    // promises.
    ExtractResult& e = *r;
    return bind::tuple({bind::py_bool(true), bind::to_array(std::move(e.features)),
                        bind::to_py(static_cast<int64_t>(e.quant_window_index)),
                        bind::to_array(std::move(e.fragment_precursor_indices)),
                        bind::to_array(std::move(e.theoretical_fragment_mzs)),
                        bind::to_array(std::move(e.fragment_mzs)), bind::to_array(std::move(e.fragment_mzs_observed)),
                        bind::to_array(std::move(e.fragment_heights)),
                        bind::to_array(std::move(e.fragment_intensities)),
                        bind::to_array(std::move(e.fragment_mass_errors)), bind::to_array(std::move(e.fragment_ids)),
                        bind::to_array(std::move(e.fragment_correlations))});
}

PyObject* extract_candidate_features(bind::Args& a) {
    // The arguments are read in signature order, which is why filling the candidate and the
    // parameter structures is interleaved.
    ExtractCandidate c;
    ExtractParams p;
    c.dense_precursors = a.read<float, 5>("dense_precursors");
    c.dense_fragments = a.read<float, 5>("dense_fragments");
    auto fpi = a.read<int64_t, 1>("frag_precursor_index");
    c.scan_start = a.u64("scan_start");
    c.scan_stop = a.u64("scan_stop");
    c.scan_center = a.u64("scan_center");
    c.rt_start = a.f32("rt_start");
    c.rt_stop = a.f32("rt_stop");
    c.rt_observed = a.f32("rt_observed");
    auto iso_ints = a.read<float, 1>("isotope_ints");
    auto iso_mzs = a.read<double, 1>("isotope_mzs");
    FragmentArgs f(a, "frag_theoretical_mzs", "frag_mzs", "frag_ints", "frag_ids", "frag_cards");
    p.has_mobility = a.boolean("has_mobility");
    p.mz_ranges = a.read<float, 2>("mz_ranges");
    auto mob = a.read<float, 1>("mobilities");
    auto rts = a.read<float, 1>("rts");
    p.maximum_window_size = a.i64("maximum_window_size");
    p.use_all_fragments = a.boolean("use_all_fragments");
    p.observation_importance_flatness_threshold = a.f64("observation_importance_flatness_threshold");
    c.precursor_index = a.u32("precursor_index");
    c.n_aas = a.i64("n_aas");
    c.quant_window_index = a.i64("quant_window_index");
    p.n_features = a.u64("n_features");
    p.ms2_detection_floor = a.f32("ms2_detection_floor");
    // These members are plain spans over the views read above. The views are locals of this
    // function, so they stay alive until the extraction has returned and its results have been
    // converted.
    c.frag_precursor_index = fpi.span();
    c.isotope_ints = iso_ints.span();
    c.isotope_mzs = iso_mzs.span();
    c.fragments = f.spans();
    p.mobilities = mob.span();
    p.rts = rts.span();
    return extract_result_tuple(extract_candidate_features_core(c, p), p.n_features);
}
constexpr char kExtractCandidateFeaturesDoc[] =
    "extract_candidate_features(dense_precursors, dense_fragments, frag_precursor_index, scan_start, scan_stop, "
    "scan_center, rt_start, rt_stop, rt_observed, isotope_ints, isotope_mzs, frag_theoretical_mzs, frag_mzs, "
    "frag_ints, frag_ids, frag_cards, has_mobility, mz_ranges, mobilities, rts, maximum_window_size, "
    "use_all_fragments, observation_importance_flatness_threshold, precursor_index, n_aas, quant_window_index, "
    "n_features, ms2_detection_floor)\n--\n\n"
    "Feature vector and fragment columns of one retention-time candidate.\n\n"
    "Returns (valid, features, quant_window_index, fragment_precursor_indices, theoretical_fragment_mzs,\n"
    "fragment_mzs, fragment_mzs_observed, fragment_heights, fragment_intensities, fragment_mass_errors,\n"
    "fragment_ids, fragment_correlations); a rejected candidate gives (False, zeros, -1, empty arrays).";

}  // namespace

// Ties each wrapper above to its doc string. The wrapper is a template argument, so a new function
// needs its own line here before Python can call it.
void register_extraction_kernels(bind::Module& m) {
    m.def<centered_window_radius_py>(kCenteredWindowRadiusDoc);
    m.def<fragment_filter_by_cardinality>(kFragmentFilterByCardinalityDoc);
    m.def<fragment_filter_top_k>(kFragmentFilterTopKDoc);
    m.def<fragment_apply_mask>(kFragmentApplyMaskDoc);
    m.def<filter_fragments>(kFilterFragmentsDoc);
    m.def<build_aligned_fragment_intensity_norm>(kBuildAlignedDoc);
    m.def<is_observation_importance_uninformative>(kIsUninformativeDoc);
    m.def<compute_fragment_correlations>(kComputeFragmentCorrelationsDoc);
    m.def<score_observations_by_fragment_set>(kScoreObservationsDoc);
    m.def<select_quant_observation_index>(kSelectQuantDoc);
    m.def<build_template_and_observation_weights>(kBuildTemplateDoc);
    m.def<filter_fragments_by_observation>(kFilterByObservationDoc);
    m.def<fragment_features>(kFragmentFeaturesDoc);
    m.def<calculate_mobility_correlation>(kMobilityCorrelationDoc);
    m.def<extract_candidate_features>(kExtractCandidateFeaturesDoc);
}
