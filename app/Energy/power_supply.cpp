/*
 * Reads the supply folders into plain records and decides from them whether the internal battery
 * is feeding the machine. The decision functions work on the list alone and touch no files, so one
 * list gives consistent answers.
 */
#include "app/Energy/power_supply.h"

#include <algorithm>

#include "app/Energy/sysfs_read.h"

namespace tolvane::power {

namespace fs = std::filesystem;

std::vector<PowerSupply> readPowerSupplies(const fs::path& root) {
  std::vector<PowerSupply> supplies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const fs::path& dir = entry.path();
    PowerSupply supply;
    supply.name = dir.filename().string();
    supply.type = sysfs::readLine(dir / "type").value_or("");
    supply.scope = sysfs::readLine(dir / "scope").value_or("");
    supply.status = sysfs::readLine(dir / "status").value_or("");
    // Any non-zero value counts as online, not just 1.
    if (const auto online = sysfs::readInteger(dir / "online")) supply.online = *online != 0;
    if (const auto microwatts = sysfs::readInteger(dir / "power_now")) {
      supply.powerWatts = static_cast<double>(*microwatts) / 1e6;
    } else if (const auto microamps = sysfs::readInteger(dir / "current_now")) {
      if (const auto microvolts = sysfs::readInteger(dir / "voltage_now")) {
        // Microamps times microvolts is 1e-12 W: 1,500,000 x 12,000,000 / 1e12 = 18 W.
        supply.powerWatts = static_cast<double>(*microamps) * static_cast<double>(*microvolts) / 1e12;
      }
    }
    supplies.push_back(std::move(supply));
  }
  // Directory order is unspecified; sorting makes the "first" internal battery the same on each
  // call.
  std::sort(supplies.begin(), supplies.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return supplies;
}

const PowerSupply* internalBattery(const std::vector<PowerSupply>& supplies) {
  for (const auto& supply : supplies) {
    // Points into the caller's vector, so it is valid only while that vector lives unchanged.
    if (supply.isInternalBattery()) return &supply;
  }
  return nullptr;
}

bool isOnBattery(const std::vector<PowerSupply>& supplies) {
  const PowerSupply* battery = internalBattery(supplies);
  if (!battery) return false;
  bool anyReportsOnline = false;
  for (const auto& supply : supplies) {
    if (supply.type == "Battery" || supply.scope == "Device" || !supply.online) continue;
    anyReportsOnline = true;
    if (*supply.online) return false;
  }
  // Once a supply has reported offline, the battery's status no longer matters: even "Full" counts
  // as running on battery.
  return anyReportsOnline || battery->status == "Discharging";
}

}  // namespace tolvane::power
