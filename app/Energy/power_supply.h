// The machine's power supplies as the kernel lists them under
// /sys/class/power_supply. The root is a parameter so tests can lay out a fake
// tree (a laptop on battery, on AC, a desktop with a wireless mouse).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::power {

inline const std::filesystem::path kPowerSupplyRoot = "/sys/class/power_supply";

struct PowerSupply {
  std::string name;    // the folder name, e.g. "BAT0", "AC"
  std::string type;    // "Battery", "Mains", "USB", ...
  std::string scope;   // "Device" for a peripheral's battery; empty or "System" otherwise
  std::string status;  // a battery's "Charging", "Discharging", "Full", "Not charging"
  std::optional<bool> online;        // a mains or USB supply's "online"
  std::optional<double> powerWatts;  // power_now, else current_now x voltage_now

  // A battery that powers this machine (not a mouse's or a headset's).
  bool isInternalBattery() const { return type == "Battery" && scope != "Device"; }
};

// Every supply under `root`, in name order; unreadable attributes stay empty.
std::vector<PowerSupply> readPowerSupplies(const std::filesystem::path& root = kPowerSupplyRoot);

// Whether the machine runs from its internal battery now: false without one.
// An internal battery counts as the source when no mains or USB supply of the
// system is online, or, where no supply reports "online", when the battery
// reports "Discharging".
bool isOnBattery(const std::vector<PowerSupply>& supplies);

// The first internal battery, when there is one.
const PowerSupply* internalBattery(const std::vector<PowerSupply>& supplies);

}  // namespace tolvane::power
