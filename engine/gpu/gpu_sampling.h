#pragma once

#include <cstdint>

#include "engine/gpu/gpu_device.h"
#include "engine/model_api/sampling.h"

namespace nerrin::gpu {

// Records the choice of one token from row `row` of `logits` (vocab floats
// per row) into the open pass: the largest logit for greedy settings, else
// the CPU sampler's seeded draw at `step`. The id goes to token[0] and to
// history[step]. The settings must have passed validate_sampling.
void record_sample(GpuDevice& device, const Buffer& logits, std::uint32_t row, std::uint32_t vocab,
                   const SamplingParams& params, int step, const Buffer& token, const Buffer& history);

}  // namespace nerrin::gpu
