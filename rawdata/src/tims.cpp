// Submodule `tims`: timsTOF frame decoding, spectra materialisation,
// quadrupole and DIA cycle tables, precursor-to-scan matching and the
// galloping index lookup.
#include "tims.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "submodules.hpp"

// ---------------------------------------------------------------------------
// Galloping index lookup

namespace {

// For each query, counts the targets at or below it and stores that count minus one. lo carries
// over from one query to the next, so both the targets and the queries must be in ascending order.
// With targets {0, 3, 3, 7}, query 3 gives 2, the last of the equal entries, and query 7 gives 3.
// The amplifier must be at least 1, since len is divided by it.
template <class Query>
void gallop_search(std::span<const int64_t> targets, uint64_t n, int64_t amplifier, Query query,
                   std::span<int64_t> out) {
    const uint64_t len = targets.size();
    // With no targets this is -1, and since lo >= len holds at once, the whole output is filled
    // with -1.
    const auto last = static_cast<int64_t>(len) - 1;
    const auto m = static_cast<uint64_t>(amplifier);
    uint64_t lo = 0;
    for (uint64_t h = 0; h < n; ++h) {
        // Once lo reaches len it cannot move again, so the rest of the output is filled in one go.
        // This test also keeps the first probe below within the targets.
        if (lo >= len) {
            // Every target is at most the previous query, so at most every later one.
            std::fill(out.begin() + static_cast<std::ptrdiff_t>(h), out.begin() + static_cast<std::ptrdiff_t>(n),
                      last);
            return;
        }
        const int64_t q = query(h);
        // Gallop: probe lo, lo + 1, lo + 1 + m, ... with the stride saturating at
        // len, so neither the probe index nor the stride can overflow.
        uint64_t idx = lo, stride = 1;
        // idx stays below len whenever this condition is read. The loop ends with targets[idx]
        // above q or with idx at len, and either one is a valid exclusive upper bound for the
        // binary search.
        while (targets[idx] <= q) {
            // Comparing the stride with the distance left, rather than idx + stride with len,
            // avoids a sum that could wrap. A stride that would land exactly on len also ends the
            // gallop.
            if (stride >= len - idx) {
                idx = len;
                break;
            }
            idx += stride;
            // Dividing before multiplying keeps the product from exceeding len. With len 10 and
            // amplifier 2 the strides run 1, 2, 4, 8, 10; with amplifier 1 the stride stays 1 and
            // the gallop becomes a linear walk.
            stride = stride > len / m ? len : stride * m;
        }
        uint64_t hi = std::min(idx, len);
        // Upper-bound search on [lo, hi): targets before lo are at most q, and targets from hi on
        // are above q or past the end. Equal targets move lo forward, so it ends after the last of
        // them.
        while (lo < hi) {
            const uint64_t mid = lo + (hi - lo) / 2;
            if (targets[mid] > q) hi = mid;
            else lo = mid + 1;
        }
        // A query below every target leaves lo at 0 and stores -1. lo itself is kept as the
        // starting point of the next query.
        out[h] = static_cast<int64_t>(lo) - 1;
    }
}

}  // namespace

// Picks the source of the queries: an empty list stands for the indices 0 .. n - 1. A mask that
// drops every query also gives an empty list, but then n is 0 and the search loop never runs, so
// the two cases cannot be confused.
void indptr_lookup_core(std::span<const int64_t> targets, std::span<const int64_t> queries, uint64_t n,
                        int64_t momentum_amplifier, std::span<int64_t> out) {
    // An amplifier of 0 would divide by zero in the stride update, and a negative one would turn
    // into a huge unsigned factor.
    if (momentum_amplifier < 1) bind::value_error("momentum_amplifier must be at least 1");
    bind::check_range(0, n, out.size());
    if (queries.empty()) {
        // No masks: the queries are 0 .. n - 1 themselves.
        gallop_search(targets, n, momentum_amplifier, [](uint64_t h) { return static_cast<int64_t>(h); }, out);
    } else {
        bind::check_range(0, n, queries.size());
        gallop_search(targets, n, momentum_amplifier, [&](uint64_t h) { return queries[h]; }, out);
    }
}

// ---------------------------------------------------------------------------
// Bruker type-2 frame decoding

namespace {

// Sums the peak counts of scans 0 .. S-2 (words 1 .. S-1 shifted right by
// one), storing each into out[i - 1] unless out is null.
uint64_t sum_scan_counts_from(const Type2Frame& f, uint64_t i, int64_t* out) {
    // The start word i is a parameter so that this loop can be the whole portable path (i = 1) as
    // well as the tail after the AVX2 steps. The sum is 64 bits wide because the 31-bit counts of
    // many scans can exceed 32 bits together.
    uint64_t sum = 0;
    for (; i < f.n_scans; ++i) {
        const uint32_t c = f.word(i) >> 1;
        if (out) out[i - 1] = c;
        sum += c;
    }
    return sum;
}

#if defined(__x86_64__)
// Computes the same sum and the same stored counts, eight words per step. The words are split into
// four byte planes of n_words bytes each, so a word is rebuilt from one byte of every plane, plane
// 0 being the lowest. The target attribute enables AVX2 for this function alone, so it may be
// called only when the CPU has been found to support it.
__attribute__((target("avx2"))) uint64_t sum_scan_counts_avx2(const Type2Frame& f, int64_t* out) {
    const unsigned char* p0 = f.bytes;
    const unsigned char* p1 = f.bytes + f.n_words;
    const unsigned char* p2 = f.bytes + 2 * f.n_words;
    const unsigned char* p3 = f.bytes + 3 * f.n_words;
    const uint64_t n_scans = f.n_scans;
    __m256i sums = _mm256_setzero_si256();
    uint64_t i = 1;
    // Each load takes eight bytes at i, and i + 8 <= n_scans <= n_words keeps it inside its plane.
    // With 9 scans one step covers words 1 .. 8 and nothing is left for the tail.
    for (; i + 8 <= n_scans; i += 8) {
        const __m256i b0 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + i)));
        const __m256i b1 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1 + i)));
        const __m256i b2 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p2 + i)));
        const __m256i b3 = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p3 + i)));
        __m256i w = _mm256_or_si256(_mm256_or_si256(b0, _mm256_slli_epi32(b1, 8)),
                                    _mm256_or_si256(_mm256_slli_epi32(b2, 16), _mm256_slli_epi32(b3, 24)));
        w = _mm256_srli_epi32(w, 1);
        // The counts are widened to 64 bits before they are added, so the lane sums do not wrap at
        // 2^32. The same widened values match the int64 output layout.
        const __m256i lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(w));
        const __m256i hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(w, 1));
        if (out) {
            // Word i describes scan i - 1, hence the offset: the low half goes to out[i - 1 .. i +
            // 2] and the high half to out[i + 3 .. i + 6]. The slot of the last scan is never
            // touched here.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i - 1), lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 3), hi);
        }
        sums = _mm256_add_epi64(sums, _mm256_add_epi64(lo, hi));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
    // Adds the four lane sums, then lets the scalar loop finish the fewer than eight words that
    // remain, starting at the i reached above.
    return lanes[0] + lanes[1] + lanes[2] + lanes[3] + sum_scan_counts_from(f, i, out);
}

