/*
 * Runs removeTree() on real files in a temporary folder and checks both what disappears and what
 * must survive. A returned std::error_code converts to false when no error was met, so
 * EXPECT_FALSE means success.
 */
#include "platform/posix/remove_tree.h"

#include <fstream>

#include <gtest/gtest.h>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane::posix {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTreeTest, RemovesNestedTreeButNotLinkTargets) {
  tolvane::testing::TempDir dir("remove");
  fs::create_directories(dir / "tree" / "a" / "b");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // removal.
  std::ofstream(dir / "tree" / "a" / "b" / "file") << "x";
  fs::create_directories(dir / "precious");
  std::ofstream(dir / "precious" / "keep") << "x";
  // One link to a directory and one to a file, at different depths: following either would
  // endanger the contents of "precious".
  fs::create_directory_symlink(dir / "precious", dir / "tree" / "a" / "link");
  fs::create_symlink(dir / "precious" / "keep", dir / "tree" / "filelink");
  EXPECT_FALSE(removeTree(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "precious" / "keep"));
}

TEST(RemoveTreeTest, LinkAtTheTopIsRemovedItself) {
  tolvane::testing::TempDir dir("remove");
  fs::create_directories(dir / "precious");
  fs::create_directory_symlink(dir / "precious", dir / "top");
  EXPECT_FALSE(removeTree(dir / "top"));
  // symlink_status looks at the link itself; plain exists() would follow it and report a dangling
  // link as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top")));
  EXPECT_TRUE(fs::exists(dir / "precious"));
}

TEST(RemoveTreeTest, MissingPathAndPlainFile) {
  tolvane::testing::TempDir dir("remove");
  EXPECT_FALSE(removeTree(dir / "missing"));
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(removeTree(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "file"));
}

}  // namespace
}  // namespace tolvane::posix
