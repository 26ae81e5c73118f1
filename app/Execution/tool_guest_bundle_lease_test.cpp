/*
 * Checks openValidatedBundle and the lease against bundles built in a temporary directory. The
 * fixture's SetUp writes a well-formed bundle; the refusal tests then spoil it in one way and
 * compare the exact message, which also pins the order in which the rules run. Table-driven tests
 * call SetUp again for each case, so that changes do not add up. Validation gets its volume facts
 * from a probe passed in by the test instead of probeVolume.
 */
#include "app/Execution/tool_guest_bundle_lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "app/Execution/tool_guest_test_bundle.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace tool_guest_bundle_lease_test {

namespace fs = std::filesystem;
using testing::kTestDiskBytes;
// The cases below treat this size as the range's minimum: 512 bytes less is too small, 1 byte more
// still passes the size check.
constexpr std::uint64_t kDisk = kTestDiskBytes;
constexpr auto writeFile = testing::writeTestFile;
constexpr auto installRecord = testing::testInstallRecord;
constexpr auto cloneCapable = testing::cloneCapableVolume;

// A well-formed bundle on a fake tree: the disk image is sparse.
class ToolGuestBundleLeaseTest : public ::testing::Test {
 public:
  void SetUp() override { testing::makeTestBundle(bundle_); }
  void setDiskSize(std::uint64_t size) { testing::setTestDiskSize(bundle_, size); }
  // "" when the bundle is trusted, else the refusal's message.
  std::string outcome(const VolumeProbe& probe = cloneCapable) {
    // Just the bundle's own refusals become text; a std::system_error escapes and fails the test.
    try {
      openValidatedBundle(bundle_, probe);
      return "";
    } catch (const ToolGuestBundleError& error) {
      return error.message();
    }
  }

  // Must stay above bundle_, whose initializer uses it; members are initialized in the order of
  // declaration.
  testing::TempDir dir_{"tool-bundle"};
  fs::path bundle_ = dir_ / "Guest.bundle";
};

TEST_F(ToolGuestBundleLeaseTest, AWellFormedBundleIsTrustedAndHeldOpen) {
  const auto validated = openValidatedBundle(bundle_, cloneCapable);
  EXPECT_EQ(validated.record.cpuCount, 4);
  EXPECT_EQ(validated.components->identity("Disk.img").size, kDisk);
  // 36 is the exact size of the file, so this also shows that a size equal to the limit is
  // accepted.
  const auto bytes = validated.components->readData("MachineIdentifier", 36);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), testing::kTestMachineIdentifier);
  EXPECT_EQ(validated.components->descriptorPath("MachineIdentifier"),
            "/dev/fd/" + std::to_string(validated.components->descriptor("MachineIdentifier")));
}

