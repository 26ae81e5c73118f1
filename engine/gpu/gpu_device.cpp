/*
 * Opens one Vulkan device with a single compute queue and provides buffers, cached compute
 * pipelines and recorded passes on it. A pass is begin, then dispatches, then submit, which blocks
 * until the device is done; that is why one command buffer, one fence and a reusable list of
 * descriptor pools are enough. Copies to and from unmapped buffers go through a staging buffer and
 * the same command buffer, so they cannot happen while a pass is being recorded. A Buffer keeps a
 * pointer to its device and must be gone before the device is.
 */
#include "engine/gpu/gpu_device.h"

#include <algorithm>
#include <cstring>

#include "engine/core/error.h"
#include "engine/gpu/kernel_library.h"

namespace nerrin::gpu {
namespace {

[[noreturn]] void vk_fail(const std::string& what, VkResult result) {
  fail("nerrin: metal: " + what + " failed (Vulkan error " + std::to_string(static_cast<int>(result)) + ")");
}

// Anything but VK_SUCCESS counts as failure, positive status codes such as VK_TIMEOUT included,
// which is why wait() looks for the timeout first.
void check(VkResult result, const char* what) {
  if (result != VK_SUCCESS) vk_fail(what, result);
}

// A zeroed Vulkan structure of the given type.
template <typename T>
T make_info(VkStructureType type) {
  T value{};
  value.sType = type;
  return value;
}

// A higher rank wins in open(): a discrete GPU (4) beats an integrated one (3). Rank 0 is kept for
// CPU devices, because open() tests for it to leave them out; unlisted types rank just above.
int device_rank(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 4;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 3;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 0;
    default: return 1;
  }
}

}  // namespace

Buffer::Buffer(Buffer&& other) noexcept { *this = std::move(other); }

// Frees what this buffer holds, then takes the other's handles and leaves it empty, so its
// destructor does nothing. Without the self test, a self-move would destroy the very handles it
// should keep.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    release();
    device_ = std::exchange(other.device_, nullptr);
    buffer_ = std::exchange(other.buffer_, VK_NULL_HANDLE);
    memory_ = std::exchange(other.memory_, VK_NULL_HANDLE);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, nullptr);
  }
  return *this;
}

Buffer::~Buffer() { release(); }

// A null device_ marks an empty buffer, which makes a second call harmless. The buffer goes before
// the memory bound to it, and freeing the memory also ends its mapping.
void Buffer::release() {
  if (device_ == nullptr) return;
  if (buffer_ != VK_NULL_HANDLE) device_->vk_.vkDestroyBuffer(device_->device_, buffer_, nullptr);
  if (memory_ != VK_NULL_HANDLE) device_->vk_.vkFreeMemory(device_->device_, memory_, nullptr);
  device_ = nullptr;
  buffer_ = VK_NULL_HANDLE;
  memory_ = VK_NULL_HANDLE;
  mapped_ = nullptr;
}

