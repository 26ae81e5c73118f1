/*
 * Checks the device probe against a hand-built sysfs tree, the mount-source lookup against a fixed
 * mountinfo text, and the cached mount table against the running kernel. The first two need no
 * real devices, since the root path and the table are passed in as arguments. The last one needs a
 * real mount, so it forks a child that reports its outcome through exit codes. A read counter,
 * compared with its value at the start, tells cached answers from fresh reads.
 */
#include "platform/storage/block_device_facts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// A small sysfs tree: a SATA disk with two partitions (the second under a
// LUKS mapping), a USB disk and a card reader with removable media.
class BlockDeviceFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path sata = "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
    disk(sata, "0");
    partition(sata / "sda1", "8:1");
    partition(sata / "sda2", "8:2");
    const fs::path luks = "devices/virtual/block/dm-0";
    fs::create_directories(root() / luks / "dm");
    fs::create_directories(root() / luks / "slaves");
    write(luks / "dm" / "uuid", "CRYPT-LUKS2-0123456789abcdef-luks");
    // The slave link points from the mapping down to sda2, the direction in which encryption is
    // looked up. That is why 253:0 must count as encrypted while 8:2 itself must not.
    fs::create_directory_symlink(root() / sata / "sda2", root() / luks / "slaves" / "sda2");
    link(luks, "253:0");
    // The counter-example: the same shape as dm-0 with a slave link, but a uuid without the LUKS
    // prefix, so being a mapping is not enough to count as encrypted.
    const fs::path plainMapping = "devices/virtual/block/dm-1";
    fs::create_directories(root() / plainMapping / "dm");
    fs::create_directories(root() / plainMapping / "slaves");
    write(plainMapping / "dm" / "uuid", "LVM-abc");
    fs::create_directory_symlink(root() / sata / "sda1", root() / plainMapping / "slaves" / "sda1");
    link(plainMapping, "253:1");
    // The removable attribute is "0" here, so only the usb parts of the device path can mark this
    // disk as not internal.
    const fs::path usb = "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    disk(usb, "0");
    link(usb, "8:16");
    // Nothing in this path names a USB bus, so the device counts as internal although its medium
    // is removable. Only sdc1 gets a dev/block entry, while the attribute lies on its parent sdc,
    // so the probe has to climb from partition to disk.
    const fs::path reader = "devices/pci0000:00/0000:00:1c.0/0000:02:00.0/host7/target7:0:0/7:0:0:0/block/sdc";
    disk(reader, "1");
    partition(reader / "sdc1", "8:33");
  }

  fs::path root() const { return dir_.path(); }
  // Does not create folders, so the parent must exist first. The added newline imitates real sysfs
  // attributes, which end in one.
  void write(const fs::path& relative, const std::string& text) { std::ofstream(root() / relative) << text << "\n"; }
  // Adds the dev/block/major:minor link through which a device number leads to its directory; a
  // device without this link cannot be found by number.
  void link(const fs::path& device, const std::string& majorMinor) {
    fs::create_directories(root() / "dev" / "block");
    fs::create_directory_symlink(root() / device, root() / "dev" / "block" / majorMinor);
  }
  void disk(const fs::path& path, const std::string& removable) {
    fs::create_directories(root() / path);
    write(path / "removable", removable);
  }
  void partition(const fs::path& path, const std::string& majorMinor) {
    fs::create_directories(root() / path);
    write(path / "partition", "1");
    link(path, majorMinor);
  }

  testing::TempDir dir_{"sysfs"};
};

TEST_F(BlockDeviceFactsTest, FactsFollowTheDeviceTree) {
  struct Case {
    unsigned majorNumber, minorNumber;
    bool internal, removable, encrypted;
    const char* what;
  };
  const Case cases[] = {
      {8, 1, true, false, false, "internal partition"},
      {8, 2, true, false, false, "the partition under the LUKS mapping"},
      {253, 0, true, false, true, "the LUKS mapping"},
      {253, 1, true, false, false, "a mapping that is not LUKS"},
      {8, 16, false, false, false, "a USB disk"},
      {8, 33, true, true, false, "removable media (the disk's attribute)"},
  };
  for (const auto& c : cases) {
    const auto facts = probeSysfsBlockDevice(root(), c.majorNumber, c.minorNumber);
    ASSERT_TRUE(facts) << c.what;
    EXPECT_EQ(facts->internal, c.internal) << c.what;
    EXPECT_EQ(facts->removable, c.removable) << c.what;
    EXPECT_EQ(facts->encrypted, c.encrypted) << c.what;
  }
  EXPECT_FALSE(probeSysfsBlockDevice(root(), 9, 9));
}

// A btrfs mount lists the file system's device (0:41), not the subvolume's
// (0:42) that stat reports: only the mount id finds its line.
TEST(BlockDeviceFactsMountTest, TheMountIdFindsTheSource) {
  const std::string table =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "47 28 0:41 / /srv/tasks rw,relatime - btrfs /dev/loop0 rw,space_cache=v2,subvolid=5,subvol=/\n"
      "50 22 0:45 / /run/user/1000 rw - tmpfs tmpfs rw,size=100k\n";
  // A fresh stream for each lookup, because reading consumes it.
  const auto source = [&](std::optional<std::string> id, dev_t device) {
    std::istringstream in(table);
    return mountSourceIn(in, id, device);
  };
  EXPECT_EQ(source("47", makedev(0, 42)), "/dev/loop0");
  EXPECT_EQ(source(std::nullopt, makedev(0, 42)), std::nullopt);
  EXPECT_EQ(source(std::nullopt, makedev(0, 45)), "tmpfs");
  // Device 259:2 is listed, yet an unknown id must give nothing: an id that was given is never
  // replaced by a search for the device.
  EXPECT_EQ(source("99", makedev(259, 2)), std::nullopt);
}

TEST(MountTableTest, TheTableIsReadAgainOnlyAfterAMountChanges) {
  // In a child with a mount namespace of its own, so the mount is nobody
  // else's business and goes with the child.
  testing::TempDir dir("mount-table");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Leaves without running destructors or exit handlers, so the child neither deletes the
    // parent's temporary folder nor carries on with the test run.
    const auto fail = [](int code) { ::_exit(code); };
    // A new namespace inherits shared propagation, so without the recursive MS_PRIVATE the tmpfs
    // below could also appear outside it. Code 77 means the privilege is lacking and becomes a
    // skip in the parent.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(77);
    // The child inherits the parent's counter, so only differences from this value count.
    const std::uint64_t start = mountTableReadsForTesting();
    if (mountTable().empty()) fail(10);
    for (int job = 0; job < 50; ++job) mountTable();
    if (mountTableReadsForTesting() != start + 1) fail(11);  // one read for fifty warm asks
    if (::mount("tolvane-test", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) fail(77);
    const std::string after = mountTable();
    if (after.find(dir.path().string()) == std::string::npos) fail(12);
    if (mountTableReadsForTesting() != start + 2) fail(13);
    mountTable();
    if (mountTableReadsForTesting() != start + 2) fail(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting in a namespace of our own needs CAP_SYS_ADMIN";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: unreadable, 11: warm asks read, 12: mount unseen, 13/14: reads after the mount";
}

}  // namespace
}  // namespace tolvane
