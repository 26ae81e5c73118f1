/*
 * Runs reapOrphans on real folders whose modification times are set back from a virtual clock's
 * reading, so no test has to wait for an entry to age. Each test compares the whole result, in the
 * order removed, bytes freed, failures, and most also check what is left on disk.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "app/Networking/task_scratch.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace task_scratch_reaper_test {

namespace fs = std::filesystem;
using testing::TempDir;

class TaskScratchReapOrphansTest : public ::testing::Test {
 protected:
  TempDir dir_{"reap"};
  fs::path root_ = dir_ / "tasks";
  // Ages are measured on this clock, set to the real wall time the entries' times are written from.
  exec::VirtualClock clock_{std::chrono::system_clock::now()};

  void SetUp() override { fs::create_directories(root_); }

  // A task folder holding one sparse file of `size` bytes, last modified `ageSeconds` ago.
  void makeEntry(const std::string& name, double ageSeconds, off_t size = 10) {
    fs::create_directories(root_ / name);
    const fs::path file = root_ / name / "blob";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so gibibyte entries need hardly any disk space while
    // st_size still reports them in full.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    // Must come last, because creating the file updates the folder's modification time.
    setAge(root_ / name, ageSeconds);
  }
  void setAge(const fs::path& path, double ageSeconds) {
    const double now = std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count();
    const double at = now - ageSeconds;
    struct timespec times[2];
    // The cast drops the fraction, so an entry can be up to a second older than asked: 59 stays
    // below the 60 second minimum.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(at);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // Sets the time of a link itself, not of its target, as the link test needs.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

// Ages of 59, 61 and 21601 seconds lie just around the limits of 60 and 21600. The active and
// hidden entries are far older and survive for other reasons than age.
TEST_F(TaskScratchReapOrphansTest, AgeRules) {
  makeEntry("young", 59);
  makeEntry("candidate", 61);
  makeEntry("old", 21601, 1000);
  makeEntry("active-old", 50000);
  makeEntry(".hidden", 50000);
  const auto result = TaskScratch::reapOrphans({"active-old"}, root_, clock_);
  EXPECT_EQ(result, (TaskScratch::ReapResult{1, 1000, 0}));
  EXPECT_TRUE(fs::exists(root_ / "young"));
  EXPECT_TRUE(fs::exists(root_ / "candidate"));
  EXPECT_FALSE(fs::exists(root_ / "old"));
  EXPECT_TRUE(fs::exists(root_ / "active-old"));
  EXPECT_TRUE(fs::exists(root_ / ".hidden"));
}

TEST_F(TaskScratchReapOrphansTest, StrayFileIsReapedLikeAFolder) {
  std::ofstream(root_ / "stray") << "abc";
  setAge(root_ / "stray", 30000);
  // A plain file counts with its own size, here 3 bytes.
  EXPECT_EQ(TaskScratch::reapOrphans({}, root_, clock_), (TaskScratch::ReapResult{1, 3, 0}));
}

TEST_F(TaskScratchReapOrphansTest, OverBudgetRemovesOldestCandidatesFirst) {
  const off_t gib = 1LL << 30;
  // Together 2.5 GiB, above the 2 GiB budget, while both ages are below six hours. Removing the
  // older leaves 1 GiB, so the newer stays.
  makeEntry("older", 3000, gib + gib / 2);
  makeEntry("newer", 1000, gib);
  EXPECT_EQ(TaskScratch::reapOrphans({}, root_, clock_), (TaskScratch::ReapResult{1, gib + gib / 2, 0}));
  EXPECT_FALSE(fs::exists(root_ / "older"));
  EXPECT_TRUE(fs::exists(root_ / "newer"));
}

TEST_F(TaskScratchReapOrphansTest, ActiveIdsAreMatchedBySafeLeafName) {
  makeEntry("job_1", 50000);
  EXPECT_EQ(TaskScratch::reapOrphans({"job/1"}, root_, clock_), (TaskScratch::ReapResult{0, 0, 0}));
}

TEST_F(TaskScratchReapOrphansTest, LinkOutOfRootIsSkipped) {
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", root_ / "link");
  // Old enough to be removed, so only the check that it leads out of the root keeps it.
  setAge(root_ / "link", 50000);
  EXPECT_EQ(TaskScratch::reapOrphans({}, root_, clock_), (TaskScratch::ReapResult{0, 0, 0}));
  EXPECT_TRUE(fs::exists(dir_ / "outside"));
}

TEST_F(TaskScratchReapOrphansTest, MissingRootIsNoFailureUnreadableRootIsOne) {
  EXPECT_EQ(TaskScratch::reapOrphans({}, dir_ / "absent", clock_), (TaskScratch::ReapResult{0, 0, 0}));
  std::ofstream(dir_ / "file-root") << "x";
  // A regular file exists but cannot be listed as a directory, which counts as one failure.
  EXPECT_EQ(TaskScratch::reapOrphans({}, dir_ / "file-root", clock_), (TaskScratch::ReapResult{0, 0, 1}));
}

}  // namespace task_scratch_reaper_test
}  // namespace tolvane