// Decided once at load; the CPU model must be initialised before a static initialiser asks.
const bool kHasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Chooses the implementation at run time. Validation calls it with a null out, just for the sum;
// the decoder calls it again to store the counts, so a rejected frame leaves the caller's arrays
// untouched.
uint64_t sum_scan_counts(const Type2Frame& f, int64_t* out) {
#if defined(__x86_64__)
    if (kHasAvx2) return sum_scan_counts_avx2(f, out);
#endif
    return sum_scan_counts_from(f, 1, out);
}

}  // namespace

// Checks a frame against the sizes of the three output arrays before anything is written. The
// words must be exactly one per scan plus two per peak: 4 scans and 3 peaks need 4 + 6 = 10 words,
// or 40 bytes. The decoders rely on these checks for their unchecked plane reads.
Type2Frame validate_type2_frame(std::string_view bytes, uint64_t n_scan_indices, uint64_t n_tof, uint64_t n_int) {
    const uint64_t len = bytes.size();
    if (len % 4 != 0) bind::value_error("decompressed frame length must be a multiple of 4");
    if (len == 0) bind::value_error("decompressed frame is empty");
    Type2Frame f;
    // The frame only points into the given bytes, so they must outlive it.
    f.bytes = reinterpret_cast<const unsigned char*>(bytes.data());
    f.n_words = len / 4;
    const uint64_t s = f.word(0);
    // Zero scans would make the decoder write to scan_indices[-1], and more scans than words would
    // make the subtraction f.n_words - s below wrap around. This test therefore has to come first.
    if (s == 0 || s > f.n_words) bind::value_error("decompressed frame declares an out-of-range scan count");
    f.n_scans = s;
    if (n_scan_indices != s) bind::value_error("scan_indices must have length equal to the frame's scan count");
    // An odd number of words after the scan header fails here too, because 2 * n_int is always
    // even.
    if (n_tof != n_int || 2 * n_int != f.n_words - s)
        bind::value_error("tof_indices and intensities must together cover the frame's peak pairs");
    // The last scan takes the peaks the others leave; counts that claim more
    // than the frame holds mean a corrupt frame.
    const uint64_t declared = sum_scan_counts(f, nullptr);
    // A larger sum would give the last scan a negative count. Equality is allowed and means that
    // the last scan has no peaks.
    if (declared > n_tof) bind::value_error("decompressed frame declares more peaks than it holds");
    return f;
}

namespace {

// Decodes the peaks [j, end) one by one, continuing the scan's running TOF
// sum acc (modulo 2^32).
inline void decode_peaks_scalar(const Type2Frame& f, uint64_t j, uint64_t end, uint32_t acc, uint32_t* tof,
                                uint16_t* inten) {
    const unsigned char* p0 = f.bytes;
    const unsigned char* p1 = f.bytes + f.n_words;
    const unsigned char* p2 = f.bytes + 2 * f.n_words;
    const unsigned char* p3 = f.bytes + 3 * f.n_words;
    for (; j < end; ++j) {
        // The peak words follow the n_scans header words, two per peak: the TOF word of peak j at
        // w and its intensity word at w + 1.
        const uint64_t w = f.n_scans + 2 * j;
        // The word is a delta, so it is added to the running sum. Unsigned arithmetic wraps modulo
        // 2^32, which matches the 32-bit lane adds of the vector versions.
        acc += static_cast<uint32_t>(p0[w]) | static_cast<uint32_t>(p1[w]) << 8 |
               static_cast<uint32_t>(p2[w]) << 16 | static_cast<uint32_t>(p3[w]) << 24;
        // The running sum is one above the stored index. Deltas 5 and 3 at the start of a scan
        // give the indices 4 and 7; acc itself keeps the sum without the subtraction.
        tof[j] = acc - 1u;
        // Only planes 0 and 1 are read, so the upper half of an intensity word is ignored here
        // just as in the vector versions.
        inten[j] = static_cast<uint16_t>(p0[w + 1] | p1[w + 1] << 8);
    }
}

// Decodes the peaks [j, end) of one scan: intensities from the low halves of
// the intensity words, TOF indices as the running sum (modulo 2^32) of the
// scan's TOF words minus one.
void decode_scan_peaks(const Type2Frame& f, uint64_t j, uint64_t end, uint32_t* tof, uint16_t* inten) {
    // Every scan starts its sum from zero. Without SSE2 it stays zero and the scalar loop decodes
    // the whole scan.
    uint32_t acc = 0;
#if defined(__SSE2__)
    const unsigned char* p0 = f.bytes;
    const unsigned char* p1 = f.bytes + f.n_words;
    const unsigned char* p2 = f.bytes + 2 * f.n_words;
    const unsigned char* p3 = f.bytes + 3 * f.n_words;
    const uint64_t first_word = f.n_scans;
    // Eight pairs (sixteen words) per step. In 16-bit lanes of a plane load,
    // the low byte belongs to a TOF word and the high byte to an intensity word,
    // so masks and shifts separate them; one interleave makes the TOF words.
    const __m128i one = _mm_set1_epi32(1);
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    const __m128i high_bytes = _mm_set1_epi16(static_cast<short>(0xFF00));
    __m128i carry = _mm_setzero_si128();
    // A step reads sixteen bytes per plane, exactly the words of peaks j .. j + 7, so it never
    // reads or writes beyond end.
    for (; j + 8 <= end; j += 8) {
        const uint64_t w = first_word + 2 * j;
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + w));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + w));
        const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + w));
        const __m128i b3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p3 + w));
        // Each 16-bit lane receives half of a TOF word: planes 0 and 1 form the lower half, planes
        // 2 and 3 the upper half. The left shift by 8 pushes out the intensity byte of the odd
        // plane by itself.
        const __m128i tof_lo = _mm_or_si128(_mm_and_si128(b0, low_bytes), _mm_slli_epi16(b1, 8));
        const __m128i tof_hi = _mm_or_si128(_mm_and_si128(b2, low_bytes), _mm_slli_epi16(b3, 8));
        // For the intensity the roles swap: the byte from plane 0 moves down to the low position,
        // while the byte from plane 1 already sits in the high position and is only masked.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(inten + j),
                         _mm_or_si128(_mm_srli_epi16(b0, 8), _mm_and_si128(b1, high_bytes)));
        // Interleaving lower and upper halves gives full 32-bit deltas: t0 holds those of peaks j
        // .. j + 3 and t1 those of j + 4 .. j + 7.
        __m128i t0 = _mm_unpacklo_epi16(tof_lo, tof_hi);
        __m128i t1 = _mm_unpackhi_epi16(tof_lo, tof_hi);
        // Inclusive prefix sums of the eight words; only the final add of the
        // running carry depends on the previous step.
        t0 = _mm_add_epi32(t0, _mm_slli_si128(t0, 4));
        // Adding a copy shifted by one lane turns (a, b, c, d) into (a, a+b, b+c, c+d); adding a
        // copy shifted by two lanes then gives (a, a+b, a+b+c, a+b+c+d).
        t0 = _mm_add_epi32(t0, _mm_slli_si128(t0, 8));
        t1 = _mm_add_epi32(t1, _mm_slli_si128(t1, 4));
        t1 = _mm_add_epi32(t1, _mm_slli_si128(t1, 8));
        // t1 has only summed its own four words so far, so the total of t0, found in its last
        // lane, is added to all its lanes.
        t1 = _mm_add_epi32(t1, _mm_shuffle_epi32(t0, _MM_SHUFFLE(3, 3, 3, 3)));
        // carry holds the plain running sum in all four lanes; the minus one needed for the output
        // goes only into base, so that it does not build up from step to step.
        const __m128i base = _mm_sub_epi32(carry, one);
        t0 = _mm_add_epi32(t0, base);
        // This must run before t1 receives base. Afterwards its last lane would already contain
        // the old carry, which would then be counted twice.
        carry = _mm_add_epi32(carry, _mm_shuffle_epi32(t1, _MM_SHUFFLE(3, 3, 3, 3)));
        t1 = _mm_add_epi32(t1, base);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tof + j), t0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tof + j + 4), t1);
    }
    // All lanes of carry are equal, so the lowest one hands the sum over to the scalar loop for
    // the last fewer than eight peaks.
    acc = static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
