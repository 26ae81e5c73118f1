/*
 * Exercises crash reporting end to end: forked children die under the installed handler, and the
 * parent reads the JSON they leave in a spool folder and has a reporter post it to a local test
 * server. A second fixture covers the stored on/off choice by watching the log, the subscription
 * and the process's SIGSEGV handler. The handler, the settings store and the control-plane
 * override are process-wide, so tests and fixtures put them back for whatever runs next. The
 * settings are pointed at a private folder before the first test runs.
 */
#include "app/Diagnostics/diagnostics_reporter.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/Diagnostics/crash_spool.h"
#include "app/Networking/control_plane_environment.h"
#include "app/bundle_identity.h"
#include "platform/defaults/defaults.h"
#include "platform/http/tls_settings.h"
#include "platform/json/strict_json.h"
#include "platform/log/log_store.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/filesystem/temp_dir.h"

#include <boost/asio/io_context.hpp>

namespace tolvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using testing::runSync;

class DiagnosticsReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::addTestingTrustAnchor(server_.caCertificatePem());
    // Makes the loopback server count as the control plane, under whatever port it was given;
    // without this the reporter would refuse to post to it.
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", server_.port()});
    // The canned answer is a failure, so a test that sees its report deleted also shows that the
    // status does not matter.
    server_.respondWith("POST", "/v1/diag/crash", {.status = 500, .body = "busy"});
    // The pid keeps test processes that run side by side apart; the removal clears a folder left
    // by an earlier process with the same pid.
    spool_ = fs::temp_directory_path() / ("diagnostics-spool-" + std::to_string(::getpid()));
    fs::remove_all(spool_);
  }
  void TearDown() override {
    ControlPlaneEnvironment::setTestingOverride(std::nullopt);
    fs::remove_all(spool_);
  }
  DiagnosticsReporter reporter() const { return DiagnosticsReporter(boost::urls::url(server_.baseUrl()), spool_); }

  testing::TestCoordinator server_;
  fs::path spool_;
};

TEST_F(DiagnosticsReporterTest, ACrashedChildLeavesAReportTheNextStartSendsOnce) {
  // The crash needs a process of its own: the signal ends it, while the parent lives on to inspect
  // the report. The child's pid also gives the report its file name.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CrashSpool::install(spool_, "1.2.3");
    ::raise(SIGSEGV);
    ::_exit(0);  // not reached
  }
  int status = 0;
  // Waiting for the child's death also means that nothing is still writing the report when it is
  // read below.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);  // still dies of its own signal

  const fs::path report = spool_ / ("crash-" + std::to_string(child) + ".json");
  struct stat info {};
  ASSERT_EQ(::stat(report.c_str(), &info), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(report).rdbuf();
  const std::string expectedStart =
      R"({"kind":"crash","signal":)" + std::to_string(SIGSEGV) + R"(,"pid":)" + std::to_string(child) + ",";
  // A reverse search from position 0 can match only at 0, so this is a "starts with" test. For
  // signal 11 and pid 4242 the text must begin {"kind":"crash","signal":11,"pid":4242, in that
  // order.
  EXPECT_EQ(text.str().rfind(expectedStart, 0), 0u) << text.str();
  // The closing brace in the pattern requires the version to be the last member of its object.
  EXPECT_NE(text.str().find(R"("app_version":"1.2.3"})"), std::string::npos);

  // A 500 still counts as sent: the report is gone and is not sent again.
  DiagnosticsReporter nextStart = reporter();
  runSync(nextStart.sendSpooledReports());
  // Finds the spool already emptied, so the log below must still hold a single request.
  runSync(nextStart.sendSpooledReports());
  auto log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/v1/diag/crash");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].header("X-App-Bundle"), "io.tolvane.provider");
  EXPECT_FALSE(log[0].header("Authorization"));
  EXPECT_FALSE(fs::exists(report));
}

// Faults at its first store; kept out of line so that the fault lies inside it.
__attribute__((noinline)) void faultHere() {
  // The volatile pointer hides the null from the optimiser, which could otherwise drop the store
  // or turn it into a trap instruction that raises a different signal.
  int* volatile target = nullptr;
  *target = 1;
}

