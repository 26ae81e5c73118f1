#pragma once

// Test support: a well-formed guest bundle on a fake tree (the disk image is
// sparse), a volume probe that admits it, and a wait for file times to move.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/Execution/tool_guest_bundle_lease.h"

namespace tolvane::testing {

inline constexpr std::uint64_t kTestDiskBytes = 96ull << 30;

// Returns once a file changed now gets a later timestamp than one changed
// before the call: the kernel stamps files from its coarse clock, which
// moves once a tick (up to 10 ms), so a fixed short sleep can leave a
// directory's time unchanged.
inline void awaitTheNextFileTime() {
  timespec before{}, now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
  do {
    ::usleep(500);
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  } while (now.tv_sec == before.tv_sec && now.tv_nsec == before.tv_nsec);
}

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

inline std::string hostArchitecture() {
  struct utsname name {};
  ::uname(&name);
  return name.machine;
}

// The guest machine of this host's architecture.
inline std::string testHardwareModel(const std::string& architecture = hostArchitecture()) {
  return R"({"architecture":")" + architecture + R"(","machine":")" + (architecture == "aarch64" ? "virt" : "q35") +
         R"("})";
}

inline constexpr char kTestMachineIdentifier[] = "5f0e7b5c-2a43-4a8e-9d3b-0c1f2e3d4a5b";

// An empty UEFI variable store: a firmware volume header ("_FVH" and the
// volume's length) in a file of the size this architecture's firmware uses.
inline void writeTestVariableStore(const std::filesystem::path& path) {
  const std::uint64_t size = hostArchitecture() == "aarch64" ? 64ull << 20 : 128ull << 10;
  std::string header(48, '\0');
  for (int i = 0; i < 8; ++i) header[32 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  header.replace(40, 4, "_FVH");
  writeTestFile(path, header);
  std::filesystem::resize_file(path, size);
}

inline void makeTestBundle(const std::filesystem::path& bundle) {
  std::filesystem::create_directory(bundle);
  ::chmod(bundle.c_str(), 0700);
  writeTestFile(bundle / "HardwareModel", testHardwareModel());
  writeTestFile(bundle / "MachineIdentifier", kTestMachineIdentifier);
  writeTestVariableStore(bundle / "AuxiliaryStorage");
  setTestDiskSize(bundle, kTestDiskBytes);
  writeTestFile(bundle / "InstallRecord.json", testInstallRecord(kTestDiskBytes));
}

// A provisioned bundle "Guest.bundle" and an empty private task directory
// "tasks" beside it under `root`.
struct TestPlaces {
  explicit TestPlaces(const std::filesystem::path& root) : bundle(root / "Guest.bundle"), tasks(root / "tasks") {
    makeTestBundle(bundle);
    std::filesystem::create_directory(tasks);
    ::chmod(tasks.c_str(), 0700);
  }
  std::filesystem::path bundle;
  std::filesystem::path tasks;
};

// A local, writable, internal, fixed volume with clones.
inline VolumeFacts cloneCapableVolume(int) { return {true, false, true, true, false, false}; }

}  // namespace tolvane::testing
