#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace tolvane {

// The compute service's per-process private scratch directory, in its
// temporary directory: private inputs, sealed plaintext and private model
// copies live there and are scrubbed after every claim.
struct ComputeServicePrivateScratch {
  static std::string directoryName() { return "tv-request-scratch-" + std::to_string(::getpid()); }
  static std::filesystem::path directory() {
    return (std::filesystem::temp_directory_path() / directoryName()).lexically_normal();
  }
};

}  // namespace tolvane
