#pragma once

#include <memory>

#include "engine/vision/vision_encoder.h"

// The GPU library builds on the towers here, so it cannot be called from
// here directly: it hands its tower factories over when it is loaded, and
// VisionEncoder::load offers "metal" only once they are in.
namespace nerrin {

struct Gemma4VisionWeights;
struct Qwen35VisionWeights;
struct SiglipWeights;

struct GpuTowers {
  // A hardware GPU is present: "auto" takes the GPU tower only then.
  bool (*hardware_gpu)() = nullptr;
  // Null for a family the GPU does not run.
  std::unique_ptr<VisionEncoder> (*siglip)(std::shared_ptr<const SiglipWeights>) = nullptr;
  std::unique_ptr<VisionEncoder> (*gemma4)(std::shared_ptr<const Gemma4VisionWeights>) = nullptr;
  std::unique_ptr<VisionEncoder> (*qwen)(std::shared_ptr<const Qwen35VisionWeights>) = nullptr;
};

// Replaces the registered factories; safe from static initialisation.
void register_gpu_towers(const GpuTowers& towers);
// The registered factories (all null until a GPU library registers).
GpuTowers registered_gpu_towers();

}  // namespace nerrin
