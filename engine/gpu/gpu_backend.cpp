#include "engine/gpu/gpu_backend.h"

#include <filesystem>

#include "engine/core/error.h"
#include "engine/gpu/decoder_gpu.h"
#include "engine/gpu/gemma4_vision_gpu.h"
#include "engine/gpu/gpu_device.h"
#include "engine/gpu/qwen_vision_gpu.h"
#include "engine/gpu/siglip_gpu.h"
#include "engine/vision/gpu_towers.h"

namespace nerrin {
namespace {

// Hands the GPU towers to VisionEncoder::load. This file is linked wherever
// the GPU backend is used (metal_available and the decoder live here).
const bool towers_registered = [] {
  GpuTowers towers;
  towers.hardware_gpu = &metal_available;
  towers.siglip = &make_siglip_metal;
  towers.gemma4 = &make_gemma4_vision_metal;
  towers.qwen = &make_qwen3_5_vision_metal;
  register_gpu_towers(towers);
  return true;
}();

// A hardware GPU shows a device node: a DRM render node, or NVIDIA's control
// node. Without one, starting Vulkan would load every installed driver (the
// CPU device's with LLVM) only to find none: a few hundred milliseconds of
// the first job of every process.
bool gpu_device_node_present() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return std::filesystem::exists("/dev/nvidiactl", error);
}

}  // namespace

bool metal_available() { return gpu_device_node_present() && gpu::GpuDevice::open(false) != nullptr; }

std::string metal_device_name() {
  const auto device = gpu::GpuDevice::open(true);
  return device ? device->name() : std::string();
}

std::unique_ptr<Model> make_decoder_metal(std::shared_ptr<DecoderWeights> weights, const LoadOptions& options) {
  auto device = gpu::GpuDevice::open(true);
  if (!device) fail("nerrin: metal: no Vulkan device on this system");
  return std::make_unique<gpu::DecoderGpu>(std::move(device), std::move(weights), options);
}

}  // namespace nerrin
