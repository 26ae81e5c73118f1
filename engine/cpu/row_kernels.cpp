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

// Keeps a loaded vector in a register: otherwise the compiler folds the load
// into each multiply-add that uses it, and this CPU issues fewer 256-bit
// loads than multiply-adds per cycle.
__attribute__((target("avx2"))) inline __m256 in_register(__m256 v) {
  asm("" : "+x"(v));
  return v;
}

// Lane l of each a[k] holds what dot_of's lanes[l] holds for sum k; adding
// the halves, then two pairwise additions, forms exactly its
// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)). Returns the eight
// sums in the order of a.
__attribute__((target("avx2,fma"))) inline __m256 eight_sums(const __m256 (&a)[8]) {
  // Sum k's (l, l + 4) pairs in the half of b[k / 2] that k % 2 picks.
  __m256 b[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k)
    b[k] = _mm256_add_ps(_mm256_permute2f128_ps(a[2 * k], a[2 * k + 1], 0x20),
                         _mm256_permute2f128_ps(a[2 * k], a[2 * k + 1], 0x31));
  // Sums 0 2 4 6 in the low half, 1 3 5 7 in the high one.
  const __m256 sums = _mm256_hadd_ps(_mm256_hadd_ps(b[0], b[1]), _mm256_hadd_ps(b[2], b[3]));
  return _mm256_permutevar8x32_ps(sums, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Eight independent chains of multiply-adds instead of one whose latency
// bounds a lone dot product, and one shared reduction, so every score is
// dot()'s bit for bit. Two queries against four rows load six vectors per
// eight multiply-adds, where one query against eight rows loads nine; a
// last odd query takes eight rows alone. Needs d a multiple of 8.
__attribute__((target("avx2,fma"))) void dots_with_rows_avx2(const float* q, int heads, const float* rows,
                                                             std::size_t row_stride, int n, int d, float* out,
                                                             int out_stride) {
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const float* r = rows + static_cast<std::size_t>(j) * row_stride;
    int i = 0;
    for (; i + 2 <= heads; i += 2) {
      const float* q0 = q + static_cast<std::size_t>(i) * d;
      const float* q1 = q0 + d;
      for (int half = 0; half < 8; half += 4) {
        const float* rh = r + static_cast<std::size_t>(half) * row_stride;
        __m256 a[8] = {};
        for (int at = 0; at < d; at += 8) {
          const __m256 v0 = _mm256_loadu_ps(q0 + at);
          const __m256 v1 = _mm256_loadu_ps(q1 + at);
#pragma GCC unroll 4
          for (int k = 0; k < 4; ++k) {
            const __m256 row = in_register(_mm256_loadu_ps(rh + static_cast<std::size_t>(k) * row_stride + at));
            a[k] = _mm256_fmadd_ps(v0, row, a[k]);
            a[4 + k] = _mm256_fmadd_ps(v1, row, a[4 + k]);
          }
        }
        const __m256 sums = eight_sums(a);
        _mm_storeu_ps(out + static_cast<std::size_t>(i) * out_stride + j + half, _mm256_castps256_ps128(sums));
        _mm_storeu_ps(out + static_cast<std::size_t>(i + 1) * out_stride + j + half, _mm256_extractf128_ps(sums, 1));
      }
    }
    if (i < heads) {
      const float* qi = q + static_cast<std::size_t>(i) * d;
      __m256 a[8] = {};
      for (int at = 0; at < d; at += 8) {
        const __m256 qv = _mm256_loadu_ps(qi + at);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
          a[k] = _mm256_fmadd_ps(qv, _mm256_loadu_ps(r + static_cast<std::size_t>(k) * row_stride + at), a[k]);
      }
      _mm256_storeu_ps(out + static_cast<std::size_t>(i) * out_stride + j, eight_sums(a));
    }
  }
  for (; j < n; ++j)
    for (int i = 0; i < heads; ++i)
      out[static_cast<std::size_t>(i) * out_stride + j] =
          dot_of(q + static_cast<std::size_t>(i) * d, rows + static_cast<std::size_t>(j) * row_stride, d);
}

// V vectors of eight outputs stay in registers while every row adds into
// them: one fused multiply-add per number in row order, as add_scaled, but
// without storing and reloading the outputs after each row.
template <int V>
__attribute__((target("avx2,fma"))) inline void weighted_rows_slice(const float* w, const float* rows,
                                                                     std::size_t row_stride, int n, float* out) {
  __m256 acc[V];
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) acc[v] = _mm256_loadu_ps(out + 8 * v);
  for (int j = 0; j < n; ++j) {
    const __m256 wj = _mm256_broadcast_ss(w + j);
    const float* r = rows + static_cast<std::size_t>(j) * row_stride;
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) acc[v] = _mm256_fmadd_ps(wj, _mm256_loadu_ps(r + 8 * v), acc[v]);
  }
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) _mm256_storeu_ps(out + 8 * v, acc[v]);
}

