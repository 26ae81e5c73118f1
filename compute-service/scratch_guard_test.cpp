/*
 * Runs the scratch guard on real temporary directories and checks the file system afterwards, not
 * just the returned value. Several tests put a "keep" file in a second directory outside the
 * scratch and point links at it, so a scrub that walked through a link would delete it. One test
 * forks, to scrub without root's rights, and the last one redirects TMPDIR for the whole process
 * and restores it at its end.
 */
#include "compute-service/scratch_guard.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/compute_service_private_scratch.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace scratch_guard_test {

namespace fs = std::filesystem;

// The stream is a temporary, so the file is written and closed when the statement ends; a failed
// open goes unreported.
void touchFile(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(ComputeServiceScratchGuardTest, PrepareCreatesAnOwnerOnlyDirectoryAndEmptiesItOnReuse) {
  testing::TempDir dir("scratch-guard");
  const auto first = ComputeServiceScratchGuard::prepareAndVerify(dir.path());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, dir / ComputeServicePrivateScratch::directoryName());
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  touchFile(*first / "left-over");
  fs::create_directories(*first / "a" / "b");
  ::chmod(first->c_str(), 0755);
  // Appending an empty path adds a trailing slash, which must lead to the same scratch path as
  // without it.
  const auto second = ComputeServiceScratchGuard::prepareAndVerify(dir.path() / "");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(fs::is_empty(*second));
  ASSERT_EQ(::stat(second->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "permissions are reset";
}

TEST(ComputeServiceScratchGuardTest, AClaimJoiningABatchLeavesTheBatchModelCopyInPlace) {
  // The batch's model copy is being made: its folder exists and a file in it
  // is open for writing when the second row's claim is admitted.
  testing::TempDir dir("scratch-guard");
  const auto scratch = ComputeServiceScratchGuard::prepareAndVerify(dir.path());
  ASSERT_TRUE(scratch.has_value());
  const fs::path copy = *scratch / "tv-xpc-model-0";
  fs::create_directory(copy);
  std::ofstream weights(copy / "model.safetensors");
  weights << "half";
  // Flushing puts bytes into the file while its stream stays open, as in a copy that is half done.
  weights.flush();
  ::chmod(scratch->c_str(), 0755);

  const auto joined =
      ComputeServiceScratchGuard::prepareAndVerify(dir.path(), ComputeServiceScratchGuard::Contents::keptForTheBatch);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, *scratch);
  // Writing through the open stream would succeed even if the file had been unlinked, so the name
  // itself is looked up.
  EXPECT_TRUE(fs::exists(copy / "model.safetensors"));
  weights << " and the rest";
  weights.close();
  touchFile(copy / "tokenizer.json");  // the copy goes on in its folder
  EXPECT_TRUE(fs::exists(copy / "tokenizer.json"));
  struct stat st {};
  ASSERT_EQ(::stat(joined->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "permissions are still reset";

  // The next exclusive claim starts from an empty scratch.
  const auto next = ComputeServiceScratchGuard::prepareAndVerify(dir.path());
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(fs::is_empty(*next));
}

TEST(ComputeServiceScratchGuardTest, PrepareRefusesAScratchPathThatIsNotARealDirectory) {
  testing::TempDir dir("scratch-guard");
  testing::TempDir outside("scratch-outside");
  touchFile(outside / "keep");
  const fs::path scratch = dir / ComputeServicePrivateScratch::directoryName();

  fs::create_directory_symlink(outside.path(), scratch);
  // lstat() sees the link itself, so the refusal comes before mode or contents are touched, and
  // the same holds for a joining claim.
  EXPECT_FALSE(ComputeServiceScratchGuard::prepareAndVerify(dir.path()).has_value()) << "link to a directory";
  EXPECT_FALSE(
      ComputeServiceScratchGuard::prepareAndVerify(dir.path(), ComputeServiceScratchGuard::Contents::keptForTheBatch)
          .has_value())
      << "link to a directory, for a claim joining a batch";
  EXPECT_TRUE(fs::exists(outside / "keep"));

  fs::remove(scratch);
  touchFile(scratch);
  EXPECT_FALSE(ComputeServiceScratchGuard::prepareAndVerify(dir.path()).has_value()) << "regular file";

  // mkdir() creates one level only, so nothing is made under a parent that does not exist.
  EXPECT_FALSE(ComputeServiceScratchGuard::prepareAndVerify(dir / "missing-parent").has_value());
}

TEST(ComputeServiceScratchGuardTest, ScrubRemovesLinksWithoutFollowingThem) {
  testing::TempDir dir("scratch-guard");
  testing::TempDir outside("scratch-outside");
  touchFile(outside / "keep");
  // One link to a directory and one to a file: both must be unlinked while their targets stay.
  fs::create_directory_symlink(outside.path(), dir / "to-dir");
  fs::create_symlink(outside / "keep", dir / "to-file");
  fs::create_directories(dir / "deep" / "er");
  touchFile(dir / "deep" / "er" / "f");
  // list() leaves out only "." and "..", so dot files are scrubbed too.
  touchFile(dir / ".hidden");
  EXPECT_TRUE(ComputeServiceScratchGuard::scrubAndVerify(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(fs::exists(outside / "keep"));
}

TEST(ComputeServiceScratchGuardTest, ScrubRefusesALinkOrAFile) {
  testing::TempDir dir("scratch-guard");
  testing::TempDir outside("scratch-outside");
  touchFile(outside / "keep");
  fs::create_directory_symlink(outside.path(), dir / "link");
  EXPECT_FALSE(ComputeServiceScratchGuard::scrubAndVerify(dir / "link"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  touchFile(dir / "file");
  EXPECT_FALSE(ComputeServiceScratchGuard::scrubAndVerify(dir / "file"));
  EXPECT_FALSE(ComputeServiceScratchGuard::scrubAndVerify(dir / "missing"));
}

// An entry the scrubbing user cannot remove: a folder of another user holding
// a file. Root ignores permissions, so the scrub then runs as "nobody".
TEST(ComputeServiceScratchGuardTest, AnEntryThatCannotBeRemovedFailsTheScrubButTheOthersGo) {
  testing::TempDir dir("scratch-guard");
  const uid_t scrubber = ::geteuid() == 0 ? 65534 : ::geteuid();
  const fs::path scratch = dir / "scratch";
  fs::create_directory(scratch);
  touchFile(scratch / "a");
  touchFile(scratch / "z");
  fs::create_directory(scratch / "locked");
  touchFile(scratch / "locked" / "inside");
  if (::geteuid() == 0) {
    // The parent is opened up so that the other user can reach the scratch. Deleting "a" and "z"
    // depends on write permission for the scratch, while "locked" stays root's, so "inside" cannot
    // be unlinked.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(scratch.c_str(), scrubber, scrubber), 0);
    for (const char* name : {"a", "z"}) ASSERT_EQ(::chown((scratch / name).c_str(), scrubber, scrubber), 0);
  } else {
    // Without root no file can be given to another user; taking the write bit from the folder
    // blocks unlinking "inside" instead.
    ASSERT_EQ(::chmod((scratch / "locked").c_str(), 0500), 0);
  }
  // Dropping root for another user cannot be undone, so it happens in a child. The child leaves
  // through _exit(), which keeps it from running destructors and test code that belong to the
  // parent.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid() the process no longer has the right to change it.
    if (::geteuid() == 0 && (::setgid(scrubber) != 0 || ::setuid(scrubber) != 0)) ::_exit(2);
    ::_exit(ComputeServiceScratchGuard::scrubAndVerify(scratch) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod((scratch / "locked").c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "2 = could not drop to the scrubbing user";
  EXPECT_FALSE(fs::exists(scratch / "a"));
  EXPECT_FALSE(fs::exists(scratch / "z"));
  EXPECT_TRUE(fs::exists(scratch / "locked" / "inside"));
}

TEST(ComputeServiceScratchGuardTest, ScrubPrivateScratchRootEmptiesThisProcessesDirectory) {
  testing::TempDir dir("scratch-guard");
  const char* saved = std::getenv("TMPDIR");
  // The string is copied because setenv() may overwrite or free what getenv() returned.
  const std::string previous = saved ? saved : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_FALSE(ComputeServiceScratchGuard::scrubPrivateScratchRoot()) << "not created yet";
  const auto scratch = ComputeServiceScratchGuard::prepareAndVerify(ComputeServicePrivateScratch::temporaryDirectory());
  ASSERT_TRUE(scratch.has_value());
  touchFile(*scratch / "result.bin");
  EXPECT_TRUE(ComputeServiceScratchGuard::scrubPrivateScratchRoot());
  EXPECT_TRUE(fs::is_empty(*scratch));

  testing::TempDir outside("scratch-outside");
  touchFile(outside / "keep");
  // fs::remove() deletes a directory only when it is empty, which the scrub has just ensured.
  fs::remove(*scratch);
  fs::create_directory_symlink(outside.path(), *scratch);
  EXPECT_FALSE(ComputeServiceScratchGuard::scrubPrivateScratchRoot()) << "a link in place of the root";
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // A variable that was unset before is removed again, not set to an empty string.
  if (saved) ::setenv("TMPDIR", previous.c_str(), 1); else ::unsetenv("TMPDIR");
}

}  // namespace scratch_guard_test
}  // namespace tolvane
