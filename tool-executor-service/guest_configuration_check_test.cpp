/*
 * Runs the configuration check against real bundle files in temporary folders, and compares the
 * machine it returns or the exact text of its refusal. The fixture builds a well-formed bundle,
 * and the tests then alter one of its components, the host's limits or a file's identity. Two
 * tests stand outside the fixture: one probes the actual host, the other needs a loop-mounted
 * Btrfs volume to make a clone and is skipped where that is unavailable.
 */
#include "tool-executor-service/guest_configuration_check.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/Execution/tool_guest_loop_volume_test_support.h"
#include "app/Execution/tool_guest_test_bundle.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Twice the 4 CPUs and 8 GiB of the test bundle, so that a refusal under this host comes from the
// components and not from the limits.
HostGuestLimits roomyHost() { return {testing::hostArchitecture(), 8, 16ull << 30}; }

// Writes `bytes` over the start of a file, keeping its size.
void overwriteStart(const fs::path& path, const std::string& bytes) {
  // Opening for both reading and writing does not truncate, so bytes after the written ones stay.
  // The size check still passes and the header check is what gets tested.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class GuestConfigurationCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::makeTestBundle(bundle_); }

  // "" when the base passes, else the refusal's text.
  std::string outcome(const HostGuestLimits& host = roomyHost()) {
    // Opening and checking share the try block, so a refusal by either comes back as text. An
    // exception that is not a DomainError leaves this method and fails the test.
    try {
      const auto base = openValidatedBundle(bundle_, testing::cloneCapableVolume);
      checkBaseConfiguration(base, host);
      return "";
    } catch (const DomainError& error) {
      return error.what();
    }
  }

  // Declared before bundle_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  testing::TempDir dir_{"guest-configuration"};
  fs::path bundle_ = dir_ / "Guest.bundle";
};

// The 4 CPUs and 8 GiB come from the install record of the test bundle, while the other values are
// read from its files or are defaults of the struct.
TEST_F(GuestConfigurationCheckTest, AWellFormedBundleDescribesTheNoNetworkMachine) {
  const auto base = openValidatedBundle(bundle_, testing::cloneCapableVolume);
  const auto machine = checkBaseConfiguration(base, roomyHost());
  EXPECT_EQ(machine.architecture, testing::hostArchitecture());
  EXPECT_EQ(machine.machineType, testing::hostArchitecture() == "aarch64" ? "virt" : "q35");
  EXPECT_EQ(machine.smbiosUuid, testing::kTestMachineIdentifier);
  EXPECT_EQ(machine.cpuCount, 4);
  EXPECT_EQ(machine.memoryBytes, 8ull << 30);
  EXPECT_EQ(machine.diskBytes, testing::kTestDiskBytes);
  EXPECT_TRUE(machine.diskReadOnly);
  EXPECT_EQ(machine.networkDevices, 0);
  EXPECT_EQ(machine.directoryShares, 0);
  EXPECT_EQ(machine.socketDevices, 1);
}

TEST_F(GuestConfigurationCheckTest, EachComponentIsInterpretedStrictly) {
  // The prefix shows which exception was thrown: model and identifier refusals are bundle errors
  // and carry it, while the store and disk texts come from GuestConfigurationError without it.
  const std::string bundleRefusal = "Tool Executor VM bundle is not trusted: ";
  const std::string model = bundleRefusal + "the hardware model is invalid or unsupported on this computer";
  const std::string identifier = bundleRefusal + "the machine identifier is invalid";
  const std::string store = "the auxiliary storage is not a UEFI variable store of a known size";
  const std::string raw = "the disk image is not a raw disk image";
  // An architecture the check knows but this host does not have, so the comparison with the host
  // is what refuses it.
  const std::string other = testing::hostArchitecture() == "aarch64" ? "x86_64" : "aarch64";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::string refusal;
  };
  const Case cases[] = {
      // Another architecture is refused before the identifier is read.
      {"another architecture",
       [&](const fs::path& b) {
         testing::writeTestFile(b / "HardwareModel", testing::testHardwareModel(other));
         // Invalid as well, yet the model's text is expected, which pins the order of the two
         // checks.
         testing::writeTestFile(b / "MachineIdentifier", "x");
       },
       model},
      {"a machine type of another architecture",
       [&](const fs::path& b) {
         // Only the machine type is wrong: "pseries" is neither "q35" nor "virt", so the case
         // holds on both architectures.
         testing::writeTestFile(b / "HardwareModel", R"({"architecture":")" + testing::hostArchitecture() +
                                                         R"(","machine":"pseries"})");
       },
       model},
      {"an extra key",
       [&](const fs::path& b) {
         auto text = testing::testHardwareModel();
         // Goes in just before the closing brace, so the text is still valid JSON but has three
         // members instead of two.
         text.insert(text.size() - 1, R"(,"gpu":true)");
         testing::writeTestFile(b / "HardwareModel", text);
       },
       model},
      {"no JSON", [](const fs::path& b) { testing::writeTestFile(b / "HardwareModel", "model"); }, model},
      {"identifier of arbitrary bytes",
       [](const fs::path& b) { testing::writeTestFile(b / "MachineIdentifier", std::string(36, 'z')); }, identifier},
      {"nil identifier",
       [](const fs::path& b) {
         // Length, dashes and digits are all in order, so only the all-zero rule can refuse it.
         testing::writeTestFile(b / "MachineIdentifier", "00000000-0000-0000-0000-000000000000");
       },
       identifier},
      {"identifier with a line end",
       [](const fs::path& b) {
         // One byte more than the 36 allowed, after an otherwise valid identifier.
         testing::writeTestFile(b / "MachineIdentifier", std::string(testing::kTestMachineIdentifier) + "\n");
       },
       identifier},
      {"identifier with misplaced dashes",
       [](const fs::path& b) {
         // Still 36 characters with four dashes, but the first dash is at index 9, so index 8
         // holds "2" where a dash is required.
         testing::writeTestFile(b / "MachineIdentifier", "5f0e7b5c2-a43-4a8e-9d3b-0c1f2e3d4a5b");
       },
       identifier},
      {"variable store of another size",
       [](const fs::path& b) { fs::resize_file(b / "AuxiliaryStorage", fs::file_size(b / "AuxiliaryStorage") + 4096); },
       store},
      {"variable store without a firmware volume",
       [](const fs::path& b) { overwriteStart(b / "AuxiliaryStorage", std::string(48, '\0')); }, store},
      {"qcow2 disk", [](const fs::path& b) { overwriteStart(b / "Disk.img", "QFI\xfb"); }, raw},
      {"VMDK disk", [](const fs::path& b) { overwriteStart(b / "Disk.img", "KDMV"); }, raw},
  };
  for (const auto& c : cases) {
    // Each case gets a bundle of its own, so one change cannot hide or cause the refusal of the
    // next.
    testing::TempDir dir("guest-configuration-case");
    const auto bundle = dir / "Guest.bundle";
    testing::makeTestBundle(bundle);
    c.change(bundle);
    try {
      checkBaseConfiguration(openValidatedBundle(bundle, testing::cloneCapableVolume), roomyHost());
      // Reached when nothing was thrown. ADD_FAILURE records it and lets the remaining cases run,
      // whereas FAIL would return from the test.
      ADD_FAILURE() << c.what;
    } catch (const DomainError& error) {
      // Comparing the whole text also catches a case that is refused for the wrong reason.
      EXPECT_EQ(error.what(), c.refusal) << c.what;
    }
  }
}

