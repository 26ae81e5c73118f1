/*
 * Checks the gate's verdicts, their precedence and the power source detection. gate() passes fixed
 * battery and hour answers to evaluate, so those tests need no real clock or hardware; the sysfs
 * test instead builds supply directories on disk and runs isOnBattery and shouldAcceptWork over
 * them. Configurations start from plainConfig, under which only heat can still refuse, and tests
 * switch on the rules they need. Verdicts are compared whole, so state and reason text must both
 * match.
 */
#include "app/routine_manager.h"

#include <gtest/gtest.h>

#include "app/Energy/fake_sysfs_tree_test_support.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace routine_manager_test {

RoutineConfig plainConfig() {
  RoutineConfig config;
  config.acOnlyMode = false;
  config.idleOnlyMode = false;
  // With a threshold of 0 no idle time is below it, so neither the waiting nor the busy rule can
  // fire, even though missing telemetry reads as 0 idle seconds.
  config.idleThresholdMinutes = 0;
  return config;
}

RoutineConfig withWindow(int start, int end, bool enabled = true) {
  RoutineConfig config = plainConfig();
  config.scheduledWindow = RoutineConfig::ScheduleWindow{enabled, start, end};
  return config;
}

RunConditionVerdict gate(const RoutineConfig& config, const LiveTelemetry* telemetry, bool onBattery = false,
                         int hour = 12) {
  return RoutineManager::evaluate(config, telemetry, [&] { return onBattery; }, [&] { return hour; });
}

const RunConditionVerdict kReady{};
const RunConditionVerdict kOnBattery{false, AvailabilityState::onBattery, "On battery power"};
const RunConditionVerdict kThermal{false, AvailabilityState::thermalPressure, "Thermal pressure"};
const RunConditionVerdict kOutside{false, AvailabilityState::outsideHours, "Outside scheduled hours"};
const RunConditionVerdict kWaiting{false, AvailabilityState::highUserLoad, "Waiting until you're not using this computer"};
const RunConditionVerdict kBusy{false, AvailabilityState::highUserLoad, "Your computer is busy"};

TEST(RoutineManagerTest, WindowEdges) {
  struct Case {
    int start, end, hour;
    bool inside;
  };
  // 22 to 6 wraps past midnight: 22 and 5 are in, 6 and 21 out. With 9 to 17 the last hour inside
  // is 16.
  const Case cases[] = {
      {22, 6, 23, true}, {22, 6, 0, true},  {22, 6, 5, true},   {22, 6, 6, false}, {22, 6, 21, false},
      {22, 6, 22, true}, {9, 17, 9, true},  {9, 17, 16, true},  {9, 17, 17, false}, {9, 17, 8, false},
      {8, 8, 8, false},  {8, 8, 0, false},  {8, 8, 23, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gate(withWindow(c.start, c.end), nullptr, false, c.hour), c.inside ? kReady : kOutside)
        << c.start << "-" << c.end << " at " << c.hour;
  }
  // A disabled window refuses nothing, whatever its hours.
  EXPECT_EQ(gate(withWindow(8, 8, false), nullptr, false, 8), kReady);
}

TEST(RoutineManagerTest, PrecedenceOfBatteryThermalAndSchedule) {
  LiveTelemetry critical;
  critical.thermal = ThermalState::critical;
  LiveTelemetry serious;
  serious.thermal = ThermalState::serious;
  LiveTelemetry fair;
  fair.thermal = ThermalState::fair;

  // Hour 3 is outside this window, so a row can break several rules at once and the expected
  // verdict shows which comes first: the first row is on battery, critically hot and out of hours,
  // and battery wins.
  RoutineConfig acOnly = withWindow(9, 17);
  acOnly.acOnlyMode = true;
  struct Case {
    const char* name;
    // Held by reference, so the configurations must be declared before the table and outlive it.
    const RoutineConfig& config;
    const LiveTelemetry* telemetry;
    bool onBattery;
    int hour;
    RunConditionVerdict expected;
  };
  const RoutineConfig plain = plainConfig();
  const Case cases[] = {
      {"battery outranks critical heat", acOnly, &critical, true, 3, kOnBattery},
      {"heat outranks the schedule", acOnly, &serious, false, 3, kThermal},
      {"heat inside the window on AC", acOnly, &serious, false, 10, kThermal},
      {"fair passes", acOnly, &fair, false, 10, kReady},
      {"battery ignored without AC-only", plain, &fair, true, 3, kReady},
      {"outside hours on AC", acOnly, &fair, false, 3, kOutside},
  };
  for (const Case& c : cases) EXPECT_EQ(gate(c.config, c.telemetry, c.onBattery, c.hour), c.expected) << c.name;
}

TEST(RoutineManagerTest, BatteryAndHourAreReadOnlyWhenTheyMatter) {
  int batteryReads = 0, hourReads = 0;
  // AC-only is off and the window is disabled, so neither callback has a reason to run; the comma
  // expressions below count a call before giving the answer.
  RoutineConfig config = withWindow(9, 17, false);
  RoutineManager::evaluate(
      config, nullptr, [&] { return ++batteryReads, false; }, [&] { return ++hourReads, 10; });
  EXPECT_EQ(batteryReads, 0);
  EXPECT_EQ(hourReads, 0);
}

