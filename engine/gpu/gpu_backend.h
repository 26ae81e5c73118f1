#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/model/decoder_weights.h"
#include "engine/model/load_options.h"
#include "engine/model_api/model.h"

namespace nerrin {

// Whether the machine has a GPU this engine can drive: a Vulkan device with
// a compute queue. A Vulkan implementation that runs on the CPU does not
// count (the CPU decoder is the better use of the CPU), so "auto" keeps the
// CPU there; an explicit "metal" request still takes such a device. Without
// a GPU device node (/dev/dri/renderD*, /dev/nvidiactl) it answers false
// without starting Vulkan.
bool metal_available();

// The name of the device "metal" would use (a software device included), or
// "" when there is none.
std::string metal_device_name();

// The first feature of this configuration that the GPU decoder does not run
// yet, or "" when it runs them all.
std::string gpu_decoder_gap(const DecoderConfig& config);

// Tokens chosen on the GPU from each row of `logits` (vocab floats a row),
// for each step from `step` to step + count - 1: rows x count ids, row after
// row. The same choice as sample_token on the CPU, up to rounding.
std::vector<int> metal_sample_rows(const std::vector<float>& logits, int vocab, const SamplingParams& params, int step,
                                   int count);

// The GPU decoder over shared weights; fails on a machine without a device
// and for a model it does not run. Its backend() is "metal".
std::unique_ptr<Model> make_decoder_metal(std::shared_ptr<DecoderWeights> weights, const LoadOptions& options);

}  // namespace nerrin
