/*
 * Covers the status record from three sides: the exact bytes the service writes, the conditions
 * under which workload ids are released, and the inputs the decoder refuses. The readiness and
 * refusal cases begin with a fully ready record and spoil one thing, so a case that wrongly passes
 * points at the condition that was lost.
 */
#include "app/Execution/tool_guest_runtime_status.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/json/strict_json.h"

namespace tolvane {
namespace tool_guest_runtime_status_test {

const std::string kDigest = "sha256:" + std::string(64, 'a');

// A record that passes every readiness condition; cases change one thing.
ToolGuestRuntimeStatus ready() {
  // Starts from the service's validated outcome and adds what the service leaves unset. The ids
  // are deliberately out of order, so a missing sort shows up in the comparison.
  ToolGuestRuntimeStatus status = ToolGuestRuntimeStatus::serviceOutcome(true);
  status.guestProvisioned = true;
  status.executionAvailable = true;
  status.executorProfileDigest = kDigest;
  status.readyWorkloadIDs = {"notarize", "blender_metal"};
  return status;
}

TEST(ToolGuestRuntimeStatusTest, ServiceRecordsHaveTheExactBytesAndNoReadyIds) {
  // Comparing text pins the key order, the compact form and the absence of a digest key, none of
  // which a round trip would notice.
  EXPECT_EQ(ToolGuestRuntimeStatus::serviceOutcome(false).encode(),
            R"({"version":"tv-tool-guest-status-v5","virtualization_supported":false,"base_bundle_validated":false,)"
            R"("clone_storage_validated":false,"clone_lifecycle_validated":false,"restart_cleanup_validated":false,)"
            R"("guest_provisioned":false,"guest_network_enabled":false,"execution_available":false,)"
            R"("ready_workload_ids":[]})");
  for (bool validated : {false, true}) {
    const auto written = ToolGuestRuntimeStatus::serviceOutcome(validated);
    const auto read = ToolGuestRuntimeStatus::decode(written.encode());
    EXPECT_EQ(read, written);
    // Holds for the validated outcome too, since provisioning, execution, digest and ids are still
    // lacking.
    EXPECT_TRUE(read.validatedReadyWorkloadIDs().empty());
  }
}

TEST(ToolGuestRuntimeStatusTest, ReadyIdsOnlyWhenEveryConditionHolds) {
  // Proves that the starting record really passes; without this, the empty results below could
  // come from a broken fixture.
  EXPECT_EQ(ready().validatedReadyWorkloadIDs(), (std::vector<std::string>{"blender_metal", "notarize"}));
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(ToolGuestRuntimeStatus&);
  };
  // The digest cases keep close to the valid form: 63 digits instead of 64, capitals instead of
  // lower case, or the right digits without "sha256:". The last two cases each include a supported
  // id, showing that the list is refused as a whole.
  const Case cases[] = {
      {"other version", [](ToolGuestRuntimeStatus& s) { s.version = "tv-tool-guest-status-v6"; }},
      {"no virtualization", [](ToolGuestRuntimeStatus& s) { s.virtualizationSupported = false; }},
      {"base not validated", [](ToolGuestRuntimeStatus& s) { s.baseBundleValidated = false; }},
      {"storage not validated", [](ToolGuestRuntimeStatus& s) { s.cloneStorageValidated = false; }},
      {"lifecycle not validated", [](ToolGuestRuntimeStatus& s) { s.cloneLifecycleValidated = false; }},
      {"cleanup not validated", [](ToolGuestRuntimeStatus& s) { s.restartCleanupValidated = false; }},
      {"not provisioned", [](ToolGuestRuntimeStatus& s) { s.guestProvisioned = false; }},
      {"network enabled", [](ToolGuestRuntimeStatus& s) { s.guestNetworkEnabled = true; }},
      {"execution unavailable", [](ToolGuestRuntimeStatus& s) { s.executionAvailable = false; }},
      {"no digest", [](ToolGuestRuntimeStatus& s) { s.executorProfileDigest.reset(); }},
      {"upper-case digest", [](ToolGuestRuntimeStatus& s) { s.executorProfileDigest = "sha256:" + std::string(64, 'A'); }},
      {"digest without prefix", [](ToolGuestRuntimeStatus& s) { s.executorProfileDigest = std::string(64, 'a'); }},
      {"short digest", [](ToolGuestRuntimeStatus& s) { s.executorProfileDigest = "sha256:" + std::string(63, 'a'); }},
      {"no ids", [](ToolGuestRuntimeStatus& s) { s.readyWorkloadIDs.clear(); }},
      {"duplicate id", [](ToolGuestRuntimeStatus& s) { s.readyWorkloadIDs = {"notarize", "notarize"}; }},
      {"unknown id", [](ToolGuestRuntimeStatus& s) { s.readyWorkloadIDs = {"notarize", "shell"}; }},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one change from leaking into the next.
    auto status = ready();
    c.change(status);
    EXPECT_TRUE(status.validatedReadyWorkloadIDs().empty()) << c.name;
  }
}

TEST(ToolGuestRuntimeStatusTest, DecodeRefusesAnythingButTheExactShape) {
  // Includes the digest, so all eleven known keys are present and "twelfth_key" below is truly an
  // extra one.
  const json::Json good = json::parse(ready().encode());
  EXPECT_EQ(ToolGuestRuntimeStatus::decode(ready().encode()), ready());

  // Both helpers edit a copy, so the shared good record stays intact between cases.
  auto without = [&](const char* key) {
    auto copy = good;
    copy.erase(key);
    return json::dump(copy);
  };
  auto with = [&](const char* key, json::Json value) {
    auto copy = good;
    copy[key] = std::move(value);
    return json::dump(copy);
  };
  // Absent and null digests both read as absent.
  EXPECT_FALSE(ToolGuestRuntimeStatus::decode(without("executor_profile_digest")).executorProfileDigest);
  EXPECT_FALSE(ToolGuestRuntimeStatus::decode(with("executor_profile_digest", nullptr)).executorProfileDigest);

  // Wrong types are not converted: 1 is no boolean, "true" is no boolean either, and a single
  // string is no list. The mixed array shows that elements are checked as well.
  const std::string refused[] = {
      "",
      "[]",
      "{",
      with("twelfth_key", true),
      without("ready_workload_ids"),
      without("version"),
      without("guest_network_enabled"),
      with("version", 5),
      with("execution_available", 1),
      with("guest_provisioned", "true"),
      with("executor_profile_digest", 7),
      with("ready_workload_ids", "notarize"),
      with("ready_workload_ids", json::Json::array({"notarize", 3})),
      // A repeated key is not a record.
      R"({"version":"a","version":"b"})",
  };
  for (const auto& bytes : refused)
    EXPECT_THROW(ToolGuestRuntimeStatus::decode(bytes), ToolGuestRuntimeStatusError) << bytes;
}

TEST(ToolGuestRuntimeStatusTest, SizeLimitIsCheckedBeforeParsing) {
  const std::string record = ToolGuestRuntimeStatus::serviceOutcome(true).encode();
  // Pad with whitespace (still valid JSON) to the exact boundary.
  std::string atLimit = record + std::string(ToolGuestRuntimeStatus::kMaxEncodedBytes - record.size(), ' ');
  // The padded text is exactly 65,536 bytes, the largest length accepted.
  EXPECT_NO_THROW(ToolGuestRuntimeStatus::decode(atLimit));
  // One more space is still valid JSON, so only the length can cause this refusal.
  EXPECT_THROW(ToolGuestRuntimeStatus::decode(atLimit + " "), ToolGuestRuntimeStatusError);
}

}  // namespace tool_guest_runtime_status_test
}  // namespace tolvane
