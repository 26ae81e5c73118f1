#include "engine/model_api/sampling.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "engine/core/error.h"

namespace nerrin {
namespace {

constexpr std::uint32_t kStream = 0x6E657272u;  // "nerr"

// Unsigned key whose order matches the float order.
inline std::uint32_t order_key(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline float uniform_to_gumbel(std::uint32_t word) {
  const float u = (static_cast<float>(word >> 9) + 0.5f) * 0x1p-23f;
  return -std::log(-std::log(u));
}

inline std::array<std::uint32_t, 4> noise_block(std::uint64_t seed, int step, int block) {
  return philox4x32_10({static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(step), kStream, 0},
                       {static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)});
}

// The key of the group of equal keys where the running mass of the sorted
// candidates first reaches `target`, or 0 when it never does.
std::uint32_t top_p_threshold(const float* logits, const std::vector<std::uint32_t>& keys, std::uint32_t floor, float max,
                              double target, std::vector<int>& candidates) {
  candidates.clear();
  for (int i = 0; i < static_cast<int>(keys.size()); ++i)
    if (keys[i] >= floor) candidates.push_back(i);
  const std::size_t total = candidates.size();
  const auto before = [&](int a, int b) { return keys[a] != keys[b] ? keys[a] > keys[b] : a < b; };
  std::size_t prefix = std::min<std::size_t>(64, total);
  for (;;) {
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(prefix), candidates.end(),
                      before);
    double mass = 0;
    bool grow = false;
    std::size_t i = 0;
    while (i < prefix) {
      const std::uint32_t key = keys[candidates[i]];
      std::size_t j = i;
      while (j < prefix && keys[candidates[j]] == key) mass += std::exp(static_cast<double>(logits[candidates[j++]]) - max);
      if (j == prefix && prefix < total && keys[candidates[prefix]] == key) {
        grow = true;  // the group runs past the sorted prefix
        break;
      }
      if (mass >= target) return key;
      i = j;
    }
    if (!grow && prefix == total) return 0;
    prefix = std::min(prefix * 4, total);
  }
}

}  // namespace

std::array<std::uint32_t, 4> philox4x32_10(std::array<std::uint32_t, 4> c, std::array<std::uint32_t, 2> k) {
  for (int round = 0; round < 10; ++round) {
    const std::uint64_t p0 = static_cast<std::uint64_t>(0xD2511F53u) * c[0];
    const std::uint64_t p1 = static_cast<std::uint64_t>(0xCD9E8D57u) * c[2];
    c = {static_cast<std::uint32_t>(p1 >> 32) ^ c[1] ^ k[0], static_cast<std::uint32_t>(p1),
         static_cast<std::uint32_t>(p0 >> 32) ^ c[3] ^ k[1], static_cast<std::uint32_t>(p0)};
    k[0] += 0x9E3779B9u;
    k[1] += 0xBB67AE85u;
  }
  return c;
}

BestValue best_value(const float* values, int begin, int end) {
  int i = begin;
  while (i < end && std::isnan(values[i])) ++i;
  if (i >= end) return {};
  const int at = i + argmax(values + i, end - i);  // from a value that is not NaN
  return {values[at], at};
}

BestValue merge_best(BestValue a, BestValue b) {
  if (a.index < 0) return b;
  if (b.index < 0) return a;
  if (b.value > a.value) return b;
  if (a.value > b.value) return a;
  return a.index < b.index ? a : b;  // equal: the first place holds it
}

int argmax_of(const float* values, int n, BestValue best) {
  if (n <= 1 || std::isnan(values[0]) || best.index < 0) return 0;
  return best.index;
}

float gumbel_noise(std::uint64_t seed, int step, int index) {
  return uniform_to_gumbel(noise_block(seed, step, index / 4)[index % 4]);
}

