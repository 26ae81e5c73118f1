// Inner loops of the group and layer normalisations, on rows of float or
// bfloat16 values (bfloat16 as its bit patterns). Everything is computed in
// 32-bit float; bfloat16 results are rounded to nearest even, as LibTorch
// rounds them. Where the processor has AVX-512 the loops run 16 channels at
// a time (SiLU through a polynomial exponential, within a few units in the
// last place of float); elsewhere they are plain loops.
//
// The callers split work across threads; these run on one.
#pragma once

#include <cstdint>

namespace tolvane::sabledraw::kernels {

// T is float, or std::uint16_t holding bfloat16 bit patterns.

// For each of `count` rows of `width` values: sums[k] += x[k], squares[k] += x[k]^2.
template <typename T>
void accumulateChannels(const T* x, std::int64_t count, std::int64_t width, float* sums, float* squares);

// For each of `count` rows: y[k] = x[k] * scale[k] + shift[k], then SiLU
// (v / (1 + e^-v)) when `silu`.
template <typename T>
void scaleShiftRows(const T* x, T* y, std::int64_t count, std::int64_t width, const float* scale, const float* shift,
                    bool silu);

// Each of `count` rows normalised over its `width` values (mean, then the
// variance about it, both in float), times weight plus bias.
template <typename T>
void layerNormRows(const T* x, T* y, std::int64_t count, std::int64_t width, const float* weight, const float* bias,
                   float epsilon);

// Whether the AVX-512 loops run (for the tests, which check both agree).
bool vectorLoops();
#if TOLVANE_TESTING
void useVectorLoopsForTesting(bool use);
#endif

}  // namespace tolvane::sabledraw::kernels
