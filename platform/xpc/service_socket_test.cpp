#include "platform/xpc/service_socket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files/scoped_env.h"
#include "platform/xpc/ipc_error.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::xpc {
namespace {

namespace fs = std::filesystem;

TEST(ServiceSocketPathTest, TheSocketFolderMustBeThisUsersPrivateFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> prepare;  // the folder does not exist yet
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"created afresh", [](const fs::path&) {}, true},
      {"already private", [](const fs::path& f) { ::mkdir(f.c_str(), 0700); }, true},
      {"open to others", [](const fs::path& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0755);
       }, false},
      {"a symbolic link to a private folder", [](const fs::path& f) {
         ::mkdir((f.string() + "-real").c_str(), 0700);
         fs::create_directory_symlink(f.string() + "-real", f);
       }, false},
      {"a file", [](const fs::path& f) { ::close(::creat(f.c_str(), 0600)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir runtime("xpc-runtime");
    files::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    c.prepare(runtime / "tolvane");
    if (c.accepted) {
      EXPECT_EQ(serviceSocketPath("svc"), runtime / "tolvane" / "svc.sock");
      struct stat st {};
      ASSERT_EQ(::lstat((runtime / "tolvane").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_THROW(serviceSocketPath("svc"), IpcError);
    }
  }
}

TEST(ServiceSocketPathTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  testing::TempDir runtime("xpc-runtime");
  files::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  ASSERT_EQ(::mkdir((runtime / "tolvane").c_str(), 0700), 0);
  ASSERT_EQ(::chown((runtime / "tolvane").c_str(), 4242, 4242), 0);
  EXPECT_THROW(serviceSocketPath("svc"), IpcError);
}

TEST(ServiceSocketPathTest, WithoutARuntimeFolderEachUserGetsAFolderOfItsOwn) {
  testing::TempDir temp("xpc-temp");
  files::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  files::testing::ScopedEnv tmp("TMPDIR", temp.path().string());
  const fs::path expected = temp / ("tolvane-" + std::to_string(::geteuid()));
  EXPECT_EQ(serviceSocketPath("svc"), expected / "svc.sock");
  // Another user's folder under the shared name is not ours to use.
  ASSERT_EQ(::chmod(expected.c_str(), 0777), 0);
  EXPECT_THROW(serviceSocketPath("svc"), IpcError);
}

TEST(ServiceSocketPathTest, PackagedSocketLivesOutsideTheLoginRuntimeFolder) {
  EXPECT_EQ(packagedServiceSocketPath("io.tolvane.provider.compute-service", 1000),
            fs::path("/run/tolvane/1000/io.tolvane.provider.compute-service.sock"));
}

}  // namespace
}  // namespace tolvane::xpc
