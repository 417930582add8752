// Submodule `fragments`: 32-bit fragment identifiers, fragment m/z of one
// ModCode row, and the sparse fill of dense predicted fragment grids.
//
// FragmentId layout: bits 31-28 type, 27-16 number, 15-10 charge, 9-0 loss.
#include <array>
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

// The fields come already shifted down to bit 0 and unsigned, so they serve directly as table
// indices with only an upper bound to test. Type is at most 15, number 4095, charge 63 and loss
// 1023.
struct FragmentFields {
    uint32_t type, number, charge, loss;
};

// Type needs no mask because the shift by 28 leaves just its four bits. For 0x00070801 the result
// is type 0, number 7, charge 2 and loss 1.
inline FragmentFields unpack(uint32_t id) {
    return {id >> 28, (id >> 16) & 0xFFFu, (id >> 10) & 0x3Fu, id & 0x3FFu};
}

// Encoders mask nothing: out-of-field values spill into the fields above, and
// negative values (two's complement) set every bit from their field upwards.
inline uint32_t pack(uint64_t type, int64_t number, int64_t charge, uint64_t loss) {
    // The fields are joined with OR, not addition, so a spilled bit that is already set above
    // changes nothing. Number 4096 becomes bit 28: with type 0 the ID then reads as type 1, number
    // 0, and with type 1 the type stays 1.
    const uint64_t v = (type << 28) | (static_cast<uint64_t>(number) << 16) | (static_cast<uint64_t>(charge) << 10) | loss;
    // The narrowing drops everything from bit 32 upwards, so a type code of 16 ends up as type 0.
    return static_cast<uint32_t>(v);
}

// ---------------------------------------------------------------------------
// encode / decode

// A table as ["b", "y", ...] for the messages; quotes, backslashes and control
// characters inside a name are backslash-escaped.
std::string quoted_table(const std::vector<std::string>& names) {
    std::string s = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) s += ", ";
        s += '"';
        // The bytes are taken as unsigned so that those of multi-byte characters (0x80 and above)
        // are not negative. As signed values they would pass the c < 0x20 test below and be
        // escaped as control characters.
        for (unsigned char c : names[i]) {
            switch (c) {
                case '"': s += "\\\""; break;
                case '\\': s += "\\\\"; break;
                case '\n': s += "\\n"; break;
                case '\r': s += "\\r"; break;
                case '\t': s += "\\t"; break;
                default:
                    if (c < 0x20 || c == 0x7F) s += fmt::format("\\u{{{:x}}}", c);
                    else s += static_cast<char>(c);
            }
        }
        s += '"';
    }
    s += ']';
    return s;
}

// Position of the first exact (byte-for-byte) match, or -1.
int64_t position_of(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int64_t>(i);
    // The result is signed so that -1 can mean "absent"; callers must test for it before casting
    // the position to an unsigned field value.
    return -1;
}

// A name's position in the table passed in is its code, so the order of both tables is part of the
// ID format: reordering one changes what stored IDs mean. Codes fit their fields for up to 16
// types and 1024 losses.
PyObject* encode_fragment_id(bind::Args& a) {
    const std::string fragment_type = a.str("fragment_type");
    const int64_t number = a.i64("fragment_number");
    const int64_t charge = a.i64("charge");
    const std::string loss = a.str("loss");
    const std::vector<std::string> types = a.str_list("fragment_types");
    const std::vector<std::string> losses = a.str_list("loss_types");
    const int64_t type_code = position_of(types, fragment_type);
    // This test has to come before pack(): -1 cast to uint64_t is all ones and would set every bit
    // of the type field.
    if (type_code < 0)
        bind::value_error("Invalid fragment type: {}. Expected one of {}.", fragment_type, quoted_table(types));
    const int64_t loss_code = position_of(losses, loss);
    if (loss_code < 0) bind::value_error("Invalid loss type: {}. Expected one of {}.", loss, quoted_table(losses));
    return bind::to_py(pack(static_cast<uint64_t>(type_code), number, charge, static_cast<uint64_t>(loss_code)));
}

