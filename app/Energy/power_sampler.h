// How much power the machine draws, for pricing the electricity that jobs
// use. Sources, each optional: the internal battery's power_now while the
// machine runs from it (the whole system's draw), the RAPL energy counters
// under /sys/class/powercap (usually readable by root only) and hwmon energy
// and power sensors. A reading reports what the sources gave; with none, the
// energy monitor estimates. Roots are parameters so tests can use fake trees.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/Energy/power_supply.h"
#include "platform/exec/clock.h"
#include "platform/log/logger.h"

namespace tolvane::power {

struct PowerReading {
  std::optional<double> systemWatts;   // the whole machine
  std::optional<double> packageWatts;  // cpu + gpu + ane; present exactly when the three are
  std::optional<double> cpuWatts;      // averaged since the previous reading
  std::optional<double> gpuWatts;      // integrated (RAPL uncore) and hwmon graphics
  std::optional<double> aneWatts;      // no neural engine here: 0 whenever the others are present
};

struct PowerSamplerRoots {
  std::filesystem::path powerSupply = kPowerSupplyRoot;
  std::filesystem::path powercap = "/sys/class/powercap";
  std::filesystem::path hwmon = "/sys/class/hwmon";
};

class PowerSampler {
 public:
  static constexpr double kMaxSystemWatts = 1000;
  static constexpr exec::Duration kMinSampleInterval = std::chrono::milliseconds(250);

  explicit PowerSampler(std::shared_ptr<exec::Clock> clock, PowerSamplerRoots roots = {});

  // One reading; never fails. The counters give values from the second reading
  // on; two readings less than 0.25 s apart move the baseline without a value.
  PowerReading read();

  // The "no power interface" line was written (once per sampler).
  bool loggedUnavailable() const;

 private:
  struct Counter {
    std::filesystem::path file;
    double maxMicrojoules = 0;  // wrap-around range; 0 when unknown
    enum class Domain { package, uncore, cpu, gpu } domain;
  };
  struct Snapshot {
    std::vector<double> microjoules;  // per counter
    exec::MonotonicTime at;
  };
  struct EnergySource {
    std::vector<Counter> counters;
    std::vector<std::filesystem::path> gpuPowerInputs;  // instantaneous microwatts
    std::optional<Snapshot> previous;
  };

  std::optional<double> systemWatts() const;
  static std::optional<EnergySource> openEnergySource(const PowerSamplerRoots& roots);
  std::optional<PowerReading> sampleEnergy();

  std::shared_ptr<exec::Clock> clock_;
  PowerSamplerRoots roots_;
  log::Logger log_;
  mutable std::mutex mutex_;
  bool energyOpened_ = false;
  std::optional<EnergySource> energy_;
  bool loggedUnavailable_ = false;
};

}  // namespace tolvane::power
