/*
 * Checks the JSON form of telemetry samples and availability snapshots. Samples are encoded,
 * compared by key list or field, and decoded again. Failure cases start from a valid encoding and
 * damage one part of it, so a rejection can be traced to that edit.
 */
#include "app/live_telemetry.h"

#include <gtest/gtest.h>

#include "app/record_test_support.h"

#include "app/availability_snapshot.h"

namespace tolvane {
namespace live_telemetry_test {

using record_test::keysOf;

using json::Json;
using json::JsonError;

TEST(LiveTelemetryTest, DesktopSampleWithNothingOnTheNeuralEngine) {
  LiveTelemetry t;
  t.cpu = {0, 0};
  t.memoryPressure = "normal";
  t.power = PowerSource::unknown;
  t.timestamp = exec::UnixSeconds(std::chrono::duration<double>(1700000000.25));
  // "mlx_llm" is not one of the counted engines, so the inference below returns nothing and its
  // key is missing from the expected list.
  t.engineInFlight = {{"mlx_llm", 1}};
  t.aneUtilizationInferred = LiveTelemetry::inferAneUtilization(t.engineInFlight);
  Json encoded = t.toJson();
  // Eight of the ten mapped keys appear: battery_percent and ane_utilization_inferred are unset
  // optionals.
  EXPECT_EQ(keysOf(encoded), (std::vector<std::string>{"cpu", "thermal", "power", "timestamp", "gpu_utilization",
                                                       "memory_pressure", "user_idle_seconds", "engine_in_flight"}));
  EXPECT_EQ(encoded["power"], "unknown");
  // An empty map is still written, as an empty object, because the key is required.
  EXPECT_EQ(json::dump(LiveTelemetry{}.toJson()["engine_in_flight"]), "{}");
}

TEST(LiveTelemetryTest, AneUtilizationIsOneNotACount) {
  EXPECT_EQ(LiveTelemetry::inferAneUtilization({{"whisper_ane", 2}}), 1.0);
  // The sum decides, so 1 + 0 is enough; the zero entry does not cancel the other.
  EXPECT_EQ(LiveTelemetry::inferAneUtilization({{"coreml_embed", 1}, {"ane", 0}}), 1.0);
  // "ane" is present but zero, and the 3 under "mlx_llm" is ignored, so the total stays 0.
  EXPECT_EQ(LiveTelemetry::inferAneUtilization({{"ane", 0}, {"mlx_llm", 3}}), std::nullopt);
}

TEST(LiveTelemetryTest, RoundTripAndDecodeFailures) {
  LiveTelemetry t;
  t.thermal = ThermalState::serious;
  t.power = PowerSource::battery;
  t.batteryPercent = 55.5;
  t.engineInFlight = {{"whisper_ane", 2}};
  t.aneUtilizationInferred = 1.0;
  Json encoded = t.toJson();
  LiveTelemetry back = LiveTelemetry::fromJson(encoded);
  EXPECT_EQ(back.thermal, ThermalState::serious);
  EXPECT_EQ(back.batteryPercent, 55.5);
  EXPECT_EQ(back.engineInFlight, t.engineInFlight);

  struct Case {
    std::function<void(Json&)> edit;
    std::string path;
  };
  // Each edit is paired with the path the decode error must report. Nested members are joined with
  // dots, down to a single map entry: 0.5 fails as a count because the map holds integers.
  const Case cases[] = {
      {[](Json& o) { o["thermal"] = "Serious"; }, "thermal"},
      {[](Json& o) { o["power"] = "mains"; }, "power"},
      {[](Json& o) { o.erase("timestamp"); }, "timestamp"},
      {[](Json& o) { o["engine_in_flight"]["x"] = 0.5; }, "engine_in_flight.x"},
      {[](Json& o) { o["cpu"].erase("efficiency_utilization"); }, "cpu.efficiency_utilization"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one edit from affecting the next.
    Json o = encoded;
    c.edit(o);
    EXPECT_EQ(record_test::errorPath([&] { LiveTelemetry::fromJson(o); }), c.path);
  }
  // JSON has no way to write infinity, so producing the text must throw.
  t.gpuUtilization = std::numeric_limits<double>::infinity();
  EXPECT_THROW(json::dump(t.toJson()), JsonError);
}

TEST(AvailabilitySnapshotTest, AlwaysWritesNineKeysInOrder) {
  AvailabilitySnapshot s = AvailabilitySnapshot::initial(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  // Comparing the whole text pins the key order and the form of updated_at, where whole seconds
  // keep their ".0".
  EXPECT_EQ(json::dump(s.toJson()),
            R"({"state":"sleeping_or_unreachable","reason":"Not connected","work_mode":"balanced","active_task_count":0,)"
            R"("updated_at":1700000000.0,"file_vault":"unknown","sip":"unknown","secure_boot":"unsupported","app_sandboxed":"unknown"})");
}

TEST(AvailabilitySnapshotTest, DecodeRules) {
  Json encoded = AvailabilitySnapshot(AvailabilityState::running, "Running work", "balanced", 2,
                                      exec::UnixSeconds(std::chrono::seconds(5))).toJson();
  EXPECT_EQ(AvailabilitySnapshot::fromJson(encoded).state, AvailabilityState::running);
  Json noFileVault = encoded;
  // A snapshot without file_vault is refused rather than given a default.
  noFileVault.erase("file_vault");
  EXPECT_THROW(AvailabilitySnapshot::fromJson(noFileVault), JsonError);
  Json sleeping = encoded;
  sleeping["state"] = "sleeping";
  EXPECT_THROW(AvailabilitySnapshot::fromJson(sleeping), JsonError);
  // Only the state text changes from the refused object, so this success shows that "sleeping"
  // alone caused the failure.
  sleeping["state"] = "sleeping_or_unreachable";
  EXPECT_EQ(AvailabilitySnapshot::fromJson(sleeping).state, AvailabilityState::sleepingOrUnreachable);
}

TEST(AvailabilitySnapshotTest, WireStrings) {
  const std::string_view texts[] = {"ready", "running", "paused_by_user", "on_battery", "thermal_pressure",
                                    "outside_hours", "high_user_load", "sleeping_or_unreachable", "disk_unencrypted",
                                    "sensitive_storage_unprotected", "update_required"};
  for (auto text : texts) EXPECT_EQ(toWire(*availabilityStateFromWire(text)), text);
  // State names are case-sensitive.
  EXPECT_FALSE(availabilityStateFromWire("Ready"));
}

}  // namespace live_telemetry_test
}  // namespace tolvane
