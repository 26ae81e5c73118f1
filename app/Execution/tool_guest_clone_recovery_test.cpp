/*
 * Runs reapStaleManagedClones on real files in a temporary directory. The fixture builds a base
 * bundle and an empty task directory, makeClone fills the latter with imitation clones, and reap
 * turns the outcome into a string that tests compare with the expected reason. Clones are aged by
 * moving the supplied time forward, not by rewriting file times.
 */
#include "app/Execution/tool_guest_clone_recovery.h"

#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/Execution/tool_guest_disposable_clone.h"
#include "app/Execution/tool_guest_test_bundle.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace tool_guest_clone_recovery_test {

namespace fs = std::filesystem;

// File times come from the system's real-time clock, so the time given to the clean-up has to be
// read from the same clock.
double wallClock() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// A fake tree: components are private copies (new inodes) of the base files.
class ToolGuestCloneRecoveryTest : public ::testing::Test {
 public:
  // AnyDoubtRemovesNothing also calls this by hand for each case, so it must work again after both
  // directories were deleted. The explicit chmod is needed because the umask affects the mode of a
  // new directory.
  void SetUp() override {
    testing::makeTestBundle(dir_ / "Guest.bundle");
    fs::create_directory(tasks_);
    ::chmod(tasks_.c_str(), 0700);
    base_ = ToolGuestBundleLease::open(dir_ / "Guest.bundle");
    lease_ = ToolGuestCloneDirectoryLease::open(tasks_, testing::cloneCapableVolume);
  }
  // The token character is repeated 32 times and must be 0-9 or a-f, or the name doesn't count as
  // managed.
  static std::string name(char token, const char* suffix) {
    return ".tv-tool-clone-v1-" + std::string(32, token) + suffix;
  }
  // An empty list stands for the full set of required files, so a clone without components has to
  // be made by hand.
  fs::path makeClone(char token, const char* suffix, std::vector<std::string> components = {}) {
    if (components.empty())
      for (const auto c : ToolGuestBundleLease::kRequiredFileNames) components.emplace_back(c);
    return makeCloneOf(token, suffix, components);
  }
  fs::path makeCloneOf(char token, const char* suffix, const std::vector<std::string>& components) {
    const auto root = tasks_ / name(token, suffix);
    fs::create_directory(root);
    ::chmod(root.c_str(), 0700);
    for (const auto& component : components) {
      // The disk image is sparse: copy its size, never its bytes.
      if (component == "Disk.img") {
        testing::writeTestFile(root / component, "");
        // Admission compares sizes with the base, so the empty file is stretched to the base
        // disk's length.
        fs::resize_file(root / component, testing::kTestDiskBytes);
      } else {
        // Copying gives a new inode, as admission demands. The chmod below replaces whatever mode
        // the copy received with the required 0600.
        fs::copy_file(dir_ / "Guest.bundle" / component, root / component);
      }
      ::chmod((root / component).c_str(), 0600);
    }
    return root;
  }
  // "" when the clean-up succeeds, else its reason.
  std::string reap(double now, double grace = 600) {
    // Only ToolGuestCloneError is turned into a reason; another exception type escapes and fails
    // the test.
    try {
      reapStaleManagedClones(*base_, *lease_, ToolGuestRecoveryTime(ToolGuestRecoverySpan(now)),
                             ToolGuestRecoverySpan(grace));
      return "";
    } catch (const ToolGuestCloneError& error) {
      EXPECT_EQ(std::string(error.what()), "Disposable Tool Executor clone is not trusted: " + error.reason());
      return error.reason();
    }
  }
  // With the default grace of 600 the limit lies 3600 - 600 = 3000 seconds ahead, so clones made
  // just now count as stale.
  double later() const { return wallClock() + 3600; }

  // Declared first because tasks_ is built from it, and destroyed last, after the leases have
  // gone.
  testing::TempDir dir_{"tool-recovery"};
  fs::path tasks_ = dir_ / "tasks";
  std::unique_ptr<ToolGuestBundleLease> base_;
  std::shared_ptr<ToolGuestCloneDirectoryLease> lease_;
};

// The task directory is empty throughout, so the outcome depends on the clock and grace values
// alone.
TEST_F(ToolGuestCloneRecoveryTest, ClockAndGraceHaveBounds) {
  const std::string invalid = "the recovery clock or grace period is invalid";
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(reap(later(), 0), "");
  EXPECT_EQ(reap(later(), -0.0), "");
  EXPECT_EQ(reap(later(), 86400), "");
  for (const double grace : {86400.5, -1.0, inf, std::nan("")}) EXPECT_EQ(reap(later(), grace), invalid) << grace;
  EXPECT_EQ(reap(inf), invalid);
}

