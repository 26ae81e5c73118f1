#pragma once

// Test support: a small btrfs image loop-mounted under a temporary folder,
// for the checks that need real copy-on-write clones, its loop device taken
// for protected internal storage. Needs root and mkfs.btrfs; `skipReason()`
// says why a test cannot have one.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/storage/block_device_facts.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::testing {

// While this lives, every block device counts as internal, fixed and
// LUKS-protected: a loop image is none of these.
class AssumeProtectedBlockDevices {
 public:
  AssumeProtectedBlockDevices() {
    setBlockDeviceFactsProbeForTesting([](dev_t) { return BlockDeviceFacts{true, false, true}; });
  }
  ~AssumeProtectedBlockDevices() { setBlockDeviceFactsProbeForTesting({}); }
  AssumeProtectedBlockDevices(const AssumeProtectedBlockDevices&) = delete;
  AssumeProtectedBlockDevices& operator=(const AssumeProtectedBlockDevices&) = delete;
};

class LoopMountedBtrfs {
 public:
  // `size` is the image's length for truncate(1); the image is sparse.
  explicit LoopMountedBtrfs(const std::string& size = "200M") {
    if (::geteuid() != 0) {
      skipReason_ = "loop mounts need root";
      return;
    }
    if (std::system("command -v mkfs.btrfs >/dev/null 2>&1") != 0) {
      skipReason_ = "mkfs.btrfs is not installed";
      return;
    }
    const auto image = dir_ / "volume.img";
    const std::string command = "truncate -s " + size + " '" + image.string() + "' && mkfs.btrfs -q '" + image.string() +
                                "' >/dev/null 2>&1 && mkdir '" + mount().string() + "' && mount -o loop '" +
                                image.string() + "' '" + mount().string() + "'";
    if (std::system(command.c_str()) != 0) {
      skipReason_ = "the btrfs image could not be loop-mounted here";
      return;
    }
    mounted_ = true;
  }
  ~LoopMountedBtrfs() {
    if (mounted_) std::system(("umount '" + mount().string() + "'").c_str());
  }
  LoopMountedBtrfs(const LoopMountedBtrfs&) = delete;
  LoopMountedBtrfs& operator=(const LoopMountedBtrfs&) = delete;

  const std::string& skipReason() const { return skipReason_; }
  std::filesystem::path mount() const { return dir_ / "mnt"; }

 private:
  AssumeProtectedBlockDevices protected_;
  TempDir dir_{"btrfs-volume"};
  std::string skipReason_;
  bool mounted_ = false;
};

}  // namespace tolvane::testing
