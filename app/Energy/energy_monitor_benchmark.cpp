// What the energy monitor's sampling costs the processor: one tick is one
// power reading (the real sampler over this machine's /sys), the day record
// updated and priced, and the day records written through the settings store.
// The poll loop ticks every 2 s, so the reported share is the thread's CPU
// time per tick over 2 s of one core; the budget is 0.5 %.
#include <benchmark/benchmark.h>

#include <time.h>

#include <filesystem>
#include <memory>

#include "app/Energy/energy_monitor.h"
#include "platform/defaults/defaults.h"
#include "test-support/filesystem/temp_dir.h"

namespace {

using namespace tolvane;
using namespace std::chrono_literals;

constexpr double kIntervalSeconds = 2.0;

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

ElectricityTariff timeOfUse() {
  return ElectricityTariff::manualTimeOfUse(0.40, 0.20, 16, 21, false, Instant{800000000});
}

// `settingsDir`: where the settings store lives (memory or disk).
void runTicks(benchmark::State& state, const std::filesystem::path& settingsDir) {
  std::filesystem::create_directories(settingsDir);
  defaults::Defaults settings(settingsDir / "defaults.json");
  auto sampler = std::make_shared<power::PowerSampler>(exec::systemClock());
  EnergyMonitor::Environment env;
  env.settings = &settings;
  env.clock = exec::systemClock();
  env.readPower = [sampler] { return sampler->read(); };
  EnergyMonitor monitor(env);
  monitor.setTariff(timeOfUse());
  // Sixty days of records, as a long-running app has them.
  exec::WallTime now = std::chrono::system_clock::now() - std::chrono::hours(24 * 60);
  for (int d = 0; d < 60; ++d) {
    monitor.tick(1, std::string("Apple M2"), now);
    monitor.tick(1, std::string("Apple M2"), now + 2s);
    now += std::chrono::hours(24);
  }
  const std::optional<std::string> chip = "Apple M2";
  const double cpuStart = threadCpuSeconds();
  for (auto _ : state) {
    now += 2s;
    monitor.tick(1, chip, now);
  }
  const double perTick = (threadCpuSeconds() - cpuStart) / static_cast<double>(state.iterations());
  state.counters["cpu_us_per_tick"] = perTick * 1e6;
  state.counters["core_percent_at_2s"] = perTick / kIntervalSeconds * 100;
  state.counters["budget_percent"] = 0.5;
  state.counters["days_kept"] = static_cast<double>(monitor.days().size());
}

void BM_EnergyMonitorTick_SettingsInMemory(benchmark::State& state) {
  tolvane::testing::TempDir dir("energy-monitor-bench");
  runTicks(state, dir.path());
}
BENCHMARK(BM_EnergyMonitorTick_SettingsInMemory)->Unit(benchmark::kMicrosecond);

// The settings store on the disk of the current folder, as in a real home.
void BM_EnergyMonitorTick_SettingsOnDisk(benchmark::State& state) {
  const auto dir = std::filesystem::current_path() / "energy-monitor-bench";
  runTicks(state, dir);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnergyMonitorTick_SettingsOnDisk)->Unit(benchmark::kMicrosecond);

// The power reading alone.
void BM_PowerSamplerRead(benchmark::State& state) {
  power::PowerSampler sampler(exec::systemClock());
  const double cpuStart = threadCpuSeconds();
  for (auto _ : state) benchmark::DoNotOptimize(sampler.read());
  const double perRead = (threadCpuSeconds() - cpuStart) / static_cast<double>(state.iterations());
  state.counters["core_percent_at_2s"] = perRead / kIntervalSeconds * 100;
}
BENCHMARK(BM_PowerSamplerRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
