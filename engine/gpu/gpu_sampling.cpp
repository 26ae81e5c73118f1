/*
 * Records the choice of one token from a row of logits, by argmax or by sampling, and offers a
 * host entry that runs this over whole rows and a range of steps. The recording half needs a pass
 * already begun and leaves submitting to the caller. The host half opens its own device, submits
 * once per choice and reads each result from the history slot of its step.
 */
#include "engine/gpu/gpu_sampling.h"

#include <cmath>
#include <limits>
#include <vector>

#include "engine/core/error.h"
#include "engine/gpu/gpu_backend.h"

namespace nerrin::gpu {

void record_sample(GpuDevice& device, const Buffer& logits, std::uint32_t row, std::uint32_t vocab,
                   const SamplingParams& params, int step, const Buffer& token, const Buffer& history) {
  if (is_greedy(params)) {
    const ArgmaxVocabPush push{vocab, static_cast<std::uint32_t>(step), row};
    device.dispatch(device.kernel(kArgmaxVocabKernel), {{&logits}, {&token}, {&history}}, push, 1);
    return;
  }
  // Worked out on the host in single precision, as the CPU sampler does.
  const SampleVocabPush push{vocab,
         static_cast<std::uint32_t>(step),
         1.0f / params.temperature,
         params.top_p,
         static_cast<std::uint32_t>(params.top_k),
         params.min_p > 0 ? std::log(params.min_p) : -std::numeric_limits<float>::infinity(),
         static_cast<std::uint32_t>(params.seed),
         static_cast<std::uint32_t>(params.seed >> 32),
         row};
  // min_p travels as its natural log, 0.05 as about -3.0, and zero as minus infinity, below every
  // finite log. The 64-bit seed goes as low word, then high.
  device.dispatch(device.kernel(kSampleVocabKernel), {{&logits}, {&token}, {&history}}, push, 1);
}

}  // namespace nerrin::gpu

namespace nerrin {

// Results run row by row, steps within each: row r, step s lands at r * count + (s - step).
std::vector<int> metal_sample_rows(const std::vector<float>& logits, int vocab, const SamplingParams& params, int step,
                                   int count) {
  validate_sampling(params);
  // Testing vocab first keeps the remainder from dividing by zero.
  if (vocab < 1 || logits.empty() || logits.size() % static_cast<std::size_t>(vocab) != 0)
    fail("nerrin: metal sample: logits are not whole rows");
  // Subtracting from the maximum avoids overflowing step + count.
  if (step < 0 || count < 1 || step > INT32_MAX - count) fail("nerrin: metal sample: bad step range");
  // Declared before the buffers, so it is destroyed after them.
  auto device = gpu::GpuDevice::open(true);
  if (!device) fail("nerrin: metal: no Vulkan device on this system");
  gpu::Buffer rows = device->shared_buffer(logits.size() * sizeof(float));
  std::copy(logits.begin(), logits.end(), rows.as<float>());
  gpu::Buffer token = device->shared_buffer(sizeof(std::int32_t));
  // Slots are indexed by absolute step: step 5 with count 3 needs 8.
  gpu::Buffer history = device->shared_buffer((static_cast<std::uint64_t>(step) + count) * sizeof(std::int32_t));
  std::vector<int> chosen;
  const std::size_t row_count = logits.size() / static_cast<std::size_t>(vocab);
  for (std::size_t r = 0; r < row_count; ++r)
    for (int s = step; s < step + count; ++s) {
      device->begin();
      gpu::record_sample(*device, rows, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(vocab), params, s, token,
                         history);
      device->submit();
      // Read before the next row reuses the same slots.
      chosen.push_back(history.as<std::int32_t>()[s]);
    }
  return chosen;
}

}  // namespace nerrin
