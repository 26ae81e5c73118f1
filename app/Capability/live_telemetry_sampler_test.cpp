/*
 * Checks the sampler's static rules with literal input, then whole readings through injected
 * probes, with none set, and on the running machine. The rule tests need no sampler object, so
 * thresholds can be probed exactly. The tests that build one use a virtual clock, which lets the
 * timestamp be compared with a known time.
 */
#include "app/Capability/live_telemetry_sampler.h"

#include <gtest/gtest.h>

#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace live_telemetry_sampler_test {

using S = LiveTelemetrySampler;

// MemFree is set to 1 kB so that a parser reading it in place of MemAvailable would report
// critical pressure and fail the rows.
std::string meminfo(int totalKiB, int availableKiB) {
  return "MemTotal: " + std::to_string(totalKiB) + " kB\nMemFree: 1 kB\nMemAvailable: " +
         std::to_string(availableKiB) + " kB\n";
}

// The limits are exclusive: 300 of 1000 KiB available is 0.7 used and still normal, while 299
// gives 0.701 and a warning. The PSI rows leave 90 % of memory available, so their warning and
// critical results can come from PSI alone.
TEST(LiveTelemetrySamplerTest, MemoryPressureBoundaries) {
  struct Row {
    std::optional<std::string> meminfo, psi;
    const char* expected;
  } rows[] = {
      {meminfo(1000, 300), std::nullopt, "normal"},   // exactly 70 % used
      {meminfo(1000, 299), std::nullopt, "warning"},
      {meminfo(1000, 100), std::nullopt, "warning"},  // exactly 90 %
      {meminfo(1000, 99), std::nullopt, "critical"},
      {std::nullopt, std::nullopt, "unknown"},
      {std::string("garbage"), std::nullopt, "unknown"},
      {meminfo(1000, 900), std::string("some avg10=25.00 avg60=0 avg300=0 total=1\nfull avg10=0.00 avg60=0 avg300=0 total=0\n"), "warning"},
      {meminfo(1000, 900), std::string("some avg10=30.00 avg60=0 avg300=0 total=1\nfull avg10=12.50 avg60=0 avg300=0 total=0\n"), "critical"},
      {std::nullopt, std::string("some avg10=0.00 avg60=0 avg300=0 total=1\nfull avg10=0.00 avg60=0 avg300=0 total=0\n"), "normal"},
  };
  for (const auto& row : rows) EXPECT_EQ(S::memoryPressure(row.meminfo, row.psi), row.expected);
}

