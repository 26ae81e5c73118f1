/*
 * Runs PowerSampler on a fake sysfs tree in a temporary folder, with a virtual clock in place of
 * real time. A typical counter test writes attributes, takes a baseline reading, advances the
 * clock, rewrites the counters and checks the averages against hand-computed watts. The battery
 * and hwmon power tests need a single reading, because those values are not differences.
 */
#include "app/Energy/power_sampler.h"

#include <gtest/gtest.h>

#include "app/Energy/fake_sysfs_tree_test_support.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::power {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::writeAttributes;
using testing::writeDesktopWithMouse;
using testing::writeLaptop;

// Starts each test with three empty roots, so that any source the sampler finds is one the test
// wrote itself.
class PowerSamplerTest : public ::testing::Test {
 protected:
  tolvane::testing::TempDir dir_{"power-sampler"};
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  PowerSamplerRoots roots_{dir_ / "power_supply", dir_ / "powercap", dir_ / "hwmon"};

  void SetUp() override {
    for (const auto& root : {roots_.powerSupply, roots_.powercap, roots_.hwmon}) std::filesystem::create_directories(root);
  }
  // A package counter with core and uncore parts, in microjoules.
  void writeRapl(long long package, long long uncore, long long range = 262143328850) {
    writeAttributes(roots_.powercap / "intel-rapl:0", {{"name", "package-0"},
                                                       {"energy_uj", std::to_string(package)},
                                                       {"max_energy_range_uj", std::to_string(range)}});
    writeAttributes(roots_.powercap / "intel-rapl:0:0", {{"name", "core"}, {"energy_uj", "0"}});
    writeAttributes(roots_.powercap / "intel-rapl:0:1", {{"name", "uncore"},
                                                         {"energy_uj", std::to_string(uncore)},
                                                         {"max_energy_range_uj", std::to_string(range)}});
  }
};

TEST_F(PowerSamplerTest, DischargingLaptopReportsTheBatteryDraw) {
  writeLaptop(roots_.powerSupply, /*acOnline=*/false, 12.5);
  PowerSampler sampler(clock_, roots_);
  const PowerReading reading = sampler.read();
  EXPECT_EQ(reading.systemWatts, 12.5);
  // Absent because the powercap and hwmon roots are empty. The battery value alone is enough to
  // keep the "unavailable" line from being logged.
  EXPECT_FALSE(reading.packageWatts);
  EXPECT_FALSE(sampler.loggedUnavailable());
}

TEST_F(PowerSamplerTest, LaptopOnAcAndDesktopWithMouseHaveNoSystemDraw) {
  {
    writeLaptop(roots_.powerSupply, /*acOnline=*/true, 30);
    PowerSampler sampler(clock_, roots_);
    EXPECT_FALSE(sampler.read().systemWatts);
  }
  // Clears the laptop's supplies, which would otherwise sit beside the desktop's and leave an
  // internal battery in the tree.
  std::filesystem::remove_all(roots_.powerSupply);
  writeDesktopWithMouse(roots_.powerSupply);
  PowerSampler sampler(clock_, roots_);
  EXPECT_FALSE(sampler.read().systemWatts);
}

TEST_F(PowerSamplerTest, SystemDrawLimits) {
  struct Case {
    double watts;
    std::optional<double> expected;
  };
  // The upper limit is exclusive, so 1000 W gives no value, while a draw of 0 W is a real value
  // and not a missing one.
  for (const Case& c : {Case{999.9, 999.9}, Case{1000.0, std::nullopt}, Case{0, 0.0}}) {
    writeLaptop(roots_.powerSupply, false, c.watts);
    PowerSampler sampler(clock_, roots_);
    const auto got = sampler.read().systemWatts;
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.watts;
    if (got) { EXPECT_NEAR(*got, *c.expected, 1e-6); }
  }
}