// The docstring opens with the signature and a "--" line, the form from which CPython derives a
// text signature. Keep the parameter names there in step with the names read from the arguments.
constexpr char kEncodeFragmentIdDoc[] =
    "encode_fragment_id(fragment_type, fragment_number, charge, loss, fragment_types, loss_types)\n--\n\n"
    "Encode a fragment ID into its 32-bit integer representation.\n\n"
    "Layout: bits 31-28 fragment type, 27-16 fragment number, 15-10 charge, 9-0 loss.\n"
    "Names are looked up by exact, case-sensitive match (the first match wins).\n"
    "Values are not masked or range-checked: a value too wide for its field spills\n"
    "into the fields above it.\n\n"
    "Parameters\n"
    "----------\n"
    "fragment_type : str\n"
    "    Fragment type name, e.g. \"b\", \"y\" or \"precursor\".\n"
    "fragment_number : int\n"
    "    Position in the ion series, 0-4095.\n"
    "charge : int\n"
    "    Charge state, 0-63, 0 = unknown.\n"
    "loss : str\n"
    "    Loss or adduct name, e.g. \"noloss\", \"H2O\" or \"+Na\".\n"
    "fragment_types : sequence of str\n"
    "    The fragment type table, `quorvane.constants.FRAGMENT_TYPES`.\n"
    "loss_types : sequence of str\n"
    "    The loss table, `quorvane.constants.LOSS_TYPES`.\n\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    The 32-bit fragment ID.\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When the type name or the loss name is not in its table.";

// Shares pack() with encode_fragment_id but takes the type as a number, so no table lookup can
// fail here. Slot 1, charge 1 and type 9 give 0x90010400, which fragment_mzs_core evaluates to the
// slot 1 entry, 204.087.
PyObject* encode_diagnostic_fragment(bind::Args& a) {
    const int64_t slot = a.i64("slot");
    const int64_t charge = a.i64("charge");
    const int64_t type = a.i64("diagnostic_frag_type");
    return bind::to_py(pack(static_cast<uint64_t>(type), slot, charge, 0));
}

constexpr char kEncodeDiagnosticFragmentDoc[] =
    "encode_diagnostic_fragment(slot, charge, diagnostic_frag_type)\n--\n\n"
    "Encode a diagnostic fragment ID from a slot index and charge state.\n\n"
    "The type goes into bits 31-28, the slot into the 27-16 number field and the\n"
    "charge into bits 15-10; the loss is 0. The type code is passed in so that the\n"
    "Python layer keeps the diagnostic position of its type table in one place.\n"
    "Values are not masked or range-checked.\n\n"
    "Parameters\n"
    "----------\n"
    "slot : int\n"
    "    Diagnostic ion slot index (e.g. an oxonium or Y-stub index).\n"
    "charge : int\n"
    "    Charge state, 0-63, 0 = unknown.\n"
    "diagnostic_frag_type : int\n"
    "    Type code of diagnostic ions, `quorvane.kernels.fragments.DIAGNOSTIC_FRAG_TYPE`.\n\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    The 32-bit fragment ID.";

// Reverses encode_fragment_id provided both tables hold the same names in the same order as at
// encoding. Only the type and loss codes are checked, since they index tables; number and charge
// are printed as found, zero included.
PyObject* decode_fragment_id(bind::Args& a) {
    const uint32_t id = a.u32("fragment_id");
    const std::vector<std::string> types = a.str_list("fragment_types");
    const std::vector<std::string> losses = a.str_list("loss_types");
    const FragmentFields f = unpack(id);
    // An empty table has no valid code; its upper bound reads -1.
    if (f.type >= types.size())
        bind::value_error("Invalid fragment type: {}. Expected 0-{}.", f.type, static_cast<int64_t>(types.size()) - 1);
    // Tested after the type, so an ID with both codes out of range reports the type.
    if (f.loss >= losses.size())
        bind::value_error("Invalid loss type: {}. Expected 0-{}.", f.loss, static_cast<int64_t>(losses.size()) - 1);
    // The loss name is printed even for code 0. With "b" as type 0 and "H2O" as loss 1, 0x00070801
    // reads "b7^2/H2O".
    return bind::to_py(fmt::format("{}{}^{}/{}", types[f.type], f.number, f.charge, losses[f.loss]));
}

