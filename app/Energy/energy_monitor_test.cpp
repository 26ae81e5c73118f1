#include "app/Energy/energy_monitor.h"

#include <gtest/gtest.h>

#include "app/civil_time_test_support.h"
#include "platform/defaults/defaults.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using testing::utc;

constexpr double kEps = 1e-12;

// The rates of the owner's plan, by local hour: 0.10 from midnight to 06:00
// every day, 0.40 from 16:00 to 21:00 on weekdays, 0.20 otherwise. Its night
// period starts at midnight, so the rate changes there.
ElectricityTariff nightAndPeakTariff() {
  TariffSchedule schedule;
  schedule.periodRates = {0.20, 0.40, 0.10};
  std::vector<std::int64_t> weekday(24, 0), weekend(24, 0);
  for (int h = 0; h < 6; ++h) weekday[h] = weekend[h] = 2;
  for (int h = 16; h < 21; ++h) weekday[h] = 1;
  schedule.weekday.assign(12, weekday);
  schedule.weekend.assign(12, weekend);
  ElectricityTariff tariff;
  tariff.source = RateSource::manual;
  tariff.tariffName = "Night saver";
  tariff.averageUSDPerKWh = 0.22;
  tariff.schedule = schedule;
  return tariff;
}

class EnergyMonitorTest : public ::testing::Test {
 protected:
  tolvane::testing::TempDir dir_{"energy-monitor"};
  defaults::Defaults settings_{dir_ / "defaults.json"};
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  std::shared_ptr<const OwnerCalendar> newYork_ = OwnerCalendar::inZone("America/New_York");
  // The scripted power source: what the next reading reports.
  power::PowerReading reading_;
  int reads_ = 0;
  int changes_ = 0;

  std::unique_ptr<EnergyMonitor> make() {
    EnergyMonitor::Environment env;
    env.settings = &settings_;
    env.clock = clock_;
    env.readPower = [this] {
      ++reads_;
      return reading_;
    };
    env.calendar = [this] { return newYork_; };
    env.onChange = [this] { ++changes_; };
    return std::make_unique<EnergyMonitor>(env);
  }

  void at(exec::WallTime wall) { clock_->setWallTime(wall); }

  // Samples every 2 s on the virtual clock, from the next step after now up to
  // and including `until`, with `jobs` running and the machine drawing `watts`.
  void run(EnergyMonitor& monitor, exec::WallTime until, std::size_t jobs, double watts) {
    reading_ = {};
    reading_.systemWatts = watts;
    while (clock_->wallNow() + 2s <= until) {
      clock_->advance(2s);
      monitor.tick(jobs, std::nullopt, clock_->wallNow());
    }
  }
  // One sample at `wall` (after a pause the monitor does not count).
  void sampleAt(EnergyMonitor& monitor, exec::WallTime wall, std::size_t jobs, double watts) {
    at(wall);
    reading_ = {};
    reading_.systemWatts = watts;
    monitor.tick(jobs, std::nullopt, wall);
  }
  // Ten idle samples at `watts` ending at `until`: the baseline.
  void learnBaseline(EnergyMonitor& monitor, exec::WallTime until, double watts) {
    sampleAt(monitor, until - 18s, 0, watts);
    run(monitor, until, 0, watts);
    ASSERT_EQ(monitor.baselineWatts(), watts);
  }
};

// New York, 2026-07-15 (a Wednesday, UTC-4), then past midnight into Thursday.
exec::WallTime local715(int h, int m, int s = 0) { return utc(2026, 7, 15, h + 4, m, s); }

