// The discrete noise schedule a generation walks: the noise level (sigma) of
// every training time, lookups at fractional times, and the pairs of times
// the sampler visits. Plain numbers in 32-bit float; the sampler steps that
// move latents live with the networks.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "packages/sabledraw/configuration.h"

namespace tolvane::sabledraw {

class NoiseSchedule {
 public:
  // Throws std::invalid_argument for fewer than one training step or betas
  // outside (0, 1).
  explicit NoiseSchedule(const DiffusionConfiguration& configuration);

  // trainSteps + 1 entries; entry 0 is 0 and the entries grow.
  const std::vector<float>& sigmas() const { return sigmas_; }
  std::int64_t maxTime() const { return static_cast<std::int64_t>(sigmas_.size()) - 1; }

  // Piecewise-linear lookup at a time in [0, maxTime()]; times outside are
  // clamped to the table.
  float sigma(float time) const;

  // `steps` + 1 whole times from `start` down to 0, each (1 - k / steps) x
  // start truncated toward zero in 32-bit float, as (t, tPrev) pairs. Empty
  // for zero steps. `start` must lie in [1, maxTime()] (std::invalid_argument).
  std::vector<std::pair<float, float>> timeSteps(int steps, std::int64_t start) const;
  std::vector<std::pair<float, float>> timeSteps(int steps) const { return timeSteps(steps, maxTime()); }

 private:
  std::vector<float> sigmas_;
};

// Piecewise-linear lookup of `table` at the fractional position `x`
// (clamped to the table).
float interpolate(const std::vector<float>& table, float x);

}  // namespace tolvane::sabledraw
