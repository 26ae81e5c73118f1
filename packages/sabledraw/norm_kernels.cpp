/*
 * Accumulates channel sums, scales and shifts rows, and layer-normalises rows, with a plain and a
 * 16-lane AVX-512 version of each loop. The exported templates pick a version at run time from one
 * atomic flag, which starts out as what the processor supports. The plain loops read values
 * through widen and write them through narrowTo, the vector ones through load and store, so one
 * template body serves both float and bfloat16. Intermediate values stay in float, and a bfloat16
 * result is rounded once, at the final write.
 */
#include "packages/sabledraw/norm_kernels.h"

#include <atomic>
#include <bit>
#include <cmath>

#include "packages/sabledraw/vector_math.h"

namespace tolvane::sabledraw::kernels {
namespace {

// ---- plain loops

float widen(float v) { return v; }
// A bfloat16 is the upper half of a float, so the shift widens it exactly: 0x3F80 becomes
// 0x3F800000, which is 1.0.
float widen(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

void narrowTo(float* out, float v) { *out = v; }
void narrowTo(std::uint16_t* out, float v) {
  // The rounding below could carry a NaN into another value: 0x7F800001 would come out as 0x7F80,
  // which is infinity.
  if (std::isnan(v)) {
    *out = 0x7FC0;
    return;
  }
  // Adds just under half of the 16 dropped bits, plus one when the lowest kept bit is odd, so ties
  // go to even. 0x3F808000 becomes 0x3F80FFFF and yields 0x3F80; 0x3F818000 becomes 0x3F820000 and
  // yields 0x3F82. Infinity, 0x7F800000, gets no carry and stays infinity.
  const std::uint32_t u = std::bit_cast<std::uint32_t>(v);
  *out = static_cast<std::uint16_t>((u + ((u >> 16) & 1) + 0x7FFF) >> 16);
}

// For a strongly negative finite v such as -100 the exponential overflows to infinity and the
// quotient becomes -0, which is the limit of the function.
float siluOf(float v) { return v / (1.0f + std::exp(-v)); }

// Adds onto what sums and squares already hold, so the caller sets their starting values and may
// spread rows over several calls.
template <typename T>
void accumulatePlain(const T* x, std::int64_t count, std::int64_t width, float* sums, float* squares) {
  for (std::int64_t r = 0; r < count; ++r) {
    const T* row = x + r * width;
    for (std::int64_t k = 0; k < width; ++k) {
      const float v = widen(row[k]);
      sums[k] += v;
      squares[k] += v * v;
    }
  }
}

template <typename T>
void scaleShiftPlain(const T* x, T* y, std::int64_t count, std::int64_t width, const float* scale, const float* shift,
                     bool silu) {
  for (std::int64_t r = 0; r < count; ++r) {
    for (std::int64_t k = 0; k < width; ++k) {
      const float v = widen(x[r * width + k]) * scale[k] + shift[k];
      narrowTo(y + r * width + k, silu ? siluOf(v) : v);
    }
  }
}

template <typename T>
void layerNormPlain(const T* x, T* y, std::int64_t count, std::int64_t width, const float* weight, const float* bias,
                    float epsilon) {
  for (std::int64_t r = 0; r < count; ++r) {
    const T* row = x + r * width;
    float sum = 0;
    for (std::int64_t k = 0; k < width; ++k) sum += widen(row[k]);
    const float mean = sum / static_cast<float>(width);
    float squares = 0;
    for (std::int64_t k = 0; k < width; ++k) {
      const float d = widen(row[k]) - mean;
      squares += d * d;
    }
    // The variance divides by width, not width - 1. Epsilon sits inside the root, so a row whose
    // deviations are all zero gives a finite rstd and comes out as the bias.
    const float rstd = 1.0f / std::sqrt(squares / static_cast<float>(width) + epsilon);
    for (std::int64_t k = 0; k < width; ++k) narrowTo(y + r * width + k, (widen(row[k]) - mean) * rstd * weight[k] + bias[k]);
  }
}

// ---- AVX-512: 16 channels at a time, the last ones masked

using namespace avx512;

TOLVANE_AVX512 inline __m512 silu16(__m512 v) {
  const __m512 e = exponential(_mm512_sub_ps(_mm512_setzero_ps(), v));
  return _mm512_div_ps(v, _mm512_add_ps(_mm512_set1_ps(1.0f), e));
}

template <typename T>
TOLVANE_AVX512 void accumulateVector(const T* x, std::int64_t count, std::int64_t width, float* sums, float* squares) {
  // Channels are the outer loop here, unlike in accumulatePlain: the totals of 16 channels stay in
  // registers down all rows and are written back once. The fused multiply-add rounds once where
  // the plain loop rounds twice, so last bits may differ.
  for (std::int64_t k = 0; k < width; k += 16) {
    const __mmask16 m = tail(width - k);
    __m512 s = load(sums + k, m), q = load(squares + k, m);
    for (std::int64_t r = 0; r < count; ++r) {
      const __m512 v = load(x + r * width + k, m);
      s = _mm512_add_ps(s, v);
      q = _mm512_fmadd_ps(v, v, q);
    }
    store(sums + k, m, s);
    store(squares + k, m, q);
  }
}

template <typename T>
TOLVANE_AVX512 void scaleShiftVector(const T* x, T* y, std::int64_t count, std::int64_t width, const float* scale,
                                     const float* shift, bool silu) {
  for (std::int64_t r = 0; r < count; ++r) {
    for (std::int64_t k = 0; k < width; k += 16) {
      const __mmask16 m = tail(width - k);
      __m512 v = _mm512_fmadd_ps(load(x + r * width + k, m), load(scale + k, m), load(shift + k, m));
      if (silu) v = silu16(v);
      // The mask matters for writing too: at width 20 the second step covers 4 channels, and a
      // full store would run into the next row or past the end of y.
      store(y + r * width + k, m, v);
    }
  }
}

template <typename T>
TOLVANE_AVX512 void layerNormVector(const T* x, T* y, std::int64_t count, std::int64_t width, const float* weight,
                                    const float* bias, float epsilon) {
  for (std::int64_t r = 0; r < count; ++r) {
    const T* row = x + r * width;
    __m512 s = _mm512_setzero_ps();
    // The reduction below adds all 16 lanes, so this relies on load leaving the masked-out lanes
    // at zero.
    for (std::int64_t k = 0; k < width; k += 16) s = _mm512_add_ps(s, load(row + k, tail(width - k)));
    const float mean = _mm512_reduce_add_ps(s) / static_cast<float>(width);
    const __m512 mean16 = _mm512_set1_ps(mean);
    __m512 q = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < width; k += 16) {
      const __mmask16 m = tail(width - k);
      // The subtraction is masked as well: an unused lane would otherwise hold 0 - mean and add
      // mean squared to q, 12 times over at width 20.
      const __m512 d = _mm512_maskz_sub_ps(m, load(row + k, m), mean16);
      q = _mm512_fmadd_ps(d, d, q);
    }
    const float rstd = 1.0f / std::sqrt(_mm512_reduce_add_ps(q) / static_cast<float>(width) + epsilon);
    const __m512 rstd16 = _mm512_set1_ps(rstd);
    for (std::int64_t k = 0; k < width; k += 16) {
      const __mmask16 m = tail(width - k);
      const __m512 d = _mm512_mul_ps(_mm512_sub_ps(load(row + k, m), mean16), rstd16);
      store(y + r * width + k, m, _mm512_fmadd_ps(d, load(weight + k, m), load(bias + k, m)));
    }
  }
}

// All four AVX-512 subsets must be present; with one missing, the plain loops run.
bool processorHasVectorLoops() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
}

std::atomic<bool> useVector{processorHasVectorLoops()};

}  // namespace