// The first index of the largest value, NaNs passed over (a NaN first
// wins, since nothing compares greater). One scan keeping the best index
// chains every compare on the last one (about seven cycles a value, a
// sizeable share of a small model's decode step); two scans of independent
// lanes find the same index: the largest value, then its first place.
int argmax(const float* values, int n) {
  if (n <= 1 || std::isnan(values[0])) return 0;
  int i = 0;
  float top = values[0];
#if defined(__SSE2__)
  if (n >= 16) {
    // _mm_max_ps(x, m) keeps m unless x > m, as the scalar rule does.
    __m128 m[4];
    for (int k = 0; k < 4; ++k) m[k] = _mm_set1_ps(top);
    for (; i + 16 <= n; i += 16)
      for (int k = 0; k < 4; ++k) m[k] = _mm_max_ps(_mm_loadu_ps(values + i + 4 * k), m[k]);
    alignas(16) float lanes[16];
    for (int k = 0; k < 4; ++k) _mm_store_ps(lanes + 4 * k, m[k]);
    for (const float v : lanes) top = v > top ? v : top;
  }
#endif
  for (; i < n; ++i) top = values[i] > top ? values[i] : top;
  // The first value equal to the largest (+0 and -0 compare equal, as they
  // do in the scalar rule, which keeps the first of them).
  i = 0;
#if defined(__SSE2__)
  const __m128 want = _mm_set1_ps(top);
  for (; i + 16 <= n; i += 16) {
    int mask = 0;
    for (int k = 0; k < 4; ++k) mask |= _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(values + i + 4 * k), want)) << (4 * k);
    if (mask != 0) return i + std::countr_zero(static_cast<unsigned>(mask));
  }
#endif
  for (; i < n; ++i)
    if (values[i] == top) return i;
  return 0;
}

void validate_sampling(const SamplingParams& p) {
  if (!std::isfinite(p.temperature) || p.temperature < 0)
    fail("nerrin: sampling: temperature must be finite and >= 0");
  if (!std::isfinite(p.top_p) || !(p.top_p > 0) || p.top_p > 1) fail("nerrin: sampling: top_p must be in (0, 1]");
  if (p.top_k < 0) fail("nerrin: sampling: top_k must be >= 0");
  if (!std::isfinite(p.min_p) || p.min_p < 0 || p.min_p > 1) fail("nerrin: sampling: min_p must be in [0, 1]");
}

int sample_token(const float* logits, int n, const SamplingParams& params, int step) {
  if (n <= 0) fail("nerrin: sampling: empty vocabulary");
  if (is_greedy(params)) return argmax(logits, n);
  validate_sampling(params);

  // Scratch kept per thread: sampling allocates only when the vocabulary grows.
  thread_local std::vector<std::uint32_t> keys;
  thread_local std::vector<int> candidates;
  keys.resize(static_cast<std::size_t>(n));
  float max = logits[0];
  for (int i = 0; i < n; ++i) {
    keys[i] = order_key(logits[i]);
    if (logits[i] > max) max = logits[i];
  }
  std::uint32_t threshold = 0;
  if (params.min_p > 0) threshold = order_key(max + std::log(params.min_p));
  if (params.top_k > 0 && params.top_k < n) {
    thread_local std::vector<std::uint32_t> sorted;
    sorted.assign(keys.begin(), keys.end());
    std::nth_element(sorted.begin(), sorted.begin() + (params.top_k - 1), sorted.end(), std::greater<>());
    threshold = std::max(threshold, sorted[params.top_k - 1]);
  }
  if (params.top_p < 1) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(logits[i]) - max);
    threshold = std::max(threshold, top_p_threshold(logits, keys, threshold, max, sum * params.top_p, candidates));
  }

  const float inverse = 1.0f / params.temperature;
  int best = -1;
  float best_score = 0;
  for (int block = 0; block * 4 < n; ++block) {
    const int first = block * 4;
    const int last = std::min(first + 4, n);
    bool any = false;
    for (int i = first; i < last; ++i) any |= keys[i] >= threshold;
    if (!any) continue;
    const auto words = noise_block(params.seed, step, block);
    for (int i = first; i < last; ++i) {
      if (keys[i] < threshold) continue;
      const float score = std::fma(logits[i], inverse, uniform_to_gumbel(words[i - first]));
      if (best < 0 || score > best_score) {
        best = i;
        best_score = score;
      }
    }
  }
  return best;
}

}  // namespace nerrin