// Returns null when there is nothing usable: no loader or kernels, no instance, no fitting device,
// or a logical device that cannot be created. From the descriptor layout on, failures throw
// instead. On both paths the destructor cleans up the half-built object by testing its handles.
std::unique_ptr<GpuDevice> GpuDevice::open(bool allow_cpu) {
  const VulkanLoader* loader = vulkan_loader();
  if (loader == nullptr || !kernel_library_built()) return nullptr;
  std::unique_ptr<GpuDevice> d(new GpuDevice());
  auto app = make_info<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pEngineName = "nerrin";
  app.apiVersion = VK_API_VERSION_1_1;
  auto info = make_info<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  info.pApplicationInfo = &app;
  if (create_instance_keeping_drivers(*loader, info, &d->instance_) != VK_SUCCESS) return nullptr;
  if (!d->vk_.load_instance(d->instance_)) return nullptr;

  std::uint32_t count = 0;
  // The first call asks only for the count, the second fills the list. A list that grew in between
  // gives VK_INCOMPLETE, which is treated as a failure too.
  if (d->vk_.vkEnumeratePhysicalDevices(d->instance_, &count, nullptr) != VK_SUCCESS || count == 0) return nullptr;
  std::vector<VkPhysicalDevice> devices(count);
  if (d->vk_.vkEnumeratePhysicalDevices(d->instance_, &count, devices.data()) != VK_SUCCESS) return nullptr;
  int best_rank = -1;
  VkPhysicalDeviceProperties best{};
  for (VkPhysicalDevice candidate : devices) {
    VkPhysicalDeviceProperties props;
    d->vk_.vkGetPhysicalDeviceProperties(candidate, &props);
    const int rank = device_rank(props.deviceType);
    // best_rank starts at -1, so a CPU device of rank 0 can be chosen when allowed. The comparison
    // rejects ties, so the first of two equal devices stays.
    if ((rank == 0 && !allow_cpu) || rank <= best_rank) continue;
    if (props.apiVersion < VK_API_VERSION_1_1) continue;
    std::uint32_t families = 0;
    d->vk_.vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, nullptr);
    std::vector<VkQueueFamilyProperties> family(families);
    d->vk_.vkGetPhysicalDeviceQueueFamilyProperties(candidate, &families, family.data());
    // Takes the first family with compute. The best values change only here, so a high-ranked
    // device without such a family does not displace an earlier choice.
    for (std::uint32_t i = 0; i < families; ++i) {
      if ((family[i].queueFlags & VK_QUEUE_COMPUTE_BIT) == 0) continue;
      best_rank = rank;
      best = props;
      d->physical_ = candidate;
      d->queue_family_ = i;
      break;
    }
  }
  if (best_rank < 0) return nullptr;
  d->name_ = best.deviceName;
  d->cpu_device_ = best.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
  d->max_range_ = best.limits.maxStorageBufferRange;
  d->offset_alignment_ = std::max<std::uint64_t>(best.limits.minStorageBufferOffsetAlignment, 16);
  // A group has to fit both limits: 1024 invocations in total but 512 along x gives 512.
  d->max_threads_ = std::min(best.limits.maxComputeWorkGroupInvocations, best.limits.maxComputeWorkGroupSize[0]);
  d->vk_.vkGetPhysicalDeviceMemoryProperties(d->physical_, &d->memory_);
  auto subgroups = make_info<VkPhysicalDeviceSubgroupProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
  auto maintenance = make_info<VkPhysicalDeviceMaintenance3Properties>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES);
  // The structures form a chain, properties to subgroups to maintenance, so the one query below
  // fills all three.
  subgroups.pNext = &maintenance;
  auto properties = make_info<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  properties.pNext = &subgroups;
  d->vk_.vkGetPhysicalDeviceProperties2(d->physical_, &properties);
  // Vulkan 1.1 guarantees at least 1 GiB; a device that says less is taken at its word.
  d->max_allocation_ = maintenance.maxMemoryAllocationSize;
  const VkSubgroupFeatureFlags needed = VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT;
  // Comparing with needed demands both flags; a plain non-zero test would accept a device that has
  // only the basic operations.
  d->subgroup_arithmetic_ = (subgroups.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0 &&
                            (subgroups.supportedOperations & needed) == needed;

  const float priority = 1.0f;
  auto queue = make_info<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  queue.queueFamilyIndex = d->queue_family_;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  // No extensions or optional features are requested, so kernels must manage with what a plain
  // Vulkan 1.1 device offers.
  auto device_info = make_info<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue;
  if (d->vk_.vkCreateDevice(d->physical_, &device_info, nullptr, &d->device_) != VK_SUCCESS) return nullptr;
  if (!d->vk_.load_device(d->device_)) return nullptr;
  d->vk_.vkGetDeviceQueue(d->device_, d->queue_family_, 0, &d->queue_);

  // All kernels share this one layout of kBindings storage buffers, so one pipeline layout serves
  // every pipeline. dispatch() fills the bindings a kernel does not use.
  VkDescriptorSetLayoutBinding bindings[kBindings];
  for (std::uint32_t i = 0; i < kBindings; ++i)
    bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
  auto set_info = make_info<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  set_info.bindingCount = kBindings;
  set_info.pBindings = bindings;
  check(d->vk_.vkCreateDescriptorSetLayout(d->device_, &set_info, nullptr, &d->set_layout_), "descriptor layout");
  VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, kPushBytes};
  auto layout_info = make_info<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &d->set_layout_;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push;
  check(d->vk_.vkCreatePipelineLayout(d->device_, &layout_info, nullptr, &d->pipeline_layout_), "pipeline layout");
  auto pool_info = make_info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  // Lets open_commands() reset the command buffer by itself; without the flag only the whole pool
  // could be reset.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = d->queue_family_;
  check(d->vk_.vkCreateCommandPool(d->device_, &pool_info, nullptr, &d->command_pool_), "command pool");
  auto alloc = make_info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  alloc.commandPool = d->command_pool_;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  check(d->vk_.vkAllocateCommandBuffers(d->device_, &alloc, &d->commands_), "command buffer");
  auto fence_info = make_info<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
  check(d->vk_.vkCreateFence(d->device_, &fence_info, nullptr, &d->fence_), "fence");
  // Comes last because make_buffer needs the logical device, the memory types and the allocation
  // limit set above.
  d->placeholder_ = std::make_unique<Buffer>(d->private_buffer(16));
  return d;
}

