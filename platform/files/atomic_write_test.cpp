/*
 * Checks replacement, modes and failures on real files in a temporary folder. The crash test forks
 * a child that exits inside the hook just before the rename, then looks at the file from the
 * parent. Counting folder entries shows whether a temporary was left behind.
 */
#include "platform/files/atomic_write.h"

#include "platform/files/scoped_env.h"
#include "test-support/filesystem/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace tolvane::files {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class WriteFileAtomicallyTest : public ::testing::Test {
 protected:
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Counts direct children only; a default-constructed directory iterator is the end.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(root_.path()), {}));
  }

  ::tolvane::testing::TempDir root_;
};

TEST_F(WriteFileAtomicallyTest, CreatesAndReplacesWithTheGivenMode) {
  const auto path = root_ / "settings.json";
  writeFileAtomically(path, bytesOf("{\"a\":1}"), 0600);
  // The second write covers replacing an existing file, the first creating one.
  writeFileAtomically(path, bytesOf("{\"a\":2}"), 0600);
  EXPECT_EQ(read(path), "{\"a\":2}");
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(), 1u);  // no temporary left behind
}

TEST_F(WriteFileAtomicallyTest, CrashBeforeRenameKeepsTheOldContent) {
  const auto path = root_ / "settings.json";
  writeFileAtomically(path, bytesOf("old"), 0600);
  // The hook must end a whole process, so the write runs in a child and the test itself lives on.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set after the fork, so only the child has the hook and the parent's later write completes.
    // _exit skips destructors and exit handlers, so the child neither cleans up its temporary nor
    // removes the folder that the parent still uses.
    testing::setBeforeRenameHook([](const std::filesystem::path&) { ::_exit(0); });
    writeFileAtomically(path, bytesOf("new"), 0600);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 1 would mean that the write returned without stopping at the hook.
  ASSERT_EQ(WEXITSTATUS(status), 0);  // the child stopped at the hook
  EXPECT_EQ(read(path), "old");
  // Each write gets a fresh name from mkostemp, so it does not collide with the child's file.
  writeFileAtomically(path, bytesOf("newer"), 0600);  // a leftover temporary does not get in the way
  EXPECT_EQ(read(path), "newer");
}

TEST_F(WriteFileAtomicallyTest, MissingFolderFailsWithoutLeavingAnything) {
  // The parent folder is not created on demand: making the temporary already fails, before there
  // is anything to remove.
  EXPECT_THROW(writeFileAtomically(root_ / "missing" / "file", bytesOf("x"), 0600), std::system_error);
  EXPECT_EQ(entries(), 0u);
}

TEST(CreatePrivateFolderTest, CreatesParentsAndTightensAnExistingFolder) {
  ::tolvane::testing::TempDir temp;
  const std::filesystem::path& root = temp.path();
  ::chmod(root.c_str(), 0755);
  // Uses the default mode, 0700. Only the last folder, `b`, is checked for it, as missing parents
  // get no explicit mode.
  createPrivateFolder(root / "a" / "b");
  // The root exists with 0755 by now, so this covers tightening a folder that was already there.
  createPrivateFolder(root);
  struct stat info{};
  ASSERT_EQ(::stat((root / "a" / "b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(root.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tolvane::files
