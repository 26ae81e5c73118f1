/*
 * Tests the posture report with a virtual clock and a fake environment, then the storage checks it
 * sits beside. Block device facts are read from a made-up sysfs tree, so no particular hardware is
 * needed. The storage refusals use real kernel directories, a real symbolic link and real mounts,
 * the last of these made in a child process that reports back through its exit code.
 */
#include "app/Security/security_posture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "app/Networking/task_scratch.h"
#include "platform/exec/virtual_clock.h"
#include "platform/storage/block_device_facts.h"
#include "platform/storage/sensitive_storage_policy.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace security_posture_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SecurityPostureTest, LinuxSignalsAreNeverClaimedAsPassing) {
  // An environment in which no variable is set, so the result does not depend on where the tests
  // run.
  SecurityPosture plain(std::make_shared<exec::VirtualClock>(), [](const char*) { return std::nullopt; });
  const PostureReport report = plain.report();
  EXPECT_EQ(rawValue(report.sip), "unsupported");
  EXPECT_EQ(rawValue(report.secureBoot), "unsupported");
  EXPECT_EQ(rawValue(report.appSandboxed), "fail");

  // Each variable is tried alone, which shows that either one is enough.
  for (const char* variable : {"FLATPAK_ID", "SNAP_NAME"}) {
    SecurityPosture confined(std::make_shared<exec::VirtualClock>(), [variable](const char* name) {
      return std::string(name) == variable ? std::optional<std::string>("io.tolvane.provider") : std::nullopt;
    });
    EXPECT_EQ(confined.report().appSandboxed, PostureSignal::pass) << variable;
  }
}

TEST(SecurityPostureTest, ReportIsCachedFor900Seconds) {
  auto clock = std::make_shared<exec::VirtualClock>();
  // The lambda captures this flag by reference, so flipping it changes what the next probe sees
  // while a cached report stays as it was.
  bool sandboxed = false;
  SecurityPosture posture(clock, [&](const char* name) {
    return sandboxed && std::string(name) == "FLATPAK_ID" ? std::optional<std::string>("x") : std::nullopt;
  });
  EXPECT_EQ(posture.report().appSandboxed, PostureSignal::fail);
  sandboxed = true;
  clock->advance(899s);
  EXPECT_EQ(posture.report().appSandboxed, PostureSignal::fail) << "still the cached report";
  EXPECT_EQ(posture.probes(), 1);
  EXPECT_EQ(posture.report(true).appSandboxed, PostureSignal::pass) << "forced: probed again";
  EXPECT_EQ(posture.probes(), 2);
  sandboxed = false;
  // The forced probe at 899 s restarted the lifetime, so the report expires at 899 + 900 = 1799 s,
  // which is exactly now.
  clock->advance(900s);
  EXPECT_EQ(posture.report().appSandboxed, PostureSignal::fail) << "expired at 900 s";
  EXPECT_EQ(posture.probes(), 3);
}

// A small sysfs tree: an NVMe disk with a plain partition (259:1) and a LUKS
// partition (259:2) opened as dm-0 (253:0), LVM on top of it (253:1), and a
// USB stick (8:16).
class FakeSysfs {
 public:
  // Real directories hold the devices, and dev/block links lead to them by major:minor number. The
  // disk's directories are written before the links that point at them.
  FakeSysfs() {
    const fs::path nvme = root() / "devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1";
    const fs::path usb = root() / "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sdb";
    write(nvme / "removable", "0");
    write(nvme / "nvme0n1p1/partition", "1");
    write(nvme / "nvme0n1p2/partition", "2");
    // This uuid marks the mapping as LUKS, while the LVM volume below has a uuid that does not.
    write(root() / "devices/virtual/block/dm-0/dm/uuid", "CRYPT-LUKS2-0123456789abcdef-luks");
    link(root() / "devices/virtual/block/dm-0/slaves/nvme0n1p2", nvme / "nvme0n1p2");
    write(root() / "devices/virtual/block/dm-1/dm/uuid", "LVM-abcdef");
    // The slaves link is the only path from the LVM volume to the encrypted mapping beneath it, so
    // the 253:1 row depends on it.
    link(root() / "devices/virtual/block/dm-1/slaves/dm-0", root() / "devices/virtual/block/dm-0");
    write(usb / "removable", "1");
    link(root() / "dev/block/259:1", nvme / "nvme0n1p1");
    link(root() / "dev/block/259:2", nvme / "nvme0n1p2");
    link(root() / "dev/block/253:0", root() / "devices/virtual/block/dm-0");
    link(root() / "dev/block/253:1", root() / "devices/virtual/block/dm-1");
    link(root() / "dev/block/8:16", usb);
  }
  const fs::path& root() const { return dir_.path(); }

 private:
  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before anything reads it.
    std::ofstream(file) << text << "\n";
  }
  static void link(const fs::path& at, const fs::path& target) {
    fs::create_directories(at.parent_path());
    // The target is made relative to the folder that holds the link, because a relative link is
    // resolved from there.
    fs::create_directory_symlink(fs::relative(target, at.parent_path()), at);
  }
  testing::TempDir dir_{"sysfs"};
};

