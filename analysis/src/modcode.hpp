// ModCode: a modified peptide as one uint32 token per residue, framed by a
// terminal-marker token at each end.
//
//   bits 31-16  UniMod id (0 = no modification)
//   bits 15-8   ignored
//   bits  7-0   residue code: 0 no residue, 1-26 the letters A-Z, 27 the marker
//
// Shared by `sequence`, `fragments` and `fingerprint`: the token layout, the
// built-in residue table and masses, and the token-mass rule with its bound
// messages (the exception class belongs to the caller).
#pragma once

#include <cstdint>
#include <limits>

#include "errors.hpp"

namespace modcode {

inline constexpr uint32_t kMarker = 27;      // "." in a modified-sequence text, at both ends
inline constexpr uint32_t kAaTableLen = 28;  // residue codes 0..27

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Monoisotopic residue masses (Da) by residue code; B, X and Z are ambiguous.
inline constexpr double AA_MASSES[kAaTableLen] = {
    0.0,                 // no residue
    71.03711378471,      // A
    kNaN,                // B
    103.00918478471,     // C
    115.02694302383001,  // D
    129.04259308796998,  // E
    147.06841391298997,  // F
    57.02146372057,      // G
    137.05891185845002,  // H
    113.08406397713001,  // I
    113.08406397713001,  // J
    128.09496301399997,  // K
    113.08406397713001,  // L
    131.04048491299,     // M
    114.04292744114001,  // N
    237.14772686284996,  // O
    97.05276384885,      // P
    128.05857750527997,  // Q
    156.10111102359997,  // R
    87.03202840427001,   // S
    101.04767846841,     // T
    150.95363508471,     // U
    99.06841391299,      // V
    186.07931294985997,  // W
    kNaN,                // X
    163.06332853254997,  // Y
    kNaN,                // Z
    0.0,                 // terminal marker
};

inline constexpr double MASS_H2O = 18.0105646837;
inline constexpr double MASS_PROTON = 1.00727646677;

inline constexpr uint32_t residue_code(uint32_t token) { return token & 0xFFu; }
inline constexpr uint32_t unimod_id(uint32_t token) { return token >> 16; }

inline constexpr const char* kNegativeLength = "lengths must be non-negative";
inline constexpr const char* kLengthsExceedFlat = "lengths exceed the flat modcode buffer";

[[noreturn]] inline void bad_residue(uint32_t code, bind::ErrorKind kind) {
    throw bind::Error(kind, fmt::format("aa_masses index {} out of bounds for table of length {}", code, kAaTableLen));
}
[[noreturn]] inline void bad_unimod(uint32_t id, uint64_t table_len, bind::ErrorKind kind) {
    throw bind::Error(kind, fmt::format("unimod_masses index {} out of bounds for table of length {}", id, table_len));
}

}  // namespace modcode
