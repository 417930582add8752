// Submodule `sequence`: modified-sequence parsing, residue counting and the
// precursor m/z of ModCode rows.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "modcode.hpp"
#include "submodules.hpp"

namespace {

using modcode::AA_MASSES;
using modcode::MASS_H2O;
using modcode::MASS_PROTON;

// ---------------------------------------------------------------------------
// parse_modified_sequence

struct ParsedSequence {
    std::vector<int32_t> amino_acids;
    // Indices into amino_acids, so the leading marker counts: in "AC(UniMod:4)D" the modified C is
    // at site 2.
    std::vector<int64_t> mod_sites;
    // Pushed together with mod_sites, so entry k here belongs to site k there; unmodified tokens
    // have no entry in either.
    std::vector<int64_t> mod_types;
};

// A single left-to-right scan over a copy of the text that is sure to begin with a marker.
// "AC(UniMod:4)D" gives the codes marker, 1, 3, 4, marker with site 2 and type 4.
ParsedSequence parse_modified_sequence_core(std::string_view text) {
    ParsedSequence out;
    // Empty text gives three empty lists and no markers. Returning here also keeps front() valid
    // below and ensures that at least one token exists when back() is read at the end.
    if (text.empty()) return out;
    std::string w;
    if (text.front() != '.') w.push_back('.');
    w.append(text);
    const size_t n = w.size();
    static constexpr std::string_view kOpen = "(UniMod:";
    size_t p = 0;
    while (p < n) {
        const unsigned char ch = static_cast<unsigned char>(w[p]);
        int32_t code;
        // A dot becomes a marker wherever it stands, not only at the ends of the text.
        if (ch == '.') code = static_cast<int32_t>(modcode::kMarker);
        else if (ch >= 'A' && ch <= 'Z') code = ch - 64;
        else {
            ++p;
            continue;
        }
        // Taken before the push, so it is the index of the token being added and the one a
        // following annotation refers to.
        const auto site = static_cast<int64_t>(out.amino_acids.size());
        out.amino_acids.push_back(code);
        ++p;
        // An annotation binds only to the token right before it.
        if (p + kOpen.size() <= n && std::string_view(w).substr(p, kOpen.size()) == kOpen) {
            size_t q = p + kOpen.size();
            while (q < n && w[q] >= '0' && w[q] <= '9') ++q;
            // The digits must run straight up to the closing parenthesis. "(UniMod:4" and
            // "(UniMod:x)" stop here, while "(UniMod:)" passes and is refused by the empty-id
            // check below.
            if (q == n || w[q] != ')') bind::value_error("malformed UniMod annotation in sequence at byte {}", q);
            const size_t first = p + kOpen.size();
            if (q == first) bind::value_error("UniMod ID overflow");
            uint64_t value = 0;
            for (size_t d = first; d < q; ++d) {
                const uint64_t digit = static_cast<uint64_t>(w[d] - '0');
                // Tested before the multiplication so that value * 10 + digit cannot pass
                // INT64_MAX, which ends in 5807. With value 922337203685477580, digit 7 has the
                // limit 922337203685477580 and is accepted; digit 8 lowers the limit to
                // 922337203685477579 and is refused.
                if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) bind::value_error("UniMod ID overflow");
                value = value * 10 + digit;
            }
            out.mod_sites.push_back(site);
            out.mod_types.push_back(static_cast<int64_t>(value));
            // Resumes after the closing parenthesis, so the capitals inside the annotation are not
            // encoded as residues.
            p = q + 1;
        }
    }
    // Looks at the last token rather than the last byte, so skipped bytes after a final dot do not
    // cause a second marker. The text "." alone stays a single token that serves as both ends.
    if (out.amino_acids.back() != static_cast<int32_t>(modcode::kMarker))
        out.amino_acids.push_back(static_cast<int32_t>(modcode::kMarker));
    return out;
}

// Returns a new list. The vector holds the references to the new integers until bind::list takes
// it over; if a conversion throws first, the handler drops those already made.
PyObject* int_list(const std::vector<int64_t>& values) {
    std::vector<PyObject*> items;
    // With the capacity set aside, push_back cannot throw on a reallocation and lose the integer
    // that was just created.
    items.reserve(values.size());
    try {
        for (int64_t v : values) items.push_back(bind::to_py(v));
    } catch (...) {
        for (PyObject* o : items) Py_DECREF(o);
        throw;
    }
    return bind::list(std::move(items));
}

