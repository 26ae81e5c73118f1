/*
 * Combines battery draw and energy sensors into one reading. The first call to read() looks for
 * energy sources and keeps what it finds for the sampler's lifetime; later calls reread those same
 * files. sampleEnergy() turns the counters into average watts by comparing them with the previous
 * snapshot, while systemWatts() scans the power supplies afresh and keeps no state. The two halves
 * are independent, so a reading may hold either, both or neither. read() holds mutex_ throughout,
 * and sampleEnergy() relies on that because it replaces the stored baseline.
 */
#include "app/Energy/power_sampler.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/Energy/sysfs_read.h"
#include "app/bundle_identity.h"

namespace tolvane::power {

namespace fs = std::filesystem;

namespace {

// A root that cannot be opened gives an empty list, as the error_code overload then yields an end
// iterator. The order is by path and matters below: within a graphics device, "power1_average"
// comes before "power1_input".
std::vector<fs::path> sortedEntries(const fs::path& root) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool isGpuDriver(const std::string& name) {
  return name == "amdgpu" || name == "radeon" || name == "nouveau" || name == "i915" || name == "xe";
}

bool isCpuEnergyDriver(const std::string& name) {
  return name == "amd_energy" || name == "zenergy" || name == "zenpower";
}

}  // namespace

PowerSampler::PowerSampler(std::shared_ptr<exec::Clock> clock, PowerSamplerRoots roots)
    : clock_(std::move(clock)), roots_(std::move(roots)), log_(kAppBundleIdentifier, "power") {}

bool PowerSampler::loggedUnavailable() const {
  std::lock_guard lock(mutex_);
  return loggedUnavailable_;
}

std::optional<double> PowerSampler::systemWatts() const {
  const auto supplies = readPowerSupplies(roots_.powerSupply);
  // On mains power the battery reports its charging rate, not the draw.
  if (!isOnBattery(supplies)) return std::nullopt;
  const PowerSupply* battery = internalBattery(supplies);
  if (!battery || !battery->powerWatts) return std::nullopt;
  // The sign of power_now differs between drivers, some giving a negative value while discharging,
  // so only the magnitude counts.
  const double watts = std::abs(*battery->powerWatts);
  if (!std::isfinite(watts) || watts >= kMaxSystemWatts) return std::nullopt;
  return watts;
}

// A source is taken only if it can be read at this moment. The powercap scan must come first,
// since the hwmon scan checks which package counters it found.
std::optional<PowerSampler::EnergySource> PowerSampler::openEnergySource(const PowerSamplerRoots& roots) {
  EnergySource source;
  // RAPL: "intel-rapl:N" is a package, "intel-rapl:N:M" a part of it.
  for (const fs::path& zone : sortedEntries(roots.powercap)) {
    const std::string leaf = zone.filename().string();
    if (leaf.rfind("intel-rapl:", 0) != 0 && leaf.rfind("amd-rapl:", 0) != 0) continue;
    const std::string name = sysfs::readLine(zone / "name").value_or("");
    // Counts colons: "intel-rapl:0" has one and is a package, "intel-rapl:0:1" has two and is a
    // part.
    const bool subzone = std::count(leaf.begin(), leaf.end(), ':') >= 2;
    Counter::Domain domain;
    if (!subzone && name.rfind("package", 0) == 0) {
      domain = Counter::Domain::package;
    } else if (subzone && name == "uncore") {
      domain = Counter::Domain::uncore;
    } else {
      // Other zones are left out. The core zone, for one, is already inside the package counter
      // and would be counted twice.
      continue;
    }
    if (!sysfs::readInteger(zone / "energy_uj")) continue;  // root-only on current kernels
    // A missing range is stored as 0, which sampleEnergy() takes as unknown.
    source.counters.push_back(
        {zone / "energy_uj", static_cast<double>(sysfs::readInteger(zone / "max_energy_range_uj").value_or(0)), domain});
  }
  // hwmon: graphics drivers' energy and power sensors, CPU energy drivers' socket counters.
  for (const fs::path& device : sortedEntries(roots.hwmon)) {
    const std::string name = sysfs::readLine(device / "name").value_or("");
    const bool gpu = isGpuDriver(name);
    // Socket counters measure the same energy as RAPL packages, so they stand in only when no
    // package counter was readable.
    const bool cpu = isCpuEnergyDriver(name) && !std::any_of(source.counters.begin(), source.counters.end(),
                                                              [](const Counter& c) {
                                                                return c.domain == Counter::Domain::package;
                                                              });
    if (!gpu && !cpu) continue;
    // Limits each graphics device to one power file, so the average wins over the instantaneous
    // input when both can be read.
    bool gpuPower = false;
    for (const fs::path& file : sortedEntries(device)) {
      const std::string leaf = file.filename().string();
      if (leaf.rfind("energy", 0) == 0 && leaf.ends_with("_input")) {
        if (cpu) {
          // Dropping the six characters of "_input" turns "energy1_input" into "energy1_label".
          const std::string label = sysfs::readLine(device / (leaf.substr(0, leaf.size() - 6) + "_label")).value_or("");
          if (label.rfind("Esocket", 0) != 0) continue;
        }
        if (sysfs::readInteger(file)) source.counters.push_back({file, 0, gpu ? Counter::Domain::gpu : Counter::Domain::cpu});
      } else if (gpu && !gpuPower && (leaf == "power1_average" || leaf == "power1_input") && sysfs::readInteger(file)) {
        source.gpuPowerInputs.push_back(file);
        gpuPower = true;
      }
    }
  }
  if (source.counters.empty() && source.gpuPowerInputs.empty()) return std::nullopt;
  return source;
}

// Needs energy_ to be set; read() checks that first. With counters present, the first call just
// stores a baseline, but a source with nothing but graphics power inputs gives a value at once.
std::optional<PowerReading> PowerSampler::sampleEnergy() {
  EnergySource& source = *energy_;
  Snapshot now{{}, clock_->monotonicNow()};
  // Values are pushed in the order of source.counters, because the loop further down pairs the two
  // lists by index.
  for (const Counter& counter : source.counters) {
    const auto value = sysfs::readInteger(counter.file);
    if (!value) return std::nullopt;  // a failed read leaves the baseline as it was
    now.microjoules.push_back(static_cast<double>(*value));
  }
  // The baseline is replaced before the interval is checked, so a call that comes too soon still
  // starts a new interval.
  std::optional<Snapshot> previous = std::move(source.previous);
  source.previous = now;
  double dt = 0;
  if (!source.counters.empty()) {
    if (!previous) return std::nullopt;
    // The comparison is strict: a gap of exactly 250 ms gives no value either.
    if (!(now.at - previous->at > kMinSampleInterval)) return std::nullopt;
    dt = std::chrono::duration<double>(now.at - previous->at).count();
  }

  double package = 0, uncore = 0, cpu = 0, gpu = 0;
  for (std::size_t i = 0; i < source.counters.size(); ++i) {
    const Counter& counter = source.counters[i];
    double delta = now.microjoules[i] - previous->microjoules[i];
    // With a range of 1,000 J, going from 990 J to 5 J gives -985 + 1,000 = 15 J. Without a known
    // range the step counts as 0 rather than as negative power.
    if (delta < 0) delta = counter.maxMicrojoules > 0 ? delta + counter.maxMicrojoules : 0;  // wrapped
    const double joules = delta / 1e6;
    switch (counter.domain) {
      case Counter::Domain::package: package += joules; break;
      case Counter::Domain::uncore: uncore += joules; break;
      case Counter::Domain::cpu: cpu += joules; break;
      case Counter::Domain::gpu: gpu += joules; break;
    }
  }
  PowerReading reading;
  double cpuWatts = 0, gpuWatts = 0;
  // dt stays 0 when there are no counters, so this also guards the division. For example, 50 J
  // package with 10 J uncore over 4 s gives 10 W CPU and 2.5 W graphics.
  if (dt > 0) {
    // The package counter includes the integrated graphics (uncore).
    cpuWatts = (std::max(0.0, package - uncore) + cpu) / dt;
    gpuWatts = (uncore + gpu) / dt;
  }
  // These are already in watts once scaled, so they are added after the division by time. An
  // unreadable input adds nothing and does not void the reading, unlike a failed counter.
  for (const fs::path& input : source.gpuPowerInputs) {
    if (const auto microwatts = sysfs::readInteger(input)) gpuWatts += static_cast<double>(*microwatts) / 1e6;
  }
  reading.cpuWatts = cpuWatts;
  reading.gpuWatts = gpuWatts;
  reading.aneWatts = 0.0;
  reading.packageWatts = cpuWatts + gpuWatts;
  return reading;
}

PowerReading PowerSampler::read() {
  std::lock_guard lock(mutex_);
  // A separate flag from energy_, so a search that found nothing is not repeated on every reading.
  if (!energyOpened_) {
    energy_ = openEnergySource(roots_);
    energyOpened_ = true;
  }
  PowerReading reading;
  if (energy_) {
    if (auto sampled = sampleEnergy()) reading = *sampled;
  }
  reading.systemWatts = systemWatts();
  if (!reading.systemWatts && !reading.packageWatts && !loggedUnavailable_) {
    log_.notice("no power interface available; energy costs will be estimated");
    loggedUnavailable_ = true;
  }
  return reading;
}

}  // namespace tolvane::power
