#include "engine/cpu/block_weights.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/cpu/row_kernels.h"

namespace nerrin::cpu_detail {
namespace {

// e^x = 2^k * e^r with k = round(x / ln 2) and |r| <= ln 2 / 2; e^r from
// its Taylor series to r^7 (the first term left out is below 2^-27). ln 2 is
// split in two so that r keeps its low bits.
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2High = 0.693359375f;  // few bits, so k * kLn2High is exact
constexpr float kLn2Low = -2.12194440e-4f;
constexpr float kLowest = -87.3f;  // e^x is below the smallest normal float here
constexpr float kTerms[] = {1.0f / 5040, 1.0f / 720, 1.0f / 120, 1.0f / 24, 1.0f / 6, 0.5f, 1.0f, 1.0f};

float exp_one(float x) {
  if (!(x >= kLowest)) return std::isnan(x) ? x : 0.0f;
  const float k = std::nearbyint(x * kLog2e);
  float r = std::fma(k, -kLn2High, x);
  r = std::fma(k, -kLn2Low, r);
  float p = kTerms[0];
  for (int i = 1; i < 8; ++i) p = std::fma(p, r, kTerms[i]);
  const auto two_k = std::bit_cast<float>(static_cast<std::uint32_t>(static_cast<int>(k) + 127) << 23);
  return p * two_k;
}

BlockWeights block_weights_portable(float* s, int lo, int hi, float scale, float cap) {
  float m = -std::numeric_limits<float>::infinity();
  for (int j = lo; j <= hi; ++j) {
    s[j] *= scale;
    if (cap > 0) s[j] = cap * std::tanh(s[j] / cap);
    m = std::max(m, s[j]);
  }
  float lanes[8] = {};
  for (int j = lo & ~7; j < ((hi + 8) & ~7); ++j) {
    s[j] = j >= lo && j <= hi ? exp_one(s[j] - m) : 0.0f;
    lanes[j & 7] += s[j];
  }
  const float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  return {m, sum};
}

#if defined(__x86_64__)
// e^x for N vectors at once, step by step across them: one exponential is a
// chain of dependent multiply-adds that the CPU cannot overlap with the next
// one on its own, so N chains go side by side. Every lane is computed alone,
// so N changes no result.
template <int N>
__attribute__((target("avx2,fma"))) inline void exp_lanes(const __m256 (&x)[N], __m256 (&e)[N]) {
  __m256 k[N], r[N], p[N];
#pragma GCC unroll 4
  for (int v = 0; v < N; ++v)
    k[v] = _mm256_round_ps(_mm256_mul_ps(x[v], _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
#pragma GCC unroll 4
  for (int v = 0; v < N; ++v) r[v] = _mm256_fmadd_ps(k[v], _mm256_set1_ps(-kLn2High), x[v]);
#pragma GCC unroll 4
  for (int v = 0; v < N; ++v) r[v] = _mm256_fmadd_ps(k[v], _mm256_set1_ps(-kLn2Low), r[v]);
#pragma GCC unroll 4
  for (int v = 0; v < N; ++v) p[v] = _mm256_fmadd_ps(_mm256_set1_ps(kTerms[0]), r[v], _mm256_set1_ps(kTerms[1]));
#pragma GCC unroll 8
  for (int i = 2; i < 8; ++i)
#pragma GCC unroll 4
    for (int v = 0; v < N; ++v) p[v] = _mm256_fmadd_ps(p[v], r[v], _mm256_set1_ps(kTerms[i]));
#pragma GCC unroll 4
  for (int v = 0; v < N; ++v) {
    // Lanes below kLowest have a k whose power of two is not a float: they
    // are masked to 0, so what is computed for them does not matter.
    const __m256i power = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k[v]), _mm256_set1_epi32(127)), 23);
    const __m256 keep = _mm256_cmp_ps(x[v], _mm256_set1_ps(kLowest), _CMP_GE_OQ);
    const __m256 nan = _mm256_cmp_ps(x[v], x[v], _CMP_UNORD_Q);
    e[v] = _mm256_blendv_ps(_mm256_and_ps(_mm256_mul_ps(p[v], _mm256_castsi256_ps(power)), keep), x[v], nan);
  }
}

// Exponentials side by side: more would not fit the vector registers.
constexpr int kSideBySide = 4;

__attribute__((target("avx2,fma"))) void exp_nonpositive_avx2(const float* x, float* out, int n) {
  int i = 0;
  for (; i + 8 * kSideBySide <= n; i += 8 * kSideBySide) {
    __m256 v[kSideBySide], e[kSideBySide];
#pragma GCC unroll 4
    for (int k = 0; k < kSideBySide; ++k) v[k] = _mm256_loadu_ps(x + i + 8 * k);
    exp_lanes(v, e);
#pragma GCC unroll 4
    for (int k = 0; k < kSideBySide; ++k) _mm256_storeu_ps(out + i + 8 * k, e[k]);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 v[1] = {_mm256_loadu_ps(x + i)}, e[1];
    exp_lanes(v, e);
    _mm256_storeu_ps(out + i, e[0]);
  }
  for (; i < n; ++i) out[i] = exp_one(x[i]);
}

// Lanes of the group starting at `base` that lie in [lo, hi].
__attribute__((target("avx2,fma"))) inline __m256 lanes_within(int base, int lo, int hi) {
  const __m256i index = _mm256_add_epi32(_mm256_set1_epi32(base), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i above = _mm256_cmpgt_epi32(_mm256_set1_epi32(lo), index);  // index < lo
  const __m256i below = _mm256_cmpgt_epi32(index, _mm256_set1_epi32(hi));  // index > hi
  return _mm256_castsi256_ps(_mm256_xor_si256(_mm256_or_si256(above, below), _mm256_set1_epi32(-1)));
}

__attribute__((target("avx2,fma"))) BlockWeights block_weights_avx2(float* s, int lo, int hi, float scale, float cap) {
  const int begin = lo & ~7;
  const int end = (hi + 8) & ~7;
  // The tangent cap has no vector form here; models that cap are few.
  if (cap > 0)
    for (int j = lo; j <= hi; ++j) s[j] = cap * std::tanh(s[j] * scale / cap);
  const __m256 times = _mm256_set1_ps(cap > 0 ? 1.0f : scale);
  const __m256 lowest = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  // Only the first and the last group can reach outside [lo, hi]: their
  // masks are worked out once, every group between takes all its lanes.
  const __m256 first_in = lanes_within(begin, lo, hi);
  const __m256 last_in = lanes_within(end - 8, lo, hi);
  const __m256 all_in = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  const auto in_at = [&](int j) __attribute__((target("avx2,fma"))) {
    return j == begin ? first_in : j == end - 8 ? last_in : all_in;
  };
  __m256 top = lowest;
  for (int j = begin; j < end; j += 8)
    top = _mm256_max_ps(top, _mm256_blendv_ps(lowest, _mm256_mul_ps(_mm256_loadu_ps(s + j), times), in_at(j)));
  __m128 half = _mm_max_ps(_mm256_castps256_ps128(top), _mm256_extractf128_ps(top, 1));
  half = _mm_max_ps(half, _mm_movehl_ps(half, half));
  half = _mm_max_ss(half, _mm_movehdup_ps(half));
  const float m = _mm_cvtss_f32(half);
  const __m256 vm = _mm256_set1_ps(m);
  __m256 lanes = _mm256_setzero_ps();
  // The scaled scores are formed again here, one multiply each, rather than
  // stored by the first pass and read back.
  const auto weigh = [&]<int N>(int j) __attribute__((target("avx2,fma"))) {
    __m256 v[N], e[N];
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) v[k] = _mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(s + j + 8 * k), times), vm);
    exp_lanes(v, e);
#pragma GCC unroll 4
    for (int k = 0; k < N; ++k) {
      e[k] = _mm256_and_ps(e[k], in_at(j + 8 * k));
      _mm256_storeu_ps(s + j + 8 * k, e[k]);
      lanes = _mm256_add_ps(lanes, e[k]);
    }
  };
  int j = begin;
  for (; j + 8 * kSideBySide <= end; j += 8 * kSideBySide) weigh.template operator()<kSideBySide>(j);
  for (; j < end; j += 8) weigh.template operator()<1>(j);
  // ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)), as the portable form.
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(lanes), _mm256_extractf128_ps(lanes, 1));
  float p[4];
  _mm_storeu_ps(p, pairs);
  return {m, (p[0] + p[1]) + (p[2] + p[3])};
}
#endif

}  // namespace

void exp_nonpositive(const float* x, float* out, int n) {
#if defined(__x86_64__)
  if (has_avx2_fma()) {
    exp_nonpositive_avx2(x, out, n);
    return;
  }
#endif
  for (int i = 0; i < n; ++i) out[i] = exp_one(x[i]);
}

BlockWeights block_weights(float* s, int lo, int hi, float scale, float cap) {
#if defined(__x86_64__)
  if (has_avx2_fma()) return block_weights_avx2(s, lo, hi, scale, cap);
#endif
  return block_weights_portable(s, lo, hi, scale, cap);
}

}  // namespace nerrin::cpu_detail