TEST_F(ToolGuestBundleLeaseTest, EachRuleRefusesWithItsMessage) {
  // The three values are local, readOnly and supportsClones, in that order, and each probe breaks
  // one rule while the other two hold. The remaining fields keep their defaults.
  EXPECT_EQ(outcome([](int) { return VolumeFacts{true, true, true}; }), "the VM volume is read-only");
  EXPECT_EQ(outcome([](int) { return VolumeFacts{false, false, true}; }), "the VM bundle must be on local storage");
  EXPECT_EQ(outcome([](int) { return VolumeFacts{true, false, false}; }),
            "the VM volume cannot create disposable file clones");

  struct Case {
    const char* name;
    std::function<void(ToolGuestBundleLeaseTest&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"hidden file", [](auto& t) { writeFile(t.bundle_ / ".DS_Store", "x"); },
       "the VM bundle must contain exactly the five reviewed files"},
      {"missing file", [](auto& t) { fs::remove(t.bundle_ / "AuxiliaryStorage"); },
       "AuxiliaryStorage could not be opened safely"},
      {"symbolic link component",
       [](auto& t) {
         writeFile(t.dir_ / "elsewhere", "model");
         fs::remove(t.bundle_ / "HardwareModel");
         fs::create_symlink(t.dir_ / "elsewhere", t.bundle_ / "HardwareModel");
       },
       "HardwareModel could not be opened safely"},
      {"second hard link", [](auto& t) { fs::create_hard_link(t.bundle_ / "HardwareModel", t.dir_ / "copy"); },
       "HardwareModel must be provider-owned and must not be hard-linked"},
      {"mode 0750", [](auto& t) { ::chmod(t.bundle_.c_str(), 0750); },
       "the bundle directory must not be accessible to other local accounts"},
      {"disk 96 GiB - 512", [](auto& t) {
         // The record is rewritten for the new size, so the disk's range is the rule that fails,
         // not a mismatch between the two.
         t.setDiskSize(kDisk - 512);
         writeFile(t.bundle_ / "InstallRecord.json", installRecord(kDisk - 512));
       },
       "Disk.img is not a bounded regular file"},
      {"disk 96 GiB + 1", [](auto& t) {
         // One byte over the minimum is well inside the range, so the refusal comes later, from
         // decoding the record.
         t.setDiskSize(kDisk + 1);
         writeFile(t.bundle_ / "InstallRecord.json", installRecord(kDisk + 1));
       },
       "the install record violates the no-network VM policy"},
      {"empty machine identifier", [](auto& t) { writeFile(t.bundle_ / "MachineIdentifier", ""); },
       "MachineIdentifier is not a bounded regular file"},
      {"directory as component",
       [](auto& t) {
         // A directory can be opened read-only, so the lease takes it as a component; the
         // regular-file test refuses it afterwards.
         fs::remove(t.bundle_ / "AuxiliaryStorage");
         fs::create_directory(t.bundle_ / "AuxiliaryStorage");
       },
       "AuxiliaryStorage is not a bounded regular file"},
  };
  for (const auto& c : cases) {
    fs::remove_all(bundle_);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    SetUp();
    c.change(*this);
    EXPECT_EQ(outcome(), c.expected) << c.name;
  }
  fs::remove_all(bundle_);
  SetUp();
  EXPECT_EQ(outcome(), "");
  ::chmod(bundle_.c_str(), 0700);
}

TEST_F(ToolGuestBundleLeaseTest, PathsMustBeTheExactBundleDirectory) {
  fs::create_directory_symlink(bundle_, dir_ / "Link.bundle");
  try {
    openValidatedBundle(dir_ / "Link.bundle", cloneCapable);
    FAIL();
  } catch (const ToolGuestBundleError& error) {
    EXPECT_EQ(error.message(), "symbolic-link paths are not accepted");
  }
  // In turn: no extension, a wrong extension, and a relative path with the right one. They need
  // not exist, because the check reads just the path text.
  for (const fs::path& path : {dir_ / "Guest", dir_ / "Guest.bundl", fs::path("Guest.bundle")}) {
    try {
      openValidatedBundle(path, cloneCapable);
      FAIL() << path;
    } catch (const ToolGuestBundleError& error) {
      EXPECT_EQ(error.message(), "select the exact .bundle directory") << path;
    }
  }
}

