// Cores of submodule `tims`: timsTOF frame decoding, spectra materialisation,
// acquisition tables and the galloping index lookup. Plain C++, no Python.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "views.hpp"

// Index of the last target at most each query (searchsorted "right" minus 1).
// `query(h)` yields the h-th of n ascending queries; out has n elements.
// momentum_amplifier must be at least 1 (the wrapper refuses smaller ones).
void indptr_lookup_core(std::span<const int64_t> targets, std::span<const int64_t> queries, uint64_t n,
                        int64_t momentum_amplifier, std::span<int64_t> out);

// A validated type-2 frame: its bytes (length 4 * n_words), word count and scan count.
struct Type2Frame {
    const unsigned char* bytes = nullptr;
    uint64_t n_words = 0;
    uint64_t n_scans = 0;
    uint32_t word(uint64_t i) const {
        return static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[n_words + i]) << 8 |
               static_cast<uint32_t>(bytes[2 * n_words + i]) << 16 |
               static_cast<uint32_t>(bytes[3 * n_words + i]) << 24;
    }
};

// Checks the frame against the output lengths (ValueError on a bad frame) and
// returns its layout. Reads only the scan count and the per-scan count words.
Type2Frame validate_type2_frame(std::string_view bytes, uint64_t n_scan_indices, uint64_t n_tof, uint64_t n_int);

// Decodes a validated frame into per-scan counts, absolute TOF indices and intensities.
void parse_decompressed_bruker_binary_type2_core(const Type2Frame& frame, std::span<int64_t> scan_indices,
                                                 std::span<uint32_t> tof_indices, std::span<uint16_t> intensities);

struct QuadInputs {
    std::span<const int64_t> lows, highs;
    std::span<const bind::NpBool> needs_gap;
    std::span<const double> isolation_mzs, half_widths;
    std::span<const int64_t> precursors;
};
struct QuadOutputs {
    std::span<int64_t> indptr;
    std::span<double> low, high;
    std::span<int64_t> precursor_idx;
};
// Writes the row-pointer quadrupole table; returns the number of indptr entries written.
uint64_t build_quad_arrays_core(const QuadInputs& in, const QuadOutputs& out);

struct CycleRows {
    std::span<const int32_t> frames, scan_begins, scan_ends;
    std::span<const double> low_mzs, high_mzs;
};
void populate_cycle_core(const bind::View<double, 3>& cycle, std::span<bind::NpBool> precursor_frames,
                         const CycleRows& rows);

struct ScanMatchInputs {
    std::span<const int64_t> precursor_ids, scan_ids;
    std::span<const int64_t> frag_precursors, frag_scan_begins;
    std::span<const double> frag_isolation_mzs, frag_isolation_widths, frag_collision_energies;
};
struct ScanMatchOutputs {
    std::span<double> isolation_mz, isolation_width, collision_energy;
};
void match_precursors_to_scans_core(const ScanMatchInputs& in, const ScanMatchOutputs& out);

struct SpectraBatchInputs {
    std::span<const int64_t> scan_starts, scan_ends;
    std::span<const uint32_t> frame_indices;
    std::span<const uint32_t> tof_indices;
    std::span<const uint16_t> intensities;
    std::span<const double> intensity_corrections;
    std::span<const float> mzs_lookup;
};
struct SpectraBatchOutputs {
    std::span<float> mzs, ints;
    std::span<int64_t> last_indices;
};
// Refuses inverted, negative or oversized spectrum bounds (ValueError) before anything is written.
void validate_spectra_bounds(std::span<const int64_t> scan_starts, std::span<const int64_t> scan_ends);
// Materialises the spectra; returns the number of merged peaks written.
uint64_t process_spectra_batch_core(const SpectraBatchInputs& in, const SpectraBatchOutputs& out);
