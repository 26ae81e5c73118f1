/*
 * Follows a disposable clone through creation, reading, removal, failure and a killed process.
 * Most of these tests need real copy-on-write cloning, so they run on a loop-mounted Btrfs volume
 * and skip where none is available; the first instead needs a folder that cannot clone. The usual
 * measure of success is the task directory's listing, which must be empty again after a clean end.
 */
#include "app/Execution/tool_guest_disposable_clone.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "app/Execution/tool_guest_loop_volume_test_support.h"
#include "app/Execution/tool_guest_test_bundle.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace tool_guest_disposable_clone_test {

namespace fs = std::filesystem;

// Opens the two leases directly, without the pairwise checks of validateCloneStorage(). They are
// assigned in the body because the bundle and directory must exist before they can be opened.
struct Places {
  explicit Places(const fs::path& root, const VolumeProbe& probe = probeVolume) {
    testing::makeTestBundle(root / "Guest.bundle");
    fs::create_directory(root / "tasks");
    ::chmod((root / "tasks").c_str(), 0700);
    base = ToolGuestBundleLease::open(root / "Guest.bundle");
    tasks = ToolGuestCloneDirectoryLease::open(root / "tasks", probe);
  }
  std::unique_ptr<ToolGuestBundleLease> base;
  std::shared_ptr<ToolGuestCloneDirectoryLease> tasks;
};

// Where clones cannot be made, the failed creation removes its own directory.
TEST(ToolGuestDisposableCloneTest, AFailedCreationLeavesNothingBehind) {
  testing::TempDir dir("tool-clone");
  Places places(dir.path(), testing::cloneCapableVolume);
  if (probeVolume(places.tasks->withDescriptor([](int fd) { return fd; })).supportsClones)
    GTEST_SKIP() << "this temporary folder supports clones";
  // The system error of the failed clone comes through only if the cleanup worked; a failed
  // cleanup would replace it with a ToolGuestCloneError.
  EXPECT_THROW(ToolGuestDisposableClone::create(*places.base, places.tasks), std::system_error);
  EXPECT_TRUE(places.tasks->entryNames(32).empty());
}

TEST(ToolGuestDisposableCloneTest, LifecycleOnLoopMountedBtrfs) {
  testing::LoopMountedBtrfs volume;
  if (!volume.skipReason().empty()) GTEST_SKIP() << volume.skipReason();
  Places places(volume.mount());
  auto clone = ToolGuestDisposableClone::create(*places.base, places.tasks);
  EXPECT_TRUE(isManagedCloneName(clone->leafName()));
  EXPECT_EQ(places.tasks->entryNames(32), std::vector<std::string>{clone->leafName()});
  const auto model = clone->readData("HardwareModel", 1 << 20);
  EXPECT_EQ(std::string(model.begin(), model.end()), testing::testHardwareModel());
  // rfind with position 0 tests for a prefix; the descriptor number after it varies.
  EXPECT_EQ(clone->descriptorPath("Disk.img").rfind("/dev/fd/", 0), 0u);
  try {
    // The recorded size exceeds four bytes, so the call is refused before reading and does not
    // return a shortened result.
    clone->readData("HardwareModel", 4);
    FAIL();
  } catch (const ToolGuestCloneError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Disposable Tool Executor clone is not trusted: HardwareModel is too large or unavailable");
  }
  clone->destroy();
  EXPECT_TRUE(places.tasks->entryNames(32).empty());
  // A second call after success returns at once, whereas assertStillBound() below treats the same
  // state as an error.
  EXPECT_NO_THROW(clone->destroy());
  try {
    clone->assertStillBound();
    FAIL();
  } catch (const ToolGuestCloneError& error) {
    EXPECT_EQ(error.reason(), "the clone was already destroyed");
  }
}

