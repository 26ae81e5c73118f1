// One reading of how busy and healthy this machine is, for heartbeats, the
// engine's tick and dispatch. Every source has a fixed fallback, so a reading
// always completes. Host files are read through injectable probes so tests
// can present any machine. Safe from any thread: readings are taken one at a
// time, so each covers the interval since the previous one, whoever took it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/live_telemetry.h"
#include "platform/exec/clock.h"

namespace tolvane {

class LiveTelemetrySampler {
 public:
  struct ThermalZone {
    double celsius = 0;
    std::optional<double> passiveCelsius;   // first "passive" trip point
    std::optional<double> hotCelsius;       // "hot" trip point
    std::optional<double> criticalCelsius;  // "critical" trip point
  };
  struct PowerSupply {
    std::string type;    // "Mains", "Battery", ...
    std::string status;  // Battery: "Charging", "Discharging", "Full", ...
    std::optional<bool> online;
    std::optional<double> capacityPercent;
  };
  // Each probe answers nothing when its source cannot be read.
  struct HostProbes {
    std::function<std::optional<std::string>()> procStat;        // /proc/stat
    std::function<std::optional<std::string>()> meminfo;         // /proc/meminfo
    std::function<std::optional<std::string>()> memoryPressure;  // /proc/pressure/memory
    std::function<std::vector<ThermalZone>()> thermalZones;      // /sys/class/thermal
    std::function<std::optional<std::vector<PowerSupply>>()> powerSupplies;  // /sys/class/power_supply
    // logind's idle hint of the owner's session; nothing when no session tells.
    std::function<std::optional<std::chrono::duration<double>>()> userIdle;
    // This machine's sources; the idle hint is read against `clock`'s wall time.
    static HostProbes system(std::shared_ptr<const exec::Clock> clock);
  };

  struct CPUTicks {
    std::uint64_t user = 0, system = 0, idle = 0, nice = 0;
  };

  LiveTelemetrySampler(HostProbes probes, std::shared_ptr<const exec::Clock> clock);

  LiveTelemetry sample();
  void updateEngineInFlight(std::map<std::string, std::int64_t> inFlight) {
    std::lock_guard lock(mutex_);
    engineInFlight_ = std::move(inFlight);
  }

  // Pure rules, exposed for their tables.
  static std::optional<CPUTicks> parseProcStat(const std::string& text);
  // Busy share between two readings; 0 when no time passed or a counter went back.
  static double busyShare(const CPUTicks& before, const CPUTicks& now);
  // "normal" up to 70 % used, "warning" up to 90 %, then "critical"; PSI raises it:
  // full avg10 >= 10 is critical, some avg10 >= 20 at least a warning.
  static std::string memoryPressure(const std::optional<std::string>& meminfo,
                                    const std::optional<std::string>& psi);
  static ThermalState thermal(const std::vector<ThermalZone>& zones);
  static std::pair<PowerSource, std::optional<double>> power(const std::optional<std::vector<PowerSupply>>& supplies);

 private:
  std::mutex mutex_;
  HostProbes probes_;
  std::shared_ptr<const exec::Clock> clock_;
  std::optional<CPUTicks> lastTicks_;
  std::map<std::string, std::int64_t> engineInFlight_;
};

}  // namespace tolvane
