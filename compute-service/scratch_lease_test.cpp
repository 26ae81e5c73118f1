/*
 * Checks which scratch names are valid, when a lock file is refused, and what acquiring a lease
 * does to the directories beside its own. The cases build real files in temporary directories and
 * look at what is left. One test needs a second living owner: forkHolder() runs it in a child
 * process, with one pipe to report that it is ready and one to keep it waiting.
 */
#include "compute-service/scratch_lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "compute-service/scratch_guard.h"
#include "platform/files/compute_service_private_scratch.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace scratch_lease_test {

namespace fs = std::filesystem;

void touch(const fs::path& path, const std::string& content = "x") { std::ofstream(path) << content; }

TEST(ComputeServiceScratchLeaseTest, ValidNameIsThePrefixAndOneToTenDigits) {
  // The table sits on the edges: ten digits pass and eleven fail, and a non-ASCII digit fails
  // because its bytes lie outside '0' to '9'.
  const struct {
    const char* name;
    bool valid;
  } cases[] = {
      {"tv-request-scratch-4711", true},
      {"tv-request-scratch-1", true},
      {"tv-request-scratch-1234567890", true},
      {"tv-request-scratch-", false},
      {"tv-request-scratch-12345678901", false},
      {"tv-request-scratch-12a", false},
      {"tv-request-scratch--1", false},
      {"tv-request-scratch-1 ", false},
      {".tv-request-scratch-1", false},
      {".tv-request-scratch-1.lock", false},
      {"tv-request-scratch-\xd9\xa1", false},  // ARABIC-INDIC DIGIT ONE
      {"other-4711", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ComputeServiceScratchLease::validName(c.name), c.valid) << c.name;
}

TEST(ComputeServiceScratchLeaseTest, LockCreatesAnOwnerOnlyLockFileAndHoldsIt) {
  testing::TempDir dir("scratch-lease");
  auto lease = ComputeServiceScratchLease::lock(dir.path(), "tv-request-scratch-7");
  ASSERT_NE(lease, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".tv-request-scratch-7.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // This call opens the lock file anew, and flock() belongs to the open file, not to the process,
  // so it conflicts with the first lease even here.
  EXPECT_EQ(ComputeServiceScratchLease::lock(dir.path(), "tv-request-scratch-7"), nullptr) << "lock held";
  lease.reset();
  EXPECT_NE(ComputeServiceScratchLease::lock(dir.path(), "tv-request-scratch-7"), nullptr) << "released on close";
  EXPECT_EQ(ComputeServiceScratchLease::lock(dir.path(), "tv-request-scratch-x"), nullptr) << "invalid name";
}

TEST(ComputeServiceScratchLeaseTest, LockRefusesLockFilesThatAreNotPlainOwnFiles) {
  const struct {
    const char* label;
    // Returns false when the setup did not work, so that a refusal is not credited to a case that
    // was never built.
    bool (*make)(const fs::path& lockFile, const fs::path& dir);
  } cases[] = {
      {"symbolic link",
       [](const fs::path& lockFile, const fs::path& dir) {
         // O_NOFOLLOW makes the open itself fail, although the target is a plain file of ours.
         touch(dir / "target");
         return ::symlink((dir / "target").c_str(), lockFile.c_str()) == 0;
       }},
      {"directory", [](const fs::path& lockFile, const fs::path&) { return ::mkdir(lockFile.c_str(), 0700) == 0; }},
      {"two hard links",
       [](const fs::path& lockFile, const fs::path& dir) {
         // With the second name st_nlink is 2, and lock() accepts only 1.
         touch(lockFile);
         return ::link(lockFile.c_str(), (dir / "second").c_str()) == 0;
       }},
      {"owned by another user",
       [](const fs::path& lockFile, const fs::path&) {
         touch(lockFile);
         // A group of -1 leaves the group alone. Run as user 0, the file goes to user 1 and the
         // owner check refuses it.
         return ::chown(lockFile.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0;
       }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir("scratch-lease");
    if (!c.make(dir / ".tv-request-scratch-9.lock", dir.path())) {
      ADD_FAILURE() << "cannot set up: " << c.label << " (chown needs root)";
      continue;
    }
    EXPECT_EQ(ComputeServiceScratchLease::lock(dir.path(), "tv-request-scratch-9"), nullptr) << c.label;
  }
}

TEST(ComputeServiceScratchLeaseTest, AcquireReclaimsDeadProcessesDirectoriesWithoutFollowingLinks) {
  testing::TempDir dir("scratch-lease");
  testing::TempDir outside("scratch-outside");
  touch(outside / "keep");
  const fs::path stale = dir / "tv-request-scratch-12";
  // No lock file exists for number 12, so lock() creates one and can take it at once, which marks
  // the directory as abandoned.
  fs::create_directories(stale / "nested");
  touch(stale / "nested" / "input.bin");
  fs::create_symlink(outside.path(), stale / "escape");
  fs::create_directory(dir / "unrelated");
  // "notes" is not made of digits, so this file is passed over; under a valid name a regular file
  // would fail the whole lease.
  touch(dir / "tv-request-scratch-notes");
  touch(dir / ".tv-request-scratch-13.lock");  // a dead process that never made its directory
  touch(dir / ".tv-request-scratch-notes.lock");

  auto lease = ComputeServiceScratchLease::acquire(dir.path(), "tv-request-scratch-11");
  ASSERT_NE(lease, nullptr);
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
  EXPECT_FALSE(fs::exists(dir / ".tv-request-scratch-12.lock")) << "a dead process's lock file goes with its directory";
  EXPECT_FALSE(fs::exists(dir / ".tv-request-scratch-13.lock"));
  EXPECT_TRUE(fs::exists(dir / ".tv-request-scratch-11.lock")) << "our own stays while we hold it";
  EXPECT_TRUE(fs::exists(dir / ".tv-request-scratch-notes.lock")) << "not a scratch name: not ours to remove";
  EXPECT_TRUE(fs::exists(outside / "keep")) << "a link inside is removed, not followed";
  EXPECT_TRUE(fs::exists(dir / "unrelated"));
  EXPECT_TRUE(fs::exists(dir / "tv-request-scratch-notes"));
}

TEST(ComputeServiceScratchLeaseTest, AStaleEntryThatIsNotARealDirectoryFailsTheLease) {
  const struct {
    const char* label;
    void (*make)(const fs::path& entry, const fs::path& outside);
  } cases[] = {
      {"symbolic link to a directory",
       [](const fs::path& entry, const fs::path& outside) { fs::create_directory_symlink(outside, entry); }},
      {"regular file", [](const fs::path& entry, const fs::path&) { touch(entry); }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir("scratch-lease");
    testing::TempDir outside("scratch-outside");
    touch(outside / "keep");
    // Nobody holds number 21, so acquire() takes its lock and tries to reclaim it; the directory
    // check fails and the whole lease is refused.
    c.make(dir / "tv-request-scratch-21", outside.path());
    EXPECT_EQ(ComputeServiceScratchLease::acquire(dir.path(), "tv-request-scratch-20"), nullptr) << c.label;
    EXPECT_TRUE(fs::exists(outside / "keep")) << c.label;
  }
}

// Runs `body` in a forked child that reports on `ready` and then waits for
// the parent to close `release`; returns the child's pid.
pid_t forkHolder(const std::function<bool()>& body, int& ready, int& release) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    const char ok = body() ? 'y' : 'n';
    if (::write(up[1], &ok, 1) != 1) ::_exit(2);
    char byte;
    // The read blocks until the parent's write end is closed and then returns 0. The child's own
    // copy of that end had to be closed first, or end of file would never come.
    while (::read(down[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  // With the parent's copy of the reporting end closed, a child that dies early gives the parent
  // end of file instead of a read that hangs.
  ready = up[0];
  release = down[1];
  return pid;
}

TEST(ComputeServiceScratchLeaseTest, TwoProcessesEachKeepTheirOwnDirectoryAndSkipTheOther) {
  testing::TempDir dir("scratch-lease");
  int ready = -1, release = -1;
  // The fork comes before the parent takes its own lease; a child forked later would share that
  // open file and its lock.
  const pid_t child = forkHolder(
      [&] {
        // Static, so that the lease outlives this lambda: a local one would drop the lock before
        // the parent looks.
        static std::unique_ptr<ComputeServiceScratchLease> lease;
        lease = ComputeServiceScratchLease::acquire(dir.path(), ComputeServicePrivateScratch::directoryName());
        return lease != nullptr && ComputeServiceScratchGuard::prepareAndVerify(dir.path()).has_value();
      },
      ready, release);
  ASSERT_GT(child, 0);
  char answer = 0;
  ASSERT_EQ(::read(ready, &answer, 1), 1);
  EXPECT_EQ(answer, 'y');
  // The test relies on directoryName() ending in the process id, so the child's path follows from
  // what fork() returned.
  const fs::path childScratch = dir / ("tv-request-scratch-" + std::to_string(child));

  auto lease = ComputeServiceScratchLease::acquire(dir.path(), ComputeServicePrivateScratch::directoryName());
  ASSERT_NE(lease, nullptr);
  ASSERT_TRUE(ComputeServiceScratchGuard::prepareAndVerify(dir.path()).has_value());
  EXPECT_TRUE(fs::is_directory(childScratch)) << "a live process's directory is skipped";
  const fs::path childLock = dir / (".tv-request-scratch-" + std::to_string(child) + ".lock");
  EXPECT_TRUE(fs::exists(childLock)) << "and so is its lock file";
  EXPECT_TRUE(fs::is_directory(dir / ComputeServicePrivateScratch::directoryName()));

  ::close(release);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready);
  // waitpid() has returned, so the child's descriptor is closed and its lock is free. Our own
  // lease is still open, so its directory is skipped although the caller is the same process.
  auto later = ComputeServiceScratchLease::acquire(dir.path(), "tv-request-scratch-1");
  ASSERT_NE(later, nullptr);
  EXPECT_FALSE(fs::exists(childScratch)) << "reclaimed once its owner is gone";
  EXPECT_FALSE(fs::exists(childLock));
  EXPECT_TRUE(fs::is_directory(dir / ComputeServicePrivateScratch::directoryName())) << "ours is still held";
}

}  // namespace scratch_lease_test
}  // namespace tolvane