constexpr char kDecodeFragmentIdDoc[] =
    "decode_fragment_id(fragment_id, fragment_types, loss_types)\n--\n\n"
    "Decode a 32-bit fragment ID into its type, number, charge and loss string.\n\n"
    "The result reads \"<type><number>^<charge>/<loss>\", for example \"b7^2/H2O\".\n\n"
    "Parameters\n"
    "----------\n"
    "fragment_id : int\n"
    "    The 32-bit fragment ID.\n"
    "fragment_types : sequence of str\n"
    "    The fragment type table, `quorvane.constants.FRAGMENT_TYPES`.\n"
    "loss_types : sequence of str\n"
    "    The loss table, `quorvane.constants.LOSS_TYPES`.\n\n"
    "Returns\n"
    "-------\n"
    "str\n"
    "    The decoded fragment name.\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When the type code or the loss code lies beyond its table.";

// Splits the IDs into four parallel arrays, in which index i refers to input i throughout. No code
// is checked against a table, so any 32-bit value is accepted, and empty input gives four empty
// arrays.
PyObject* parse_fragment_id(bind::Args& a) {
    auto ids_v = a.read<uint32_t, 1>("fragment_ids");
    auto ids = ids_v.span();
    const size_t n = ids.size();
    std::vector<int32_t> types(n), numbers(n), charges(n), losses(n);
    for (size_t i = 0; i < n; ++i) {
        const FragmentFields f = unpack(ids[i]);
        // The casts to int32_t cannot change a value, as the widest field has 12 bits.
        types[i] = static_cast<int32_t>(f.type);
        numbers[i] = static_cast<int32_t>(f.number);
        charges[i] = static_cast<int32_t>(f.charge);
        losses[i] = static_cast<int32_t>(f.loss);
    }
    // Each new array is handed to a Ref as soon as it exists and released only when the tuple is
    // built, so ownership stays clear while the later conversions can still fail.
    bind::Ref t = bind::Ref::steal(bind::to_array(std::move(types)));
    bind::Ref nu = bind::Ref::steal(bind::to_array(std::move(numbers)));
    bind::Ref c = bind::Ref::steal(bind::to_array(std::move(charges)));
    bind::Ref l = bind::Ref::steal(bind::to_array(std::move(losses)));
    return bind::tuple({t.release(), nu.release(), c.release(), l.release()});
}

constexpr char kParseFragmentIdDoc[] =
    "parse_fragment_id(fragment_ids)\n--\n\n"
    "Unpack an array of 32-bit fragment IDs: the array form of `parse_fragment_id_core`.\n\n"
    "Parameters\n"
    "----------\n"
    "fragment_ids : numpy.ndarray\n"
    "    uint32 fragment IDs.\n\n"
    "Returns\n"
    "-------\n"
    "frag_type : numpy.ndarray\n"
    "    int32, bits 31-28.\n"
    "frag_number : numpy.ndarray\n"
    "    int32, bits 27-16.\n"
    "frag_charge : numpy.ndarray\n"
    "    int32, bits 15-10.\n"
    "loss_type : numpy.ndarray\n"
    "    int32, bits 9-0.";

// Returns the fields in the same order as parse_fragment_id: type, number, charge, loss. Callers
// unpack both results by position, so change the two together.
PyObject* parse_fragment_id_scalar(bind::Args& a) {
    const FragmentFields f = unpack(a.u32("fragment_id"));
    bind::Ref t = bind::Ref::steal(bind::to_py(f.type));
    bind::Ref nu = bind::Ref::steal(bind::to_py(f.number));
    bind::Ref c = bind::Ref::steal(bind::to_py(f.charge));
    bind::Ref l = bind::Ref::steal(bind::to_py(f.loss));
    return bind::tuple({t.release(), nu.release(), c.release(), l.release()});
}

constexpr char kParseFragmentIdScalarDoc[] =
    "parse_fragment_id_scalar(fragment_id)\n--\n\n"
    "Unpack one 32-bit fragment ID: the scalar form of `parse_fragment_id_core`.\n\n"
    "Plain bit operations, no array is allocated; see `parse_fragment_id` for arrays.\n\n"
    "Parameters\n"
    "----------\n"
    "fragment_id : int\n"
    "    The 32-bit fragment ID.\n\n"
    "Returns\n"
    "-------\n"
    "tuple of int\n"
    "    (frag_type, frag_number, frag_charge, loss_type).";

