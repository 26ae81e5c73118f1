#pragma once

#include <memory>

#include "engine/vision/qwen_vision.h"

namespace nerrin {

// The Qwen image towers (every family) on the GPU; backend() is "metal".
// Fails on a machine without a Vulkan device.
std::unique_ptr<VisionEncoder> make_qwen3_5_vision_metal(std::shared_ptr<const Qwen35VisionWeights> weights);

}  // namespace nerrin
