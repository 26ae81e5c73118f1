#pragma once

// Kernels marked with this are built for AVX2 and FMA too (picked at load
// time), so their fused multiply-adds are single instructions rather than
// library calls.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define NERRIN_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define NERRIN_VECTOR_CLONES
#endif