TEST_F(PowerSamplerTest, RaplCountersGiveAveragesFromTheSecondReading) {
  writeRapl(1'000'000, 100'000);
  PowerSampler sampler(clock_, roots_);
  EXPECT_FALSE(sampler.read().packageWatts);  // baseline only

  clock_->advance(seconds(2));
  writeRapl(21'000'000, 4'100'000);  // 20 J package, of which 4 J graphics, over 2 s
  // The CPU share is (20 - 4) J / 2 s = 8 W and graphics 4 J / 2 s = 2 W. The core zone plays no
  // part in either.
  const PowerReading reading = sampler.read();
  ASSERT_TRUE(reading.packageWatts);
  EXPECT_DOUBLE_EQ(*reading.cpuWatts, 8.0);
  EXPECT_DOUBLE_EQ(*reading.gpuWatts, 2.0);
  EXPECT_DOUBLE_EQ(*reading.aneWatts, 0.0);
  EXPECT_DOUBLE_EQ(*reading.packageWatts, *reading.cpuWatts + *reading.gpuWatts + *reading.aneWatts);
  EXPECT_FALSE(reading.systemWatts);
}

// The last step tells the two possible baselines apart: 2 J over 0.4 s is 5 W, whereas measuring
// from the reading before the rejected one would give 3 J over 0.5 s, or 6 W.
TEST_F(PowerSamplerTest, ReadingsCloserThanAQuarterSecondMoveTheBaseline) {
  writeRapl(0, 0);
  PowerSampler sampler(clock_, roots_);
  sampler.read();
  clock_->advance(seconds(1));
  writeRapl(10'000'000, 0);
  sampler.read();  // 10 W, moves the baseline
  clock_->advance(milliseconds(100));
  writeRapl(11'000'000, 0);
  EXPECT_FALSE(sampler.read().packageWatts);  // too close
  clock_->advance(milliseconds(400));
  writeRapl(13'000'000, 0);
  // Measured from the previous call (0.4 s, 2 J), not the one before it.
  EXPECT_DOUBLE_EQ(*sampler.read().cpuWatts, 5.0);
}

// The counter runs 1 J up to its range of 1,000 J and 2 J beyond it, so 3 J in one second must
// read as 3 W.
TEST_F(PowerSamplerTest, CounterWrapAround) {
  writeRapl(999'000'000, 0, 1'000'000'000);
  PowerSampler sampler(clock_, roots_);
  sampler.read();
  clock_->advance(seconds(1));
  writeRapl(2'000'000, 0, 1'000'000'000);
  EXPECT_DOUBLE_EQ(*sampler.read().cpuWatts, 3.0);
}

TEST_F(PowerSamplerTest, HwmonGraphicsPowerAndUnreadableRapl) {
  // RAPL present but its counter unreadable (root-only): no energy from it.
  writeAttributes(roots_.powercap / "intel-rapl:0", {{"name", "package-0"}});
  writeAttributes(roots_.hwmon / "hwmon3", {{"name", "amdgpu"}, {"power1_average", "35000000"}});
  // k10temp is in neither driver list, so its 9 W must show up in neither figure.
  writeAttributes(roots_.hwmon / "hwmon1", {{"name", "k10temp"}, {"power1_input", "9000000"}});
  PowerSampler sampler(clock_, roots_);
  // One reading is enough, since a power sensor needs no baseline: 35,000,000 microwatts is 35 W.
  const PowerReading reading = sampler.read();
  ASSERT_TRUE(reading.gpuWatts);
  EXPECT_DOUBLE_EQ(*reading.gpuWatts, 35.0);
  // Zero rather than absent: once any energy source gives a reading, the CPU, graphics and package
  // figures are all filled in.
  EXPECT_DOUBLE_EQ(*reading.cpuWatts, 0.0);
}

TEST_F(PowerSamplerTest, NoSourceLogsOnce) {
  writeAttributes(roots_.powercap / "intel-rapl:0", {{"name", "package-0"}});  // unreadable counter
  writeDesktopWithMouse(roots_.powerSupply);
  PowerSampler sampler(clock_, roots_);
  for (int i = 0; i < 5; ++i) {
    const PowerReading reading = sampler.read();
    EXPECT_FALSE(reading.systemWatts || reading.packageWatts || reading.cpuWatts || reading.gpuWatts);
    // Steps well past the minimum interval, so the missing values come from the lack of sources
    // and not from readings taken too close together.
    clock_->advance(seconds(2));
  }
  EXPECT_TRUE(sampler.loggedUnavailable());
}

}  // namespace
}  // namespace tolvane::power