#endif
    decode_peaks_scalar(f, j, end, acc, tof, inten);
}

#if defined(__x86_64__)
// The same with sixteen pairs per step. A step may run past the end of its
// scan (but never past the last peak): the surplus lanes hold values that the
// following scans overwrite, since intensities do not depend on the scan and
// every later peak belongs to a later scan.
__attribute__((target("avx2"))) void decode_scans_avx2(const Type2Frame& f, const int64_t* counts,
                                                      uint32_t* tof, uint16_t* inten, uint64_t n_peaks) {
    const unsigned char* p0 = f.bytes;
    const unsigned char* p1 = f.bytes + f.n_words;
    const unsigned char* p2 = f.bytes + 2 * f.n_words;
    const unsigned char* p3 = f.bytes + 3 * f.n_words;
    const uint64_t first_word = f.n_scans;
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    const __m256i high_bytes = _mm256_set1_epi16(static_cast<short>(0xFF00));
    const __m256i last_lane = _mm256_set1_epi32(7);
    uint64_t k = 0;
    for (uint64_t i = 0; i < f.n_scans; ++i) {
        const int64_t c = counts[i];
        // An empty scan is skipped before k moves, so the next scan with peaks continues at the
        // same position.
        if (c <= 0) continue;
        const uint64_t end = k + static_cast<uint64_t>(c);
        // The end is checked before any peak of this scan is decoded, so counts that do not match
        // the arrays stop here rather than in a vector store.
        if (end > n_peaks) bind::check_range(k, end, n_peaks);
        // A step may start at j only if j + 16 <= n_peaks, which is j < n_peaks - 15. With 20
        // peaks the last allowed start is 4, covering peaks 4 .. 19. With fewer than 16 peaks stop
        // is 0 and the whole frame goes through the scalar loop.
        const uint64_t stop = std::min(end, n_peaks >= 16 ? n_peaks - 15 : 0);
        uint64_t j = k;
        // The running sum minus one, in every lane.
        __m256i carry = _mm256_set1_epi32(-1);
        // If the last step runs past the scan, j ends above end and the scalar loop afterwards
        // does nothing. The carry then includes deltas of later scans, which does no harm because
        // each scan sets its own carry again. The scans must be decoded in ascending order, or the
        // surplus lanes would overwrite finished peaks.
        for (; j < stop; j += 16) {
            const uint64_t w = first_word + 2 * j;
            const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + w));
            const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + w));
            const __m256i b2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + w));
            const __m256i b3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p3 + w));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(inten + j),
                                _mm256_or_si256(_mm256_srli_epi16(b0, 8), _mm256_and_si256(b1, high_bytes)));
            const __m256i tof_lo = _mm256_or_si256(_mm256_and_si256(b0, low_bytes), _mm256_slli_epi16(b1, 8));
            const __m256i tof_hi = _mm256_or_si256(_mm256_and_si256(b2, low_bytes), _mm256_slli_epi16(b3, 8));
            // In-lane interleave: a holds pairs 0..3 and 8..11, b pairs 4..7 and 12..15.
            __m256i a = _mm256_unpacklo_epi16(tof_lo, tof_hi);
            __m256i b = _mm256_unpackhi_epi16(tof_lo, tof_hi);
            a = _mm256_add_epi32(a, _mm256_slli_si256(a, 4));
            a = _mm256_add_epi32(a, _mm256_slli_si256(a, 8));
            b = _mm256_add_epi32(b, _mm256_slli_si256(b, 4));
            b = _mm256_add_epi32(b, _mm256_slli_si256(b, 8));
            // Shuffles and byte shifts work within each 128-bit lane, so this adds the total of
            // pairs 0..3 to pairs 4..7, and separately the total of pairs 8..11 to pairs 12..15.
            b = _mm256_add_epi32(b, _mm256_shuffle_epi32(a, _MM_SHUFFLE(3, 3, 3, 3)));
            // b's low lane now ends with the sum of pairs 0..7, which the high lanes take.
            const __m256i first_half = _mm256_shuffle_epi32(b, _MM_SHUFFLE(3, 3, 3, 3));
            // The selector 0x08 clears the low lane and copies the low lane of first_half into the
            // high one. Pairs 0..7 thus get only the carry, while pairs 8..15 get the carry plus
            // the sum of the first eight.
            const __m256i offset =
                _mm256_add_epi32(_mm256_permute2x128_si256(first_half, first_half, 0x08), carry);
            a = _mm256_add_epi32(a, offset);
            b = _mm256_add_epi32(b, offset);
            // Undoes the in-lane interleave: 0x20 joins the low lanes of a and b, which are pairs
            // 0..7, and 0x31 joins their high lanes, pairs 8..15.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(tof + j), _mm256_permute2x128_si256(a, b, 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(tof + j + 8), _mm256_permute2x128_si256(a, b, 0x31));
            // Spreads the value of pair 15 to all lanes. It already has the minus one in it, so
            // the next step needs no further subtraction, and one is added back before the scalar
            // loop takes over.
            carry = _mm256_permutevar8x32_epi32(b, last_lane);
        }
        // Near the frame's end: the rest one by one.
        decode_peaks_scalar(f, j, end, static_cast<uint32_t>(_mm256_cvtsi256_si32(carry)) + 1u, tof, inten);
        k = end;
    }
}

#endif

}  // namespace

