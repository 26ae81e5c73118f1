#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nerrin::gpu {

// One compute kernel of the library, compiled to SPIR-V when the engine is
// built and embedded in it.
struct KernelSource {
  const char* name;
  const std::uint32_t* words;
  std::size_t count;
};

// The kernel of that name, or null. Without a SPIR-V compiler at build time
// the library is empty and the backend reports no device.
const KernelSource* find_kernel_source(const std::string& name);
bool kernel_library_built();

// Every kernel runs this many invocations per workgroup.
inline constexpr std::uint32_t kKernelThreads = 64;

}  // namespace nerrin::gpu
