#pragma once

// Test support: a well-formed guest bundle on a fake tree (the disk image is
// sparse), and a volume probe that admits it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/Execution/tool_guest_bundle_lease.h"

namespace tolvane::testing {

inline constexpr std::uint64_t kTestDiskBytes = 96ull << 30;

inline void writeTestFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string testInstallRecord(std::uint64_t disk) {
  return R"({"version":"tv-tool-guest-install-v1","restore_build_version":"24A335",)"
         R"("restore_operating_system_version":"15.1.0","disk_bytes":)" +
         std::to_string(disk) +
         R"(,"cpu_count":4,"memory_bytes":8589934592,"network_device_count":0,"directory_share_count":0,)"
         R"("socket_device_count":1,"installed_at":"2025-01-31T12:00:00Z"})";
}

inline void setTestDiskSize(const std::filesystem::path& bundle, std::uint64_t size) {
  writeTestFile(bundle / "Disk.img", "");
  std::filesystem::resize_file(bundle / "Disk.img", size);
}

inline void makeTestBundle(const std::filesystem::path& bundle) {
  std::filesystem::create_directory(bundle);
  ::chmod(bundle.c_str(), 0700);
  writeTestFile(bundle / "HardwareModel", "model");
  writeTestFile(bundle / "MachineIdentifier", "machine");
  writeTestFile(bundle / "AuxiliaryStorage", "aux");
  setTestDiskSize(bundle, kTestDiskBytes);
  writeTestFile(bundle / "InstallRecord.json", testInstallRecord(kTestDiskBytes));
}

inline VolumeFacts cloneCapableVolume(int) { return {true, false, true}; }

}  // namespace tolvane::testing
