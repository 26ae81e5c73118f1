/*
 * Checks exclusion, release and open failures within a single process. That works because flock
 * ties a lock to each separate open of the file, so two opens conflict as two processes would.
 */
#include "platform/files/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>

#include "platform/files/scoped_env.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::files {
namespace {

TEST(FileLockTest, ExcludesOtherHoldersUntilReleased) {
  ::tolvane::testing::TempDir folder;
  const std::filesystem::path lockFile = folder / "store.lock";
  // An optional lets the test end the lock's lifetime at a chosen point.
  std::optional<FileLock> lock;
  lock.emplace(lockFile);
  // Another open of the file stands for another process.
  posix::UniqueFd other(::open(lockFile.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(other);
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  lock.reset();
  // The same descriptor that was refused above now succeeds, so only the release made the
  // difference.
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(FileLockTest, TryLockAnswersNullWhileAnotherHolds) {
  ::tolvane::testing::TempDir folder;
  const std::filesystem::path lockFile = folder / "instance.lock";
  std::unique_ptr<FileLock> first = FileLock::tryLock(lockFile);
  ASSERT_TRUE(first);
  EXPECT_FALSE(FileLock::tryLock(lockFile));
  first.reset();
  // The lock file still exists after the release; its presence alone does not mean that it is
  // locked.
  EXPECT_TRUE(FileLock::tryLock(lockFile));
}

TEST(FileLockTest, UnopenableLockFileThrows) {
  // The parent folder is missing, so O_CREAT cannot help and the open fails before any locking.
  EXPECT_THROW(FileLock("/nonexistent-folder/x.lock"), std::system_error);
  EXPECT_THROW(FileLock::tryLock("/nonexistent-folder/x.lock"), std::system_error);
}

}  // namespace
}  // namespace tolvane::files