// Where faultHere begins, as the report counts it: the offset from the
// executable's load address.
std::uintptr_t offsetOfFaultHere(std::string* module) {
  // Yields the load address. The path comes from /proc/self/exe instead, because for the main
  // program dli_fname may be just the name it was started with.
  Dl_info info{};
  // Zero stands for failure and leaves the module name unset; the caller asserts against it before
  // using either.
  if (::dladdr(reinterpret_cast<void*>(&faultHere), &info) == 0) return 0;
  *module = fs::read_symlink("/proc/self/exe").string();
  // Taking off the load address removes the effect of address randomisation: a function at
  // 0x55d0001a2b0 in a program loaded at 0x55d00000000 gives 0x1a2b0. A forked child shares its
  // parent's layout, so the parent may compute this for it.
  return reinterpret_cast<std::uintptr_t>(&faultHere) - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
}

TEST_F(DiagnosticsReporterTest, TheReportNamesTheFaultingFunctionsModuleOffsetAndBuildId) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CrashSpool::install(spool_, "1.2.3");
    faultHere();
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(WTERMSIG(status), SIGSEGV);
  std::stringstream text;
  text << std::ifstream(spool_ / ("crash-" + std::to_string(child) + ".json")).rdbuf();
  const json::Json report = json::parse(text.str());
  std::string module;
  const std::uintptr_t start = offsetOfFaultHere(&module);
  ASSERT_NE(start, 0u);
  // The store is among faultHere's first instructions, whatever the optimiser made of it.
  const auto insideFaultHere = [&](const json::Json& frame) {
    // A frame without a module, or from a library, is no match, and its offset is not looked at.
    if (!frame.contains("module") || frame["module"] != module) return false;
    const std::uintptr_t offset = std::stoull(frame["offset"].get<std::string>(), nullptr, 16);
    // With a start of 0x1a2b0 this accepts 0x1a2b0 up to 0x1a2ef.
    return offset >= start && offset < start + 64;
  };
  EXPECT_EQ(report["fault_address"], "0x0");
  EXPECT_EQ(report["thread"], child) << "the main thread's id is the pid";
  ASSERT_TRUE(report.contains("fault_frame")) << text.str();
  EXPECT_TRUE(insideFaultHere(report["fault_frame"])) << text.str();
  // Forty hex digits are a 20-byte build ID, the length of the linker's SHA-1 style; a test binary
  // linked with another style or without an ID fails here.
  EXPECT_EQ(report["fault_frame"]["build_id"].get<std::string>().size(), 40u) << text.str();
  bool walked = false;
  // One matching frame is enough, wherever it stands, since frames of the handler itself may come
  // before it.
  for (const auto& frame : report["backtrace"]) walked = walked || insideFaultHere(frame);
  EXPECT_TRUE(walked) << "the unwinder went through the signal frame: " << text.str();
  EXPECT_EQ(report["app_version"], "1.2.3");
}

// Runs out of stack on purpose; the frames cannot be folded into a loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int recurseForever(int depth) {
  // Each call takes at least these 512 bytes, so an 8 MiB stack is used up after at most 16384
  // calls. Reading the buffer after the inner call keeps every frame alive until that call
  // returns.
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return recurseForever(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

// A handler cannot run on a stack that is already full, so the report's existence shows that it
// ran on an alternate one.
TEST_F(DiagnosticsReporterTest, StackOverflowIsReported) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CrashSpool::install(spool_, "1.2.3");
    ::_exit(recurseForever(0));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(fs::exists(spool_ / ("crash-" + std::to_string(child) + ".json")));
}

TEST_F(DiagnosticsReporterTest, StartSendsSpooledReportsUnlessTheOwnerOptedOut) {
  // The fixture deletes the spool folder, and no handler has run to create it, so it is made here.
  auto spoolReport = [&](const std::string& name) {
    fs::create_directories(spool_);
    std::ofstream(spool_ / name) << R"({"kind":"crash"})";
  };
  // One launch of the app: start, then run what it started until done.
  auto launch = [&] {
    asio::io_context io;
    DiagnosticsReporter atLaunch = reporter();
    atLaunch.setExecutor(io.get_executor());
    atLaunch.start();
    // Returns once the work that start queued has finished, so the checks after a launch need no
    // waiting.
    io.run();
    atLaunch.unsubscribe();
  };
  auto& settings = defaults::Defaults::standard();
  settings.set(DiagnosticsReporter::kEnabledKey, true);
  spoolReport("crash-101.json");
  launch();
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/v1/diag/crash");
  EXPECT_FALSE(fs::exists(spool_ / "crash-101.json"));

  // Turned off: nothing is posted, and the spooled reports are deleted unsent.
  settings.set(DiagnosticsReporter::kEnabledKey, false);
  spoolReport("crash-102.json");
  launch();
  EXPECT_TRUE(fs::exists(spool_ / "crash-102.json")) << "not subscribed, nothing done";
  // Calling the send directly bypasses start, which leaves files alone when turned off. It shows
  // that sending looks at the stored choice too: the request count stays at 1 and the file goes.
  runSync(reporter().sendSpooledReports());
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(spool_ / "crash-102.json"));
  // The settings store outlives this test, so a stored "false" would turn reporting off for later
  // ones.
  settings.remove(DiagnosticsReporter::kEnabledKey);
}