// Covers a complete ready clone, a partial one with two files and a partial one with none, all in
// one run.
TEST_F(ToolGuestCloneRecoveryTest, StaleClonesAreRemovedWhatEverTheirState) {
  makeClone('a', ".ready");
  makeClone('b', ".partial", {"Disk.img", "HardwareModel"});
  // An empty partial root: creation was cut short before the first clone.
  fs::create_directory(tasks_ / name('c', ".partial"));
  ::chmod((tasks_ / name('c', ".partial")).c_str(), 0700);
  EXPECT_EQ(reap(later()), "");
  EXPECT_TRUE(fs::is_empty(tasks_));
}

// Every case sets one acceptable stale clone, a, beside something that must be refused. A clean-up
// that deleted while still checking could lose a before it met the problem.
TEST_F(ToolGuestCloneRecoveryTest, AnyDoubtRemovesNothing) {
  struct Case {
    const char* name;
    // The cases reach the fixture through a reference to its class, which works from a test body
    // because its members are public.
    std::function<void(ToolGuestCloneRecoveryTest&)> arrange;
    std::string expected;
  };
  const Case cases[] = {
      {"stray file", [](auto& t) { testing::writeTestFile(t.tasks_ / "notes.txt", ""); },
       "runtime storage contains an unmanaged recovery entry"},
      {"empty ready clone",
       [](auto& t) {
         // Built directly, since makeClone with an empty list would create the complete set.
         fs::create_directory(t.tasks_ / name('b', ".ready"));
         ::chmod((t.tasks_ / name('b', ".ready")).c_str(), 0700);
       },
       "a ready clone is incomplete and cannot be resumed"},
      {"root mode 0755", [](auto& t) { ::chmod(t.makeClone('b', ".partial").c_str(), 0755); },
       "the recovery clone root violates the private-storage policy"},
      {"unknown entry", [](auto& t) { testing::writeTestFile(t.makeClone('b', ".partial", {"Disk.img"}) / "x", ""); },
       "a recovery clone contains an unknown entry"},
      {"six entries",
       [](auto& t) { testing::writeTestFile(t.makeClone('b', ".partial") / "x", ""); },
       "a recovery directory contains too many entries"},
      {"hard link of the base",
       [](auto& t) {
         // Only the disk image is copied, which leaves the HardwareModel name free for the link.
         const auto root = t.makeClone('b', ".partial", {"Disk.img"});
         fs::create_hard_link(t.dir_ / "Guest.bundle" / "HardwareModel", root / "HardwareModel");
       },
       "HardwareModel is not a recognized disposable clone component"},
      {"other size",
       [](auto& t) { testing::writeTestFile(t.makeClone('b', ".ready") / "MachineIdentifier", "different"); },
       "MachineIdentifier is not a recognized disposable clone component"},
      {"symbolic link component",
       [](auto& t) {
         // The link's target is a regular file, so the expected refusal also shows that the check
         // looks at the link itself.
         const auto root = t.makeClone('b', ".partial", {"HardwareModel"});
         fs::create_symlink(t.dir_ / "Guest.bundle" / "Disk.img", root / "Disk.img");
       },
       "a recovery clone component is not a regular file"},
      {"ready clone with the base's mode",
       [](auto& t) { ::chmod((t.makeClone('b', ".ready") / "HardwareModel").c_str(), 0644); },
       "HardwareModel is not a recognized disposable clone component"},
  };
  for (const auto& c : cases) {
    // The old leases still refer to the deleted directories until SetUp replaces them.
    fs::remove_all(tasks_);
    fs::remove_all(dir_ / "Guest.bundle");
    SetUp();
    makeClone('a', ".ready");
    c.arrange(*this);
    EXPECT_EQ(reap(later()), c.expected) << c.name;
    // The reason alone wouldn't show that the acceptable clone survived.
    EXPECT_TRUE(fs::exists(tasks_ / name('a', ".ready") / "Disk.img")) << c.name << ": a stale clone was touched";
  }
}

// Counterpart of the refused ready clone above: the base file's mode is tolerated only while a
// clone is partial.
TEST_F(ToolGuestCloneRecoveryTest, APartialCloneWithTheBaseModeIsAdmitted) {
  ::chmod((makeClone('a', ".partial") / "HardwareModel").c_str(),
          base_->identity("HardwareModel").mode & 0777);
  EXPECT_EQ(reap(later()), "");
}

// With the present as now, the limit lies 600 seconds back, before these clones were made. The
// count confirms that all three remain.
TEST_F(ToolGuestCloneRecoveryTest, RecentClonesAreLeftAlone) {
  makeClone('a', ".ready");
  makeClone('b', ".partial");
  makeClone('c', ".ready");
  EXPECT_EQ(reap(wallClock()), "a managed clone is still inside the restart cleanup grace period");
  EXPECT_EQ(lease_->entryNames(32).size(), 3u);
}

}  // namespace tool_guest_clone_recovery_test
}  // namespace tolvane