// ---------------------------------------------------------------------------
// compute_fragment_mzs_from_ids

inline constexpr double MASS_NH3 = 17.02654910101;
// MASS_NH3 and MASS_CO repeat entries 2 and 3 of LOSS_MASSES, and the values must stay equal. A y
// ion with loss 2 and a z ion without loss then describe the same mass, ladder + H2O - NH3.
inline constexpr double MASS_CO = 27.99491461956;

// Subtracted from the fragment mass; negative entries are adducts.
inline constexpr double LOSS_MASSES[15] = {
    0.0,
    18.0105646837,
    17.02654910101,
    27.99491461956,
    43.98982923912,
    97.97689520444999,
    79.96633052074999,
    63.99828574784,
    36.0211293674,
    35.03711378471,
    34.05309820202,
    -21.982492814129998,
    -37.95643021323,
    -17.02654910101,
    -203.079372533,
};

// m/z of the diagnostic (oxonium) ions by slot, used as is.
inline constexpr double DIAGNOSTIC_ION_MZS[13] = {
    0.0, 204.087, 163.06, 147.065, 292.103, 308.098, 186.076, 168.066, 145.05, 274.092, 366.14, 348.13, 0.0,
};

// Glycan masses added to the precursor's neutral mass; index 0 is the intact precursor.
inline constexpr double Y_STUB_GLYCAN_MASSES[6] = {
    0.0, 203.079372533, 406.158745066, 568.2115684975, 730.264391929, 892.3172153605001,
};

// Backbone series 0-5 (b, y, c, z, a, x): offset added to the ladder value.
// The x series is the C-terminal ladder plus CO.
inline constexpr double kSeriesOffset[6] = {0.0, 0.0, MASS_NH3, -MASS_NH3, -MASS_CO, MASS_CO};
// Indexed by the same type code as kSeriesOffset, so the two arrays must keep one order. True
// picks the suffix sums plus water, false the prefix sums.
inline constexpr bool kSeriesCTerminal[6] = {false, true, false, true, false, true};

// Working buffer that lives on the stack for ordinary peptides.
template <size_t Inline>
struct SmallBuffer {
    // The inline array is not zeroed, so each element must be written before it is read;
    // fragment_mzs_core fills all k_tokens entries of each buffer before using them.
    std::array<double, Inline> local;
    std::vector<double> heap;
    // Points either into this object's own array or into its vector. A copy would still point at
    // the source's storage, so use the buffer where it was constructed and do not copy it.
    double* data;
    explicit SmallBuffer(size_t n) {
        // With Inline = 64, a row of 64 tokens still uses the stack array and one of 65 allocates.
        if (n <= Inline) data = local.data();
        else {
            heap.resize(n);
            data = heap.data();
        }
    }
};

