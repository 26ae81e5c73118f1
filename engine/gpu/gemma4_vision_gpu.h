#pragma once

#include <memory>

#include "engine/vision/gemma4_vision.h"

namespace nerrin {

// The Gemma 4 image tower on the GPU; backend() is "metal". Fails on a
// machine without a Vulkan device.
std::unique_ptr<VisionEncoder> make_gemma4_vision_metal(std::shared_ptr<const Gemma4VisionWeights> weights);

}  // namespace nerrin