TEST_F(EnergyMonitorTest, ADayOfJobsIsRecordedAndPricedByTheHour) {
  ASSERT_TRUE(newYork_);
  auto monitor = make();
  monitor->setTariff(nightAndPeakTariff());
  monitor->setPostalCode("10001");

  // 08:59:42 .. 09:00:00: ten idle samples at 20 W make the baseline; nine
  // counted 2-second intervals at 20 W.
  learnBaseline(*monitor, local715(9, 0), 20);
  EXPECT_EQ(monitor->marginalWatts(), 0);

  // 09:00 - 10:00, one job at 50 W: 30 W above idle for 3600 s = 0.03 kWh at 0.20.
  run(*monitor, local715(10, 0), 1, 50);
  EXPECT_EQ(monitor->marginalWatts(), 30);
  EXPECT_EQ(monitor->liveWatts(), 50);
  EXPECT_TRUE(monitor->isMeasured());

  // Asleep until 17:00: the first sample after the pause is not counted.
  sampleAt(*monitor, local715(17, 0), 1, 80);
  // 17:00 - 17:30 at 80 W: 60 W x 1800 s = 0.03 kWh at the peak rate 0.40.
  run(*monitor, local715(17, 30), 1, 80);
  // Two jobs 20:50 - 21:00 at 80 W: 0.01 kWh; the interval ending at 21:00:00
  // is priced off-peak (the rate of an interval's end).
  sampleAt(*monitor, local715(20, 50), 2, 80);
  run(*monitor, local715(21, 0), 2, 80);

  // A job across midnight on odd seconds: 23:58:01 .. 00:02:01 at 50 W. The
  // 59 intervals up to 23:59:59 are Wednesday's at 0.20; the 61 from the one
  // that crosses midnight on are Thursday's at the night rate 0.10.
  sampleAt(*monitor, local715(23, 58, 1), 1, 50);
  run(*monitor, local715(24, 2, 1), 1, 50);

  const double perWs = 1.0 / 3'600'000;
  EnergyDay wednesday;
  wednesday.totalKWh = (9 * 2 * 20 + 3600 * 50 + 1800 * 80 + 600 * 80 + 59 * 2 * 50) * perWs;  // 0.10507222..
  wednesday.attributableKWh = (3600 * 30 + 1800 * 60 + 600 * 60 + 59 * 2 * 30) * perWs;        // 0.07098333..
  wednesday.attributableCostUSD =
      (3600 * 30 * 0.20 + 1800 * 60 * 0.40 + 299 * 2 * 60 * 0.40 + 1 * 2 * 60 * 0.20 + 59 * 2 * 30 * 0.20) * perWs;
  wednesday.activeSeconds = 3600 + 1800 + 600 + 118;
  EnergyDay thursday{61 * 2 * 50 * perWs, 61 * 2 * 30 * perWs, 61 * 2 * 30 * 0.10 * perWs, 122};

  ASSERT_EQ(monitor->days().size(), 2u);
  const EnergyDay& wed = monitor->days().at("2026-07-15");
  const EnergyDay& thu = monitor->days().at("2026-07-16");
  EXPECT_NEAR(wed.totalKWh, 0.1050722222222, 1e-12);
  EXPECT_NEAR(wed.attributableKWh, 0.0709833333333, 1e-12);
  // 0.006 + 0.012 + 0.0039866667 + 0.0000066667 + 0.0001966667
  EXPECT_NEAR(wed.attributableCostUSD, 0.0221900000000, 1e-12);
  EXPECT_NEAR(wed.attributableCostUSD, wednesday.attributableCostUSD, kEps);
  EXPECT_NEAR(wed.totalKWh, wednesday.totalKWh, kEps);
  EXPECT_NEAR(wed.attributableKWh, wednesday.attributableKWh, kEps);
  EXPECT_NEAR(wed.activeSeconds, wednesday.activeSeconds, 1e-6);
  EXPECT_NEAR(thu.attributableCostUSD, 0.0001016666667, 1e-12);
  EXPECT_NEAR(thu.attributableKWh, thursday.attributableKWh, kEps);
  EXPECT_NEAR(thu.totalKWh, thursday.totalKWh, kEps);
  EXPECT_NEAR(thu.activeSeconds, 122, 1e-6);

  // Today (Thursday 00:02:01) and the week's sums.
  EXPECT_NEAR(monitor->costTodayUSD(), thu.attributableCostUSD, kEps);
  EXPECT_NEAR(monitor->costUSD(7, clock_->wallNow()), wed.attributableCostUSD + thu.attributableCostUSD, kEps);
  EXPECT_NEAR(monitor->attributableKWh(1, clock_->wallNow()), thu.attributableKWh, kEps);
  EXPECT_EQ(monitor->costUSD(0, clock_->wallNow()), 0);
  EXPECT_EQ(monitor->currentRateUSDPerKWh(), 0.10);

  // Everything survives a restart: a new monitor reads the same records.
  auto again = make();
  EXPECT_EQ(again->days(), monitor->days());
  EXPECT_EQ(again->tariff(), nightAndPeakTariff());
  EXPECT_EQ(again->postalCode(), "10001");
  EXPECT_FALSE(again->liveWatts());
  EXPECT_FALSE(again->baselineWatts());
}

