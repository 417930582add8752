// The extraction driver: candidate routing between selection and extraction,
// the per-candidate query, and `parallel_extract` on both roads.
#include "extraction/driver.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Candidate routing: which candidates to extract, the library row of each, and
// its row in the coming PsmOutput.

struct RoutingInputs {
    std::span<const float> candidate_scores;
    std::span<const uint32_t> candidate_precursor_indices;
    size_t n_candidate_ranks = 0;  // only lengths of these three are checked
    std::span<const uint32_t> precursor_indices;
    size_t n_precursor_elution_group_indices = 0;
    size_t n_precursor_decoys = 0;
    std::span<int64_t> precursor_row_indices_out;
    std::span<int64_t> output_indices_out;
};

struct RoutedCandidates {
    std::vector<int64_t> positions;  // kept candidates, ascending
    std::vector<float> scores;
};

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
    rows.reserve(in.precursor_indices.size());
    for (size_t j = 0; j < in.precursor_indices.size(); ++j) rows[in.precursor_indices[j]] = j;

    RoutedCandidates out;
    const size_t c = in.candidate_scores.size();
    for (size_t i = 0; i < c; ++i) {
        const float s = in.candidate_scores[i];
        if (!(s > threshold)) continue;  // strict; NaN never passes
        bind::check_index(i, in.candidate_precursor_indices.size());
        const uint32_t id = in.candidate_precursor_indices[i];
        const auto it = rows.find(id);
        if (it == rows.end()) return id;
        bind::check_index(i, in.precursor_row_indices_out.size());
        bind::check_index(i, in.output_indices_out.size());
        in.precursor_row_indices_out[i] = static_cast<int64_t>(it->second);
        in.output_indices_out[i] = static_cast<int64_t>(out.positions.size());
        out.positions.push_back(static_cast<int64_t>(i));
        out.scores.push_back(s);
    }
    return out;
}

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
    in.n_candidate_ranks = ranks.span().size();
    in.precursor_indices = prec_ids.span();
    in.n_precursor_elution_group_indices = groups.span().size();
    in.n_precursor_decoys = decoys.span().size();
    in.precursor_row_indices_out = rows_out.span();
    in.output_indices_out = out_out.span();
    if (auto msg = check_routing_lengths(in)) bind::value_error(std::move(*msg));
    auto routed = prepare_extraction_candidates_core(in, apply_cutoff ? cutoff : 0.0f);
    if (const uint32_t* missing = std::get_if<uint32_t>(&routed)) {
        PyObject* key = bind::to_py(*missing);
        PyErr_SetObject(PyExc_KeyError, key);
        Py_DECREF(key);
        throw bind::PyErrorSet();
    }
    auto& kept = std::get<RoutedCandidates>(routed);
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

void register_extraction_driver(bind::Module& m) {
    m.def<prepare_extraction_candidates>(kPrepareExtractionCandidatesDoc);
}