TEST_F(DiagnosticsReporterTest, PostGoesOnlyToApprovedDestinations) {
  // A base outside the control-plane hosts is refused like any other control-plane URL.
  DiagnosticsReporter stranger(boost::urls::url("https://elsewhere.example:" + std::to_string(server_.port())),
                               spool_);
  runSync(stranger.post("/v1/diag/crash", "{}", "diagnostic"));
  // A connection that fails is logged and dropped, never thrown.
  ControlPlaneEnvironment::setTestingOverride(ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", 1});
  // The override names the same host and port 1, so the destination is approved and it is the
  // connection that fails, provided nothing listens there.
  DiagnosticsReporter unreachable(boost::urls::url("https://127.0.0.1:1"), spool_);
  runSync(unreachable.post("/v1/diag/crash", "{}", "diagnostic"));
  EXPECT_TRUE(server_.requests().empty());
}

// The settings store lives in a private folder of this test process.
class PrivateConfigHome : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("diagnostics-config-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(folder_); }

 private:
  fs::path folder_;
};
// Registration happens during static initialisation, ahead of the test run. GoogleTest owns the
// environment and deletes it, so nothing here may.
[[maybe_unused]] const auto* const kConfigHome = ::testing::AddGlobalTestEnvironment(new PrivateConfigHome);

// The SIGSEGV handler the process starts with: none, or a sanitizer's.
const auto kStartingHandler = [] {
  // Read during static initialisation, before a test can install a handler. The flag tells which
  // member of the handler union is valid.
  struct sigaction current {};
  ::sigaction(SIGSEGV, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) != 0 ? current.sa_sigaction : nullptr;
}();

// Whether our fatal-signal handler is the one installed for SIGSEGV.
bool crashHandlerInstalled() {
  // Comparing with the starting handler keeps a sanitizer's own from being taken for ours.
  struct sigaction current {};
  ::sigaction(SIGSEGV, nullptr, &current);
  return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction != nullptr &&
         current.sa_sigaction != kStartingHandler;
}

// Unlike the fixture above, its tests install the handler in the test process itself.
class DiagnosticsReporterSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults::Defaults::standard().remove(DiagnosticsReporter::kEnabledKey);
    since_ = std::chrono::system_clock::now();
  }
  // Runs after a failed assertion too, so the next test does not find this one's handler
  // installed.
  void TearDown() override { CrashSpool::uninstall(); }

  // The reporter's log lines written since the test began, oldest first.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (const log::Entry& entry : log::recentEntries(since_, kAppBundleIdentifier, 100))
      if (entry.category == "diagnostics") lines.push_back(entry.message);
    return lines;
  }
  // Installing the handler makes its spool folder private, so it gets one of its own.
  DiagnosticsReporter reporter() const {
    return DiagnosticsReporter(boost::urls::url("https://127.0.0.1"), spool_.path());
  }

  std::chrono::system_clock::time_point since_;
  tolvane::testing::TempDir spool_{"diagnostics-setting-spool"};
};

TEST_F(DiagnosticsReporterSettingTest, StartFollowsTheStoredChoice) {
  struct Case {
    std::string name;
    std::optional<bool> stored;
    bool subscribes;
    std::vector<std::string> lines;
  };
  // With nothing stored, reporting is on: only an explicit false turns it off.
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, true, {"Diagnostics subscriber registered"}},
      {"stored true", true, true, {"Diagnostics subscriber registered"}},
      {"stored false", false, false, {"Diagnostics disabled by user preference; not subscribing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& settings = defaults::Defaults::standard();
    if (c.stored) {
      settings.set(DiagnosticsReporter::kEnabledKey, *c.stored);
    } else {
      settings.remove(DiagnosticsReporter::kEnabledKey);
    }
    EXPECT_EQ(DiagnosticsReporter::isEnabled(), c.subscribes);
    // Moved forward for each case, or the second would also find the first one's "registered"
    // line.
    since_ = std::chrono::system_clock::now();
    DiagnosticsReporter atLaunch = reporter();
    atLaunch.start();
    EXPECT_EQ(atLaunch.subscribed(), c.subscribes);
    EXPECT_EQ(crashHandlerInstalled(), c.subscribes);
    EXPECT_EQ(logLines(), c.lines);
    // Takes the handler out again, since the last case expects none to be installed.
    atLaunch.unsubscribe();
  }
}