TEST_F(EnergyMonitorTest, DaylightSavingDaysAreCalendarDays) {
  ASSERT_TRUE(newYork_);
  auto monitor = make();
  monitor->setTariff(nightAndPeakTariff());

  // Spring forward, Sunday 2026-03-08: 02:00 EST becomes 03:00 EDT. A job
  // from 01:30 EST to 04:30 EDT runs two real hours, all in night hours (0.10).
  learnBaseline(*monitor, utc(2026, 3, 8, 6, 30), 20);
  run(*monitor, utc(2026, 3, 8, 8, 30), 1, 50);
  EXPECT_EQ(newYork_->dayKey(clock_->wallNow()), "2026-03-08");
  // The same hours of UTC a week later are 05:30 - 07:30 EDT: part day rate.
  // Saturday 2026-03-07 at 23:00 EST, ten minutes of a job (0.20).
  sampleAt(*monitor, utc(2026, 3, 8, 4, 0), 1, 50);
  run(*monitor, utc(2026, 3, 8, 4, 10), 1, 50);

  const EnergyDay& sunday = monitor->days().at("2026-03-08");
  const EnergyDay& saturday = monitor->days().at("2026-03-07");
  EXPECT_NEAR(sunday.activeSeconds, 7200, 1e-6);
  EXPECT_NEAR(sunday.attributableKWh, 0.06, kEps);  // 30 W x 7200 s
  EXPECT_NEAR(sunday.attributableCostUSD, 0.006, kEps);
  EXPECT_NEAR(saturday.attributableKWh, 0.005, kEps);  // 30 W x 600 s
  EXPECT_NEAR(saturday.attributableCostUSD, 0.001, kEps);

  // Seven calendar days back from Saturday 2026-03-14 00:30 EDT reach Sunday
  // the 8th and stop there; 6 x 86,400 s would reach into Saturday the 7th.
  const exec::WallTime week = utc(2026, 3, 14, 4, 30);
  EXPECT_NEAR(monitor->costUSD(7, week), 0.006, kEps);
  EXPECT_NEAR(monitor->attributableKWh(7, week), 0.06, kEps);
  EXPECT_NEAR(monitor->costUSD(8, week), 0.007, kEps);

  // Fall back, Sunday 2026-11-01: 02:00 EDT becomes 01:00 EST; the day has
  // 25 hours. A job from 00:30 EDT to 01:30 EST runs two real hours, at night.
  learnBaseline(*monitor, utc(2026, 11, 1, 4, 30), 20);
  run(*monitor, utc(2026, 11, 1, 6, 30), 1, 50);
  const EnergyDay& fallBack = monitor->days().at("2026-11-01");
  EXPECT_NEAR(fallBack.activeSeconds, 7200, 1e-6);
  EXPECT_NEAR(fallBack.attributableCostUSD, 0.006, kEps);
  // 23:59 EST that evening is still the same record's day.
  EXPECT_EQ(newYork_->dayKey(utc(2026, 11, 2, 4, 59)), "2026-11-01");
}

TEST_F(EnergyMonitorTest, LivePowerFromMeasuredOrEstimatedDraw) {
  struct Case {
    const char* name;
    std::optional<double> system;
    std::optional<double> package;
    std::optional<std::string> chip;
    std::size_t jobs;
    std::optional<double> live;
    bool measured;
  };
  const Case cases[] = {
      {"system power", 35, std::nullopt, std::nullopt, 0, 35, true},
      {"package power plus the chip's idle", std::nullopt, 6, "Apple M2 Pro", 0, 20, true},
      {"package power plus 10 W without a chip", std::nullopt, 6, std::nullopt, 0, 16, true},
      {"system power 0 counts as missing", 0, 6, std::nullopt, 0, 16, true},
      {"estimate while working", std::nullopt, std::nullopt, "Apple M3 MAX", 1, 70, false},
      {"estimate while idle", std::nullopt, std::nullopt, "Apple M3 Max", 0, 18, false},
      {"ultra wins over max", std::nullopt, 0, "Ultra Max", 0, 25, false},
      {"another chip", std::nullopt, std::nullopt, "AMD Ryzen 7", 2, 30, false},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, 1, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto monitor = make();
    reading_ = {};
    reading_.systemWatts = c.system;
    reading_.packageWatts = c.package;
    monitor->tick(c.jobs, c.chip, clock_->wallNow());
    EXPECT_EQ(monitor->liveWatts(), c.live) << c.name;
    EXPECT_EQ(monitor->isMeasured(), c.measured) << c.name;
  }
}

