#pragma once

// The Vulkan entry points the GPU backend calls, resolved at run time from
// the system's loader (libvulkan.so.1) so libnerrin links no Vulkan library.
// Internal to engine/gpu: keep this header out of the engine's public ones.

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

namespace nerrin::gpu {

#define NERRIN_VK_INSTANCE_FUNCTIONS(X)     \
  X(vkDestroyInstance)                      \
  X(vkEnumeratePhysicalDevices)             \
  X(vkGetPhysicalDeviceProperties)          \
  X(vkGetPhysicalDeviceProperties2)         \
  X(vkGetPhysicalDeviceQueueFamilyProperties) \
  X(vkGetPhysicalDeviceMemoryProperties)    \
  X(vkCreateDevice)                         \
  X(vkGetDeviceProcAddr)

#define NERRIN_VK_DEVICE_FUNCTIONS(X) \
  X(vkDestroyDevice)                  \
  X(vkGetDeviceQueue)                 \
  X(vkCreateBuffer)                   \
  X(vkDestroyBuffer)                  \
  X(vkGetBufferMemoryRequirements)    \
  X(vkAllocateMemory)                 \
  X(vkFreeMemory)                     \
  X(vkBindBufferMemory)               \
  X(vkMapMemory)                      \
  X(vkCreateShaderModule)             \
  X(vkDestroyShaderModule)            \
  X(vkCreateDescriptorSetLayout)      \
  X(vkDestroyDescriptorSetLayout)     \
  X(vkCreatePipelineLayout)           \
  X(vkDestroyPipelineLayout)          \
  X(vkCreateComputePipelines)         \
  X(vkDestroyPipeline)                \
  X(vkCreateDescriptorPool)           \
  X(vkDestroyDescriptorPool)          \
  X(vkResetDescriptorPool)            \
  X(vkAllocateDescriptorSets)         \
  X(vkUpdateDescriptorSets)           \
  X(vkCreateCommandPool)              \
  X(vkDestroyCommandPool)             \
  X(vkAllocateCommandBuffers)         \
  X(vkBeginCommandBuffer)             \
  X(vkEndCommandBuffer)               \
  X(vkResetCommandBuffer)             \
  X(vkCmdBindPipeline)                \
  X(vkCmdBindDescriptorSets)          \
  X(vkCmdPushConstants)               \
  X(vkCmdDispatch)                    \
  X(vkCmdPipelineBarrier)             \
  X(vkCmdCopyBuffer)                  \
  X(vkQueueSubmit)                    \
  X(vkCreateFence)                    \
  X(vkDestroyFence)                   \
  X(vkWaitForFences)                  \
  X(vkResetFences)                    \
  X(vkDeviceWaitIdle)

// Entry points of one instance and (after load_device) one device.
struct VulkanApi {
#define NERRIN_VK_MEMBER(name) PFN_##name name = nullptr;
  NERRIN_VK_INSTANCE_FUNCTIONS(NERRIN_VK_MEMBER)
  NERRIN_VK_DEVICE_FUNCTIONS(NERRIN_VK_MEMBER)
#undef NERRIN_VK_MEMBER

  // False when an entry point is missing.
  bool load_instance(VkInstance instance);
  bool load_device(VkDevice device);
};

// The loader's global entry points, or null when the system has no Vulkan
// loader. Opened once per process and kept open.
struct VulkanLoader {
  PFN_vkGetInstanceProcAddr get_instance_proc = nullptr;
  PFN_vkCreateInstance create_instance = nullptr;
};
const VulkanLoader* vulkan_loader();

// Creates an instance through `loader` and keeps every driver library that
// the call opened loaded for the rest of the process: the loader unloads its
// drivers with the last instance, while they keep threads and state.
VkResult create_instance_keeping_drivers(const VulkanLoader& loader, const VkInstanceCreateInfo& info,
                                         VkInstance* instance);

}  // namespace nerrin::gpu