TEST(BlockDeviceFactsTest, LuksAncestryInAFakeSysfsTree) {
  FakeSysfs sysfs;
  struct Row {
    unsigned major, minor;
    std::optional<BlockDeviceFacts> facts;
  };
  // Encryption is expected only at or above the LUKS mapping. 259:2 holds the encrypted data, yet
  // the raw partition itself is reported as not encrypted.
  const Row rows[] = {
      {253, 0, BlockDeviceFacts{true, false, true}},   // the LUKS mapping itself
      {253, 1, BlockDeviceFacts{true, false, true}},   // LVM on LUKS
      {259, 1, BlockDeviceFacts{true, false, false}},  // a plain partition: no encryption
      {259, 2, BlockDeviceFacts{true, false, false}},  // the LUKS container's raw partition
      {8, 16, BlockDeviceFacts{false, true, false}},   // a USB stick
      {9, 9, std::nullopt},                            // not in the tree
  };
  for (const Row& row : rows) {
    const auto facts = probeSysfsBlockDevice(sysfs.root(), row.major, row.minor);
    // Stops the test on a mismatch, so past this point both sides have facts or neither has. The
    // next line skips the row with neither.
    ASSERT_EQ(facts.has_value(), row.facts.has_value()) << row.major << ":" << row.minor;
    if (!facts) continue;
    EXPECT_EQ(facts->internal, row.facts->internal) << row.major << ":" << row.minor;
    EXPECT_EQ(facts->removable, row.facts->removable) << row.major << ":" << row.minor;
    EXPECT_EQ(facts->encrypted, row.facts->encrypted) << row.major << ":" << row.minor;
  }
}

// Kernel file systems that are neither local disk storage nor writable are
// refused on the opened descriptor, and a task directory whose last component
// is a symbolic link is never opened through it.
TEST(BlockDeviceFactsTest, StorageRefusalsOnRealDirectories) {
  for (const char* path : {"/proc", "/sys"}) {
    // The check under test works on an open descriptor, so the directory is opened here first.
    // O_DIRECTORY makes the open fail for anything else.
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    try {
      SensitiveStoragePolicy::validateOpenedCustomerWritableDescriptor(fd, true);
      // Reached only when the check accepted the directory. ADD_FAILURE records that without
      // leaving the loop, so the descriptor is still closed and the second path still runs.
      ADD_FAILURE() << path;
    } catch (const SensitiveStoragePolicy::ValidationError& error) {
      EXPECT_EQ(error.text(), "the opened storage object is not on writable local APFS") << path;
    }
    ::close(fd);
  }
  testing::TempDir dir("posture-link");
  fs::create_directories(dir / "tasks");
  fs::create_directory(dir / "elsewhere");
  // The link target is a real, existing directory, so a plain open would succeed. Only refusing to
  // follow the last component can produce the expected error.
  fs::create_directory_symlink(dir / "elsewhere", dir / "tasks" / "task-1");
  try {
    TaskScratch::DirectoryLease::open("task-1", dir / "tasks");
    ADD_FAILURE() << "a linked task directory was opened";
  } catch (const SensitiveStoragePolicy::ValidationError& error) {
    EXPECT_EQ(error.text(), "the task directory could not be opened without following links");
  }
}

// Read-only and overlay mounts, made for real in a private mount namespace of
// a child process (root only; skipped elsewhere). Each refusal is the child's
// exit code: 0 refused with the expected text, 1 accepted, 2 another text.
TEST(BlockDeviceFactsTest, StorageRefusalsOnRealMounts) {
  testing::TempDir dir("posture-mounts");
  // The folders are made before the fork, so the child only has to mount over them. The overlay
  // needs four of them: lower, upper, work and the merged mount point.
  for (const char* sub : {"ro", "lower", "upper", "work", "merged"}) fs::create_directories(dir / sub);
  struct Row {
    const char* name;
    // Called only in the child, after it has its own mount namespace. Returns mount's result, 0 on
    // success.
    std::function<int()> mount;
    fs::path target;
  };
  const fs::path root = dir.path();
  const Row rows[] = {
      {"read-only tmpfs",
       [&] { return ::mount("tmpfs", (root / "ro").c_str(), "tmpfs", MS_RDONLY, nullptr); }, root / "ro"},
      {"overlay",
       [&] {
         const std::string options = "lowerdir=" + (root / "lower").string() + ",upperdir=" +
                                     (root / "upper").string() + ",workdir=" + (root / "work").string();
         return ::mount("overlay", (root / "merged").c_str(), "overlay", 0, options.c_str());
       },
       root / "merged"},
  };
  for (const Row& row : rows) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, which runs no destructors. Otherwise its copy of the
    // TempDir could clean up the folder the parent still uses, and the test runner would carry on
    // twice.
    if (child == 0) {
      // Making the whole tree private stops the new mounts from spreading to the parent's
      // namespace. They disappear when the child, the last process in that namespace, exits. Exit
      // code 77 means that one of the three setup steps failed.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          row.mount() != 0) {
        ::_exit(77);
      }
      // Exit code 3 stands for any other exception, so nothing can escape into the copied test
      // runner.
      try {
        SensitiveStoragePolicy::validateCustomerWritableDirectory(row.target);
        ::_exit(1);
      } catch (const SensitiveStoragePolicy::ValidationError& error) {
        ::_exit(error.text() == "the opened storage object is not on writable local APFS" ? 0 : 2);
      } catch (...) {
        ::_exit(3);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status)) << row.name;
    // Skipping returns from the whole test, so the remaining rows are not tried either.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here (needs root)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << row.name;
  }
}

}  // namespace security_posture_test
}  // namespace tolvane
