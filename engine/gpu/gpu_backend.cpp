#include "engine/gpu/gpu_backend.h"

#include "engine/core/error.h"
#include "engine/gpu/decoder_gpu.h"
#include "engine/gpu/gpu_device.h"

namespace nerrin {

bool metal_available() { return gpu::GpuDevice::open(false) != nullptr; }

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
