// Submodule `fingerprint`: one fused scan over ModCode rows that yields the
// padded residue codes, fingerprint-matrix rows and fill mask per position.
#include <algorithm>
#include <cstdint>
#include <span>

#include "modcode.hpp"
#include "submodules.hpp"

namespace {

// Site codes of the terminal marker: first position vs any later one.
inline constexpr uint32_t kSiteNTerm = 28;
// The choice rests on position alone, so a marker at index 1 of a longer sample already counts as
// this one.
inline constexpr uint32_t kSiteCTerm = 29;

// Walks all samples once with a running offset into flat, which is why the caller passes lengths
// and no offset table. The three outputs are created zeroed and the loop writes filled positions
// only, so padding needs no step of its own.
PyObject* encode_fused(bind::Args& a) {
    auto flat_v = a.read<uint32_t, 1>("flat");
    auto lengths_v = a.read<int64_t, 1>("lengths");
    const uint64_t max_len = a.u64("max_len");
    auto row_index = a.read<int32_t, 2>("row_index");
    auto flat = flat_v.span();
    auto lengths = lengths_v.span();
    (void)row_index.span();  // contiguity check; entries are read by logical position
    // A table with fewer than 30 rows has no entry for site code 29, and such tokens then keep 0
    // in mod_out.
    const uint64_t n_aa_codes = static_cast<uint64_t>(row_index.shape[0]);
    const uint64_t n_cols = static_cast<uint64_t>(row_index.shape[1]);  // ids 0 .. n_cols - 1 have a column

    const uint64_t n_samples = lengths.size();
    // max_len is unsigned but array dimensions are signed 64-bit; without this test the cast below
    // could produce a negative width.
    if (max_len > static_cast<uint64_t>(INT64_MAX)) bind::panic("array shape is too large: ({}, {})", n_samples, max_len);
    const int64_t dims[2] = {static_cast<int64_t>(n_samples), static_cast<int64_t>(max_len)};
    // Each array sits in a Ref while the scan can still raise, so an error drops all three;
    // ownership leaves only through release() at the return.
    bind::Ref aa = bind::Ref::steal(bind::zeros(bind::DType::I32, {dims[0], dims[1]}));
    bind::Ref mods = bind::Ref::steal(bind::zeros(bind::DType::I32, {dims[0], dims[1]}));
    bind::Ref mask = bind::Ref::steal(bind::zeros(bind::DType::Bool, {dims[0], dims[1]}));
    auto* aa_out = reinterpret_cast<int32_t*>(bind::array_info(aa.get(), bind::DType::I32, 2).data);
    auto* mod_out = reinterpret_cast<int32_t*>(bind::array_info(mods.get(), bind::DType::I32, 2).data);
    auto* mask_out = reinterpret_cast<bind::NpBool*>(bind::array_info(mask.get(), bind::DType::Bool, 2).data);

    uint64_t o = 0;  // offset of the sample in flat: the sum of the full lengths before it
    for (uint64_t i = 0; i < n_samples; ++i) {
        const int64_t len = lengths[i];
        // Tested before the cast to unsigned, where -1 would become 2^64 - 1 and look like a very
        // long sample.
        if (len < 0) bind::value_error(modcode::kNegativeLength);
        // With max_len 4 and a length of 6, four tokens are read, yet o still advances by 6 so
        // that the next sample starts in the right place.
        const uint64_t n = std::min(max_len, static_cast<uint64_t>(len));
        // Only the tokens that are read must lie inside flat.
        if (o > flat.size() || n > flat.size() - o) bind::value_error(modcode::kLengthsExceedFlat);
        const uint64_t row = i * max_len;
        for (uint64_t j = 0; j < n; ++j) {
            const uint32_t t = flat[o + j];
            const uint32_t code = modcode::residue_code(t);
            const uint32_t id = modcode::unimod_id(t);
            aa_out[row + j] = static_cast<int32_t>(code);
            mask_out[row + j] = true;
            // The remap touches this local only, since aa_out has already taken the unmapped code.
            // A marker at j = 0 looks up row 28, one at j = 3 row 29.
            uint32_t site = code;
            if (code == modcode::kMarker) site = j == 0 ? kSiteNTerm : kSiteCTerm;
            // Both indices come from caller data, so both are bounded before the lookup. A token
            // outside the table keeps 0, which mod_out alone cannot tell from a table entry of 0.
            if (id < n_cols && site < n_aa_codes) mod_out[row + j] = row_index(site, id);
        }
        // Saturating: an offset beyond flat stays beyond it, so every later sample is refused.
        if (__builtin_add_overflow(o, static_cast<uint64_t>(len), &o)) o = UINT64_MAX;
    }
    return bind::tuple({aa.release(), mods.release(), mask.release()});
}

// CPython takes the text before the "--" line as the call signature, so it must follow the
// argument names read in encode_fused.
constexpr char kEncodeFusedDoc[] =
    "encode_fused(flat, lengths, max_len, row_index)\n--\n\n"
    "Fused scan: unpack modcodes, remap terminals and gather fingerprint row indices.\n\n"
    "Sample i is the ModCode row of lengths[i] tokens that starts after the full\n"
    "lengths of the samples before it; only its first `max_len` tokens are read.\n"
    "A token's site code is its residue code, except the terminal marker (27), whose\n"
    "site code is 28 at position 0 and 29 at any later position.\n\n"
    "Parameters\n"
    "----------\n"
    "flat : numpy.ndarray\n"
    "    uint32, the ModCode tokens of all samples concatenated\n"
    "    ((UniMod id << 16) | residue code).\n"
    "lengths : numpy.ndarray\n"
    "    int64, the token count of each sample.\n"
    "max_len : int\n"
    "    Width of every output row; tokens beyond it are not read.\n"
    "row_index : numpy.ndarray\n"
    "    int32, shape (n_aa_codes, max_unimod + 1): row_index[site_code, unimod_id] is a\n"
    "    row of the fingerprint matrix.\n\n"
    "Returns\n"
    "-------\n"
    "aa_encodings : numpy.ndarray\n"
    "    int32 (n_samples, max_len), the residue code of each filled position\n"
    "    (the marker stays 27), 0 elsewhere.\n"
    "mod_rows : numpy.ndarray\n"
    "    int32 (n_samples, max_len), row_index[site_code, unimod_id] where the site code\n"
    "    and id lie inside `row_index`, 0 elsewhere.\n"
    "seq_mask : numpy.ndarray\n"
    "    bool (n_samples, max_len), True at the filled positions.\n\n"
    "Raises\n"
    "------\n"
    "ValueError\n"
    "    When a length is negative or the tokens read run past the end of `flat`.";

}  // namespace

void init_fingerprint_module(bind::Module& m) { m.def<encode_fused>(kEncodeFusedDoc); }