TEST_F(DiagnosticsReporterSettingTest, SwitchingOnTwiceRegistersOnce) {
  DiagnosticsReporter switched = reporter();
  switched.setEnabled(true);
  switched.setEnabled(true);
  EXPECT_TRUE(switched.subscribed());
  EXPECT_TRUE(crashHandlerInstalled());
  EXPECT_TRUE(defaults::Defaults::standard().boolValue(DiagnosticsReporter::kEnabledKey));
  EXPECT_EQ(logLines(), std::vector<std::string>{"Diagnostics subscriber registered"});

  switched.setEnabled(false);
  EXPECT_FALSE(switched.subscribed());
  EXPECT_FALSE(crashHandlerInstalled());
  // The start time has not moved since SetUp, so the list is cumulative: the first line is from
  // switching on, the second from switching off.
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"Diagnostics subscriber registered", "Diagnostics subscriber removed"}));
}

TEST_F(DiagnosticsReporterSettingTest, SwitchingOffWhileUnsubscribedOnlyStoresTheChoice) {
  DiagnosticsReporter switched = reporter();
  switched.setEnabled(false);
  EXPECT_FALSE(switched.subscribed());
  EXPECT_FALSE(crashHandlerInstalled());
  EXPECT_TRUE(logLines().empty());
  // Nothing stored would read as enabled, so the "false" has to be present in the store, not
  // merely assumed.
  ASSERT_TRUE(defaults::Defaults::standard().object(DiagnosticsReporter::kEnabledKey));
  EXPECT_FALSE(DiagnosticsReporter::isEnabled());

  // The choice holds at the next launch.
  DiagnosticsReporter nextLaunch = reporter();
  nextLaunch.start();
  EXPECT_FALSE(nextLaunch.subscribed());
  EXPECT_FALSE(crashHandlerInstalled());
}

// The handler needs an alternate stack on the installing thread; one the
// thread already has stays (its owner frees it when the thread ends:
// AddressSanitizer unmaps its own, and aborted when it found ours instead).
TEST(CrashSpoolTest, InstallKeepsAnAlternateStackTheThreadHasAndGivesOneOtherwise) {
  const fs::path folder = fs::temp_directory_path() / ("crash-spool-stack-" + std::to_string(::getpid()));
  for (const bool threadHasOne : {true, false}) {
    void* before = nullptr;
    void* after = nullptr;
    bool enabled = false;
    // Alternate stacks belong to a thread, so a thread of its own lets each pass arrange one
    // without touching the test runner's.
    std::thread([&] {
      // The thread ends with the stack it started with, as its owner expects.
      stack_t original {};
      ::sigaltstack(nullptr, &original);
      // Static, so the memory outlives the thread. It is used only if the thread started without
      // an alternate stack; one from a sanitizer serves as it is.
      static char own[64 * 1024];
      stack_t given {};
      if (!threadHasOne) {
        given.ss_flags = SS_DISABLE;
        ::sigaltstack(&given, nullptr);
      } else if ((original.ss_flags & SS_DISABLE) != 0) {
        given.ss_sp = own;
        given.ss_size = sizeof own;
        ::sigaltstack(&given, nullptr);
      }
      stack_t now {};
      ::sigaltstack(nullptr, &now);
      // Taken after the arrangement and just before the install, so any difference from the later
      // value is the install's doing.
      before = now.ss_sp;
      CrashSpool::install(folder, "1.2.3");
      ::sigaltstack(nullptr, &now);
      after = now.ss_sp;
      enabled = (now.ss_flags & SS_DISABLE) == 0;
      ::sigaltstack(&original, nullptr);
    }).join();
    CrashSpool::uninstall();
    EXPECT_TRUE(enabled) << threadHasOne;
    // Only this pass can compare addresses; in the other the stack was disabled beforehand, and
    // having one enabled afterwards is what counts.
    if (threadHasOne) EXPECT_EQ(after, before) << "the thread's own alternate stack was replaced";
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tolvane