// Computes the token masses and both running sums once per row, after which each ID costs a few
// table lookups. The out span must be at least as long as fragment_ids. An error part way leaves
// the earlier entries of out written, so the caller must not use them.
void fragment_mzs_core(std::span<const uint32_t> modcode, std::span<const uint32_t> fragment_ids,
                       std::span<const double> unimod, std::span<double> out) {
    // With no IDs to evaluate the row is not inspected at all, so a bad token raises no error in
    // that case.
    if (fragment_ids.empty()) return;
    const size_t k_tokens = modcode.size();
    const uint64_t n_unimod = unimod.size();
    // Token masses, prefix sums S[k] (tokens 0..k) and suffix sums R[j] (the last j + 1 tokens).
    SmallBuffer<64> mass(k_tokens), fwd(k_tokens), bwd(k_tokens);
    for (size_t k = 0; k < k_tokens; ++k) {
        const uint32_t t = modcode[k];
        const uint32_t code = modcode::residue_code(t);
        // Must come before the AA_MASSES lookup, which has no bounds check of its own.
        if (code >= modcode::kAaTableLen) modcode::bad_residue(code, bind::ErrorKind::Value);
        double m = AA_MASSES[code];
        const uint32_t id = modcode::unimod_id(t);
        // Id 0 stands for "no modification": unimod[0] is never read, and a row without
        // modifications works even with an empty table.
        if (id != 0) {
            if (id >= n_unimod) modcode::bad_unimod(id, n_unimod, bind::ErrorKind::Value);
            m = m + unimod[id];
        }
        mass.data[k] = m;
    }
    // Token 0 is the N-terminal marker, so fwd[k] holds the marker plus the first k residues and a
    // fragment number indexes it without subtracting 1. For tokens N, A, G, K, C, fwd[2] is N + A
    // + G.
    double s = 0.0;
    for (size_t k = 0; k < k_tokens; ++k) {
        s = s + mass.data[k];
        fwd.data[k] = s;
    }
    // The same sum from the other end, where index 0 is the C-terminal marker. For tokens N, A, G,
    // K, C, bwd[2] is C + K + G, the last two residues with their marker.
    double r = 0.0;
    for (size_t j = 0; j < k_tokens; ++j) {
        r = r + mass.data[k_tokens - 1 - j];
        bwd.data[j] = r;
    }
    // Two tokens are terminal markers and a peptide has one bond fewer than residues, hence the 3:
    // five tokens give fragments 1 and 2. The guard keeps the unsigned subtraction from wrapping
    // on shorter rows, for which no backbone number is valid.
    const uint64_t n_frag = k_tokens >= 3 ? k_tokens - 3 : 0;
    // The last prefix sum covers every token, markers included, so adding water gives the neutral
    // mass of the whole peptide.
    const double precursor = k_tokens > 0 ? fwd.data[k_tokens - 1] + MASS_H2O : MASS_H2O;

    for (size_t j = 0; j < fragment_ids.size(); ++j) {
        const FragmentFields f = unpack(fragment_ids[j]);
        // Together with the branches for 9 and 10 below, this leaves only types 0-5 for the two
        // six-entry series tables, which are indexed without a further check.
        if (f.type > 10 || (f.type >= 6 && f.type <= 8))
            bind::value_error(
                "Unsupported fragment type: {}. Expected 0 (b), 1 (y), 2 (c), 3 (z), 4 (a), 5 (x), 9 (diagnostic), "
                "or 10 (precursor).",
                f.type);
        // Diagnostic ions take their m/z straight from the table, so charge and loss are ignored.
        // An unknown slot gives 0.0 instead of an error, and fill_sparse_batch drops such entries
        // through its mz > 0 test.
        if (f.type == 9) {
            out[j] = f.number < 13 ? DIAGNOSTIC_ION_MZS[f.number] : 0.0;
            continue;
        }
        double base;
        // For type 10 the number field selects a glycan stub, not a backbone position: 0 is the
        // intact peptide, 1 adds 203.079372533.
        if (f.type == 10) {
            if (f.number >= 6) bind::value_error("Unsupported Y-stub index: {}.", f.number);
            base = Y_STUB_GLYCAN_MASSES[f.number] + precursor;
        } else {
            // Keeps the ladder index in range, since n_frag is k_tokens - 3. It also excludes 0,
            // which would address a terminal marker alone, and the full-length sum.
            if (f.number == 0 || f.number > n_frag)
                bind::value_error("Invalid fragment number: {}. Expected 1-{}.", f.number, n_frag);
            const double ladder = kSeriesCTerminal[f.type] ? bwd.data[f.number] + MASS_H2O : fwd.data[f.number];
            // For an a ion (type 4) with a ladder value of 300.0 the base is 300.0 - 27.9949 =
            // 272.0051.
            base = kSeriesOffset[f.type] + ladder;
        }
        double loss = 0.0;
        if (f.loss != 0) {
            // 14 is the last index of LOSS_MASSES; the limit must move with the table's length.
            if (f.loss > 14) bind::value_error("Unknown loss type index: {}.", f.loss);
            loss = LOSS_MASSES[f.loss];
        }
        const auto z = static_cast<double>(f.charge);
        // Adding one proton after the division equals adding one per charge before it. Mass 1000.0
        // with loss 1 at charge 2 gives (1000.0 - 18.0106) / 2 = 490.9947 plus MASS_PROTON. A
        // negative loss entry raises the mass, as an adduct should.
        out[j] = (base - loss) / z + MASS_PROTON;
    }
}