TEST_F(ToolGuestBundleLeaseTest, AnyChangeAfterOpeningBreaksTheBinding) {
  struct Case {
    const char* name;
    std::function<void(ToolGuestBundleLeaseTest&)> change;
    std::string expected;
  };
  // HardwareModel grows from 5 bytes to 6 and the link raises AuxiliaryStorage's count from 1 to
  // 2, but neither touches the bundle directory, so the component checks report them. Changes to
  // the directory are caught earlier, at the path.
  const Case cases[] = {
      {"append", [](auto& t) { std::ofstream(t.bundle_ / "HardwareModel", std::ios::app) << "x"; },
       "HardwareModel changed during validation"},
      {"replace",
       [](auto& t) {
         writeFile(t.dir_ / "new", "machine");
         fs::rename(t.dir_ / "new", t.bundle_ / "MachineIdentifier");
       },
       // A new entry changes the directory too, which is checked first.
       "the bundle path changed during validation"},
      {"relink", [](auto& t) { fs::create_hard_link(t.bundle_ / "AuxiliaryStorage", t.dir_ / "extra"); },
       "AuxiliaryStorage changed during validation"},
      {"touch", [](auto& t) { ::utimensat(AT_FDCWD, (t.bundle_ / "Disk.img").c_str(), nullptr, 0); },
       "Disk.img changed during validation"},
      {"rename directory",
       [](auto& t) {
         // The lease still holds the moved directory; the new one at the old path has another
         // inode, so the first check fails.
         fs::rename(t.bundle_, t.dir_ / "Moved.bundle");
         fs::create_directory(t.bundle_);
       },
       "the bundle path changed during validation"},
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    SetUp();
    auto validated = openValidatedBundle(bundle_, cloneCapable);
    // Timestamps of the same second must still differ.
    testing::awaitTheNextFileTime();
    c.change(*this);
    try {
      validated.components->assertStillBound();
      ADD_FAILURE() << c.name;
    } catch (const ToolGuestBundleError& error) {
      EXPECT_EQ(error.message(), c.expected) << c.name;
    }
  }
}

TEST_F(ToolGuestBundleLeaseTest, ReadsAreBoundedBeforeTheyHappen) {
  auto lease = ToolGuestBundleLease::open(bundle_);
  EXPECT_EQ(lease->readData("MachineIdentifier", 36).size(), 36u);
  try {
    lease->readData("MachineIdentifier", 35);
    FAIL();
  } catch (const ToolGuestBundleError& error) {
    EXPECT_EQ(error.message(), "MachineIdentifier is too large to read");
  }
  // Shrunk behind the lease's back: the read ends early.
  ASSERT_EQ(::truncate((bundle_ / "MachineIdentifier").c_str(), 3), 0);
  // The recorded size is still 36, so the limit passes; the read then gets 3 bytes, meets the end
  // and throws.
  try {
    lease->readData("MachineIdentifier", 36);
    FAIL();
  } catch (const ToolGuestBundleError& error) {
    EXPECT_EQ(error.message(), "MachineIdentifier changed while it was read");
  }
}

TEST_F(ToolGuestBundleLeaseTest, ACloneThatCannotBeMadeLeavesNoName) {
  auto lease = ToolGuestBundleLease::open(bundle_);
  const fs::path target = dir_ / "clone";
  fs::create_directory(target);
  posix::UniqueFd directory(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Which branch runs depends on the file system of the temporary directory. Without clones the
  // failure comes before linkat, so no name appears.
  if (probeVolume(directory.get()).supportsClones) {
    lease->cloneComponent("HardwareModel", directory.get());
    EXPECT_EQ(fs::file_size(target / "HardwareModel"), 5u);
  } else {
    EXPECT_THROW(lease->cloneComponent("HardwareModel", directory.get()), std::system_error);
    EXPECT_TRUE(fs::is_empty(target)) << "a failed clone must not leave a file under its name";
  }
  // A name that is not held is refused before a file is created, hence the other exception type.
  EXPECT_THROW(lease->cloneComponent("Other", directory.get()), ToolGuestBundleError);
}

TEST(FileIdentityTest, ExtendedAclsAreSeenOnTheDescriptor) {
  testing::TempDir dir("acl");
  writeFile(dir / "plain", "x");
  posix::UniqueFd plain(::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(hasExtendedACL(plain.get()));
  // A named-user entry says more than the mode bits can. It is set by path, yet the open
  // descriptor sees it, because the ACL belongs to the file and not to the descriptor.
  if (std::system(("command -v setfacl >/dev/null && setfacl -m u:65534:r " + (dir / "plain").string()).c_str()) != 0)
    GTEST_SKIP() << "setfacl is not available or the file system has no ACLs";
  EXPECT_TRUE(hasExtendedACL(plain.get()));
}

}  // namespace tool_guest_bundle_lease_test
}  // namespace tolvane