TEST_F(EnergyMonitorTest, BaselineIsTheMedianOfTheLastSixtyQuietSamples) {
  auto monitor = make();
  const auto quiet = [&](double watts) {
    reading_ = {};
    reading_.systemWatts = watts;
    clock_->advance(2s);
    monitor->tick(0, std::nullopt, clock_->wallNow());
  };
  for (double w : {10, 12, 14, 16, 20, 20, 20, 20, 20}) quiet(w);
  EXPECT_FALSE(monitor->baselineWatts()) << "nine samples";
  quiet(20);
  EXPECT_EQ(monitor->baselineWatts(), 20);
  quiet(10);
  quiet(10);  // twelve: the mean of the two middle values (16 and 20)
  EXPECT_EQ(monitor->baselineWatts(), 18);
  // A job's samples are not quiet; the baseline keeps its value.
  reading_.systemWatts = 90;
  monitor->tick(1, std::nullopt, clock_->wallNow() + 2s);
  EXPECT_EQ(monitor->baselineWatts(), 18);

  // 61 quiet samples: the oldest leaves the window.
  auto window = make();
  const auto sample = [&](double watts) {
    reading_ = {};
    reading_.systemWatts = watts;
    window->tick(0, std::nullopt, clock_->wallNow());
  };
  sample(100);
  for (int i = 0; i < 29; ++i) sample(1);
  for (int i = 0; i < 30; ++i) sample(50);
  EXPECT_EQ(window->baselineWatts(), 50) << "60 samples: 29 x 1, 30 x 50 and 100";
  sample(1);
  EXPECT_EQ(window->baselineWatts(), 25.5) << "the 100 W sample left: 30 x 1 and 30 x 50";
}

TEST_F(EnergyMonitorTest, MarginalPowerAndIntervalsThatCount) {
  ASSERT_TRUE(newYork_);
  // No baseline yet: a known chip's idle draw is the base, else nothing.
  auto monitor = make();
  reading_ = {};
  reading_.systemWatts = 60;
  monitor->tick(1, "Apple M1 Pro", clock_->wallNow());
  clock_->advance(2s);
  monitor->tick(1, "Apple M1 Pro", clock_->wallNow());
  EXPECT_EQ(monitor->marginalWatts(), 46);
  clock_->advance(2s);
  monitor->tick(1, std::nullopt, clock_->wallNow());
  EXPECT_EQ(monitor->marginalWatts(), 60);
  // Below the baseline while a job runs: 0.
  learnBaseline(*monitor, clock_->wallNow() + 100s, 70);
  run(*monitor, clock_->wallNow() + 2s, 1, 65);
  EXPECT_EQ(monitor->marginalWatts(), 0);

  // Intervals of 120 s, 0 s or less are not counted; 119.9 s is.
  struct Case {
    const char* name;
    exec::Duration gap;
    bool counted;
  };
  const Case cases[] = {
      {"exactly 120 s", 120s, false},
      {"119.9 s", 119900ms, true},
      {"no time at all", 0s, false},
      {"the clock went back", -5s, false},
  };
  for (const Case& c : cases) {
    auto fresh = make();
    fresh->reset();
    const exec::WallTime start = local715(12, 0);
    sampleAt(*fresh, start, 1, 50);
    sampleAt(*fresh, start + c.gap, 1, 50);
    EXPECT_EQ(fresh->days().size(), c.counted ? 1u : 0u) << c.name;
    if (c.counted) EXPECT_NEAR(fresh->days().begin()->second.activeSeconds, 119.9, 1e-6) << c.name;
  }

  // Nothing measurable and no chip: nothing published, nothing counted, the
  // previous marginal power kept.
  auto blind = make();
  blind->reset();
  sampleAt(*blind, local715(13, 0), 1, 80);
  sampleAt(*blind, local715(13, 0) + 2s, 1, 80);
  EXPECT_EQ(blind->marginalWatts(), 80);
  reading_ = {};
  clock_->advance(2s);
  blind->tick(1, std::nullopt, clock_->wallNow());
  EXPECT_FALSE(blind->liveWatts());
  EXPECT_EQ(blind->marginalWatts(), 80);
  EXPECT_NEAR(blind->days().begin()->second.activeSeconds, 2, 1e-9);
  // Without a tariff energy is still counted, at no cost.
  EXPECT_GT(blind->days().begin()->second.attributableKWh, 0);
  EXPECT_EQ(blind->days().begin()->second.attributableCostUSD, 0);
}

