/*
 * Finds Vulkan at run time through dlopen and fills tables of function pointers in stages.
 * vulkan_loader() supplies the entry points that need no instance,
 * create_instance_keeping_drivers() makes the instance, and load_instance() and then load_device()
 * fetch the rest. The order matters because each stage calls through pointers obtained by the one
 * before.
 */
#include "engine/gpu/vulkan_api.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <string>
#include <vector>

namespace nerrin::gpu {

namespace {

std::vector<std::string> mapped_libraries() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        // The main program is listed with an empty name; it is skipped because these names are
        // later passed to dlopen.
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        // Zero tells dl_iterate_phdr to go on to the next object.
        return 0;
      },
      &names);
  return names;
}

}  // namespace

// A missing function does not stop the loop, so false means that at least one pointer is null and
// the table must not be used.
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
// Pointers fetched for a device can call its driver directly, without the loader's dispatch on
// each call.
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
    // vkCreateInstance is looked up with a null instance because none exists yet.
    l.create_instance = reinterpret_cast<PFN_vkCreateInstance>(l.get_instance_proc(nullptr, "vkCreateInstance"));
    if (l.create_instance == nullptr) return nullptr;
    return &l;
  }();
  return loader;
}

VkResult create_instance_keeping_drivers(const VulkanLoader& loader, const VkInstanceCreateInfo& info,
                                         VkInstance* instance) {
  // Comparing the mapped libraries before and after finds what instance creation brought in: {A}
  // then {A, B} pins B. This happens whether or not creation succeeds, and its result is returned
  // unchanged.
  const std::vector<std::string> before = mapped_libraries();
  const VkResult result = loader.create_instance(&info, nullptr, instance);
  // A reference that is never closed (RTLD_NOLOAD opens nothing new).
  for (const std::string& name : mapped_libraries())
    if (std::find(before.begin(), before.end(), name) == before.end())
      dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  return result;
}

}  // namespace nerrin::gpu
