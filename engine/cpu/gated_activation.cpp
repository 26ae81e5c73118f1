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

bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return avx2;
}
#endif

}  // namespace

void silu_gated(float* gate, const float* up, std::size_t count) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2()) {
    silu_gated_avx2(gate, up, count);
    return;
  }
#endif
  for (std::size_t i = 0; i < count; ++i)
    gate[i] = up[i] * (gate[i] / (1.0f + exp_rounded(-static_cast<double>(gate[i]))));
}

}  // namespace nerrin::cpu_detail