// Needs d a multiple of 8; slices of up to 64 outputs keep 8 accumulators.
__attribute__((target("avx2,fma"))) void add_weighted_rows_avx2(const float* w, const float* rows,
                                                                std::size_t row_stride, int n, int d, float* out) {
  int at = 0;
  for (; at + 64 <= d; at += 64) weighted_rows_slice<8>(w, rows + at, row_stride, n, out + at);
  switch ((d - at) / 8) {
    case 7: weighted_rows_slice<7>(w, rows + at, row_stride, n, out + at); break;
    case 6: weighted_rows_slice<6>(w, rows + at, row_stride, n, out + at); break;
    case 5: weighted_rows_slice<5>(w, rows + at, row_stride, n, out + at); break;
    case 4: weighted_rows_slice<4>(w, rows + at, row_stride, n, out + at); break;
    case 3: weighted_rows_slice<3>(w, rows + at, row_stride, n, out + at); break;
    case 2: weighted_rows_slice<2>(w, rows + at, row_stride, n, out + at); break;
    case 1: weighted_rows_slice<1>(w, rows + at, row_stride, n, out + at); break;
    default: break;
  }
}

// Two weight rows over the same rows: each row loaded once for both
// outputs (six loads per eight multiply-adds instead of nine), each output
// still one fused multiply-add per row in order.
template <int V>
__attribute__((target("avx2,fma"))) inline void weighted_pair_slice(const float* w0, const float* w1,
                                                                     const float* rows, std::size_t row_stride, int n,
                                                                     float* out0, float* out1) {
  __m256 a0[V], a1[V];
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    a0[v] = _mm256_loadu_ps(out0 + 8 * v);
    a1[v] = _mm256_loadu_ps(out1 + 8 * v);
  }
  for (int j = 0; j < n; ++j) {
    const __m256 x0 = _mm256_broadcast_ss(w0 + j);
    const __m256 x1 = _mm256_broadcast_ss(w1 + j);
    const float* r = rows + static_cast<std::size_t>(j) * row_stride;
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) {
      const __m256 row = in_register(_mm256_loadu_ps(r + 8 * v));
      a0[v] = _mm256_fmadd_ps(x0, row, a0[v]);
      a1[v] = _mm256_fmadd_ps(x1, row, a1[v]);
    }
  }
#pragma GCC unroll 4
  for (int v = 0; v < V; ++v) {
    _mm256_storeu_ps(out0 + 8 * v, a0[v]);
    _mm256_storeu_ps(out1 + 8 * v, a1[v]);
  }
}

__attribute__((target("avx2,fma"))) void add_weighted_row_pair_avx2(const float* w0, const float* w1,
                                                                    const float* rows, std::size_t row_stride, int n,
                                                                    int d, float* out0, float* out1) {
  int at = 0;
  for (; at + 32 <= d; at += 32) weighted_pair_slice<4>(w0, w1, rows + at, row_stride, n, out0 + at, out1 + at);
  switch ((d - at) / 8) {
    case 3: weighted_pair_slice<3>(w0, w1, rows + at, row_stride, n, out0 + at, out1 + at); break;
    case 2: weighted_pair_slice<2>(w0, w1, rows + at, row_stride, n, out0 + at, out1 + at); break;
    case 1: weighted_pair_slice<1>(w0, w1, rows + at, row_stride, n, out0 + at, out1 + at); break;
    default: break;
  }
}

}  // namespace
#endif

NERRIN_VECTOR_CLONES void dots_with_rows_portable(const float* q, int heads, const float* rows,
                                                  std::size_t row_stride, int n, int d, float* out, int out_stride) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < heads; ++i)
      out[static_cast<std::size_t>(i) * out_stride + j] =
          dot_of(q + static_cast<std::size_t>(i) * d, rows + static_cast<std::size_t>(j) * row_stride, d);
}

NERRIN_VECTOR_CLONES void add_weighted_rows_portable(const float* w, const float* rows, std::size_t row_stride, int n,
                                                     int d, float* out) {
  for (int j = 0; j < n; ++j) add_scaled_of(w[j], rows + static_cast<std::size_t>(j) * row_stride, out, d);
}

#if defined(__x86_64__)
bool has_avx2_fma() {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return avx2;
}
#endif

void dots_with_rows(const float* q, int heads, const float* rows, std::size_t row_stride, int n, int d, float* out,
                    int out_stride) {
#if defined(__x86_64__)
  if (has_avx2_fma() && d % 8 == 0) {
    dots_with_rows_avx2(q, heads, rows, row_stride, n, d, out, out_stride);
    return;
  }
#endif
  dots_with_rows_portable(q, heads, rows, row_stride, n, d, out, out_stride);
}

void dots_with_rows(const float* q, int heads, const float* rows, int n, int d, float* out, int out_stride) {
  dots_with_rows(q, heads, rows, static_cast<std::size_t>(d), n, d, out, out_stride);
}

void add_weighted_rows(const float* w, const float* rows, std::size_t row_stride, int n, int d, float* out) {
#if defined(__x86_64__)
  if (has_avx2_fma() && d % 8 == 0) {
    add_weighted_rows_avx2(w, rows, row_stride, n, d, out);
    return;
  }
#endif
  add_weighted_rows_portable(w, rows, row_stride, n, d, out);
}

void add_weighted_rows(const float* w, const float* rows, int n, int d, float* out) {
  add_weighted_rows(w, rows, static_cast<std::size_t>(d), n, d, out);
}

void add_weighted_row_pair(const float* w0, const float* w1, const float* rows, std::size_t row_stride, int n, int d,
                           float* out0, float* out1) {
#if defined(__x86_64__)
  if (has_avx2_fma() && d % 8 == 0) {
    add_weighted_row_pair_avx2(w0, w1, rows, row_stride, n, d, out0, out1);
    return;
  }
#endif
  add_weighted_rows_portable(w0, rows, row_stride, n, d, out0);
  add_weighted_rows_portable(w1, rows, row_stride, n, d, out1);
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