TEST(ToolGuestDisposableCloneTest, AChangedComponentIsNeverRemoved) {
  testing::LoopMountedBtrfs volume;
  if (!volume.skipReason().empty()) GTEST_SKIP() << volume.skipReason();
  Places places(volume.mount());
  auto clone = ToolGuestDisposableClone::create(*places.base, places.tasks);
  // One appended byte is enough to break the recorded identity. destroy() compares all components
  // before it deletes any, which is why the untouched Disk.img is still there at the end.
  std::ofstream(volume.mount() / "tasks" / clone->leafName() / "HardwareModel", std::ios::app) << "x";
  try {
    clone->destroy();
    FAIL();
  } catch (const ToolGuestCloneError& error) {
    EXPECT_EQ(error.reason(), "HardwareModel changed during clone lifecycle");
  }
  EXPECT_TRUE(fs::exists(volume.mount() / "tasks" / clone->leafName() / "Disk.img"));
}

TEST(ToolGuestDisposableCloneTest, TheWholeLifeLeavesTheDirectoryAsFoundOnLoopMountedBtrfs) {
  testing::LoopMountedBtrfs volume;
  if (!volume.skipReason().empty()) GTEST_SKIP() << volume.skipReason();
  testing::makeTestBundle(volume.mount() / "Guest.bundle");
  fs::create_directory(volume.mount() / "tasks");
  ::chmod((volume.mount() / "tasks").c_str(), 0700);
  const auto pair = validateCloneStorage(volume.mount() / "Guest.bundle", volume.mount() / "tasks", true);
  // Far beyond every file time: anything left is stale.
  const ToolGuestRecoveryTime now{ToolGuestRecoverySpan(4e9)};
  const std::chrono::seconds grace{600};
  // The body's value travels out through the lock and the removal, so it must not refer to the
  // clone, which is gone by the time the caller sees it.
  const auto size = withDisposableClone(pair, 0, now, grace, [&](ToolGuestDisposableClone& clone) {
    clone.assertStillBound();
    return clone.readData("MachineIdentifier", 16 * 1024).size();
  });
  EXPECT_EQ(size, 36u);
  EXPECT_TRUE(pair.cloneDirectory->entryNames(32).empty());
  // A failing body still removes its clone.
  EXPECT_THROW(withDisposableClone(pair, 0, now, grace,
                                   [](ToolGuestDisposableClone&) -> int { throw std::runtime_error("inspection"); }),
               std::runtime_error);
  // The exception arrived unchanged, and the listing shows that the clone was destroyed before it
  // was rethrown.
  EXPECT_TRUE(pair.cloneDirectory->entryNames(32).empty());
  // Too little free space: nothing is made.
  try {
    // 2^40 bytes are 1024 GiB. The space check comes before creation, so the body never runs and
    // no directory is made.
    withDisposableClone(pair, 1ull << 40, now, grace, [](ToolGuestDisposableClone&) { return 0; });
    FAIL();
  } catch (const ToolGuestStorageError& error) {
    EXPECT_EQ(error.detail(), "at least 1024 GiB of free task storage is required");
  }
  EXPECT_TRUE(pair.cloneDirectory->entryNames(32).empty());
}

// A service killed with a clone in place leaves a ".partial" directory that
// the next clean-up removes.
TEST(ToolGuestDisposableCloneTest, AKilledProcessLeavesWhatTheNextCleanupRemovesOnLoopMountedBtrfs) {
  testing::LoopMountedBtrfs volume;
  if (!volume.skipReason().empty()) GTEST_SKIP() << volume.skipReason();
  Places places(volume.mount());
  // The clone is made in a child process so that SIGKILL can end it with no destructor or cleanup
  // running, while the parent survives to inspect the result.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test, or it would run the parent's teardown as well. It
  // leaves through the signal or, if creation threw, through _exit(3).
  if (child == 0) {
    try {
      auto clone = ToolGuestDisposableClone::create(*places.base, places.tasks);
      ::kill(::getpid(), SIGKILL);
    } catch (...) {
    }
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An ordinary exit means that the clone was never made, and the checks below would then prove
  // nothing.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not make its clone";
  const auto left = places.tasks->entryNames(32);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(hasValidCloneToken(left[0], ".partial"));
  // The supplied time lies far beyond the directory's age plus the 600-second grace, so the
  // leftover counts as stale without waiting.
  reapStaleManagedClones(*places.base, *places.tasks, ToolGuestRecoveryTime(ToolGuestRecoverySpan(4e9)),
                         std::chrono::seconds(600));
  EXPECT_TRUE(places.tasks->entryNames(32).empty());
}

}  // namespace tool_guest_disposable_clone_test
}  // namespace tolvane
