#include "app/Execution/tool_guest_runtime_status.h"

#include <algorithm>
#include <regex>
#include <set>

#include "platform/json/strict_json.h"

namespace tolvane {
namespace {

constexpr std::array<std::string_view, 8> kBooleanKeys = {
    "virtualization_supported", "base_bundle_validated", "clone_storage_validated", "clone_lifecycle_validated",
    "restart_cleanup_validated", "guest_provisioned",    "guest_network_enabled",   "execution_available"};
constexpr std::string_view kDigestKey = "executor_profile_digest";

std::array<bool ToolGuestRuntimeStatus::*, 8> booleanFields() {
  return {&ToolGuestRuntimeStatus::virtualizationSupported, &ToolGuestRuntimeStatus::baseBundleValidated,
          &ToolGuestRuntimeStatus::cloneStorageValidated,   &ToolGuestRuntimeStatus::cloneLifecycleValidated,
          &ToolGuestRuntimeStatus::restartCleanupValidated, &ToolGuestRuntimeStatus::guestProvisioned,
          &ToolGuestRuntimeStatus::guestNetworkEnabled,     &ToolGuestRuntimeStatus::executionAvailable};
}

bool isKnownKey(const std::string& key) {
  if (key == "version" || key == "ready_workload_ids" || key == kDigestKey) return true;
  return std::find(kBooleanKeys.begin(), kBooleanKeys.end(), key) != kBooleanKeys.end();
}

}  // namespace

ToolGuestRuntimeStatus ToolGuestRuntimeStatus::serviceOutcome(bool validated) {
  ToolGuestRuntimeStatus status;
  status.virtualizationSupported = validated;
  status.baseBundleValidated = validated;
  status.cloneStorageValidated = validated;
  status.cloneLifecycleValidated = validated;
  status.restartCleanupValidated = validated;
  return status;
}

std::string ToolGuestRuntimeStatus::encode() const {
  json::Json object = json::Json::object();
  object["version"] = version;
  const auto fields = booleanFields();
  for (std::size_t i = 0; i < fields.size(); ++i) object[std::string(kBooleanKeys[i])] = this->*fields[i];
  if (executorProfileDigest) object[std::string(kDigestKey)] = *executorProfileDigest;
  object["ready_workload_ids"] = readyWorkloadIDs;
  return json::dump(object);
}

ToolGuestRuntimeStatus ToolGuestRuntimeStatus::decode(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxEncodedBytes) throw ToolGuestRuntimeStatusError();
  json::Json object;
  try {
    object = json::parse(bytes);
  } catch (const json::JsonError&) {
    throw ToolGuestRuntimeStatusError();
  }
  if (!object.is_object()) throw ToolGuestRuntimeStatusError();
  for (const auto& [key, value] : object.items())
    if (!isKnownKey(key)) throw ToolGuestRuntimeStatusError();
  ToolGuestRuntimeStatus status;
  const auto& version = object.find("version");
  if (version == object.end() || !version->is_string()) throw ToolGuestRuntimeStatusError();
  status.version = version->get<std::string>();
  const auto fields = booleanFields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto found = object.find(std::string(kBooleanKeys[i]));
    if (found == object.end() || !found->is_boolean()) throw ToolGuestRuntimeStatusError();
    status.*fields[i] = found->get<bool>();
  }
  if (const auto digest = object.find(std::string(kDigestKey)); digest != object.end() && !digest->is_null()) {
    if (!digest->is_string()) throw ToolGuestRuntimeStatusError();
    status.executorProfileDigest = digest->get<std::string>();
  }
  const auto ids = object.find("ready_workload_ids");
  if (ids == object.end() || !ids->is_array()) throw ToolGuestRuntimeStatusError();
  for (const auto& id : *ids) {
    if (!id.is_string()) throw ToolGuestRuntimeStatusError();
    status.readyWorkloadIDs.push_back(id.get<std::string>());
  }
  return status;
}

std::vector<std::string> ToolGuestRuntimeStatus::validatedReadyWorkloadIDs() const {
  static const std::regex kDigest("^sha256:[a-f0-9]{64}$");
  const bool ready = version == kVersion && virtualizationSupported && baseBundleValidated && cloneStorageValidated &&
                     cloneLifecycleValidated && restartCleanupValidated && guestProvisioned && !guestNetworkEnabled &&
                     executionAvailable && executorProfileDigest && std::regex_match(*executorProfileDigest, kDigest);
  if (!ready || readyWorkloadIDs.empty()) return {};
  std::set<std::string> unique;
  for (const auto& id : readyWorkloadIDs) {
    if (std::find(supportedWorkloadIDs.begin(), supportedWorkloadIDs.end(), id) == supportedWorkloadIDs.end()) return {};
    if (!unique.insert(id).second) return {};
  }
  return {unique.begin(), unique.end()};
}

}  // namespace tolvane
