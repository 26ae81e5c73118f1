#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"

namespace tolvane {

// The whole answer of the tool-executor service, shared by the service (which
// writes it) and the app (which reads it to decide what tool work to offer).
// The service never claims a provisioned guest, so every record it writes
// yields no ready workloads.
struct ToolGuestRuntimeStatus {
  static constexpr std::string_view kVersion = "tv-tool-guest-status-v5";
  static constexpr std::size_t kMaxEncodedBytes = 65'536;
  static constexpr std::array<std::string_view, 6> supportedWorkloadIDs = {
      "xcode_build", "xctest_runner", "blender_metal", "webkit_test", "notarize", "coreml_convert"};

  std::string version{kVersion};
  bool virtualizationSupported = false;
  bool baseBundleValidated = false;
  bool cloneStorageValidated = false;
  bool cloneLifecycleValidated = false;
  bool restartCleanupValidated = false;
  bool guestProvisioned = false;
  bool guestNetworkEnabled = false;
  bool executionAvailable = false;
  std::optional<std::string> executorProfileDigest;
  std::vector<std::string> readyWorkloadIDs;

  // What the service reports: the five validation flags share one value;
  // nothing is ever provisioned, networked or executable.
  static ToolGuestRuntimeStatus serviceOutcome(bool validated);

  // Compact JSON; the digest key is left out when there is no digest.
  std::string encode() const;
  // The strict reader: 1 to 65,536 bytes of one JSON object with exactly the
  // known keys (the digest optional, null read as absent) and the right
  // types. Throws ToolGuestRuntimeStatusError otherwise.
  static ToolGuestRuntimeStatus decode(std::string_view bytes);
  // The ready ids a reader may act on, sorted; empty unless every readiness
  // condition holds.
  std::vector<std::string> validatedReadyWorkloadIDs() const;

  friend bool operator==(const ToolGuestRuntimeStatus&, const ToolGuestRuntimeStatus&) = default;
};

class ToolGuestRuntimeStatusError : public DomainError {
 public:
  static constexpr const auto& kDomain = error_domain::kToolGuestRuntimeStatus;
  ToolGuestRuntimeStatusError() : DomainError(kDomain, 1, "the tool guest runtime status could not be read") {}
};

}  // namespace tolvane
