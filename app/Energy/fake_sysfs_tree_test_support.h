// Test helper: writes small fake sysfs trees (power supplies, RAPL zones,
// hwmon devices) into a temporary folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

namespace tolvane::power::testing {

inline void writeAttributes(const std::filesystem::path& dir,
                            std::initializer_list<std::pair<const char*, std::string>> attributes) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, value] : attributes) std::ofstream(dir / name) << value << "\n";
}

// A laptop: BAT0 and an AC adapter. `watts` is the battery's power_now.
inline void writeLaptop(const std::filesystem::path& root, bool acOnline, double watts) {
  writeAttributes(root / "AC", {{"type", "Mains"}, {"online", acOnline ? "1" : "0"}});
  writeAttributes(root / "BAT0", {{"type", "Battery"},
                                  {"scope", "System"},
                                  {"status", acOnline ? "Charging" : "Discharging"},
                                  {"power_now", std::to_string(static_cast<long long>(watts * 1e6))}});
}

// A desktop whose only battery is a wireless mouse's.
inline void writeDesktopWithMouse(const std::filesystem::path& root) {
  writeAttributes(root / "hidpp_battery_0",
                  {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"power_now", "100000"}});
}

}  // namespace tolvane::power::testing
