/*
 * Checks the helpers that work from a task id or a path without the caller holding a lease: name
 * mapping, containment, deletion and the default root. Temporary directories and overridden
 * environment variables keep the tests that create files away from the user's own cache.
 */
#include "app/Networking/task_scratch.h"

#include <gtest/gtest.h>

#include "platform/files/scoped_env.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace task_scratch_test {

namespace fs = std::filesystem;
using testing::TempDir;

// Letters, digits, hyphen, underscore and dot are kept, and each other scalar becomes one
// underscore whatever its byte length. Names that are empty or just "." or ".." become "task",
// while "../etc" keeps its dots because the slash is gone. Results stop at 128 characters.
TEST(TaskScratchSafeLeafNameTest, MapsEveryScalar) {
  struct Row {
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      {"", "task"},
      {"..", "task"},
      {".", "task"},
      {"abc-DEF_0.9", "abc-DEF_0.9"},
      {"a/b c", "a_b_c"},
      {"caf\xC3\xA9", "caf_"},           // é as one scalar
      {"cafe\xCC\x81", "cafe_"},         // e + combining acute accent
      {"\xF0\x9F\x98\x80x", "_x"},       // one four-byte scalar
      {"../etc", ".._etc"},
      {std::string(200, 'a'), std::string(128, 'a')},
  };
  for (const auto& row : rows) EXPECT_EQ(TaskScratch::safeLeafName(row.input), row.expected) << row.input;
}

TEST(TaskScratchIsInsideTest, ResolvesAndCompares) {
  TempDir dir("inside");
  fs::create_directories(dir / "root" / "child");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "root" / "escape");
  const fs::path root = dir / "root";
  EXPECT_TRUE(TaskScratch::isInside(root / "child", root));
  // A path that does not exist yet can still be judged.
  EXPECT_TRUE(TaskScratch::isInside(root / "not-yet", root));
  EXPECT_FALSE(TaskScratch::isInside(root, root));
  EXPECT_FALSE(TaskScratch::isInside(root / "escape", root));
  // Shares the text "root" at its start but is a sibling, so a plain prefix comparison would be
  // wrong.
  EXPECT_FALSE(TaskScratch::isInside(dir / "rootish", root));
  EXPECT_FALSE(TaskScratch::isInside(root / ".." / "outside", root));
}

TEST(TaskScratchDiscardTest, DeletedThenAbsent) {
  TempDir dir("discard");
  const fs::path root = dir / "tasks";
  TaskScratch::dir("task-1", root);
  // dir creates the task folder and also its backup tag.
  EXPECT_TRUE(fs::exists(root / "task-1" / "CACHEDIR.TAG"));
  EXPECT_EQ(TaskScratch::discard("task-1", root), TaskScratch::DiscardResult::deleted);
  // Discarding twice is harmless: the second call reports absent, not failed.
  EXPECT_EQ(TaskScratch::discard("task-1", root), TaskScratch::DiscardResult::absent);
  EXPECT_EQ(TaskScratch::discard("never", root), TaskScratch::DiscardResult::absent);
}

TEST(TaskScratchDiscardTest, LinkLeadingOutOfTheRootFails) {
  TempDir dir("discard");
  const fs::path root = dir / "tasks";
  fs::create_directories(root);
  fs::create_directories(dir / "precious");
  fs::create_directory_symlink(dir / "precious", root / "evil");
  // The name lies under the root but resolves outside it, so discard refuses and the target
  // survives.
  EXPECT_EQ(TaskScratch::discard("evil", root), TaskScratch::DiscardResult::failed);
  EXPECT_TRUE(fs::exists(dir / "precious"));
}

TEST(TaskScratchRootDirTest, FollowsXdgCacheHome) {
  {
    files::testing::ScopedEnv cache("XDG_CACHE_HOME", "/var/cache-test");
    EXPECT_EQ(TaskScratch::rootDir(), fs::path("/var/cache-test/io.tolvane.provider/tasks"));
  }
  // A relative value is ignored, as the XDG convention asks, and the path falls back to .cache
  // under HOME.
  files::testing::ScopedEnv cache("XDG_CACHE_HOME", "relative");
  files::testing::ScopedEnv home("HOME", "/home/owner");
  EXPECT_EQ(TaskScratch::rootDir(), fs::path("/home/owner/.cache/io.tolvane.provider/tasks"));
}

TEST(TaskScratchAssertDefaultStorageEligibleTest, CreatesPrivateRoot) {
  TempDir dir("eligible");
  files::testing::ScopedEnv cache("XDG_CACHE_HOME", dir.path().string());
  const fs::path root = TaskScratch::assertDefaultStorageEligible();
  EXPECT_EQ(root, fs::canonical(dir / "io.tolvane.provider" / "tasks"));
  // owner_all equals mode 0700, so group and others have no access.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace task_scratch_test
}  // namespace tolvane