TEST_F(GuestConfigurationCheckTest, TheHostDecidesCpusAndMemory) {
  auto host = roomyHost();
  EXPECT_EQ(outcome(host), "");
  // Exactly the record's 4 CPUs, to show that the limit itself is allowed. One fewer is refused
  // below.
  host.maximumCpus = 4;
  EXPECT_EQ(outcome(host), "");
  host.maximumCpus = 3;
  EXPECT_EQ(outcome(host), "the virtual machine's CPU count is more than this machine allows");
  host = roomyHost();
  host.maximumMemoryBytes = 8ull << 30;
  EXPECT_EQ(outcome(host), "");
  // One byte under the record's 8 GiB, the smallest shortfall there can be.
  host.maximumMemoryBytes = (8ull << 30) - 1;
  EXPECT_EQ(outcome(host), "the virtual machine's memory size is more than this machine allows");
  host = roomyHost();
  // Not in the firmware table at all, so the bundle's model cannot match this host, whichever
  // architecture the test runs on.
  host.architecture = "riscv64";
  EXPECT_EQ(outcome(host), "Tool Executor VM bundle is not trusted: the hardware model is invalid or unsupported on this computer");
}

TEST_F(GuestConfigurationCheckTest, AComponentReplacedAfterTheContractIsRefused) {
  const auto base = openValidatedBundle(bundle_, testing::cloneCapableVolume);
  // Moved and not deleted: the old file keeps its inode, so the new one must get another. As the
  // contents are the same, only the file's identity can give the replacement away.
  fs::rename(bundle_ / "MachineIdentifier", dir_ / "old");
  testing::writeTestFile(bundle_ / "MachineIdentifier", testing::kTestMachineIdentifier);
  try {
    checkBaseConfiguration(base, roomyHost());
    FAIL();
  } catch (const ToolGuestBundleError& error) {
    // The error comes from the lease and not from the identifier check, which would have accepted
    // these bytes.
    EXPECT_NE(error.message().find("changed during validation"), std::string::npos) << error.message();
  }
}

// Uses the real /dev but does not depend on KVM, because without it the count of online CPUs
// remains.
TEST(GuestConfigurationCheckHostTest, ThisHostIsDescribed) {
  const auto host = HostGuestLimits::probe();
  EXPECT_EQ(host.architecture, testing::hostArchitecture());
  EXPECT_GE(host.maximumCpus, 1);
  EXPECT_GT(host.maximumMemoryBytes, 0u);
}

// The clone's run opens its own copies for writing and refuses with the
// clone's texts.
TEST(GuestConfigurationCheckCloneTest, TheCloneIsCheckedReadWriteOnLoopMountedBtrfs) {
  // Declared first so that it is destroyed last, after the clone and the base that have files on
  // it.
  testing::LoopMountedBtrfs volume;
  if (!volume.skipReason().empty()) GTEST_SKIP() << volume.skipReason();
  const testing::TestPlaces places(volume.mount());
  const auto pair = validateCloneStorage(places.bundle, places.tasks, false);
  auto clone = ToolGuestDisposableClone::create(*pair.base->components, pair.cloneDirectory);
  const auto machine = checkCloneConfiguration(*clone, pair.base->record, roomyHost());
  EXPECT_FALSE(machine.diskReadOnly);
  // The same clone is checked again with only the host changed, so the refusal can come from
  // nothing but the architecture.
  auto elsewhere = roomyHost();
  elsewhere.architecture = "riscv64";
  try {
    checkCloneConfiguration(*clone, pair.base->record, elsewhere);
    FAIL();
  } catch (const ToolGuestCloneError& error) {
    // Catching ToolGuestCloneError matters as much as the text: the base's check reports the same
    // fault as ToolGuestBundleError.
    EXPECT_EQ(error.reason(), "the cloned hardware model is invalid or unsupported on this computer");
  }
  clone->destroy();
}

}  // namespace
}  // namespace tolvane