PyObject* parse_modified_sequence(bind::Args& a) {
    const std::string text = a.str("modified_sequence");
    ParsedSequence parsed = parse_modified_sequence_core(text);
    // Each result is held by a Ref while the next one is built, and is released only when the
    // tuple takes them all.
    bind::Ref codes = bind::Ref::steal(bind::to_array(std::move(parsed.amino_acids)));
    bind::Ref sites = bind::Ref::steal(int_list(parsed.mod_sites));
    bind::Ref types = bind::Ref::steal(int_list(parsed.mod_types));
    return bind::tuple({codes.release(), sites.release(), types.release()});
}

// The first line and the "--" follow CPython's text signature form, so the parameter name should
// stay equal to the one read in the wrapper above.
constexpr char kParseModifiedSequenceDoc[] =
    "parse_modified_sequence(modified_sequence)\n--\n\n"
    "Parse and encode a modified peptide sequence into numerical representations.\n\n"
    "Prepends an N-terminal marker (\".\") when the text does not already start with\n"
    "\".\", and always appends a C-terminal marker unless one is already present.\n"
    "Residues A-Z are encoded as 1-26 and the terminal marker as 27. A UniMod\n"
    "annotation \"(UniMod:<id>)\" directly after a residue or a marker modifies that\n"
    "token; any other byte is skipped.\n\n"
    "Parameters\n"
    "----------\n"
    "modified_sequence : str\n"
    "    Modified peptide sequence, for example \"AC(UniMod:4)DEFGH\".\n\n"
    "Returns\n"
    "-------\n"
    "amino_acids : numpy.ndarray\n"
    "    int32 token codes, terminal markers (27) included.\n"
    "mod_sites : list of int\n"
    "    0-based positions in `amino_acids` that carry a modification.\n"
    "mod_types : list of int\n"
    "    UniMod id of each modification, parallel to `mod_sites`.\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    On a malformed UniMod annotation or an id that does not fit a signed\n"
    "    64-bit integer.";

// ---------------------------------------------------------------------------
// count_amino_acids

uint64_t count_amino_acids_core(std::string_view text) {
    // Both bracket styles share this depth. An unmatched closer wraps 0 to 4294967295, so letters
    // after it are not counted until an opener brings the depth back to 0: ")A(B" counts only B.
    uint32_t depth = 0;  // a signed counter, wrapping; only "is zero" is read
    uint64_t count = 0;
    for (char c : text) {
        if (c == '(' || c == '[') ++depth;
        else if (c == ')' || c == ']') --depth;
        else if (c >= 'A' && c <= 'Z' && depth == 0) ++count;
    }
    return count;
}

PyObject* count_amino_acids(bind::Args& a) {
    const std::string text = a.str("modified_sequence");
    return bind::to_py(count_amino_acids_core(text));
}

constexpr char kCountAminoAcidsDoc[] =
    "count_amino_acids(modified_sequence)\n--\n\n"
    "Count amino acids in a modified sequence, excluding modification annotations.\n\n"
    "Handles parentheses-style annotations (UniMod, MaxQuant) and square-bracket-style\n"
    "annotations (Spectronaut): counts the upper-case letters A-Z whose nesting depth\n"
    "is zero. \"(\" and \"[\" open a level, \")\" and \"]\" close one.\n\n"
    "Parameters\n"
    "----------\n"
    "modified_sequence : str\n"
    "    Modified peptide sequence, for example \"_[Acetyl]M[Oxidation]PEPTIDE_\".\n\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    Number of residues.";

// ---------------------------------------------------------------------------
// compute_precursor_mzs

