#include "engine/cpu/gated_activation.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nerrin::cpu_detail {
namespace {

// exp(t) = 2^n * exp(r), r = t - n ln 2 in [-ln2/2, ln2/2]; ln 2 split in
// two so that r is exact to double precision. Degree 10 leaves a relative
// error near 1e-13, far below a float's rounding. t is clamped first: past
// +-150 the float result is infinity or zero whatever the exact value, and a
// NaN becomes the low end (the gate's NaN still reaches the result through
// the division).
constexpr double kInvLn2 = 1.4426950408889634;
constexpr double kLn2Hi = 0.6931471805599453;
constexpr double kLn2Lo = 2.3190468138462996e-17;
constexpr double kLimit = 150.0;
constexpr double kTaylor[] = {1.0,
                              1.0,
                              1.0 / 2,
                              1.0 / 6,
                              1.0 / 24,
                              1.0 / 120,
                              1.0 / 720,
                              1.0 / 5040,
                              1.0 / 40320,
                              1.0 / 362880,
                              1.0 / 3628800};
constexpr int kDegree = 10;

float exp_rounded(double t) {
  t = t > -kLimit ? t : -kLimit;
  t = t < kLimit ? t : kLimit;
  const double n = std::nearbyint(t * kInvLn2);
  const double r = std::fma(-n, kLn2Lo, std::fma(-n, kLn2Hi, t));
  double p = kTaylor[kDegree];
  for (int k = kDegree - 1; k >= 0; --k) p = std::fma(p, r, kTaylor[k]);
  const std::uint64_t bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(n) + 1023) << 52;
  double scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return static_cast<float>(p * scale);
}

#if defined(__x86_64__) && defined(__GNUC__)
// exp_rounded for N vectors of four at once, step by step across them: one
// exponential alone is a chain of a dozen dependent multiply-adds, so only
// several side by side keep the vector units busy.
template <int N>
__attribute__((target("avx2,fma"))) inline void exp_lanes(__m256d (&t)[N], __m128 (&out)[N]) {
  __m256d n[N], r[N], p[N];
  for (int i = 0; i < N; ++i) {
    t[i] = _mm256_min_pd(_mm256_max_pd(t[i], _mm256_set1_pd(-kLimit)), _mm256_set1_pd(kLimit));
    n[i] = _mm256_round_pd(_mm256_mul_pd(t[i], _mm256_set1_pd(kInvLn2)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d minus = _mm256_sub_pd(_mm256_setzero_pd(), n[i]);
    r[i] = _mm256_fmadd_pd(minus, _mm256_set1_pd(kLn2Lo), _mm256_fmadd_pd(minus, _mm256_set1_pd(kLn2Hi), t[i]));
    p[i] = _mm256_set1_pd(kTaylor[kDegree]);
  }
  for (int k = kDegree - 1; k >= 0; --k)
    for (int i = 0; i < N; ++i) p[i] = _mm256_fmadd_pd(p[i], r[i], _mm256_set1_pd(kTaylor[k]));
  for (int i = 0; i < N; ++i) {
    const __m256i e = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(n[i])), _mm256_set1_epi64x(1023));
    out[i] = _mm256_cvtpd_ps(_mm256_mul_pd(p[i], _mm256_castsi256_pd(_mm256_slli_epi64(e, 52))));
  }
}

// N vectors of eight cells from gate + i.
template <int N>
__attribute__((target("avx2,fma"))) inline void silu_gated_eights(float* gate, const float* up) {
  __m256 g[N];
  __m256d t[2 * N];
  __m128 e[2 * N];
  for (int j = 0; j < N; ++j) {
    g[j] = _mm256_loadu_ps(gate + 8 * j);
    t[2 * j] = _mm256_sub_pd(_mm256_setzero_pd(), _mm256_cvtps_pd(_mm256_castps256_ps128(g[j])));
    t[2 * j + 1] = _mm256_sub_pd(_mm256_setzero_pd(), _mm256_cvtps_pd(_mm256_extractf128_ps(g[j], 1)));
  }
  exp_lanes<2 * N>(t, e);
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int j = 0; j < N; ++j) {
    const __m256 ej = _mm256_set_m128(e[2 * j + 1], e[2 * j]);
    _mm256_storeu_ps(gate + 8 * j, _mm256_mul_ps(_mm256_loadu_ps(up + 8 * j), _mm256_div_ps(g[j], _mm256_add_ps(one, ej))));
  }
}

constexpr int kSideBySide = 4;