// Waits first, since a pass that timed out may still be running. The placeholder is dropped by
// hand because its release needs the live device; as a member it would otherwise outlast
// vkDestroyDevice. Descriptor sets and the command buffer go with their pools, and the instance
// goes last.
GpuDevice::~GpuDevice() {
  if (device_ != VK_NULL_HANDLE) {
    vk_.vkDeviceWaitIdle(device_);
    placeholder_.reset();
    for (auto& [key, k] : kernels_) vk_.vkDestroyPipeline(device_, k.pipeline, nullptr);
    for (auto& [key, m] : modules_) vk_.vkDestroyShaderModule(device_, m, nullptr);
    for (VkDescriptorPool pool : pools_) vk_.vkDestroyDescriptorPool(device_, pool, nullptr);
    if (fence_ != VK_NULL_HANDLE) vk_.vkDestroyFence(device_, fence_, nullptr);
    if (command_pool_ != VK_NULL_HANDLE) vk_.vkDestroyCommandPool(device_, command_pool_, nullptr);
    if (pipeline_layout_ != VK_NULL_HANDLE) vk_.vkDestroyPipelineLayout(device_, pipeline_layout_, nullptr);
    if (set_layout_ != VK_NULL_HANDLE) vk_.vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
    vk_.vkDestroyDevice(device_, nullptr);
  }
  if (instance_ != VK_NULL_HANDLE && vk_.vkDestroyInstance != nullptr) vk_.vkDestroyInstance(instance_, nullptr);
}

Buffer GpuDevice::private_buffer(std::uint64_t bytes) { return make_buffer(bytes, false); }
Buffer GpuDevice::shared_buffer(std::uint64_t bytes) { return make_buffer(bytes, true); }

// Refuses a size that could not be bound whole, so the caller learns of it at allocation, with a
// name for the buffer, and not at the first dispatch.
Buffer GpuDevice::bound_buffer(std::uint64_t bytes, const std::string& what) {
  if (bytes > max_range_)
    throw DeviceLimitError("nerrin: metal: " + what + " needs " + std::to_string(bytes) +
                           " bytes in one buffer, more than this device binds (" + std::to_string(max_range_) +
                           " bytes)");
  return make_buffer(bytes, false);
}

Buffer GpuDevice::make_buffer(std::uint64_t bytes, bool shared) {
  // Vulkan does not allow a buffer of zero bytes, so small requests are raised: 0 or 4 bytes
  // become 16, and size() reports 16.
  bytes = std::max<std::uint64_t>(bytes, 16);
  if (bytes > max_allocation_)
    throw DeviceLimitError("nerrin: metal: a buffer of " + std::to_string(bytes) +
                           " bytes is more than this device allocates at once (" + std::to_string(max_allocation_) +
                           " bytes)");
  // b owns each handle as soon as it is created, so a failure further down frees the earlier ones
  // through its destructor.
  Buffer b;
  b.device_ = this;
  b.size_ = bytes;
  auto info = make_info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  info.size = bytes;
  // Both transfer uses are needed because any buffer may be either end of a staging copy.
  info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vk_.vkCreateBuffer(device_, &info, nullptr, &b.buffer_) != VK_SUCCESS) fail("nerrin: metal: allocation failed");
  VkMemoryRequirements needs;
  vk_.vkGetBufferMemoryRequirements(device_, b.buffer_, &needs);
  // Coherent memory lets the host write and read through the mapping without flushing or
  // invalidating ranges.
  const VkMemoryPropertyFlags want =
      shared ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  std::uint32_t type = UINT32_MAX;
  // Bit i of memoryTypeBits allows memory type i: 0b0110 permits types 1 and 2. The first allowed
  // type with all wanted properties is taken.
  for (std::uint32_t i = 0; i < memory_.memoryTypeCount && type == UINT32_MAX; ++i)
    if ((needs.memoryTypeBits & (1u << i)) && (memory_.memoryTypes[i].propertyFlags & want) == want) type = i;
  // A device without local memory of its own reads host memory as well.
  for (std::uint32_t i = 0; i < memory_.memoryTypeCount && type == UINT32_MAX && !shared; ++i)
    if (needs.memoryTypeBits & (1u << i)) type = i;
  // A shared buffer has no fallback, as it could not be mapped without host-visible memory.
  if (type == UINT32_MAX) fail("nerrin: metal: allocation failed");
  auto alloc = make_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  // The driver may need more than the bytes asked for, so its own figure is allocated.
  alloc.allocationSize = needs.size;
  alloc.memoryTypeIndex = type;
  if (vk_.vkAllocateMemory(device_, &alloc, nullptr, &b.memory_) != VK_SUCCESS) fail("nerrin: metal: allocation failed");
  check(vk_.vkBindBufferMemory(device_, b.buffer_, b.memory_, 0), "binding buffer memory");
  // The mapping stays for the life of the buffer, and a non-null mapped() is how upload and
  // download recognize a shared one.
  if (shared && vk_.vkMapMemory(device_, b.memory_, 0, VK_WHOLE_SIZE, 0, &b.mapped_) != VK_SUCCESS)
    fail("nerrin: metal: allocation failed");
  return b;
}