// The walk in row order: a row's length is checked when the walk reaches it,
// and the first bad token stops the call.
void precursor_mzs_walk(std::span<const uint32_t> flat, std::span<const int64_t> lengths,
                        std::span<const int64_t> charges, std::span<const double> unimod, std::span<double> out) {
    // Requires charges and out to hold at least one element per row, since both are indexed by row
    // without a check here.
    const uint64_t n_unimod = unimod.size();
    // Offset of the current row's first token. It never exceeds flat.size(), which keeps the
    // subtraction in the length check from wrapping.
    uint64_t o = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        const int64_t len = lengths[i];
        // Must precede the unsigned cast below, which would turn a negative length into a huge one
        // and report the wrong error.
        if (len < 0) bind::value_error(modcode::kNegativeLength);
        if (static_cast<uint64_t>(len) > flat.size() - o) bind::value_error(modcode::kLengthsExceedFlat);
        const uint64_t end = o + static_cast<uint64_t>(len);
        double mass = MASS_H2O;
        // The sum starts from water and adds the terms in token order. Floating-point addition
        // depends on order, so regrouping the terms could change the last bits of the result.
        for (uint64_t k = o; k < end; ++k) {
            const uint32_t t = flat[k];
            const uint32_t code = modcode::residue_code(t);
            // Bounds the code before it indexes AA_MASSES; the markers go through the same lookup
            // as the residues.
            if (code >= modcode::kAaTableLen) modcode::bad_residue(code, bind::ErrorKind::Index);
            mass = mass + AA_MASSES[code];
            const uint32_t id = modcode::unimod_id(t);
            // Id 0 means unmodified, so entry 0 of the table is never read and rows without
            // modifications work even with an empty table.
            if (id != 0) {
                if (id >= n_unimod) modcode::bad_unimod(id, n_unimod, bind::ErrorKind::Index);
                mass = mass + unimod[id];
            }
        }
        const auto z = static_cast<double>(charges[i]);
        // One proton is added per charge before dividing: a mass of 1000 at charge 2 gives 500 +
        // MASS_PROTON.
        out[i] = (z * MASS_PROTON + mass) / z;
        // The next row starts where this one ended; tokens left over after the last row are not
        // read.
        o = end;
    }
}

std::vector<double> compute_precursor_mzs_core(std::span<const uint32_t> flat, std::span<const int64_t> lengths,
                                               std::span<const int64_t> charges, std::span<const double> unimod) {
    std::vector<double> out(lengths.size());
    precursor_mzs_walk(flat, lengths, charges, unimod, out);
    return out;
}

PyObject* compute_precursor_mzs(bind::Args& a) {
    auto flat_v = a.read<uint32_t, 1>("flat");
    auto lengths_v = a.read<int64_t, 1>("lengths");
    auto charges_v = a.read<int64_t, 1>("charges");
    auto unimod_v = a.read<double, 1>("unimod_masses");
    auto flat = flat_v.span();
    auto lengths = lengths_v.span();
    auto charges = charges_v.span();
    auto unimod = unimod_v.span();
    // The walk indexes charges by row number, so this check has to come before it.
    if (charges.size() != lengths.size()) bind::value_error("charges and lengths must have the same length");
    return bind::to_array(compute_precursor_mzs_core(flat, lengths, charges, unimod));
}

constexpr char kComputePrecursorMzsDoc[] =
    "compute_precursor_mzs(flat, lengths, charges, unimod_masses)\n--\n\n"
    "Compute precursor m/z for a batch of peptides packed as a flat modcode buffer.\n\n"
    "Each peptide is one ModCode row (N-terminal marker, residues, C-terminal marker;\n"
    "a token is (UniMod id << 16) | residue code). The neutral mass is water plus,\n"
    "token by token, the residue mass and then the modification mass; the m/z is\n"
    "(z * MASS_PROTON + mass) / z. The residue table and the water and proton masses\n"
    "are built in.\n\n"
    "Parameters\n"
    "----------\n"
    "flat : numpy.ndarray\n"
    "    uint32, the concatenated ModCode buffer of all peptides.\n"
    "lengths : numpy.ndarray\n"
    "    int64, the per-peptide token count (one element per peptide).\n"
    "charges : numpy.ndarray\n"
    "    int64, the per-peptide charge state; must match `lengths` in length.\n"
    "unimod_masses : numpy.ndarray\n"
    "    float64, the UniMod mass table `quorvane.constants.UNIMOD_MASSES`, indexed\n"
    "    by UniMod id. It is passed in because it is large and derived from the\n"
    "    UniMod database.\n\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    float64, the precursor m/z per peptide.\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When `charges` and `lengths` differ in length, a length is negative or the\n"
    "    rows run past the end of `flat`.\n"
    "IndexError\n"
    "    When a token's residue code or UniMod id lies outside its table.";

}  // namespace

// The wrappers have internal linkage, so this function is how the rest of the program reaches
// them.
void init_sequence_module(bind::Module& m) {
    m.def<compute_precursor_mzs>(kComputePrecursorMzsDoc);
    m.def<count_amino_acids>(kCountAminoAcidsDoc);
    m.def<parse_modified_sequence>(kParseModifiedSequenceDoc);
}
