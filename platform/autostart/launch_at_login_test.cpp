/*
 * Checks the login item in temporary folders given to the three-argument constructor, so the
 * user's own autostart folder is left alone. One test follows the entry file as it is written,
 * rewritten and removed. Another compares Exec lines for awkward paths without touching the disk,
 * and the last makes folder creation fail.
 */
#include "platform/autostart/launch_at_login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/bundle_identity.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LaunchAtLoginManagerTest, WritesAndRemovesTheAutostartEntry) {
  testing::TempDir dir("autostart");
  LaunchAtLoginManager manager(kAppBundleIdentifier, dir / "autostart", "/opt/tolvane/bin/tolvane");
  ASSERT_TRUE(manager.setEnabled(true));
  EXPECT_EQ(manager.entryFile(), dir / "autostart" / "io.tolvane.provider.desktop");
  const std::string entry = readFile(manager.entryFile());
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"/opt/tolvane/bin/tolvane\"\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(manager.entryFile().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions that setEnabled asks for.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_TRUE(manager.setEnabled(true));  // again: unchanged
  EXPECT_TRUE(manager.setEnabled(false));
  EXPECT_FALSE(std::filesystem::exists(manager.entryFile()));
  EXPECT_TRUE(manager.setEnabled(false));  // nothing to remove
}

TEST(LaunchAtLoginManagerTest, ExecQuoting) {
  struct Case {
    const char* path;
    std::optional<std::string> exec;
  };
  // C++ literals double each backslash once more: four before $HOME here are two in the entry, one
  // from quoting the $ and one from escaping that backslash.
  const Case cases[] = {
      {"/usr/bin/tolvane", "Exec=\"/usr/bin/tolvane\""},
      {"/home/a b/tolvane", "Exec=\"/home/a b/tolvane\""},
      {"/x/$HOME/`id`/\"q\"", "Exec=\"/x/\\\\$HOME/\\\\`id\\\\`/\\\\\"q\\\\\"\""},
      {"/x/back\\slash", "Exec=\"/x/back\\\\\\\\slash\""},
      {"/x/100%/t", "Exec=\"/x/100%%/t\""},
      {"/x/line\nbreak", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto entry = LaunchAtLoginManager::desktopEntry(c.path);
    ASSERT_EQ(entry.has_value(), c.exec.has_value()) << c.path;
    // The newlines on both sides make this a whole-line match, so stray text after the closing
    // quote fails too.
    if (entry) { EXPECT_NE(entry->find("\n" + *c.exec + "\n"), std::string::npos) << *entry; }
  }
}

TEST(LaunchAtLoginManagerTest, UnwritableFolderIsRefusedQuietly) {
  testing::TempDir dir("autostart");
  // A regular file where the parent folder should be makes create_directories fail even for root,
  // whom permission bits would not stop.
  std::ofstream(dir / "file") << "x";
  LaunchAtLoginManager manager(kAppBundleIdentifier, dir / "file" / "autostart", "/usr/bin/tolvane");
  EXPECT_FALSE(manager.setEnabled(true));
}

}  // namespace
}  // namespace tolvane