TEST(LiveTelemetrySamplerTest, CpuShareFirstReadingZeroAndNeverOutOfRange) {
  auto ticks = S::parseProcStat("cpu  100 10 50 840 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->user, 100u);
  EXPECT_EQ(ticks->nice, 10u);
  EXPECT_EQ(ticks->system, 50u);
  EXPECT_EQ(ticks->idle, 840u);
  EXPECT_FALSE(S::parseProcStat("intr 1 2"));
  S::CPUTicks later{*ticks};
  EXPECT_EQ(S::busyShare(*ticks, later), 0) << "no ticks in between";
  later.user += 30;
  later.idle += 70;
  EXPECT_DOUBLE_EQ(S::busyShare(*ticks, later), 0.3);
  // Zeroed counters lie below the earlier ones, as after a reset.
  S::CPUTicks wrapped{};
  EXPECT_EQ(S::busyShare(*ticks, wrapped), 0) << "a counter that went back";

  // Between the two texts busy and idle both grow by 50, so the second sample must be 50 / 100 =
  // 0.5.
  std::vector<std::string> stats = {"cpu 100 0 0 100\n", "cpu 150 0 0 150\n"};
  std::size_t next = 0;
  S::HostProbes probes;
  // The index stops at the last text, so extra calls would repeat it instead of running past the
  // end.
  probes.procStat = [&]() -> std::optional<std::string> { return stats[std::min(next++, stats.size() - 1)]; };
  S sampler(probes, std::make_shared<exec::VirtualClock>());
  EXPECT_EQ(sampler.sample().cpu.performanceUtilization, 0);
  auto second = sampler.sample();
  EXPECT_DOUBLE_EQ(second.cpu.performanceUtilization, 0.5);
  EXPECT_DOUBLE_EQ(second.cpu.efficiencyUtilization, 0.5);
}

TEST(LiveTelemetrySamplerTest, ThermalFromTripPoints) {
  EXPECT_EQ(S::thermal({}), ThermalState::nominal) << "no zones";
  // The values are the current temperature, then the passive, hot and critical trip points.
  S::ThermalZone zone{50, 80, 90, 100};
  EXPECT_EQ(S::thermal({zone}), ThermalState::nominal);
  zone.celsius = 80;
  EXPECT_EQ(S::thermal({zone}), ThermalState::fair);
  zone.celsius = 95;
  EXPECT_EQ(S::thermal({zone}), ThermalState::serious);
  zone.celsius = 100;
  // The cool zone without trip points comes first and must not hide the critical one after it.
  EXPECT_EQ(S::thermal({S::ThermalZone{40, {}, {}, {}}, zone}), ThermalState::critical);
}

TEST(LiveTelemetrySamplerTest, PowerSources) {
  using P = S::PowerSupply;
  EXPECT_EQ(S::power(std::nullopt), std::make_pair(PowerSource::unknown, std::optional<double>{}));
  EXPECT_EQ(S::power(std::vector<P>{}).first, PowerSource::unknown);
  // A mains supply that is present but offline must not count as external power.
  auto onBattery = S::power(std::vector<P>{{"Mains", "", false, {}}, {"Battery", "Discharging", {}, 50}});
  EXPECT_EQ(onBattery, std::make_pair(PowerSource::battery, std::optional<double>{50}));
  // No mains entry is given, so the ac result rests on the charging status.
  auto charging = S::power(std::vector<P>{{"Battery", "Charging", {}, 50}});
  EXPECT_EQ(charging, std::make_pair(PowerSource::ac, std::optional<double>{50}));
  EXPECT_EQ(S::power(std::vector<P>{{"Mains", "", true, {}}}).first, PowerSource::ac);
}

// An empty HostProbes holds unset functions, so this covers the check sample() makes before
// calling each of them.
TEST(LiveTelemetrySamplerTest, EveryProbeMissingStillGivesAReading) {
  auto clock = std::make_shared<exec::VirtualClock>();
  S sampler(S::HostProbes{}, clock);
  sampler.updateEngineInFlight({{"ane", 1}});
  auto t = sampler.sample();
  EXPECT_EQ(t.memoryPressure, "unknown");
  EXPECT_EQ(t.power, PowerSource::unknown);
  EXPECT_EQ(t.thermal, ThermalState::nominal);
  EXPECT_EQ(t.aneUtilizationInferred, std::optional<double>{1.0});
  EXPECT_DOUBLE_EQ(t.timestamp.time_since_epoch().count(),
                   std::chrono::duration<double>(clock->wallNow().time_since_epoch()).count());
}

TEST(LiveTelemetrySamplerTest, SystemProbesReadThisMachine) {
  const auto clock = std::make_shared<exec::VirtualClock>();
  S sampler(S::HostProbes::system(clock), clock);
  // The first sample stores the baseline counters. The second may follow within one tick, so the
  // share is checked for its range and not for a value.
  sampler.sample();
  auto t = sampler.sample();
  EXPECT_GE(t.cpu.performanceUtilization, 0);
  EXPECT_LE(t.cpu.performanceUtilization, 1);
  EXPECT_NE(t.memoryPressure, "unknown") << "/proc/meminfo is always there on Linux";
}

}  // namespace live_telemetry_sampler_test
}  // namespace tolvane
