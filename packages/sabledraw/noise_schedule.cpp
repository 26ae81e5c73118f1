/*
 * Builds the table of noise levels once, in the constructor, and answers lookups and step plans
 * from it. Entry 0 is the noise-free state and entry k belongs to training time k, so the table's
 * last index is the largest start that timeSteps() accepts.
 */
#include "packages/sabledraw/noise_schedule.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tolvane::sabledraw {

NoiseSchedule::NoiseSchedule(const DiffusionConfiguration& c) {
  if (c.trainSteps < 1 || c.trainSteps > 100'000)
    throw std::invalid_argument("the noise schedule needs 1 to 100000 training steps");
  // Written as a negated condition so that NaN, which fails every comparison, is refused too.
  if (!(c.betaStart > 0 && c.betaStart < 1 && c.betaEnd > 0 && c.betaEnd < 1))
    throw std::invalid_argument("the noise schedule's betas must lie between 0 and 1");
  const auto n = static_cast<std::size_t>(c.trainSteps);
  const bool scaled = c.betaSchedule == BetaSchedule::scaledLinear;
  const float first = scaled ? std::sqrt(c.betaStart) : c.betaStart;
  const float last = scaled ? std::sqrt(c.betaEnd) : c.betaEnd;
  sigmas_.reserve(n + 1);
  sigmas_.push_back(0.0f);
  float alphaProduct = 1.0f;
  for (std::size_t k = 0; k < n; ++k) {
    // Evenly spaced, both ends included.
    const float fraction = n == 1 ? 0.0f : static_cast<float>(k) / static_cast<float>(n - 1);
    // The scaled schedule is evenly spaced in square roots, which are squared again below.
    float beta = first + (last - first) * fraction;
    if (scaled) beta *= beta;
    alphaProduct *= 1.0f - beta;
    sigmas_.push_back(std::sqrt((1.0f - alphaProduct) / alphaProduct));
  }
}

// The table must not be empty. For {0, 1, 3, 7} at 2.25, a quarter of the way from 3 to 7 gives 4.
float interpolate(const std::vector<float>& table, float x) {
  const float end = static_cast<float>(table.size() - 1);
  x = std::clamp(x, 0.0f, end);
  const auto low = static_cast<std::size_t>(x);
  // At the last entry there is no higher neighbour, so it is paired with itself.
  const std::size_t high = std::min(low + 1, table.size() - 1);
  const float delta = x - static_cast<float>(low);
  return table[low] * (1.0f - delta) + delta * table[high];
}

float NoiseSchedule::sigma(float time) const { return interpolate(sigmas_, time); }

std::vector<std::pair<float, float>> NoiseSchedule::timeSteps(int steps, std::int64_t start) const {
  if (start < 1 || start > maxTime()) throw std::invalid_argument("the schedule's start time is outside the table");
  if (steps < 0) throw std::invalid_argument("a negative step count");
  std::vector<float> times;
  times.reserve(static_cast<std::size_t>(steps) + 1);
  for (int k = 0; k <= steps; ++k) {
    // Zero steps would divide by zero.
    const float value = steps == 0 ? static_cast<float>(start)
                                   : (1.0f - static_cast<float>(k) / static_cast<float>(steps)) *
                                         static_cast<float>(start);
    times.push_back(std::trunc(value));
  }
  std::vector<std::pair<float, float>> pairs;
  for (int k = 0; k < steps; ++k) pairs.emplace_back(times[k], times[k + 1]);
  return pairs;
}

}  // namespace tolvane::sabledraw
