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

#if defined(__x86_64__)
namespace {

// Eight rows at a time against one query: eight independent chains of
// multiply-adds instead of one whose latency bounds a lone dot product, and
// one shared reduction. Lane l of each sum holds what dot_of's lanes[l]
// holds; adding the halves, then two pairwise additions, forms exactly its
// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)), so every score is
// dot()'s bit for bit. Needs d a multiple of 8.
__attribute__((target("avx2,fma"))) void dots_with_rows_avx2(const float* q, int heads, const float* rows, int n,
                                                             int d, float* out, int out_stride) {
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const float* r = rows + static_cast<std::size_t>(j) * d;
    for (int i = 0; i < heads; ++i) {
      const float* qi = q + static_cast<std::size_t>(i) * d;
      __m256 a[8];
      for (int k = 0; k < 8; ++k) a[k] = _mm256_setzero_ps();
      for (int at = 0; at < d; at += 8) {
        const __m256 qv = _mm256_loadu_ps(qi + at);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) a[k] = _mm256_fmadd_ps(qv, _mm256_loadu_ps(r + static_cast<std::size_t>(k) * d + at), a[k]);
      }
      // Row k's (l, l + 4) pairs in the half of b[k / 2] that k % 2 picks.
      __m256 b[4];
      for (int k = 0; k < 4; ++k)
        b[k] = _mm256_add_ps(_mm256_permute2f128_ps(a[2 * k], a[2 * k + 1], 0x20),
                             _mm256_permute2f128_ps(a[2 * k], a[2 * k + 1], 0x31));
      // Rows 0 2 4 6 in the low half, 1 3 5 7 in the high one.
      const __m256 sums = _mm256_hadd_ps(_mm256_hadd_ps(b[0], b[1]), _mm256_hadd_ps(b[2], b[3]));
      _mm256_storeu_ps(out + static_cast<std::size_t>(i) * out_stride + j,
                       _mm256_permutevar8x32_ps(sums, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
    }
  }
  for (; j < n; ++j)
    for (int i = 0; i < heads; ++i)
      out[static_cast<std::size_t>(i) * out_stride + j] =
          dot_of(q + static_cast<std::size_t>(i) * d, rows + static_cast<std::size_t>(j) * d, d);
}

}  // namespace
#endif

NERRIN_VECTOR_CLONES void dots_with_rows_portable(const float* q, int heads, const float* rows, int n, int d,
                                                  float* out, int out_stride) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < heads; ++i)
      out[static_cast<std::size_t>(i) * out_stride + j] =
          dot_of(q + static_cast<std::size_t>(i) * d, rows + static_cast<std::size_t>(j) * d, d);
}

void dots_with_rows(const float* q, int heads, const float* rows, int n, int d, float* out, int out_stride) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (avx2 && d % 8 == 0) {
    dots_with_rows_avx2(q, heads, rows, n, d, out, out_stride);
    return;
  }
#endif
  dots_with_rows_portable(q, heads, rows, n, d, out, out_stride);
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