bool vectorLoops() { return useVector.load(std::memory_order_relaxed); }

#if TOLVANE_TESTING
// Asking for the vector loops on a processor without them leaves the plain ones on, so no
// unsupported instruction is reached.
void useVectorLoopsForTesting(bool use) { useVector.store(use && processorHasVectorLoops()); }
#endif

template <typename T>
void accumulateChannels(const T* x, std::int64_t count, std::int64_t width, float* sums, float* squares) {
  // The flag is read once per call, so one call never mixes the two versions.
  vectorLoops() ? accumulateVector(x, count, width, sums, squares) : accumulatePlain(x, count, width, sums, squares);
}

template <typename T>
void scaleShiftRows(const T* x, T* y, std::int64_t count, std::int64_t width, const float* scale, const float* shift,
                    bool silu) {
  vectorLoops() ? scaleShiftVector(x, y, count, width, scale, shift, silu)
                : scaleShiftPlain(x, y, count, width, scale, shift, silu);
}

template <typename T>
void layerNormRows(const T* x, T* y, std::int64_t count, std::int64_t width, const float* weight, const float* bias,
                   float epsilon) {
  vectorLoops() ? layerNormVector(x, y, count, width, weight, bias, epsilon)
                : layerNormPlain(x, y, count, width, weight, bias, epsilon);
}

// The header only declares the templates, so the two element types are instantiated here; a call
// with another type would fail to link.
#define TOLVANE_NORM_LOOPS(T)                                                                                   \
  template void accumulateChannels<T>(const T*, std::int64_t, std::int64_t, float*, float*);                  \
  template void scaleShiftRows<T>(const T*, T*, std::int64_t, std::int64_t, const float*, const float*, bool); \
  template void layerNormRows<T>(const T*, T*, std::int64_t, std::int64_t, const float*, const float*, float);
TOLVANE_NORM_LOOPS(float)
TOLVANE_NORM_LOOPS(std::uint16_t)
#undef TOLVANE_NORM_LOOPS

}  // namespace tolvane::sabledraw::kernels
