/*
 * Turns the tool guest status into JSON and back, and decides which workload ids a reader may use.
 * One field mapping drives writing, the key check and reading, so the three can't drift apart.
 * Decoding only establishes the shape; a decoded record may still be not ready, which is judged
 * separately by validatedReadyWorkloadIDs.
 */
#include "app/Execution/tool_guest_runtime_status.h"

#include <algorithm>
#include <regex>
#include <set>

#include "platform/json/record_mapping.h"
#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

// Its order is also the order of the keys in the encoded text, which a test compares byte for
// byte.
constexpr auto mapStatus = [](auto& io, auto& r) {
  io.required("version", r.version);
  io.required("virtualization_supported", r.virtualizationSupported);
  io.required("base_bundle_validated", r.baseBundleValidated);
  io.required("clone_storage_validated", r.cloneStorageValidated);
  io.required("clone_lifecycle_validated", r.cloneLifecycleValidated);
  io.required("restart_cleanup_validated", r.restartCleanupValidated);
  io.required("guest_provisioned", r.guestProvisioned);
  io.required("guest_network_enabled", r.guestNetworkEnabled);
  io.required("execution_available", r.executionAvailable);
  io.optional("executor_profile_digest", r.executorProfileDigest);
  io.required("ready_workload_ids", r.readyWorkloadIDs);
};

}  // namespace

// Fields not set here keep their defaults, so even a validated outcome has no digest and no ids.
ToolGuestRuntimeStatus ToolGuestRuntimeStatus::serviceOutcome(bool validated) {
  ToolGuestRuntimeStatus status;
  status.virtualizationSupported = validated;
  status.baseBundleValidated = validated;
  status.cloneStorageValidated = validated;
  status.cloneLifecycleValidated = validated;
  status.restartCleanupValidated = validated;
  return status;
}

std::string ToolGuestRuntimeStatus::encode() const { return json::dump(record_mapping::encode(*this, mapStatus)); }

ToolGuestRuntimeStatus ToolGuestRuntimeStatus::decode(std::string_view bytes) {
  // The size is tested before parsing, so an oversized input costs no parse.
  if (bytes.empty() || bytes.size() > kMaxEncodedBytes) throw ToolGuestRuntimeStatusError();
  try {
    const json::Json object = json::parse(bytes);
    record_mapping::requireKeys(object, record_mapping::keysOf<ToolGuestRuntimeStatus>(mapStatus));
    return record_mapping::decode<ToolGuestRuntimeStatus>(object, mapStatus);
  } catch (const json::JsonError&) {
    // Callers see one error type whether the syntax, the keys or a value's type was wrong.
    throw ToolGuestRuntimeStatusError();
  }
}

std::vector<std::string> ToolGuestRuntimeStatus::validatedReadyWorkloadIDs() const {
  static const std::regex kDigest("^sha256:[a-f0-9]{64}$");
  // The digest's presence is tested before it is dereferenced; keep that order.
  const bool ready = version == kVersion && virtualizationSupported && baseBundleValidated && cloneStorageValidated &&
                     cloneLifecycleValidated && restartCleanupValidated && guestProvisioned && !guestNetworkEnabled &&
                     executionAvailable && executorProfileDigest && std::regex_match(*executorProfileDigest, kDigest);
  if (!ready || readyWorkloadIDs.empty()) return {};
  std::set<std::string> unique;
  for (const auto& id : readyWorkloadIDs) {
    // One bad id discards the whole list: "notarize" with "shell" yields nothing, not just
    // "notarize". A repeated id does the same.
    if (std::find(supportedWorkloadIDs.begin(), supportedWorkloadIDs.end(), id) == supportedWorkloadIDs.end()) return {};
    if (!unique.insert(id).second) return {};
  }
  // The set iterates in order, which gives the sorted result.
  return {unique.begin(), unique.end()};
}

}  // namespace tolvane