PyObject* compute_fragment_mzs_from_ids(bind::Args& a) {
    auto modcode_v = a.read<uint32_t, 1>("modcode");
    auto ids_v = a.read<uint32_t, 1>("fragment_ids");
    auto unimod_v = a.read<double, 1>("unimod_masses");
    auto modcode = modcode_v.span();
    auto ids = ids_v.span();
    auto unimod = unimod_v.span();
    // Sized from the IDs, which meets the length requirement of fragment_mzs_core. The vector is
    // local, so when an ID is rejected the partial results go with it and the caller gets only the
    // error.
    std::vector<double> out(ids.size(), 0.0);
    fragment_mzs_core(modcode, ids, unimod, out);
    return bind::to_array(std::move(out));
}

constexpr char kComputeFragmentMzsDoc[] =
    "compute_fragment_mzs_from_ids(modcode, fragment_ids, unimod_masses)\n--\n\n"
    "Compute fragment m/z values for an encoded fragment-ID set and a ModCode array.\n\n"
    "Covers the six backbone ion types (b, y, c, z, a, x), diagnostic ions (type 9),\n"
    "precursor and Y-stub ions (type 10) and arbitrary losses and adducts. The UniMod\n"
    "table `quorvane.constants.UNIMOD_MASSES` is passed in because it is large and\n"
    "derived from the UniMod database; the small tables `AA_MASSES`, `LOSS_MASSES`,\n"
    "`DIAGNOSTIC_ION_MZS` and `Y_STUB_GLYCAN_MASSES` and the scalar masses are built in.\n"
    "Backbone ions: b = N-terminal ladder, c = b + NH3, a = b - CO; y = C-terminal\n"
    "ladder + H2O, z = y - NH3, x = y + CO. The m/z is (mass - loss) / charge + proton.\n\n"
    "Parameters\n"
    "----------\n"
    "modcode : numpy.ndarray\n"
    "    uint32, one ModCode row: N-terminal marker, residues, C-terminal marker.\n"
    "fragment_ids : numpy.ndarray\n"
    "    uint32, the encoded fragment IDs to evaluate.\n"
    "unimod_masses : numpy.ndarray\n"
    "    float64, modification masses by UniMod id.\n\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    float64 fragment m/z values in daltons, one per fragment ID.\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    On an unsupported fragment type, fragment number, Y-stub index or loss code,\n"
    "    or a token whose residue code or UniMod id lies outside its table.";

// ---------------------------------------------------------------------------
// fill_sparse_batch

template <class T>
uint64_t grid_size(const bind::DynView<T>& v) {
    // Counts the elements in one batch row. A one-dimensional array has no further axes and so
    // keeps the starting value, one element per row.
    uint64_t g = 1;
    // Starts at axis 1 to leave out the batch axis: shape (2, 3, 4, 5, 6) gives 360. A zero-length
    // axis makes the result 0, and the multiplication is checked because the product feeds the
    // flat offsets.
    for (size_t d = 1; d < v.shape.size(); ++d) g = bind::checked_mul(g, static_cast<uint64_t>(v.shape[d]));
    return g;
}

template <class T>
bool row_major(const bind::DynView<T>& v) {
    // An empty array has no element to address, so its layout is irrelevant and it passes whatever
    // its contiguity flag says.
    return v.size() == 0 || v.c_contiguous;
}
template <class T>
bool row_major(const bind::View<T, 2>& v) {
    return v.empty() || v.c_contiguous;
}

