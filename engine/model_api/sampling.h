#pragma once

#include <array>
#include <cstdint>

namespace nerrin {

// How one token is drawn from a logits row. The draw is a pure function of the
// logits, these settings and the step, so it repeats on any thread.
struct SamplingParams {
  float temperature = 0.0f;  // 0 or less: greedy
  float top_p = 1.0f;        // 1: no nucleus filter
  int top_k = 0;             // 0: no filter; 1: greedy
  float min_p = 0.0f;        // 0: no filter
  std::uint64_t seed = 0;
};

// Whether these settings draw the largest logit, with no noise.
inline bool is_greedy(const SamplingParams& params) { return params.temperature <= 0.0f || params.top_k == 1; }

// Throws Error naming the first bad setting (temperature, top_p, top_k, min_p).
void validate_sampling(const SamplingParams& params);

// The token id in [0, n) drawn for sampling step `step`.
int sample_token(const float* logits, int n, const SamplingParams& params, int step);

// Index of the first largest value; 0 when n <= 1.
int argmax(const float* values, int n);

// argmax in parts, for a row whose ranges are made on different threads:
// each range's best (largest value that is not NaN, at its first index;
// -0 and +0 alike, as in argmax), merged in any order, gives argmax's index
// over the whole row through argmax_of.
struct BestValue {
  float value = 0.0f;
  int index = -1;  // -1: the range holds only NaNs (or nothing)
};
BestValue best_value(const float* values, int begin, int end);
BestValue merge_best(BestValue a, BestValue b);
// argmax(values, n) from the merged best of all of [0, n).
int argmax_of(const float* values, int n, BestValue best);

// The Philox-4x32 block function with 10 rounds.
std::array<std::uint32_t, 4> philox4x32_10(std::array<std::uint32_t, 4> counter, std::array<std::uint32_t, 2> key);

// Gumbel noise of token `index` at `step`.
float gumbel_noise(std::uint64_t seed, int step, int index);

}  // namespace nerrin