void parse_decompressed_bruker_binary_type2_core(const Type2Frame& f, std::span<int64_t> scan_indices,
                                                 std::span<uint32_t> tof_indices, std::span<uint16_t> intensities) {
    // Expects a frame that validate_type2_frame accepted for arrays of these sizes. The counts are
    // stored first because the peak decoding below reads them back from scan_indices to find where
    // each scan ends.
    const uint64_t s = f.n_scans;
    const uint64_t n_peaks = tof_indices.size();
    bind::check_range(0, s, scan_indices.size());
    bind::check_range(0, n_peaks, intensities.size());
    // The decoders read the planes without checks, so the words of all n_peaks peaks must lie
    // within the frame.
    bind::check_range(0, f.n_scans + 2 * n_peaks, f.n_words);
    // Per-scan counts: words 1 .. S-1 hold twice the count (bit 0 ignored);
    // the last scan takes the rest.
    const uint64_t sum = sum_scan_counts(f, scan_indices.data());
    // With 10 peaks and words 1 .. 3 holding 6, 4 and 8, the counts are 3, 2 and 4, and the last
    // scan gets 10 - 9 = 1. A frame with a single scan has a sum of 0 and gives that scan every
    // peak.
    scan_indices[s - 1] = static_cast<int64_t>(n_peaks) - static_cast<int64_t>(sum);
    // Peaks, scan by scan (the validated counts cover every peak once); a scan
    // without peaks leaves the cursor where it is.
#if defined(__x86_64__)
    if (kHasAvx2) {
        decode_scans_avx2(f, scan_indices.data(), tof_indices.data(), intensities.data(), n_peaks);
        return;
    }
#endif
    uint64_t k = 0;
    for (uint64_t i = 0; i < s; ++i) {
        const int64_t c = scan_indices[i];
        if (c <= 0) continue;
        const uint64_t end = k + static_cast<uint64_t>(c);
        // Checked before decoding because decode_scan_peaks takes raw pointers and does not know
        // how long the arrays are.
        bind::check_range(k, end, n_peaks);
        decode_scan_peaks(f, k, end, tof_indices.data(), intensities.data());
        k = end;
    }
}

// ---------------------------------------------------------------------------
// Quadrupole table expansion

namespace {

// Checked element access for the loops below whose arrays may differ in length. The span is passed
// by value, but the reference points into the caller's array, so it can be assigned to.
template <class T>
T& at(std::span<T> s, uint64_t i) {
    bind::check_index(i, s.size());
    return s[i];
}

}  // namespace

// Row r covers the pushes from indptr[r] up to indptr[r + 1], and i counts the indptr elements
// written so far, so the row being written is i - 1. One flagged entry with low 10, high 20,
// centre 500 and half-width 1 gives indptr 0, 10, 20, bounds -1 and 499 .. 501, and the return
// value 3.
uint64_t build_quad_arrays_core(const QuadInputs& in, const QuadOutputs& out) {
    at(out.indptr, 0) = 0;
    uint64_t i = 1;
    // The length of lows sets the number of entries. A shorter input or a full output is noticed
    // only when its element is reached, after the rows before it have been written.
    const uint64_t n = in.lows.size();
    for (uint64_t j = 0; j < n; ++j) {
        // The flag alone decides whether a gap row is written; lows is not compared with the end
        // of the previous row.
        if (at(in.needs_gap, j)) {
            at(out.indptr, i) = in.lows[j];
            at(out.low, i - 1) = -1.0;
            at(out.high, i - 1) = -1.0;
            at(out.precursor_idx, i - 1) = 0;
            ++i;
        }
        // The row implicitly starts at the element before this one: the end of the gap row if one
        // was inserted, otherwise the end of the previous entry.
        at(out.indptr, i) = at(in.highs, j);
        const double centre = at(in.isolation_mzs, j);
        const double half = at(in.half_widths, j);
        at(out.low, i - 1) = centre - half;
        at(out.high, i - 1) = centre + half;
        at(out.precursor_idx, i - 1) = at(in.precursors, j);
        ++i;
    }
    // Without any entries this is 1, for the leading zero alone.
    return i;
}

// ---------------------------------------------------------------------------
// DIA cycle table

void populate_cycle_core(const bind::View<double, 3>& cycle, std::span<bind::NpBool> precursor_frames,
                         const CycleRows& rows) {
    // The length of frames sets the number of rows; the other columns are checked as they are
    // read, so rows before a failing one have already been applied.
    const uint64_t m = rows.frames.size();
    for (uint64_t i = 0; i < m; ++i) {
        const int32_t f = rows.frames[i];
        const int32_t b = at(rows.scan_begins, i);
        const int32_t e = at(rows.scan_ends, i);
        // An empty scan range writes no window and does not read the m/z bounds, but the frame is
        // still marked below as not being a precursor frame.
        if (b < e) {
            const double low = at(rows.low_mzs, i);
            const double high = at(rows.high_mzs, i);
            for (int64_t s = b; s < e; ++s) {
                cycle.at(f, s, 0) = low;
                cycle.at(f, s, 1) = high;
            }
        }
        // Negative frames are out of range (the cast makes them huge).
        at(precursor_frames, static_cast<uint64_t>(static_cast<int64_t>(f))) = false;
    }
}

// ---------------------------------------------------------------------------
// Precursor-to-scan matching

void match_precursors_to_scans_core(const ScanMatchInputs& in, const ScanMatchOutputs& out) {
    // Each scan searches the fragment table from its start, so the scans themselves may come in
    // any order.
    const uint64_t n = in.precursor_ids.size();
    const uint64_t rows = in.frag_precursors.size();
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t p = in.precursor_ids[i];
        const int64_t s = at(in.scan_ids, i);
        // The first run of rows of precursor p; later runs are not considered.
        uint64_t a = 0;
        while (a < rows && in.frag_precursors[a] != p) ++a;
        // Without a row for the precursor the three outputs of this scan keep what the caller put
        // there, so the caller has to fill them with suitable defaults first.
        if (a == rows) continue;
        // z becomes the exclusive end of the run that starts at a; the run has at least one row,
        // so the fallback to row a is always valid.
        uint64_t z = a + 1;
        while (z < rows && in.frag_precursors[z] == p) ++z;
        // The last of the leading rows whose begin is at most s, else the first
        // row; only the begins up to the first one above s are read.
        uint64_t c = a;
        // With begins 100, 200 and 300, scan 250 takes the second row, scan 300 the third, and
        // scan 50 ends the loop at once and keeps the first. Of several equal begins the last one
        // wins.
        for (uint64_t r = a; r < z && at(in.frag_scan_begins, r) <= s; ++r) c = r;
        at(out.isolation_mz, i) = at(in.frag_isolation_mzs, c);
        at(out.isolation_width, i) = at(in.frag_isolation_widths, c);
        at(out.collision_energy, i) = at(in.frag_collision_energies, c);
    }
}

// ---------------------------------------------------------------------------
// Spectra batch materialisation

void validate_spectra_bounds(std::span<const int64_t> scan_starts, std::span<const int64_t> scan_ends) {
    // Spectra without an end are left to the kernel, which faults when it
    // reaches the first of them (after writing the spectra before it).
    const uint64_t n = std::min(scan_starts.size(), scan_ends.size());
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t start = scan_starts[i];
        const int64_t end = scan_ends[i];
        // The sign test has to precede the subtraction below: the difference of two non-negative
        // values cannot overflow. It also makes the later casts to unsigned exact.
        if (start < 0 || end < 0) bind::value_error("spectrum bounds must not be negative");
        if (end < start) bind::value_error("spectrum end lies before its start");
        // The sort records store a peak's position in 32 bits and the radix counters are 32 bits
        // wide, so the length of a spectrum must fit in a uint32.
        if (static_cast<uint64_t>(end - start) > std::numeric_limits<uint32_t>::max())
            bind::value_error("a spectrum must span fewer than 2^32 peaks");
    }
}

