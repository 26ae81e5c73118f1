#pragma once

// Test support: a small btrfs or XFS image loop-mounted under a temporary
// folder, for the checks that need real copy-on-write clones (or a volume that
// refuses them), its loop device taken for protected internal storage. Needs
// root and mkfs.btrfs or mkfs.xfs; `skipReason()` says why a test cannot have
// one.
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

// A file system image of one kind, loop-mounted: btrfs, XFS with reflink
// (clones work) or XFS without it (they do not).
enum class LoopFileSystem { btrfs, xfs, xfsWithoutReflink };

class LoopMountedVolume {
 public:
  // `size` is the image's length for truncate(1); the image is sparse. XFS
  // needs at least 300 MiB.
  LoopMountedVolume(LoopFileSystem kind, const std::string& size) {
    const bool btrfs = kind == LoopFileSystem::btrfs;
    const std::string tool = btrfs ? "mkfs.btrfs" : "mkfs.xfs";
    const std::string options = btrfs                                    ? " -q"
                                : kind == LoopFileSystem::xfs ? " -q -m reflink=1"
                                                              : " -q -m reflink=0";
    if (::geteuid() != 0) {
      skipReason_ = "loop mounts need root";
      return;
    }
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
      skipReason_ = tool + " is not installed";
      return;
    }
    const auto image = dir_ / "volume.img";
    const std::string command = "truncate -s " + size + " '" + image.string() + "' && " + tool + options + " '" +
                                image.string() + "' >/dev/null 2>&1 && mkdir '" + mount().string() +
                                "' && mount -o loop '" + image.string() + "' '" + mount().string() + "'";
    if (std::system(command.c_str()) != 0) {
      skipReason_ = "the " + std::string(btrfs ? "btrfs" : "XFS") + " image could not be loop-mounted here";
      return;
    }
    mounted_ = true;
  }
  ~LoopMountedVolume() {
    if (mounted_) std::system(("umount '" + mount().string() + "'").c_str());
  }
  LoopMountedVolume(const LoopMountedVolume&) = delete;
  LoopMountedVolume& operator=(const LoopMountedVolume&) = delete;

  const std::string& skipReason() const { return skipReason_; }
  std::filesystem::path mount() const { return dir_ / "mnt"; }

 private:
  AssumeProtectedBlockDevices protected_;
  TempDir dir_{"loop-volume"};
  std::string skipReason_;
  bool mounted_ = false;
};

class LoopMountedBtrfs : public LoopMountedVolume {
 public:
  explicit LoopMountedBtrfs(const std::string& size = "200M") : LoopMountedVolume(LoopFileSystem::btrfs, size) {}
};

}  // namespace tolvane::testing