__attribute__((target("avx2,fma"))) void silu_gated_avx2(float* gate, const float* up, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 * kSideBySide <= count; i += 8 * kSideBySide) silu_gated_eights<kSideBySide>(gate + i, up + i);
  for (; i + 8 <= count; i += 8) silu_gated_eights<1>(gate + i, up + i);
  for (; i < count; ++i) gate[i] = up[i] * (gate[i] / (1.0f + exp_rounded(-static_cast<double>(gate[i]))));
}

// GCC 12 reports the undefined operands inside its own AVX-512 intrinsics
// (the upper half of a widened register, say) as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The same steps eight doubles to a vector: each lane's operations and
// their order are exp_lanes', so every cell keeps its bits and the
// exponentials (most of a prompt's activation) cost half the instructions.
template <int N>
__attribute__((target("avx512f"))) inline void exp_lanes16(__m512d (&t)[N], __m256 (&out)[N]) {
  __m512d n[N], r[N], p[N];
  for (int i = 0; i < N; ++i) {
    t[i] = _mm512_min_pd(_mm512_max_pd(t[i], _mm512_set1_pd(-kLimit)), _mm512_set1_pd(kLimit));
    n[i] = _mm512_roundscale_pd(_mm512_mul_pd(t[i], _mm512_set1_pd(kInvLn2)),
                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512d minus = _mm512_sub_pd(_mm512_setzero_pd(), n[i]);
    r[i] = _mm512_fmadd_pd(minus, _mm512_set1_pd(kLn2Lo), _mm512_fmadd_pd(minus, _mm512_set1_pd(kLn2Hi), t[i]));
    p[i] = _mm512_set1_pd(kTaylor[kDegree]);
  }
  for (int k = kDegree - 1; k >= 0; --k)
    for (int i = 0; i < N; ++i) p[i] = _mm512_fmadd_pd(p[i], r[i], _mm512_set1_pd(kTaylor[k]));
  for (int i = 0; i < N; ++i) {
    const __m512i e = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_cvtpd_epi32(n[i])), _mm512_set1_epi64(1023));
    out[i] = _mm512_cvtpd_ps(_mm512_mul_pd(p[i], _mm512_castsi512_pd(_mm512_slli_epi64(e, 52))));
  }
}

// N vectors of sixteen cells from gate + i.
template <int N>
__attribute__((target("avx512f"))) inline void silu_gated_sixteens(float* gate, const float* up) {
  __m512 g[N];
  __m512d t[2 * N];
  __m256 e[2 * N];
  for (int j = 0; j < N; ++j) {
    g[j] = _mm512_loadu_ps(gate + 16 * j);
    t[2 * j] = _mm512_sub_pd(_mm512_setzero_pd(), _mm512_cvtps_pd(_mm512_castps512_ps256(g[j])));
    t[2 * j + 1] = _mm512_sub_pd(_mm512_setzero_pd(),
                                 _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(g[j]), 1))));
  }
  exp_lanes16<2 * N>(t, e);
  const __m512 one = _mm512_set1_ps(1.0f);
  for (int j = 0; j < N; ++j) {
    const __m512 ej = _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(e[2 * j])), _mm256_castps_pd(e[2 * j + 1]), 1));
    _mm512_storeu_ps(gate + 16 * j,
                     _mm512_mul_ps(_mm512_loadu_ps(up + 16 * j), _mm512_div_ps(g[j], _mm512_add_ps(one, ej))));
  }
}

__attribute__((target("avx512f,avx2,fma"))) void silu_gated_avx512(float* gate, const float* up, std::size_t count) {
  std::size_t i = 0;
  for (; i + 16 * kSideBySide <= count; i += 16 * kSideBySide) silu_gated_sixteens<kSideBySide>(gate + i, up + i);
  for (; i + 16 <= count; i += 16) silu_gated_sixteens<1>(gate + i, up + i);
  silu_gated_avx2(gate + i, up + i, count - i);
}
#pragma GCC diagnostic pop

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return avx2;
}

bool has_avx512() {
  static const bool avx512 = has_avx2() && __builtin_cpu_supports("avx512f");
  return avx512;
}
#endif

}  // namespace

void silu_gated(float* gate, const float* up, std::size_t count) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx512()) {
    silu_gated_avx512(gate, up, count);
    return;
  }
  if (has_avx2()) {
    silu_gated_avx2(gate, up, count);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i)
    gate[i] = up[i] * (gate[i] / (1.0f + exp_rounded(-static_cast<double>(gate[i]))));
}

}  // namespace nerrin::cpu_detail