namespace {

// Sort key of a float32 m/z whose unsigned order is the float order, with
// -0.0 equal to +0.0 and every NaN after every other value (and equal to
// each other, so that NaNs keep their stored order).
inline uint32_t mz_key(float x) {
    uint32_t u;
    // Copying the bytes reads the bit pattern without breaking the aliasing rules.
    std::memcpy(&u, &x, sizeof u);
    // NaN is the only value that differs from itself. Its key lies above that of +infinity,
    // 0xFF800000, so every NaN ends up last whatever its sign or payload.
    if (x != x) return 0xFFFFFFFFu;
    // The two zeros have different bits but compare equal, so they need one common key; otherwise
    // equal m/z values could be sorted out of their stored order.
    if (x == 0.0f) return 0x80000000u;
    // Setting the sign bit puts positive values above all negative ones, and inverting reverses
    // the order of the negatives, whose bits grow with magnitude. For example, -2 gives
    // 0x3FFFFFFF, -1 gives 0x407FFFFF and 1 gives 0xBF800000.
    return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
}

// Working storage reused for every spectrum of a batch.
struct SortScratch {
    // These hold the peaks of the current spectrum in stored order. Sorting moves only the
    // records, whose low half then leads back to the values here.
    std::vector<float> mzs, ints;
    std::vector<uint64_t> records, spare;  // key << 32 | stored position
    // Grows all four vectors together and never shrinks them, so testing the size of one is
    // enough. Growing can move the buffers, so pointers into them must be fetched after this call.
    void reserve(uint64_t m) {
        if (mzs.size() < m) {
            mzs.resize(m);
            ints.resize(m);
            records.resize(m);
            spare.resize(m);
        }
    }
};

// Below this size the fixed cost of clearing and walking the four 256-entry tables outweighs the
// sort itself. Both ways give the same order, so the value affects only speed.
constexpr uint64_t kRadixMin = 32;

// Sorts records by key, equal keys in stored order. A record's low half is its
// stored position, so ordering whole records is exactly the stable key order.
uint64_t* sort_records(uint64_t* a, uint64_t* b, uint64_t m) {
    // The buffers must not overlap and b needs room for m records. For the radix path the records
    // must arrive with ascending positions, because it sorts by the key bytes only and relies on
    // stable passes for ties.
    if (m < kRadixMin) {
        std::sort(a, a + m);
        return a;
    }
    // LSD radix sort on the four key bytes; passes whose byte is the same for
    // every record are skipped.
    uint32_t counts[4][256] = {};
    // All four tables can be filled in one sweep, since a pass only reorders the records and never
    // changes how often a byte value occurs.
    for (uint64_t i = 0; i < m; ++i) {
        const uint64_t r = a[i];
        ++counts[0][(r >> 32) & 0xFF];
        ++counts[1][(r >> 40) & 0xFF];
        ++counts[2][(r >> 48) & 0xFF];
        ++counts[3][r >> 56];
    }
    for (int pass = 0; pass < 4; ++pass) {
        uint32_t* c = counts[pass];
        const int shift = 32 + 8 * pass;
        // If the bucket of one record holds all m of them, the pass would only copy the array. Any
        // record can serve for the test, so it does not matter that a[0] changes between passes.
        if (c[(a[0] >> shift) & 0xFF] == m) continue;
        // Turns the counts into the first slot of each bucket: counts 2, 0, 3 become 0, 2, 2.
        uint32_t offset = 0;
        for (int d = 0; d < 256; ++d) {
            const uint32_t k = c[d];
            c[d] = offset;
            offset += k;
        }
        // Walking forward and filling each bucket from its start keeps records with the same byte
        // in their previous order, which the following passes depend on.
        for (uint64_t i = 0; i < m; ++i) {
            const uint64_t r = a[i];
            b[c[(r >> shift) & 0xFF]++] = r;
        }
        // Only the local pointers change places. After an odd number of executed passes the result
        // lies in the second buffer, so the caller must use the returned pointer and not assume
        // either one.
        std::swap(a, b);
    }
    return a;
}

}  // namespace

// Takes each spectrum through lookup, scaling, sorting and merging, and appends the result at
// total, which runs on across spectra. The bounds must have passed validate_spectra_bounds,
// because they are cast to unsigned here without another sign or order test.
uint64_t process_spectra_batch_core(const SpectraBatchInputs& in, const SpectraBatchOutputs& out) {
    const uint64_t n = in.scan_starts.size();
    const uint64_t n_lookup = in.mzs_lookup.size();
    const uint64_t room = std::min(out.mzs.size(), out.ints.size());
    SortScratch scratch;
    uint64_t total = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const auto start = static_cast<uint64_t>(in.scan_starts[i]);
        const auto end = static_cast<uint64_t>(at(in.scan_ends, i));
        // An empty spectrum repeats the current end offset and does not look at its frame index.
        // Leaving early also guarantees m >= 1 below, where order[0] is read.
        if (end == start) {
            at(out.last_indices, i) = static_cast<int64_t>(total);
            continue;
        }
        const double factor = at(in.intensity_corrections, at(in.frame_indices, i));
        // The whole peak range is checked against both arrays once, so the loops below can run
        // over raw pointers.
        bind::check_range(start, end, in.tof_indices.size());
        bind::check_range(start, end, in.intensities.size());
        const uint64_t m = end - start;
        scratch.reserve(m);
        // Fetched after reserve, which may have moved the vectors. The contents left by the
        // previous spectrum are overwritten for the first m elements.
        float* gmz = scratch.mzs.data();
        float* gint = scratch.ints.data();
        uint64_t* rec = scratch.records.data();
        // The lookups first, in a loop of their own so that their cache misses overlap.
        const uint32_t* tofs = in.tof_indices.data() + start;
        const float* lookup = in.mzs_lookup.data();
        for (uint64_t k = 0; k < m; ++k) {
            const uint32_t t = tofs[k];
            // A TOF index beyond the table stops the batch before this spectrum writes any output;
            // the output of earlier spectra remains.
            if (t >= n_lookup) bind::index_out_of_range(t, n_lookup);
            gmz[k] = lookup[t];
        }
        const uint16_t* raw = in.intensities.data() + start;
        for (uint64_t k = 0; k < m; ++k) {
            // The product is formed in double and rounded to float once; converting the factor to
            // float first could change the last digit.
            gint[k] = static_cast<float>(static_cast<double>(raw[k]) * factor);
            // The cast makes room for the key in the upper half, and k fits in the lower half
            // because the length was limited to 32 bits.
            rec[k] = static_cast<uint64_t>(mz_key(gmz[k])) << 32 | k;
        }
        const uint64_t* order = sort_records(rec, scratch.spare.data(), m);
        // Merge equal m/z (a NaN equals nothing) with float32 sums in sorted order.
        const bool fits = room - std::min(room, total) >= m;
        // fits compares the room left with the unmerged count m. If it is false, merging may still
        // shrink the spectrum enough, so the peaks are then checked one by one and an output that
        // is just large enough still works.
        auto emit = [&](float mz, float inten) {
            if (!fits) {
                bind::check_index(total, out.mzs.size());
                out.mzs[total] = mz;
                bind::check_index(total, out.ints.size());
                out.ints[total] = inten;
            } else {
                out.mzs[total] = mz;
                out.ints[total] = inten;
            }
            ++total;
        };
        // The narrowing cast drops the key and leaves the stored position. The first peak opens a
        // group that stays pending until a different m/z turns up.
        uint32_t p = static_cast<uint32_t>(order[0]);
        float group_mz = gmz[p];
        float group_int = gint[p];
        for (uint64_t k = 1; k < m; ++k) {
            p = static_cast<uint32_t>(order[k]);
            const float mz = gmz[p];
            // Equal values are neighbours after sorting, so comparing with the open group is
            // enough. Peaks at 500, 500 and 501 with intensities 10, 5 and 7 come out as 500 with
            // 15 and 501 with 7.
            if (mz == group_mz) {
                group_int += gint[p];
            } else {
                emit(group_mz, group_int);
                group_mz = mz;
                group_int = gint[p];
            }
        }
        // The loop emits a group only when the next one begins, so the last group still has to be
        // written here.
        emit(group_mz, group_int);
        // The end offset of this spectrum is also the start of the next one; the first spectrum
        // starts at 0, which is not stored.
        at(out.last_indices, i) = static_cast<int64_t>(total);
    }
    return total;
}