// The command buffer must not be running on the device when it is reset; submit() ensures that by
// waiting. recording_ is set only after the begin call has succeeded.
void GpuDevice::open_commands() {
  check(vk_.vkResetCommandBuffer(commands_, 0), "resetting a command buffer");
  auto begin_info = make_info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  check(vk_.vkBeginCommandBuffer(commands_, &begin_info), "beginning a command buffer");
  recording_ = true;
}

// Uses the command buffer that passes are recorded into, so running during a recording would wipe
// it; hence the check. Returns after the device has finished the work.
void GpuDevice::run_once(const std::function<void(VkCommandBuffer)>& record) {
  if (recording_) fail("nerrin: metal: a transfer was asked for while a pass was being recorded");
  open_commands();
  record(commands_);
  submit();
}

void GpuDevice::wait() {
  // Generous: a software device on a loaded machine is slow, but a hung one
  // must not hold the caller for ever.
  constexpr std::uint64_t kDeadlineNs = 300ull * 1000 * 1000 * 1000;
  const VkResult r = vk_.vkWaitForFences(device_, 1, &fence_, VK_TRUE, kDeadlineNs);
  if (r == VK_TIMEOUT) fail("nerrin: metal: " + name_ + " did not finish a pass within 300 s");
  check(r, "waiting for the device");
}

// The caller may free data on return, since the bytes have by then been copied to the mapping or
// all the way to the device. A private target cannot be filled while a pass is being recorded.
void GpuDevice::upload(const Buffer& into, std::uint64_t offset, const void* data, std::uint64_t bytes) {
  if (bytes == 0) return;
  if (offset + bytes > into.size()) fail("nerrin: metal: an upload runs past its buffer");
  if (into.mapped() != nullptr) {
    std::memcpy(static_cast<char*>(into.mapped()) + offset, data, bytes);
    return;
  }
  // Staged in chunks so a large weight never needs a second copy of itself.
  constexpr std::uint64_t kChunk = 64ull << 20;
  Buffer staging = shared_buffer(std::min(bytes, kChunk));
  // 150 MiB go over as 64, 64 and 22 MiB. One staging buffer serves all chunks because run_once()
  // waits before the next memcpy overwrites it.
  for (std::uint64_t done = 0; done < bytes; done += kChunk) {
    const std::uint64_t n = std::min(kChunk, bytes - done);
    std::memcpy(staging.mapped(), static_cast<const char*>(data) + done, n);
    run_once([&](VkCommandBuffer cb) {
      const VkBufferCopy region{0, offset + done, n};
      vk_.vkCmdCopyBuffer(cb, staging.handle(), into.handle(), 1, &region);
    });
  }
}

// Sees only what submitted passes have written. A private source is staged whole, not in chunks,
// so it needs a host-visible buffer as large as the request.
void GpuDevice::download(const Buffer& from, std::uint64_t offset, void* data, std::uint64_t bytes) {
  if (bytes == 0) return;
  if (offset + bytes > from.size()) fail("nerrin: metal: a download runs past its buffer");
  if (from.mapped() != nullptr) {
    std::memcpy(data, static_cast<const char*>(from.mapped()) + offset, bytes);
    return;
  }
  Buffer staging = shared_buffer(bytes);
  run_once([&](VkCommandBuffer cb) {
    const VkBufferCopy region{offset, 0, bytes};
    vk_.vkCmdCopyBuffer(cb, from.handle(), staging.handle(), 1, &region);
  });
  std::memcpy(data, staging.mapped(), bytes);
}

