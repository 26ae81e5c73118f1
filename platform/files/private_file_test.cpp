/*
 * Checks the mode and exclusive creation of private files, and the folder removal tied to a scope,
 * on real files in a temporary folder.
 */
#include "platform/files/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "test-support/filesystem/temp_dir.h"

namespace tolvane::files {
namespace {

namespace fs = std::filesystem;

TEST(PrivateFileTest, ANewFileIsPrivateAndNeverReplacesOne) {
  tolvane::testing::TempDir dir("private-file");
  const std::string text = "result";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  writeNewPrivateFile(dir / "out.png", bytes);
  struct stat status {};
  ASSERT_EQ(::stat((dir / "out.png").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::ifstream in(dir / "out.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "result");
  // The name is taken now, so the same call that succeeded above must throw.
  EXPECT_THROW(writeNewPrivateFile(dir / "out.png", bytes), std::system_error);
  // The link's target does not exist, so an open that followed the link would create it; the last
  // check shows that it did not.
  fs::create_symlink(dir / "elsewhere", dir / "link");
  EXPECT_THROW(writeNewPrivateFile(dir / "link", bytes), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(PrivateFileTest, AFolderGoesWithTheScope) {
  tolvane::testing::TempDir dir("removed-on-exit");
  // The nested folder makes sure that removal is recursive, as a plain remove fails on a folder
  // with content.
  fs::create_directories(dir / "copy" / "inner");
  {
    // Named, so that it lives until the closing brace; an unnamed temporary would remove the
    // folder at once.
    const RemovedOnExit copy(dir / "copy");
  }
  EXPECT_FALSE(fs::exists(dir / "copy"));
  const RemovedOnExit nothing;  // an empty path removes nothing
}

}  // namespace
}  // namespace tolvane::files