// ---------------------------------------------------------------------------
// Wrappers

namespace {

PyObject* indptr_lookup(bind::Args& a) {
    auto targets_v = a.read<int64_t, 1>("targets");
    const uint64_t query_size = a.u64("query_size");
    auto mask1_v = a.read_opt<bind::NpBool, 1>("query_mask1");
    auto mask2_v = a.read_opt<bind::NpBool, 1>("query_mask2");
    const int64_t amplifier = a.i64("momentum_amplifier");
    if (amplifier < 1) bind::value_error("momentum_amplifier must be at least 1");
    auto targets = targets_v.span();
    // The query list is built only when a mask thins the queries; otherwise
    // the queries are the indices 0 .. query_size - 1 themselves.
    std::vector<int64_t> queries;
    // masked is kept apart from the query list because a list that a mask has emptied looks the
    // same as one that was never built.
    uint64_t n = query_size;
    bool masked = false;
    if (mask1_v) {
        auto mask1 = mask1_v->span();
        if (static_cast<uint64_t>(mask1.size()) != query_size)
            bind::value_error("query_mask1 must have length query_size");
        // Counting first lets the list be allocated once at its final size.
        queries.reserve(static_cast<size_t>(std::count(mask1.begin(), mask1.end(), true)));
        for (uint64_t i = 0; i < mask1.size(); ++i)
            if (mask1[i]) queries.push_back(static_cast<int64_t>(i));
        n = queries.size();
        masked = true;
    }
    if (mask2_v) {
        auto mask2 = mask2_v->span();
        if (static_cast<uint64_t>(mask2.size()) != n)
            bind::value_error("query_mask2 must have the same length as the query_mask1-filtered queries");
        // The second mask refers to positions in the list left by the first. With query_size 5 and
        // a first mask keeping 0, 2 and 3, the second needs three entries, and (false, true, true)
        // leaves 2 and 3. Without a first mask, position and query are the same number.
        std::vector<int64_t> kept;
        for (uint64_t k = 0; k < mask2.size(); ++k)
            if (mask2[k]) kept.push_back(masked ? queries[k] : static_cast<int64_t>(k));
        queries = std::move(kept);
        n = queries.size();
        masked = true;
    }
    // query_size comes straight from the caller, so the byte size of the result must be shown to
    // fit in an int64 before n is cast to a signed length.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / sizeof(int64_t))
        bind::overflow_error("query_size is too large for an int64 result");
    // A zeroed allocation: a result too large for memory is a MemoryError, and
    // pages are only touched as the search writes them.
    bind::Ref result = bind::Ref::steal(bind::zeros(bind::DType::I64, {static_cast<int64_t>(n)}));
    const bind::ArrayInfo info = bind::array_info(result.get(), bind::DType::I64, 1);
    // The span points into the new array's own memory, which the reference held by result keeps
    // alive during the search.
    const std::span<int64_t> out(reinterpret_cast<int64_t*>(info.data), n);
    const std::span<const int64_t> listed = masked ? std::span<const int64_t>(queries) : std::span<const int64_t>();
    // The lambda touches only plain memory and no Python objects, as is required while the GIL is
    // released.
    bind::without_gil([&] { indptr_lookup_core(targets, listed, n, amplifier, out); });
    // Gives the reference up to the caller; on an earlier exception result would drop it instead.
    return result.release();
}

// The call line followed by the "--" separator is CPython's convention for a text signature, used
// by the other doc strings here as well. The parameter names in it should agree with the names
// that the wrapper passes when reading its arguments.
constexpr char kIndptrLookupDoc[] =
    "indptr_lookup(targets, query_size, query_mask1=None, query_mask2=None, momentum_amplifier=2)\n--\n\n"
    "Return the index of each query in `targets`: `np.searchsorted(targets, queries, \"right\") - 1`,\n"
    "found by a momentum skip plus a local binary search.\n\n"
    "Parameters\n"
    "----------\n"
    "targets : numpy.ndarray[int64]\n"
    "    Sorted array to look up in.\n"
    "query_size : int\n"
    "    Number of queries; the queries are `np.arange(query_size)`.\n"
    "query_mask1 : numpy.ndarray[bool], optional\n"
    "    Mask applied to the queries.\n"
    "query_mask2 : numpy.ndarray[bool], optional\n"
    "    Mask applied to the result of `query_mask1`.\n"
    "momentum_amplifier : int, optional\n"
    "    Growth factor of the skip stride. Defaults to 2.\n\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray[int64]\n"
    "    One index per surviving query.";

PyObject* parse_decompressed_bruker_binary_type2(bind::Args& a) {
    const std::string_view bytes = a.bytes("decompressed_bytes");
    auto scan_v = a.write<int64_t, 1>("scan_indices");
    auto tof_v = a.write<uint32_t, 1>("tof_indices");
    auto int_v = a.write<uint16_t, 1>("intensities");
    auto scan_indices = scan_v.span();
    auto tof_indices = tof_v.span();
    auto intensities = int_v.span();
    // Validation runs before the GIL is released and before the first write, so a malformed frame
    // raises with all three arrays unchanged.
    const Type2Frame frame =
        validate_type2_frame(bytes, scan_indices.size(), tof_indices.size(), intensities.size());
    bind::without_gil([&] { parse_decompressed_bruker_binary_type2_core(frame, scan_indices, tof_indices, intensities); });
    return bind::none();
}

constexpr char kParseType2Doc[] =
    "parse_decompressed_bruker_binary_type2(decompressed_bytes, scan_indices, tof_indices, intensities)\n--\n\n"
    "Parse one decompressed Bruker type-2 frame into the output arrays.\n\n"
    "The three arrays are overwritten completely. The frame's bytes hold 32-bit words\n"
    "stored as four byte planes: the scan count, twice the peak count of every scan but\n"
    "the last, then one (TOF delta, intensity) word pair per peak.\n\n"
    "Parameters\n"
    "----------\n"
    "decompressed_bytes : bytes\n"
    "    One frame after zstd decompression.\n"
    "scan_indices : numpy.ndarray[int64]\n"
    "    Receives the number of peaks of each scan (counts, not offsets); its length must\n"
    "    equal the frame's scan count. Written in place.\n"
    "tof_indices : numpy.ndarray[uint32]\n"
    "    Receives the absolute 0-based TOF index of each peak, scans in order. Written in place.\n"
    "intensities : numpy.ndarray[uint16]\n"
    "    Receives the intensity of each peak, parallel to `tof_indices`. Written in place.";

PyObject* build_quad_arrays(bind::Args& a) {
    auto lows_v = a.read<int64_t, 1>("lows");
    auto highs_v = a.read<int64_t, 1>("highs");
    auto gap_v = a.read<bind::NpBool, 1>("needs_gap");
    auto iso_v = a.read<double, 1>("isolation_mzs");
    auto half_v = a.read<double, 1>("half_widths");
    auto prec_v = a.read<int64_t, 1>("precursors");
    auto indptr_v = a.write<int64_t, 1>("quad_indptr_arr");
    auto low_v = a.write<double, 1>("quad_low_arr");
    auto high_v = a.write<double, 1>("quad_high_arr");
    auto pidx_v = a.write<int64_t, 1>("precursor_idx_arr");
    // The spans are matched to fields by position, and several share a type, so swapping two of
    // them, such as lows and highs, would still compile. The views stay in scope because the spans
    // refer to their data.
    QuadInputs in{lows_v.span(), highs_v.span(), gap_v.span(), iso_v.span(), half_v.span(), prec_v.span()};
    QuadOutputs out{indptr_v.span(), low_v.span(), high_v.span(), pidx_v.span()};
    // The kernel's count is carried out of the region without the GIL and turned into a Python
    // object only after that region has ended.
    const uint64_t written = bind::without_gil([&] { return build_quad_arrays_core(in, out); });
    return bind::to_py(written);
}

constexpr char kBuildQuadArraysDoc[] =
    "build_quad_arrays(lows, highs, needs_gap, isolation_mzs, half_widths, precursors, quad_indptr_arr, "
    "quad_low_arr, quad_high_arr, precursor_idx_arr)\n--\n\n"
    "Expand the quadrupole selection table, inserting an MS1 entry at each gap.\n\n"
    "Each entry contributes one row that starts where the previous row ends and ends at its\n"
    "`highs` value; an entry flagged in `needs_gap` is preceded by an MS1 row that ends at its\n"
    "`lows` value. Output elements beyond the rows written keep their contents.\n\n"
    "Parameters\n"
    "----------\n"
    "lows : numpy.ndarray[int64]\n"
    "    Push index at which each entry starts; read only for flagged entries, as the end of\n"
    "    the inserted MS1 row.\n"
    "highs : numpy.ndarray[int64]\n"
    "    Push index at which each entry ends (exclusive end of its row).\n"
    "needs_gap : numpy.ndarray[bool]\n"
    "    Whether an MS1 row must precede the entry.\n"
    "isolation_mzs : numpy.ndarray[float64]\n"
    "    Isolation window centre, m/z.\n"
    "half_widths : numpy.ndarray[float64]\n"
    "    Isolation window half-width, m/z.\n"
    "precursors : numpy.ndarray[int64]\n"
    "    Precursor index of each entry.\n"
    "quad_indptr_arr : numpy.ndarray[int64]\n"
    "    Receives 0 and then the exclusive end push index of each row. Written in place.\n"
    "quad_low_arr : numpy.ndarray[float64]\n"
    "    Receives the lower isolation bound of each row (centre minus half-width, -1.0 for an\n"
    "    MS1 row). Written in place.\n"
    "quad_high_arr : numpy.ndarray[float64]\n"
    "    Receives the upper isolation bound of each row (centre plus half-width, -1.0 for an\n"
    "    MS1 row). Written in place.\n"
    "precursor_idx_arr : numpy.ndarray[int64]\n"
    "    Receives the precursor of each row (0 for an MS1 row). Written in place.\n\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    The number of `quad_indptr_arr` elements written (rows + 1).";

PyObject* populate_cycle(bind::Args& a) {
    auto cycle = a.write<double, 3>("cycle");
    auto pf_v = a.write<bind::NpBool, 1>("precursor_frames");
    auto frames_v = a.read<int32_t, 1>("frames");
    auto begins_v = a.read<int32_t, 1>("scan_begins");
    auto ends_v = a.read<int32_t, 1>("scan_ends");
    auto lows_v = a.read<double, 1>("low_mzs");
    auto highs_v = a.read<double, 1>("high_mzs");
    auto precursor_frames = pf_v.span();
    // begins and ends share one type, as do the low and high m/z columns, so their order here is
    // not protected by the compiler. cycle is passed on as a view instead of a span because its
    // three dimensions need their strides.
    CycleRows rows{frames_v.span(), begins_v.span(), ends_v.span(), lows_v.span(), highs_v.span()};
    bind::without_gil([&] { populate_cycle_core(cycle, precursor_frames, rows); });
    return bind::none();
}

constexpr char kPopulateCycleDoc[] =
    "populate_cycle(cycle, precursor_frames, frames, scan_begins, scan_ends, low_mzs, high_mzs)\n--\n\n"
    "Fill the DIA cycle table with each frame's isolation window.\n\n"
    "Rows are applied in order, so where two rows of a frame overlap the later one wins.\n"
    "Cells and frames that no row names keep their values.\n\n"
    "Parameters\n"
    "----------\n"
    "cycle : numpy.ndarray[float64]\n"
    "    Table of shape (frame_count, scan_max_index, 2): cycle[f, s, 0] and cycle[f, s, 1]\n"
    "    receive the low and high isolation m/z of scan s of frame f. Any strides are\n"
    "    accepted. Written in place.\n"
    "precursor_frames : numpy.ndarray[bool]\n"
    "    One flag per frame of the cycle; set to False for every frame that a row names.\n"
    "    Written in place.\n"
    "frames : numpy.ndarray[int32]\n"
    "    Index of the frame within the cycle, per row.\n"
    "scan_begins : numpy.ndarray[int32]\n"
    "    First scan of the range that the row's window covers.\n"
    "scan_ends : numpy.ndarray[int32]\n"
    "    End of the range, exclusive.\n"
    "low_mzs : numpy.ndarray[float64]\n"
    "    Lower isolation bound, m/z.\n"
    "high_mzs : numpy.ndarray[float64]\n"
    "    Upper isolation bound, m/z.";

PyObject* match_precursors_to_scans(bind::Args& a) {
    auto pid_v = a.read<int64_t, 1>("precursor_ids");
    auto sid_v = a.read<int64_t, 1>("scan_ids");
    auto fp_v = a.read<int64_t, 1>("frag_precursors");
    auto fsb_v = a.read<int64_t, 1>("frag_scan_begins");
    auto fim_v = a.read<double, 1>("frag_isolation_mzs");
    auto fiw_v = a.read<double, 1>("frag_isolation_widths");
    auto fce_v = a.read<double, 1>("frag_collision_energies");
    auto mim_v = a.write<double, 1>("matched_isolation_mz");
    auto miw_v = a.write<double, 1>("matched_isolation_width");
    auto mce_v = a.write<double, 1>("matched_collision_energy");
    // Three float64 columns stand side by side here and in the outputs below; both lists must keep
    // the order m/z, width, energy for the copies to land in the right arrays.
    ScanMatchInputs in{pid_v.span(), sid_v.span(), fp_v.span(), fsb_v.span(),
                       fim_v.span(), fiw_v.span(), fce_v.span()};
    ScanMatchOutputs out{mim_v.span(), miw_v.span(), mce_v.span()};
    bind::without_gil([&] { match_precursors_to_scans_core(in, out); });
    return bind::none();
}

constexpr char kMatchPrecursorsDoc[] =
    "match_precursors_to_scans(precursor_ids, scan_ids, frag_precursors, frag_scan_begins, frag_isolation_mzs, "
    "frag_isolation_widths, frag_collision_energies, matched_isolation_mz, matched_isolation_width, "
    "matched_collision_energy)\n--\n\n"
    "Copy each MS2 scan's isolation window and collision energy from the fragment\n"
    "frame table.\n\n"
    "The table must be sorted by precursor and then by scan begin. A scan takes the last row\n"
    "of its precursor whose scan begin is at most its scan index, or the precursor's first row\n"
    "when the scan lies before every begin.\n\n"
    "Parameters\n"
    "----------\n"
    "precursor_ids : numpy.ndarray[int64]\n"
    "    Precursor of each MS2 scan.\n"
    "scan_ids : numpy.ndarray[int64]\n"
    "    Scan index of each MS2 scan.\n"
    "frag_precursors : numpy.ndarray[int64]\n"
    "    Precursor of each fragment frame table row.\n"
    "frag_scan_begins : numpy.ndarray[int64]\n"
    "    First scan index covered by each row.\n"
    "frag_isolation_mzs : numpy.ndarray[float64]\n"
    "    Isolation window m/z of each row.\n"
    "frag_isolation_widths : numpy.ndarray[float64]\n"
    "    Isolation window width of each row.\n"
    "frag_collision_energies : numpy.ndarray[float64]\n"
    "    Collision energy of each row.\n"
    "matched_isolation_mz : numpy.ndarray[float64]\n"
    "    Receives the isolation m/z of each scan. Written in place.\n"
    "matched_isolation_width : numpy.ndarray[float64]\n"
    "    Receives the isolation width of each scan. Written in place.\n"
    "matched_collision_energy : numpy.ndarray[float64]\n"
    "    Receives the collision energy of each scan. Written in place.\n\n"
    "Scans with no fragment entry are left untouched.";

PyObject* process_spectra_batch(bind::Args& a) {
    auto starts_v = a.read<int64_t, 1>("scan_starts");
    auto ends_v = a.read<int64_t, 1>("scan_ends");
    auto frames_v = a.read<uint32_t, 1>("frame_indices");
    auto tof_v = a.read<uint32_t, 1>("tof_indices");
    auto int_v = a.read<uint16_t, 1>("intensities");
    auto corr_v = a.read<double, 1>("intensity_corrections");
    auto lookup_v = a.read<float, 1>("mzs_lookup");
    auto omz_v = a.write<float, 1>("out_mzs");
    auto oint_v = a.write<float, 1>("out_ints");
    auto olast_v = a.write<int64_t, 1>("out_last_indices");
    SpectraBatchInputs in{starts_v.span(), ends_v.span(), frames_v.span(), tof_v.span(),
                          int_v.span(),    corr_v.span(), lookup_v.span()};
    SpectraBatchOutputs out{omz_v.span(), oint_v.span(), olast_v.span()};
    // Runs before the kernel, so bad bounds anywhere in the batch raise before the first output
    // element is written. Index errors inside the kernel can still leave the output partly filled.
    validate_spectra_bounds(in.scan_starts, in.scan_ends);
    const uint64_t total = bind::without_gil([&] { return process_spectra_batch_core(in, out); });
    return bind::to_py(total);
}

constexpr char kProcessSpectraBatchDoc[] =
    "process_spectra_batch(scan_starts, scan_ends, frame_indices, tof_indices, intensities, "
    "intensity_corrections, mzs_lookup, out_mzs, out_ints, out_last_indices)\n--\n\n"
    "Materialise a batch of spectra, applying per-frame intensity corrections and merging\n"
    "peaks whose m/z collide once narrowed to float32.\n\n"
    "Each spectrum's peaks are looked up in `mzs_lookup`, scaled by their frame's factor\n"
    "(in float64, then rounded to float32), ordered by m/z and appended to the outputs, equal\n"
    "m/z merged into one peak.\n\n"
    "Parameters\n"
    "----------\n"
    "scan_starts : numpy.ndarray[int64]\n"
    "    First peak of each spectrum in `tof_indices` and `intensities`.\n"
    "scan_ends : numpy.ndarray[int64]\n"
    "    End (exclusive) of each spectrum in `tof_indices` and `intensities`.\n"
    "frame_indices : numpy.ndarray[uint32]\n"
    "    Frame of each spectrum, indexing `intensity_corrections`.\n"
    "tof_indices : numpy.ndarray[uint32]\n"
    "    TOF index of every peak.\n"
    "intensities : numpy.ndarray[uint16]\n"
    "    Raw intensity of every peak, parallel to `tof_indices`.\n"
    "intensity_corrections : numpy.ndarray[float64]\n"
    "    Intensity scale factor per frame.\n"
    "mzs_lookup : numpy.ndarray[float32]\n"
    "    m/z per TOF index.\n"
    "out_mzs : numpy.ndarray[float32]\n"
    "    Receives the m/z of the merged peaks. Written in place.\n"
    "out_ints : numpy.ndarray[float32]\n"
    "    Receives the intensities of the merged peaks. Written in place.\n"
    "out_last_indices : numpy.ndarray[int64]\n"
    "    Receives the end offset of each spectrum in `out_mzs` and `out_ints`, counted from\n"
    "    the start of the outputs. Written in place.\n\n"
    "Returns\n"
    "-------\n"
    "int\n"
    "    The total number of merged peaks written.\n\n"
    "Notes\n"
    "-----\n"
    "Peaks are ordered by a stable sort, so tied m/z values accumulate in TOF order. NaN m/z\n"
    "sort after every other value and are never merged. A negative bound, an end before its\n"
    "start or a spectrum of 2^32 peaks or more raises ValueError before anything is written.";

}  // namespace

// Each function is registered with just its doc string, so a new wrapper needs both the function
// above and a constant with its call line and description.
void init_tims_module(bind::Module& m) {
    m.def<indptr_lookup>(kIndptrLookupDoc);
    m.def<parse_decompressed_bruker_binary_type2>(kParseType2Doc);
    m.def<build_quad_arrays>(kBuildQuadArraysDoc);
    m.def<populate_cycle>(kPopulateCycleDoc);
    m.def<match_precursors_to_scans>(kMatchPrecursorsDoc);
    m.def<process_spectra_batch>(kProcessSpectraBatchDoc);
}
