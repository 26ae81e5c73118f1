/*
 * Checks the folder lookup by setting environment variables for the length of a scope and
 * comparing the paths and modes that result. The base-folder tests use made-up paths because
 * nothing is created there. The runtime tests point the variables into a temporary folder, where
 * real folders and links are made.
 */
#include "platform/files/xdg_folders.h"

#include <gtest/gtest.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "test-support/filesystem/temp_dir.h"

#include "platform/files/scoped_env.h"

namespace tolvane::files {
namespace {

using testing::ScopedEnv;

TEST(XdgBaseFolderTest, VariableWhenAbsoluteElseUnderHome) {
  // Fixes the fallback, so the expected paths don't depend on the machine's own HOME.
  ScopedEnv home("HOME", "/home/owner");
  struct Case {
    XdgBase base;
    const char* variable;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {XdgBase::config, "XDG_CONFIG_HOME", "/cfg", "/cfg"},
      {XdgBase::config, "XDG_CONFIG_HOME", nullptr, "/home/owner/.config"},
      {XdgBase::data, "XDG_DATA_HOME", "relative/ignored", "/home/owner/.local/share"},
      {XdgBase::data, "XDG_DATA_HOME", "/data", "/data"},
      {XdgBase::state, "XDG_STATE_HOME", "", "/home/owner/.local/state"},
      {XdgBase::state, "XDG_STATE_HOME", "/state", "/state"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + (c.value ? c.value : "(unset)"));
    // Restored at the end of each pass, so one row's value can't leak into the next.
    ScopedEnv variable(c.variable, c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(xdgBaseFolder(c.base), std::filesystem::path(c.expected));
  }
}

TEST(XdgBaseFolderTest, NoHomeAtAllIsAnError) {
  // Both must be unset: a HOME left by the shell would give a folder and no error.
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  EXPECT_THROW(xdgBaseFolder(XdgBase::data), std::runtime_error);
}

TEST(PrivateRuntimeFolderTest, OwnFolderUnderTheRuntimeFolderElseAPrivateOneUnderTemp) {
  ::tolvane::testing::TempDir root;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", root.path().string());
    const std::filesystem::path folder = privateRuntimeFolder();
    EXPECT_EQ(folder, root.path() / "tolvane");
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // No runtime folder: never the shared temp folder itself.
  std::filesystem::create_directories(root / "tmp");
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  // temp_directory_path consults TMPDIR first, which keeps the fallback folder inside root.
  ScopedEnv tmp("TMPDIR", (root / "tmp").string());
  const std::filesystem::path folder = privateRuntimeFolder();
  EXPECT_EQ(folder, root / "tmp" / ("tolvane-" + std::to_string(::geteuid())));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(PrivateRuntimeFolderTest, RefusesAFolderOthersMayEnterOrALink) {
  ::tolvane::testing::TempDir root;
  ScopedEnv runtime("XDG_RUNTIME_DIR", root.path().string());
  std::filesystem::create_directories(root / "elsewhere");
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // mkdir's mode is cut by the umask (0750 becomes 0700 under 077), so chmod sets the group bits
  // for certain.
  const Case cases[] = {
      {"open to the group", [&] { ::mkdir((root / "tolvane").c_str(), 0750); ::chmod((root / "tolvane").c_str(), 0750); }},
      {"a link to another folder", [&] { std::filesystem::create_directory_symlink(root / "elsewhere", root / "tolvane"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's entry; remove_all deletes a link itself and leaves its target.
    std::filesystem::remove_all(root / "tolvane");
    c.arrange();
    EXPECT_THROW(privateRuntimeFolder(), std::runtime_error);
  }
}

}  // namespace
}  // namespace tolvane::files
