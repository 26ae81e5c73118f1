/*
 * Builds one telemetry reading from Linux's proc and sys files plus the session's idle hint.
 * HostProbes::system supplies functions that fetch raw text or parsed entries, and static rules
 * turn those into a CPU share, a pressure word, a thermal state and a power source. sample() runs
 * the probes and rules in turn under one mutex, which also guards the previous CPU counters and
 * the engine's in-flight counts. CPU load is a difference between two calls, so the first call
 * reports 0. A source that gives nothing falls back to a fixed value instead of failing the
 * reading.
 */
#include "app/Capability/live_telemetry_sampler.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/dbus/session_idle.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Host files are small; anything larger is not the file we expect.
constexpr std::size_t kMaxProbeBytes = 256 * 1024;

std::optional<std::string> readSmall(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte beyond the limit is requested, so a file of exactly kMaxProbeBytes is accepted while
  // a longer one shows itself by filling the extra byte.
  std::string out(kMaxProbeBytes + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // A short read sets the stream's fail bit although the data is good, so the byte count decides
  // here, not the stream state.
  auto n = static_cast<std::size_t>(in.gcount());
  if (n > kMaxProbeBytes) return std::nullopt;
  out.resize(n);
  return out;
}

// stod stops at the first character that is not part of the number, so the newline ending a sysfs
// value does no harm. Text without a number, or one out of range, throws and becomes nothing.
std::optional<double> readNumber(const fs::path& path) {
  auto text = readSmall(path);
  if (!text) return std::nullopt;
  try {
    return std::stod(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An unreadable file and a blank one both come back as an empty string, which callers treat as no
// value.
std::string trimmed(std::optional<std::string> text) {
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

std::optional<double> meminfoKiB(const std::string& text, const std::string& key) {
  auto at = text.find(key + ":");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream line(text.substr(at + key.size() + 1, 64));
  double value = 0;
  if (!(line >> value)) return std::nullopt;
  return value;
}

// Picks the line starting with the kind and a space, then reads the number after "avg10=", which
// is 6 characters long. For "some avg10=25.00 avg60=0" and kind "some" the result is 25.
std::optional<double> psiAvg10(const std::string& text, const std::string& kind) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(kind + " ", 0) != 0) continue;
    auto at = line.find("avg10=");
    if (at == std::string::npos) return std::nullopt;
    try {
      return std::stod(line.substr(at + 6));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

LiveTelemetrySampler::HostProbes LiveTelemetrySampler::HostProbes::system(std::shared_ptr<const exec::Clock> clock) {
  HostProbes p;
  p.procStat = [] { return readSmall("/proc/stat"); };
  p.meminfo = [] { return readSmall("/proc/meminfo"); };
  p.memoryPressure = [] { return readSmall("/proc/pressure/memory"); };
  p.thermalZones = [] {
    std::vector<ThermalZone> zones;
    std::error_code ec;
    // With an error code passed in, a missing directory yields an empty loop instead of an
    // exception, so the probe returns no zones.
    for (const auto& entry : fs::directory_iterator("/sys/class/thermal", ec)) {
      if (entry.path().filename().string().rfind("thermal_zone", 0) != 0) continue;
      auto temp = readNumber(entry.path() / "temp");
      if (!temp) continue;
      // The kernel reports millidegrees: 45000 becomes 45.0 °C.
      ThermalZone zone{*temp / 1000.0, {}, {}, {}};
      for (int i = 0; i < 16; ++i) {
        auto type = trimmed(readSmall(entry.path() / ("trip_point_" + std::to_string(i) + "_type")));
        // Trip points are numbered from 0, so the first missing type file ends the search before
        // the limit of 16.
        if (type.empty()) break;
        auto at = readNumber(entry.path() / ("trip_point_" + std::to_string(i) + "_temp"));
        // A trip point at or below zero is skipped, as the current temperature would otherwise
        // count as having reached it.
        if (!at || *at <= 0) continue;
        double c = *at / 1000.0;
        if (type == "passive" && !zone.passiveCelsius) zone.passiveCelsius = c;
        if (type == "hot") zone.hotCelsius = c;
        if (type == "critical") zone.criticalCelsius = c;
      }
      zones.push_back(zone);
    }
    return zones;
  };
  p.powerSupplies = []() -> std::optional<std::vector<PowerSupply>> {
    std::vector<PowerSupply> supplies;
    std::error_code ec;
    fs::directory_iterator it("/sys/class/power_supply", ec);
    // Nothing is returned for an unreadable directory, an empty list for one without supplies;
    // power() answers unknown to both.
    if (ec) return std::nullopt;
    for (const auto& entry : it) {
      PowerSupply s;
      s.type = trimmed(readSmall(entry.path() / "type"));
      s.status = trimmed(readSmall(entry.path() / "status"));
      if (auto online = readNumber(entry.path() / "online")) s.online = *online != 0;
      s.capacityPercent = readNumber(entry.path() / "capacity");
      supplies.push_back(std::move(s));
    }
    return supplies;
  };
  p.userIdle = [clock = std::move(clock)] {
    return SessionIdle::read(dbus::BusTarget{dbus::BusKind::system, {}}, clock->wallNow());
  };
  return p;
}

LiveTelemetrySampler::LiveTelemetrySampler(HostProbes probes, std::shared_ptr<const exec::Clock> clock)
    : probes_(std::move(probes)), clock_(std::move(clock)) {}

std::optional<LiveTelemetrySampler::CPUTicks> LiveTelemetrySampler::parseProcStat(const std::string& text) {
  std::istringstream in(text);
  std::string label;
  CPUTicks t;
  // The first label must be exactly "cpu", the sum over the cores; a per-core label such as "cpu0"
  // is refused.
  if (!(in >> label) || label != "cpu") return std::nullopt;
  // The kernel's column order is user, nice, system, idle, which differs from the order of the
  // fields in CPUTicks.
  if (!(in >> t.user >> t.nice >> t.system >> t.idle)) return std::nullopt;
  return t;
}

double LiveTelemetrySampler::busyShare(const CPUTicks& before, const CPUTicks& now) {
  auto busyBefore = before.user + before.system + before.nice;
  auto busyNow = now.user + now.system + now.nice;
  // The counters are unsigned, so subtracting after one went back would wrap to a huge number.
  if (busyNow < busyBefore || now.idle < before.idle) return 0;
  double busy = static_cast<double>(busyNow - busyBefore);
  double total = busy + static_cast<double>(now.idle - before.idle);
  // Two readings within the same tick give a total of 0, which must not become a division by zero.
  // With 30 more busy and 70 more idle ticks the share is 30 / 100 = 0.3.
  return total == 0 ? 0 : std::clamp(busy / total, 0.0, 1.0);
}

std::string LiveTelemetrySampler::memoryPressure(const std::optional<std::string>& meminfo,
                                                 const std::optional<std::string>& psi) {
  int level = -1;  // -1 unknown, 0 normal, 1 warning, 2 critical
  if (meminfo) {
    auto total = meminfoKiB(*meminfo, "MemTotal");
    auto available = meminfoKiB(*meminfo, "MemAvailable");
    if (total && available && *total > 0) {
      double used = (*total - *available) / *total;
      level = used > 0.9 ? 2 : used > 0.7 ? 1 : 0;
    }
  }
  if (psi) {
    auto full = psiAvg10(*psi, "full");
    auto some = psiAvg10(*psi, "some");
    // PSI can raise the level found from meminfo but not lower it. Calm PSI figures set normal
    // just when meminfo left the level unknown.
    if (full && *full >= 10) level = 2;
    else if (some && *some >= 20) level = std::max(level, 1);
    else if ((full || some) && level < 0) level = 0;
  }
  static const char* kNames[] = {"normal", "warning", "critical"};
  return level < 0 ? "unknown" : kNames[level];
}

ThermalState LiveTelemetrySampler::thermal(const std::vector<ThermalZone>& zones) {
  ThermalState worst = ThermalState::nominal;
  for (const auto& z : zones) {
    ThermalState s = ThermalState::nominal;
    // The highest threshold is tested first, since a zone past its critical point is usually past
    // the lower ones too. A threshold the zone lacks is passed over.
    if (z.criticalCelsius && z.celsius >= *z.criticalCelsius) s = ThermalState::critical;
    else if (z.hotCelsius && z.celsius >= *z.hotCelsius) s = ThermalState::serious;
    else if (z.passiveCelsius && z.celsius >= *z.passiveCelsius) s = ThermalState::fair;
    // Taking the maximum relies on ThermalState's values rising from nominal to critical.
    worst = std::max(worst, s);
  }
  return worst;
}

std::pair<PowerSource, std::optional<double>> LiveTelemetrySampler::power(
    const std::optional<std::vector<PowerSupply>>& supplies) {
  if (!supplies || supplies->empty()) return {PowerSource::unknown, std::nullopt};
  const PowerSupply* battery = nullptr;
  bool mainsOnline = false;
  for (const auto& s : *supplies) {
    // The first battery listed supplies both level and status; later ones are ignored. The pointer
    // refers into the caller's vector, which outlives this call.
    if (s.type == "Battery" && battery == nullptr) battery = &s;
    if (s.type == "Mains" && s.online.value_or(false)) mainsOnline = true;
  }
  if (battery == nullptr) return {mainsOnline ? PowerSource::ac : PowerSource::unknown, std::nullopt};
  std::optional<double> level = battery->capacityPercent;
  if (level) level = std::clamp(*level, 0.0, 100.0);
  // A charging battery implies external power even when no mains entry is listed.
  bool ac = battery->status == "Charging" || mainsOnline;
  return {ac ? PowerSource::ac : PowerSource::battery, level};
}

LiveTelemetry LiveTelemetrySampler::sample() {
  // The lock is held while the probes run, so updateEngineInFlight waits for a running sample, and
  // a probe must not call back into this sampler.
  std::lock_guard lock(mutex_);
  LiveTelemetry t;
  double share = 0;
  // An unset probe is tested for first, because calling an empty std::function throws.
  if (auto text = probes_.procStat ? probes_.procStat() : std::nullopt) {
    if (auto ticks = parseProcStat(*text)) {
      if (lastTicks_) share = busyShare(*lastTicks_, *ticks);
      // Stored only after a successful parse, so after a failed read the next share covers the
      // longer span since the last good one.
      lastTicks_ = *ticks;
    }
  }
  // The summed line does not tell core kinds apart, so both fields carry the same share.
  t.cpu.performanceUtilization = share;
  t.cpu.efficiencyUtilization = share;
  t.gpuUtilization = 0;  // no portable GPU load counter; the documented fallback
  t.memoryPressure = memoryPressure(probes_.meminfo ? probes_.meminfo() : std::nullopt,
                                    probes_.memoryPressure ? probes_.memoryPressure() : std::nullopt);
  t.thermal = thermal(probes_.thermalZones ? probes_.thermalZones() : std::vector<ThermalZone>{});
  auto [source, level] = power(probes_.powerSupplies ? probes_.powerSupplies() : std::nullopt);
  t.power = source;
  t.batteryPercent = level;
  const auto idle = probes_.userIdle ? probes_.userIdle() : std::nullopt;
  t.userIdleSeconds = idle ? idle->count() : 0;
  // Tells a real idle time of 0 from the 0 used when no session answers.
  t.userIdleKnown = idle.has_value();
  t.engineInFlight = engineInFlight_;
  t.aneUtilizationInferred = LiveTelemetry::inferAneUtilization(engineInFlight_);
  t.timestamp = exec::UnixSeconds(clock_->wallNow());
  return t;
}

}  // namespace tolvane