// Checks all shapes first, then handles the batch rows one by one: filter the grid, append the
// survivors to the output row, sort that row in place. The output row doubles as the sort's
// workspace. If a row overflows, the rows before it are complete, while its own entries are partly
// written and its count is untouched.
PyObject* fill_sparse_batch(bind::Args& a) {
    auto mzs_v = a.read_dyn<double>("mzs_5d");
    auto ints_v = a.read_dyn<float>("ints_5d");
    auto ids_v = a.read<uint32_t, 1>("ids_flat");
    const double min_int = a.f64("min_int");
    auto out_ids_v = a.write<uint32_t, 2>("out_ids");
    auto out_mzs_v = a.write<double, 2>("out_mzs");
    auto out_ints_v = a.write<double, 2>("out_ints");
    auto out_counts_v = a.write<int64_t, 1>("out_counts");

    auto mzs = mzs_v.span();
    auto ints = ints_v.span();
    auto ids = ids_v.span();
    // The batch size is read from shape[0] next, so both arrays need at least one axis.
    if (mzs_v.shape.empty() || ints_v.shape.empty()) bind::panic("mzs_5d and ints_5d need a batch axis");
    const uint64_t batch = static_cast<uint64_t>(mzs_v.shape[0]);
    // The two grids are measured separately because nothing requires them to have equal row sizes;
    // each later gets its own row offset.
    const uint64_t g_m = grid_size(mzs_v);
    const uint64_t g_i = grid_size(ints_v);
    if (static_cast<uint64_t>(ints_v.shape[0]) != batch)
        bind::value_error("mzs_5d and ints_5d must have the same batch size");
    // Only out_ids and out_counts are compared with the batch size here. The other two matrices
    // are covered by the shape comparison with out_ids further down.
    if (static_cast<uint64_t>(out_counts_v.len()) != batch || static_cast<uint64_t>(out_ids_v.shape[0]) != batch)
        bind::value_error("output arrays must have batch_size rows");
    const uint64_t n = ids.size();
    // A shorter ids_flat is allowed: the grid cells beyond its end are then not looked at.
    if (n > g_m) bind::value_error("ids_flat is longer than the per-batch m/z grid");
    const uint64_t width = static_cast<uint64_t>(out_ids_v.shape[1]);
    auto out_ids = out_ids_v.span();
    auto out_mzs = out_mzs_v.span();
    auto out_ints = out_ints_v.span();
    auto out_counts = out_counts_v.span();
    // Rows are read and written as runs of consecutive elements, so every
    // multi-dimensional array must be in row-major order, and the three output
    // matrices must agree in shape.
    if (!row_major(mzs_v) || !row_major(ints_v))
        bind::value_error("mzs_5d / ints_5d must be C-contiguous with a consistent shape");
    if (!row_major(out_ids_v) || !row_major(out_mzs_v) || !row_major(out_ints_v) ||
        out_mzs_v.shape != out_ids_v.shape || out_ints_v.shape != out_ids_v.shape)
        bind::value_error("out_ids / out_mzs / out_ints must be C-contiguous with the same shape");

    for (uint64_t b = 0; b < batch; ++b) {
        // Flat start offsets of this batch row. Each array advances by its own row length, so with
        // width 100 and a grid of 360, row 2 starts at 200 in the outputs and at 720 in the m/z
        // grid.
        const uint64_t row = b * width;
        const uint64_t mz_row = b * g_m;
        const uint64_t int_row = b * g_i;
        uint64_t count = 0;
        for (uint64_t c = 0; c < n; ++c) {
            // Cells without a counterpart in a smaller intensity grid are left out; without this
            // test the index would run into the next row's intensities.
            if (c >= g_i) continue;
            bind::check_index(mz_row + c, mzs.size());
            const double mz = mzs[mz_row + c];
            // Written as a negated comparison so that NaN is dropped too; mz <= 0.0 would let it
            // through and upset the ordering in the sort below.
            if (!(mz > 0.0)) continue;
            bind::check_index(int_row + c, ints.size());
            // The float is widened before the comparison, so a threshold with no exact float form
            // can go either way at equality: 0.7f widens to about 0.69999999 and fails min_int =
            // 0.7, whereas 0.1f widens to slightly more than 0.1 and passes.
            const auto x = static_cast<double>(ints[int_row + c]);
            // Negated for the same reason: a NaN intensity is dropped, and a NaN threshold drops
            // everything.
            if (!(x >= min_int)) continue;
            // Reached only when a further fragment has passed both filters, so a row that keeps
            // exactly width fragments is accepted.
            if (count == width) bind::value_error("kept fragments exceed out array width (max_frags)");
            const uint64_t dst = row + count;
            bind::check_index(dst, out_ids.size());
            bind::check_index(dst, out_mzs.size());
            bind::check_index(dst, out_ints.size());
            out_ids[dst] = ids[c];
            out_mzs[dst] = mz;
            out_ints[dst] = x;
            ++count;
        }
        // Stable insertion sort by m/z; the three rows move together.
        for (uint64_t i = 1; i < count; ++i) {
            // Entries 0 to i - 1 are already sorted. Entry i is saved here because the shifting
            // below overwrites its slot first.
            const uint32_t id = out_ids[row + i];
            const double mz = out_mzs[row + i];
            const double x = out_ints[row + i];
            uint64_t p = i;
            // The strict comparison stops at an equal m/z, which is what makes the sort stable.
            // For 500, 300, 400 the first pass gives 300, 500, 400; the second moves 500 up, stops
            // at 300 and inserts 400 between them.
            while (p > 0 && out_mzs[row + p - 1] > mz) {
                out_ids[row + p] = out_ids[row + p - 1];
                out_mzs[row + p] = out_mzs[row + p - 1];
                out_ints[row + p] = out_ints[row + p - 1];
                --p;
            }
            out_ids[row + p] = id;
            out_mzs[row + p] = mz;
            out_ints[row + p] = x;
        }
        // Set only once the row is filled and sorted. Slots past the count keep their former
        // contents, so readers must stop at out_counts[b].
        out_counts[b] = static_cast<int64_t>(count);
    }
    return bind::none();
}

