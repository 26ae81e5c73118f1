#include "engine/cpu/row_kernels.h"

#include <cmath>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/cpu/vector_clones.h"

namespace nerrin::cpu_detail {

namespace {

// The one definition of the dot product's arithmetic; inlined into each
// clone that uses it.
[[gnu::always_inline]] inline float dot_of(const float* a, const float* b, int d) {
  float lanes[8] = {};
  int i = 0;
  for (; i + 8 <= d; i += 8)
    for (int l = 0; l < 8; ++l) lanes[l] = std::fma(a[i + l], b[i + l], lanes[l]);
  for (int l = 0; i < d; ++i, ++l) lanes[l] = std::fma(a[i], b[i], lanes[l]);
  return ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
}

// Eight at a time with the rows known apart: the compiler keeps a loop of
// unknown length with possibly overlapping rows scalar, one multiply-add per
// number. Each number still takes one fma, so results are unchanged.
[[gnu::always_inline]] inline void add_scaled_of(float w, const float* __restrict v, float* __restrict out, int d) {
  int i = 0;
  for (; i + 8 <= d; i += 8)
    for (int l = 0; l < 8; ++l) out[i + l] = std::fma(w, v[i + l], out[i + l]);
  for (; i < d; ++i) out[i] = std::fma(w, v[i], out[i]);
}

}  // namespace

NERRIN_VECTOR_CLONES float dot(const float* a, const float* b, int d) { return dot_of(a, b, d); }

NERRIN_VECTOR_CLONES void add_scaled(float w, const float* v, float* out, int d) { add_scaled_of(w, v, out, d); }

NERRIN_VECTOR_CLONES void dots_with_rows(const float* q, int heads, const float* rows, int n, int d, float* out,
                                         int out_stride) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < heads; ++i)
      out[static_cast<std::size_t>(i) * out_stride + j] =
          dot_of(q + static_cast<std::size_t>(i) * d, rows + static_cast<std::size_t>(j) * d, d);
}

NERRIN_VECTOR_CLONES void add_weighted_rows(const float* w, const float* rows, int n, int d, float* out) {
  for (int j = 0; j < n; ++j) add_scaled_of(w[j], rows + static_cast<std::size_t>(j) * d, out, d);
}

#if defined(__x86_64__)
namespace {
__attribute__((target("avx,f16c"))) void widen_halves_f16c(const _Float16* from, float* to, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(to + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i))));
  for (; i < n; ++i) to[i] = static_cast<float>(from[i]);
}
}  // namespace
#endif

void widen_halves(const _Float16* from, float* to, int n) {
#if defined(__x86_64__)
  static const bool f16c = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
  if (f16c) {
    widen_halves_f16c(from, to, n);
    return;
  }
#endif
  for (int i = 0; i < n; ++i) to[i] = static_cast<float>(from[i]);
}

}  // namespace nerrin::cpu_detail