TEST_F(EnergyMonitorTest, KeepsTheSixtyLatestDays) {
  ASSERT_TRUE(newYork_);
  auto monitor = make();
  // One counted interval on each of 60 days, then a 61st.
  for (int d = 0; d < 61; ++d) {
    const exec::WallTime noon = utc(2026, 1, 1, 17) + std::chrono::hours(24 * d);
    sampleAt(*monitor, noon, 1, 50);
    sampleAt(*monitor, noon + 2s, 1, 50);
    if (d == 59) {
      EXPECT_EQ(monitor->days().size(), 60u);
      EXPECT_EQ(monitor->days().begin()->first, "2026-01-01");
    }
  }
  EXPECT_EQ(monitor->days().size(), 60u);
  EXPECT_EQ(monitor->days().begin()->first, "2026-01-02");
  EXPECT_EQ(monitor->days().rbegin()->first, "2026-03-02");
  EXPECT_EQ(make()->days().size(), 60u);

  // Today and 8 days ago: the week's sum holds only today's.
  auto week = make();
  week->reset();
  sampleAt(*week, local715(12, 0) - std::chrono::hours(24 * 8), 1, 50);
  sampleAt(*week, local715(12, 0) - std::chrono::hours(24 * 8) + 2s, 1, 50);
  sampleAt(*week, local715(12, 0), 1, 50);
  sampleAt(*week, local715(12, 0) + 2s, 1, 50);
  ASSERT_EQ(week->days().size(), 2u);
  EXPECT_NEAR(week->attributableKWh(7, local715(13, 0)), week->days().at("2026-07-15").attributableKWh, kEps);
}

TEST_F(EnergyMonitorTest, StoredValuesAndReset) {
  // A first start writes the empty postal code and nothing else.
  auto monitor = make();
  EXPECT_EQ(settings_.string(EnergyMonitor::kPostalCodeKey), "");
  EXPECT_FALSE(settings_.object(EnergyMonitor::kTariffKey));
  EXPECT_FALSE(settings_.object(EnergyMonitor::kDaysKey));
  EXPECT_FALSE(monitor->currentRateUSDPerKWh());
  EXPECT_EQ(monitor->costTodayUSD(), 0);

  monitor->setTariff(nightAndPeakTariff());
  monitor->setPostalCode("94103");
  sampleAt(*monitor, local715(12, 0), 1, 50);
  sampleAt(*monitor, local715(12, 0) + 2s, 1, 50);
  EXPECT_TRUE(settings_.object(EnergyMonitor::kDaysKey));
  // The stored day records are JSON with the record's four keys.
  const auto days = settings_.data(EnergyMonitor::kDaysKey);
  const json::Json stored = json::parse(std::string(days->begin(), days->end()));
  EXPECT_EQ(stored["2026-07-15"].size(), 4u);
  EXPECT_TRUE(stored["2026-07-15"].contains("attributableCostUSD"));

  // Unreadable stored values are ignored and left as they are.
  const std::string junk = "{\"average_usd_per_kwh\":\"cheap\"}";
  settings_.set(EnergyMonitor::kTariffKey, defaults::Value(defaults::Bytes(junk.begin(), junk.end())));
  const std::string shortDay = R"({"2026-07-15":{"totalKWh":1}})";
  settings_.set(EnergyMonitor::kDaysKey, defaults::Value(defaults::Bytes(shortDay.begin(), shortDay.end())));
  auto reloaded = make();
  EXPECT_FALSE(reloaded->tariff());
  EXPECT_TRUE(reloaded->days().empty());
  EXPECT_EQ(settings_.data(EnergyMonitor::kTariffKey), defaults::Bytes(junk.begin(), junk.end()));
  EXPECT_EQ(reloaded->postalCode(), "94103");

  // Removing the tariff removes its key; reset removes all three.
  monitor->setTariff(std::nullopt);
  EXPECT_FALSE(settings_.object(EnergyMonitor::kTariffKey));
  monitor->setTariff(nightAndPeakTariff());
  monitor->reset();
  for (auto key : {EnergyMonitor::kTariffKey, EnergyMonitor::kPostalCodeKey, EnergyMonitor::kDaysKey}) {
    EXPECT_FALSE(settings_.object(key)) << key;
  }
  EXPECT_FALSE(monitor->tariff());
  EXPECT_TRUE(monitor->days().empty());
  EXPECT_FALSE(monitor->liveWatts());
  EXPECT_FALSE(monitor->baselineWatts());
  EXPECT_EQ(monitor->marginalWatts(), 0);
  EXPECT_TRUE(monitor->isMeasured()) << "kept by reset";
  EXPECT_GT(changes_, 0);
}

}  // namespace
}  // namespace tolvane
