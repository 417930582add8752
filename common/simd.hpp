// Function multiversioning for vector kernels: such a function is built twice,
// for AVX2 and for the baseline, and the loader picks one per process (where
// the platform supports it). AVX2 brings no fused multiply-add, so results are
// the same bits in both builds.
#pragma once

#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__))
#define VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VECTOR_CLONES
#endif