// A name "a" with constants 4 and 0 gives "a/4/0"; without constants the key is the name alone.
// The order of the constants counts.
std::string GpuDevice::kernel_key(const std::string& name, const Specialization& constants) {
  std::string key = name;
  for (std::int32_t c : constants) key += "/" + std::to_string(c);
  return key;
}

void GpuDevice::check_threads(const std::string& name, std::uint32_t threads) const {
  if (max_threads_ < threads)
    fail("nerrin: metal: " + name + " compiles for at most " + std::to_string(max_threads_) +
         " threads per threadgroup; its dispatch needs " + std::to_string(threads));
}

// Two caches work together: shader modules by name, and pipelines by name plus constants, so
// variants of a kernel share one module. A pipeline is built on first request, which may fall
// inside a recorded pass, since building does not touch the command buffer.
const Kernel& GpuDevice::kernel(const std::string& name, const Specialization& constants) {
  const std::string key = kernel_key(name, constants);
  if (auto hit = kernels_.find(key); hit != kernels_.end()) return hit->second;
  VkShaderModule module = VK_NULL_HANDLE;
  if (auto m = modules_.find(name); m != modules_.end()) {
    module = m->second;
  } else {
    const KernelSource* source = find_kernel_source(name);
    if (source == nullptr) fail("nerrin: metal: missing kernel " + name);
    auto info = make_info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // Vulkan wants the size in bytes, while count is in 32-bit words.
    info.codeSize = source->count * sizeof(std::uint32_t);
    info.pCode = source->words;
    const VkResult r = vk_.vkCreateShaderModule(device_, &info, nullptr, &module);
    if (r != VK_SUCCESS) fail("nerrin: metal: kernel " + name + ": Vulkan error " + std::to_string(static_cast<int>(r)));
    modules_.emplace(name, module);
  }
  check_threads(name, kKernelThreads);
  std::vector<VkSpecializationMapEntry> entries(constants.size());
  // Constant i gets id i and byte offset 4 * i, so the third one has id 2 at offset 8. The order a
  // caller passes must therefore match the ids in the shader.
  for (std::uint32_t i = 0; i < constants.size(); ++i)
    entries[i] = {i, static_cast<std::uint32_t>(i * sizeof(std::int32_t)), sizeof(std::int32_t)};
  VkSpecializationInfo spec{static_cast<std::uint32_t>(entries.size()), entries.data(),
                            constants.size() * sizeof(std::int32_t), constants.data()};
  auto info = make_info<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  info.stage = make_info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
  info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  info.stage.module = module;
  info.stage.pName = "main";
  info.stage.pSpecializationInfo = constants.empty() ? nullptr : &spec;
  info.layout = pipeline_layout_;
  Kernel k;
  k.threads = kKernelThreads;
  const VkResult r = vk_.vkCreateComputePipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &k.pipeline);
  if (r != VK_SUCCESS) fail("nerrin: metal: pipeline " + key + ": Vulkan error " + std::to_string(static_cast<int>(r)));
  return kernels_.emplace(key, k).first->second;
}

void GpuDevice::begin() {
  // A pass abandoned by a failure while it was recorded is dropped here.
  if (recording_) vk_.vkEndCommandBuffer(commands_);
  recording_ = false;
  // Returns all sets of the previous pass at once. This is allowed because submit() waited, so the
  // device no longer reads them. The pools themselves are kept for the new pass.
  for (VkDescriptorPool pool : pools_) vk_.vkResetDescriptorPool(device_, pool, 0);
  pool_in_use_ = 0;
  open_commands();
}

// Takes sets from the current pool and moves on when it is full, to a pool left from an earlier
// pass or to a new one. At 512 sets a pool, 1100 dispatches use three pools.
VkDescriptorSet GpuDevice::descriptor_set() {
  constexpr std::uint32_t kSetsPerPool = 512;
  for (;;) {
    if (pool_in_use_ == pools_.size()) {
      const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kSetsPerPool * kBindings};
      auto info = make_info<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
      info.maxSets = kSetsPerPool;
      info.poolSizeCount = 1;
      info.pPoolSizes = &size;
      VkDescriptorPool pool;
      check(vk_.vkCreateDescriptorPool(device_, &info, nullptr, &pool), "descriptor pool");
      pools_.push_back(pool);
    }
    auto info = make_info<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    info.descriptorPool = pools_[pool_in_use_];
    info.descriptorSetCount = 1;
    info.pSetLayouts = &set_layout_;
    VkDescriptorSet set;
    const VkResult r = vk_.vkAllocateDescriptorSets(device_, &info, &set);
    if (r == VK_SUCCESS) return set;
    if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) vk_fail("descriptor set", r);
    ++pool_in_use_;
  }
}