TEST(RoutineManagerTest, IdleOnlyAndBusyRules) {
  // userIdleKnown keeps its default, and the 299 s row can give the waiting reason only if that
  // default is true.
  const auto telemetry = [](double idle, double performance, double efficiency, const char* pressure) {
    LiveTelemetry t;
    t.userIdleSeconds = idle;
    t.cpu.performanceUtilization = performance;
    t.cpu.efficiencyUtilization = efficiency;
    t.memoryPressure = pressure;
    return t;
  };
  RoutineConfig idleOnly5 = plainConfig();
  idleOnly5.idleOnlyMode = true;
  idleOnly5.idleThresholdMinutes = 5;
  RoutineConfig idleOnly0 = idleOnly5;
  idleOnly0.idleThresholdMinutes = 0;
  RoutineConfig notIdleOnly10 = plainConfig();
  notIdleOnly10.idleThresholdMinutes = 10;

  // 120 idle seconds is below the 600 of the 10 minute threshold, so the load figures count: 0.69
  // stays under the limit, while 0.7 itself already refuses.
  const LiveTelemetry quiet = telemetry(120, 0.69, 0.1, "normal");
  const LiveTelemetry busyPerformance = telemetry(120, 0.7, 0, "normal");
  const LiveTelemetry busyEfficiency = telemetry(120, 0, 0.7, "normal");
  const LiveTelemetry criticalMemory = telemetry(120, 0, 0, "critical");
  // Load and memory are both over the limit, yet 600 s is not below 600 s, so the owner counts as
  // away and neither is looked at.
  const LiveTelemetry awayBusy = telemetry(600, 0.95, 0.95, "critical");
  // Five minutes is 300 s and the comparison is strict, so 299 waits and 300 passes.
  const LiveTelemetry idle299 = telemetry(299, 0, 0, "normal");
  const LiveTelemetry idle300 = telemetry(300, 0, 0, "normal");

  struct Case {
    const char* name;
    const RoutineConfig& config;
    const LiveTelemetry* telemetry;
    RunConditionVerdict expected;
  };
  const Case cases[] = {
      {"idle-only, no telemetry", idleOnly5, nullptr, kWaiting},
      {"idle-only, 299 s idle", idleOnly5, &idle299, kWaiting},
      {"idle-only, 300 s idle", idleOnly5, &idle300, kReady},
      {"idle-only with threshold 0", idleOnly0, nullptr, kReady},
      {"utilisation 0.69", notIdleOnly10, &quiet, kReady},
      {"performance cores at 0.7", notIdleOnly10, &busyPerformance, kBusy},
      {"efficiency cores at 0.7", notIdleOnly10, &busyEfficiency, kBusy},
      {"critical memory pressure", notIdleOnly10, &criticalMemory, kBusy},
      {"owner away past the threshold", notIdleOnly10, &awayBusy, kReady},
      {"no telemetry never busy", notIdleOnly10, nullptr, kReady},
  };
  for (const Case& c : cases) EXPECT_EQ(gate(c.config, c.telemetry), c.expected) << c.name;
}

TEST(RoutineManagerTest, PowerSourceFromFakeSysfs) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> layout;
    bool onBattery;
  };
  const Case cases[] = {
      {"discharging laptop", [](const auto& root) { power::testing::writeLaptop(root, false, 9.5); }, true},
      {"laptop on AC", [](const auto& root) { power::testing::writeLaptop(root, true, 9.5); }, false},
      {"desktop with a mouse battery", [](const auto& root) { power::testing::writeDesktopWithMouse(root); }, false},
      {"no supplies at all", [](const auto&) {}, false},
      {"battery without an online report, discharging",
       [](const auto& root) {
         // No supply here reports whether it is online, so the expected answer turns on the
         // battery's status: Discharging means on battery, Full does not.
         power::testing::writeAttributes(root / "BAT1", {{"type", "Battery"}, {"status", "Discharging"}});
       },
       true},
      {"battery without an online report, full",
       [](const auto& root) { power::testing::writeAttributes(root / "BAT1", {{"type", "Battery"}, {"status", "Full"}}); },
       false},
  };
  for (const Case& c : cases) {
    // A new directory per case keeps the supplies of one layout out of the next.
    testing::TempDir dir("power-supply");
    const auto root = dir / "power_supply";
    std::filesystem::create_directories(root);
    c.layout(root);
    EXPECT_EQ(RoutineManager::isOnBattery(root), c.onBattery) << c.name;

    // No telemetry, no window and a threshold of 0 leave the battery as the sole possible cause of
    // refusal, so the verdict must follow isOnBattery.
    RoutineConfig acOnly = plainConfig();
    acOnly.acOnlyMode = true;
    exec::SystemClock clock;
    EXPECT_EQ(RoutineManager::shouldAcceptWork(acOnly, std::nullopt, clock, root), c.onBattery ? kOnBattery : kReady)
        << c.name;
  }
  EXPECT_FALSE(RoutineManager::isOnBattery("/nonexistent/power_supply"));
}

}  // namespace routine_manager_test
}  // namespace tolvane