constexpr char kFillSparseBatchDoc[] =
    "fill_sparse_batch(mzs_5d, ints_5d, ids_flat, min_int, out_ids, out_mzs, out_ints, out_counts)\n--\n\n"
    "Fill pre-allocated arrays with filtered, m/z-sorted sparse fragments per batch row.\n\n"
    "For each batch row, keeps the grid entries with mz > 0 and intensity >= min_int,\n"
    "sorts them by m/z with an insertion sort (stable, suited to the small per-row\n"
    "arrays: equal m/z keep their grid order) and writes them to the first\n"
    "out_counts[b] positions of row b of the outputs. Positions beyond the kept count\n"
    "are left as they were.\n\n"
    "Parameters\n"
    "----------\n"
    "mzs_5d : numpy.ndarray\n"
    "    float64, shape (batch, frag_types, loss_types, charges, cleavage), C-contiguous.\n"
    "ints_5d : numpy.ndarray\n"
    "    float32, shape (batch, frag_types, loss_types, charges, cleavage), C-contiguous.\n"
    "ids_flat : numpy.ndarray\n"
    "    uint32, the flattened fragment IDs shared across the batch\n"
    "    (length = per-row element count of `mzs_5d`).\n"
    "min_int : float\n"
    "    Minimum intensity threshold (inclusive).\n"
    "out_ids : numpy.ndarray\n"
    "    uint32, shape (batch, max_frags), C-contiguous; mutated in place.\n"
    "out_mzs : numpy.ndarray\n"
    "    float64, shape (batch, max_frags), C-contiguous; mutated in place.\n"
    "out_ints : numpy.ndarray\n"
    "    float64, shape (batch, max_frags), C-contiguous; mutated in place.\n"
    "out_counts : numpy.ndarray\n"
    "    int64, shape (batch,); the kept count per row, mutated in place.\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    On inconsistent batch sizes, an `ids_flat` longer than the per-row grid,\n"
    "    arrays that are not C-contiguous or output matrices of different shapes\n"
    "    (all before anything is written), or when a row keeps more than max_frags\n"
    "    fragments.";

}  // namespace

// The functions above sit in the anonymous namespace, so Python reaches them only through the
// registrations here. A new function needs its own line, paired with its own docstring.
void init_fragments_module(bind::Module& m) {
    m.def<encode_fragment_id>(kEncodeFragmentIdDoc);
    m.def<decode_fragment_id>(kDecodeFragmentIdDoc);
    m.def<encode_diagnostic_fragment>(kEncodeDiagnosticFragmentDoc);
    m.def<fill_sparse_batch>(kFillSparseBatchDoc);
    m.def<compute_fragment_mzs_from_ids>(kComputeFragmentMzsDoc);
    m.def<parse_fragment_id>(kParseFragmentIdDoc);
    m.def<parse_fragment_id_scalar>(kParseFragmentIdScalarDoc);
}
