#pragma once

#include <memory>

#include "engine/gpu/gpu_device.h"
#include "engine/vision/siglip.h"

namespace nerrin {

// The SigLIP tower and its Gemma 3 projector on the GPU; backend() is
// "metal". Fails on a machine without a Vulkan device.
std::unique_ptr<VisionEncoder> make_siglip_metal(std::shared_ptr<const SiglipWeights> weights);

}  // namespace nerrin
