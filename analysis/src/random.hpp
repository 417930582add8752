// The process-global random generator of submodule `random`.
#pragma once

#include <array>
#include <cstdint>

// The 256-bit ChaCha key derived from a 64-bit seed: eight outputs of a PCG32
// generator (XSH RR output, state advanced before each output), word 0 first.
std::array<uint32_t, 8> chacha_key_from_seed(uint64_t seed);

// Replaces the whole state of the global generator with the one derived from
// seed (created with its default state on first use). Panics "global RNG
// mutex poisoned" when a holder of its lock faulted.
void seed_global_rng(uint64_t seed);

