/*
 * Checks where a service's socket file is placed and how ServiceActivator starts, reaps and
 * restarts the process behind it. The path tests point XDG_RUNTIME_DIR or TMPDIR at a temporary
 * folder, so the real one stays untouched. The activator tests run a generated shell script that
 * fails a set number of times before it becomes the real test service, and watch the client's end
 * of the socket, /proc and the clock. They use real processes, so their time limits are upper
 * bounds and not expected durations.
 */
#include "platform/xpc/service_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/scoped_env.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/ipc_error.h"
#include "platform/xpc/test_service_table.h"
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
         // The link's target has the right owner and mode, so a refusal can only come from the
         // link itself; a check that followed links would accept it.
         fs::create_directory_symlink(f.string() + "-real", f);
       }, false},
      {"a file", [](const fs::path& f) { ::close(::creat(f.c_str(), 0600)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runtime folder for each case, so nothing a case prepares is left for the next one.
    testing::TempDir runtime("xpc-runtime");
    files::testing::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    c.prepare(runtime / "tolvane");
    if (c.accepted) {
      EXPECT_EQ(serviceSocketPath("svc"), runtime / "tolvane" / "svc.sock");
      struct stat st {};
      // lstat reports on the entry itself, so a link put in the folder's place would not pass
      // unnoticed.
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
  // The mode stays 0700, which leaves the owner as the only reason to refuse the folder.
  ASSERT_EQ(::chown((runtime / "tolvane").c_str(), 4242, 4242), 0);
  EXPECT_THROW(serviceSocketPath("svc"), IpcError);
}

TEST(ServiceSocketPathTest, WithoutARuntimeFolderEachUserGetsAFolderOfItsOwn) {
  testing::TempDir temp("xpc-temp");
  files::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  files::testing::ScopedEnv tmp("TMPDIR", temp.path().string());
  const fs::path expected = temp / ("tolvane-" + std::to_string(::geteuid()));
  // This first call also creates the folder, which the chmod below relies on.
  EXPECT_EQ(serviceSocketPath("svc"), expected / "svc.sock");
  // Another user's folder under the shared name is not ours to use.
  ASSERT_EQ(::chmod(expected.c_str(), 0777), 0);
  EXPECT_THROW(serviceSocketPath("svc"), IpcError);
}

TEST(ServiceSocketPathTest, PackagedSocketLivesOutsideTheLoginRuntimeFolder) {
  EXPECT_EQ(packagedServiceSocketPath("io.tolvane.provider.compute-service", 1000),
            fs::path("/run/tolvane/1000/io.tolvane.provider.compute-service.sock"));
}

// A service executable that crashes before it accepts anything on its first
// `crashes` starts and is the real test service afterwards.
fs::path crashingService(const fs::path& folder, int crashes) {
  const fs::path script = folder / "service.sh";
  // `n` is the number of earlier starts, kept in the file `starts`. With `crashes` = 1 the first
  // start reads 0, writes 1, sleeps and exits 1; the second reads 1 and goes on to exec. The sleep
  // leaves the client time to connect before the crash. exec keeps the pid, so the pid the
  // activator knows is also the service's. /proc/self/exe is resolved here, in the test process,
  // and so names the test binary as the peer to expect.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "n=$(cat '" << (folder / "starts").string() << "' 2>/dev/null || echo 0)\n"
                        << "echo $((n + 1)) > '" << (folder / "starts").string() << "'\n"
                        << "if [ \"$n\" -lt " << crashes << " ]; then sleep 0.2; exit 1; fi\n"
                        << "exec '" << XPC_TEST_SERVICE_PATH << "' --peer-exe '"
                        << fs::read_symlink("/proc/self/exe").string() << "'\n";
  // A file written through ofstream has no execute bit, and the activator could not start it
  // without one.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// Gives the activator's reaping up to 200 x 10 ms, about two seconds, before it reports failure.
bool processGone(pid_t pid) {
  // Reaped means no /proc entry at all; a zombie would still have one.
  for (int i = 0; i < 200; ++i) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ServiceActivatorTest, AServiceThatDiesBeforeAcceptingClosesItsWaitingClientAtOnceAndIsReaped) {
  testing::TempDir dir("xpc-activator");
  ServiceActivator activator(dir / "svc.sock", crashingService(dir.path(), 1));
  const auto started = std::chrono::steady_clock::now();
  // The script never accepts, so this connection stays in the listener's backlog until the child
  // is gone.
  posix::UniqueFd waiting = activator.connect();
  // Called while the script is still in its 0.2 s sleep, so it returns the pid of the child that
  // connect() started and spawns no second one.
  const pid_t first = activator.ensureRunning();
  // The client's end reads end-of-file as soon as the service is gone, not
  // after the hello wait.
  pollfd ready{waiting.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1);
  char byte;
  // Zero bytes means an orderly end-of-file; a reset would give -1.
  EXPECT_EQ(::read(waiting.get(), &byte, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(processGone(first));
  // The next start is a working service and answers a fresh client, not the
  // one that was given up on.
  auto connection = Connection::openClient(activator.connect(), methodTableHash(testServiceTable()),
                                           PeerRequirement::sameUser(XPC_TEST_SERVICE_PATH));
  EXPECT_NE(connection->processIdentifier(), first);
  // An empty message that comes back empty shows that request, handler and reply all work on the
  // new connection.
  EXPECT_EQ(connection->call("echo", Message{}).get().fields.size(), 0u);
}

TEST(ServiceActivatorTest, AHelloToAServiceThatNeverStartsFailsWellBeforeTheHelloWait) {
  testing::TempDir dir("xpc-activator");
  // Far more crashes than the three attempts can use up, so the real service is never reached.
  ServiceActivator activator(dir / "svc.sock", crashingService(dir.path(), 1000));
  // Repeated because a start that follows a crash must fail as quickly as the first one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(Connection::openClient(activator.connect(), methodTableHash(testServiceTable()),
                                        PeerRequirement::sameUser(XPC_TEST_SERVICE_PATH)),
                 IpcError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace tolvane::xpc