// Records one kernel run; nothing executes before submit(). x, y and z count workgroups, not
// threads, so callers divide by the group size first.
void GpuDevice::dispatch(const Kernel& kernel, std::initializer_list<BufRef> buffers, const void* push,
                         std::size_t push_bytes, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  if (!recording_) fail("nerrin: metal: a dispatch outside a pass");
  if (buffers.size() > kBindings || push_bytes > kPushBytes) fail("nerrin: metal: a dispatch binds too much");
  // An empty run is dropped before it uses up a descriptor set, but after the checks above, which
  // therefore still apply to it.
  if (x == 0 || y == 0 || z == 0) return;
  const VkDescriptorSet set = descriptor_set();
  VkDescriptorBufferInfo infos[kBindings];
  VkWriteDescriptorSet writes[kBindings];
  for (std::uint32_t i = 0; i < kBindings; ++i) {
    const BufRef* ref = i < buffers.size() ? buffers.begin() + i : nullptr;
    if (ref != nullptr && ref->buffer != nullptr) {
      if (ref->offset % offset_alignment_ != 0) fail("nerrin: metal: a buffer offset is not aligned for the device");
      const std::uint64_t size = ref->buffer->size();
      // A range of 0 means up to the end of the buffer: offset 256 into 1024 bytes spans 768. The
      // min keeps the unsigned subtraction from wrapping round.
      const std::uint64_t span = ref->range != 0 ? ref->range : size - std::min(ref->offset, size);
      if (span > max_range_)
        throw DeviceLimitError("nerrin: metal: a kernel binds " + std::to_string(span) +
                               " bytes of one buffer, more than this device binds (" + std::to_string(max_range_) +
                               " bytes)");
      infos[i] = {ref->buffer->handle(), ref->offset, ref->range == 0 ? VK_WHOLE_SIZE : ref->range};
    } else {
      // The layout declares every binding, so those without a buffer get the placeholder and no
      // descriptor stays unwritten.
      infos[i] = {placeholder_->handle(), 0, VK_WHOLE_SIZE};
    }
    writes[i] = make_info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[i].pBufferInfo = &infos[i];
  }
  // The writes point into infos, so both arrays have to live until this call has copied them.
  vk_.vkUpdateDescriptorSets(device_, kBindings, writes, 0, nullptr);
  vk_.vkCmdBindPipeline(commands_, VK_PIPELINE_BIND_POINT_COMPUTE, kernel.pipeline);
  vk_.vkCmdBindDescriptorSets(commands_, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout_, 0, 1, &set, 0, nullptr);
  if (push_bytes > 0)
    vk_.vkCmdPushConstants(commands_, pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           static_cast<std::uint32_t>(push_bytes), push);
  vk_.vkCmdDispatch(commands_, x, y, z);
  // Each dispatch reads what the one before it wrote.
  auto barrier = make_info<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
  // One global barrier covers all buffers, so callers need not say which ones they write; in-place
  // steps rely on it. The host read bit makes results in mapped buffers visible once the pass is
  // done.
  barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
  vk_.vkCmdPipelineBarrier(commands_, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                           VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr,
                           0, nullptr);
}

void GpuDevice::submit() {
  if (!recording_) fail("nerrin: metal: no pass to submit");
  // Cleared before anything can fail, so after an error the device is not stuck in a recording and
  // begin() can start again.
  recording_ = false;
  check(vk_.vkEndCommandBuffer(commands_), "ending a command buffer");
  auto submit_info = make_info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  submit_info.commandBufferCount = 1;
  submit_info.pCommandBuffers = &commands_;
  // The fence is still signalled from the pass before and must be unsignalled when it is submitted
  // again.
  check(vk_.vkResetFences(device_, 1, &fence_), "resetting a fence");
  check(vk_.vkQueueSubmit(queue_, 1, &submit_info, fence_), "submitting a command buffer");
  wait();
}

}  // namespace nerrin::gpu
