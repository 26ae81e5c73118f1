#include "engine/gpu/vulkan_api.h"

#include <dlfcn.h>

namespace nerrin::gpu {

bool VulkanApi::load_instance(VkInstance instance) {
  const VulkanLoader* loader = vulkan_loader();
  if (loader == nullptr) return false;
  bool complete = true;
#define NERRIN_VK_LOAD(name)                                                                        \
  name = reinterpret_cast<PFN_##name>(loader->get_instance_proc(instance, #name));                 \
  complete = complete && name != nullptr;
  NERRIN_VK_INSTANCE_FUNCTIONS(NERRIN_VK_LOAD)
#undef NERRIN_VK_LOAD
  return complete;
}

bool VulkanApi::load_device(VkDevice device) {
  bool complete = true;
#define NERRIN_VK_LOAD(name)                                              \
  name = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(device, #name)); \
  complete = complete && name != nullptr;
  NERRIN_VK_DEVICE_FUNCTIONS(NERRIN_VK_LOAD)
#undef NERRIN_VK_LOAD
  return complete;
}

const VulkanLoader* vulkan_loader() {
  // The handle is never closed: drivers keep threads and state that outlive
  // any one device, and unloading them under those is unsafe.
  static const VulkanLoader* const loader = []() -> const VulkanLoader* {
    void* library = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static VulkanLoader l;
    l.get_instance_proc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
    if (l.get_instance_proc == nullptr) return nullptr;
    l.create_instance = reinterpret_cast<PFN_vkCreateInstance>(l.get_instance_proc(nullptr, "vkCreateInstance"));
    if (l.create_instance == nullptr) return nullptr;
    return &l;
  }();
  return loader;
}

}  // namespace nerrin::gpu
