#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tolvane {

// The compute service's per-process private scratch directory, in its
// temporary directory: private inputs, sealed plaintext and private model
// copies live there and are scrubbed after every claim.
struct ComputeServicePrivateScratch {
  static std::string directoryName() { return "tv-request-scratch-" + std::to_string(::getpid()); }
  // $TMPDIR when it names an absolute path, else /tmp. The service unit gives
  // the service a private /tmp.
  static std::filesystem::path temporaryDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] == '/') return std::filesystem::path(tmpdir).lexically_normal();
    return "/tmp";
  }
  static std::filesystem::path directory() { return (temporaryDirectory() / directoryName()).lexically_normal(); }
};

}  // namespace tolvane
