#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/core/error.h"
#include "engine/gpu/kernel_params.h"
#include "engine/gpu/vulkan_api.h"

namespace nerrin::gpu {

// A buffer larger than the device allocates, or a binding larger than it
// reads through one descriptor: refused here, before Vulkan sees it.
class DeviceLimitError : public Error {
 public:
  using Error::Error;
};

class GpuDevice;

// A device buffer and its memory. Private buffers live where the device reads
// fastest; shared ones are host-visible, coherent and mapped for their whole
// life. Both are at least 16 bytes long.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  VkBuffer handle() const { return buffer_; }
  std::uint64_t size() const { return size_; }
  // The host view of a shared buffer; null for a private one.
  void* mapped() const { return mapped_; }
  template <typename T>
  T* as() const { return static_cast<T*>(mapped_); }

 private:
  friend class GpuDevice;
  void release();
  const GpuDevice* device_ = nullptr;
  VkBuffer buffer_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  std::uint64_t size_ = 0;
  void* mapped_ = nullptr;
};

// A place in a buffer: kernels bind it as buffer + offset.
struct BufRef {
  const Buffer* buffer = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t range = 0;  // 0: to the end of the buffer
};

// The run-time choices a kernel is compiled with, in constant-id order.
using Specialization = std::vector<std::int32_t>;

// One compute pipeline of the embedded kernel library.
struct Kernel {
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::uint32_t threads = 0;  // invocations per workgroup the kernel is written for
};

// A pipeline asked for by its typed handle: dispatches of it take its push struct only.
template <typename Push>
struct TypedKernel {
  const Kernel& kernel;
};

// One Vulkan device with a compute queue, the kernel library's pipelines
// (made lazily, cached by key, kept until the device goes) and a recorder
// for passes of dispatches. Used by one thread at a time.
class GpuDevice {
 public:
  // The best device with a compute queue: a discrete GPU before an
  // integrated one before any other. A device that runs on the CPU
  // (a software implementation) counts only when allow_cpu is set. Null when
  // there is no loader or no such device.
  static std::unique_ptr<GpuDevice> open(bool allow_cpu);
  ~GpuDevice();
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;

  const std::string& name() const { return name_; }
  bool runs_on_cpu() const { return cpu_device_; }
  // The most bytes one binding may span (maxStorageBufferRange) and one
  // buffer may hold (maxMemoryAllocationSize).
  std::uint64_t max_buffer_range() const { return max_range_; }
  std::uint64_t max_allocation() const { return max_allocation_; }
  std::uint32_t max_threads() const { return max_threads_; }
  // Whether compute kernels may sum across a subgroup's lanes.
  bool subgroup_arithmetic() const { return subgroup_arithmetic_; }

  // Both throw DeviceLimitError beyond max_allocation().
  Buffer private_buffer(std::uint64_t bytes);
  Buffer shared_buffer(std::uint64_t bytes);
  // A private buffer that kernels bind whole: DeviceLimitError, naming
  // `what`, beyond max_buffer_range().
  Buffer bound_buffer(std::uint64_t bytes, const std::string& what);
  // Copies bytes from the host into a buffer of either kind through a
  // staging buffer; waits until the copy is done.
  void upload(const Buffer& into, std::uint64_t offset, const void* data, std::uint64_t bytes);
  // Copies a buffer of either kind back to the host; waits.
  void download(const Buffer& from, std::uint64_t offset, void* data, std::uint64_t bytes);

  // The cached pipeline of kernel `name` specialised with `constants`; the
  // key is the name followed by "/" and each constant in decimal.
  const Kernel& kernel(const std::string& name, const Specialization& constants = {});
  template <typename Push>
  TypedKernel<Push> kernel(KernelId<Push> id, const Specialization& constants = {}) {
    return {kernel(std::string(id.name), constants)};
  }
  // The key kernel() caches a specialisation under.
  static std::string kernel_key(const std::string& name, const Specialization& constants);
  // Fails unless the device runs `threads` invocations per workgroup.
  void check_threads(const std::string& name, std::uint32_t threads) const;

  // Records dispatches into one command buffer; submit() runs them in order
  // (every dispatch sees the writes of the ones before it) and waits. A
  // binding that spans more than max_buffer_range() is a DeviceLimitError.
  void begin();
  void dispatch(const Kernel& kernel, std::initializer_list<BufRef> buffers, const void* push,
                std::size_t push_bytes, std::uint32_t x, std::uint32_t y = 1, std::uint32_t z = 1);
  template <typename Push>
  void dispatch(TypedKernel<Push> k, std::initializer_list<BufRef> buffers, const std::type_identity_t<Push>& push,
                std::uint32_t x, std::uint32_t y = 1, std::uint32_t z = 1) {
    dispatch(k.kernel, buffers, &push, sizeof(Push), x, y, z);
  }
  void submit();

  static constexpr std::uint32_t kBindings = 8;
  static constexpr std::uint32_t kPushBytes = 128;

 private:
  GpuDevice() = default;
  Buffer make_buffer(std::uint64_t bytes, bool shared);
  void open_commands();
  void wait();
  void run_once(const std::function<void(VkCommandBuffer)>& record);
  VkDescriptorSet descriptor_set();

  friend class Buffer;
  VulkanApi vk_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  std::uint32_t queue_family_ = 0;
  VkPhysicalDeviceMemoryProperties memory_{};
  std::string name_;
  bool cpu_device_ = false;
  std::uint64_t max_range_ = 0;
  std::uint64_t max_allocation_ = 0;
  std::uint64_t offset_alignment_ = 16;
  std::uint32_t max_threads_ = 0;
  bool subgroup_arithmetic_ = false;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  std::vector<VkDescriptorPool> pools_;
  std::size_t pool_in_use_ = 0;
  bool recording_ = false;
  std::unique_ptr<Buffer> placeholder_;  // bound to the slots a dispatch leaves empty
  std::map<std::string, VkShaderModule> modules_;
  std::map<std::string, Kernel> kernels_;
};

}  // namespace nerrin::gpu
