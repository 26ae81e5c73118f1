#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>

namespace tolvane {

// What Linux can tell about the block device behind a mounted file system.
struct BlockDeviceFacts {
  bool internal = false;   // not attached over USB, FireWire, MMC or similar hot-plug buses
  bool removable = false;  // the disk's "removable" attribute
  bool encrypted = false;  // reaches a LUKS device-mapper target through its slaves
};

// Looks up the facts for the file system whose st_dev is `device`; nothing when
// the backing block device cannot be identified. For file systems with an
// anonymous device (btrfs) prefer the descriptor form.
std::optional<BlockDeviceFacts> probeBlockDeviceFacts(dev_t device);
// The same for the file system an open descriptor lies on, found through the
// descriptor's own mount, never through a path.
std::optional<BlockDeviceFacts> probeBlockDeviceFactsOf(int descriptor);

// The facts of block device major:minor as a sysfs tree rooted at `sysfsRoot`
// describes it ("/sys" on a live system); nothing when the tree has no such device.
std::optional<BlockDeviceFacts> probeSysfsBlockDevice(const std::filesystem::path& sysfsRoot, unsigned majorNumber,
                                                      unsigned minorNumber);

// The source field of a mountinfo table's line for the mount with id
// `mountId` (the first field, as /proc/self/fdinfo reports it for a
// descriptor), or without an id for the mount whose device is `device`;
// nothing when no line matches.
std::optional<std::string> mountSourceIn(std::istream& mountinfo, const std::optional<std::string>& mountId,
                                         dev_t device);

// This process's mount table (/proc/self/mountinfo), read again only after
// the kernel reports a mount or unmount in its namespace; empty when it cannot
// be read. Safe from any thread.
std::string mountTable();
#ifdef TOLVANE_TESTING
// How many times mountTable() has read the table in this process.
std::uint64_t mountTableReadsForTesting();
#endif

// Linux file-system type names by statfs magic ("ext4", "xfs", "btrfs", "f2fs",
// "tmpfs", ...); "unknown" for anything else.
std::string fileSystemTypeName(long magic);

#ifdef TOLVANE_TESTING
// Test builds may replace the block-device probe; an empty function restores it.
// Process-wide on purpose: the spawned tool-executor service takes it from its
// command line, and the storage checks that read it sit below every caller.
void setBlockDeviceFactsProbeForTesting(std::function<std::optional<BlockDeviceFacts>(dev_t)> probe);
#endif

// True while a test has replaced the probe: its answer is then final.
bool blockDeviceFactsProbeOverridden();

}  // namespace tolvane
