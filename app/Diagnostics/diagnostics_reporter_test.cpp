#include "app/Diagnostics/diagnostics_reporter.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/Diagnostics/crash_spool.h"
#include "app/Networking/control_plane_environment.h"
#include "platform/http/tls_settings.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/test_coordinator.h"

namespace tolvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

using testing::runSync;

class DiagnosticsReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::addTestingTrustAnchor(server_.caCertificatePem());
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", server_.port()});
    server_.respondWith("POST", "/v1/diag/crash", {.status = 500, .body = "busy"});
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
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CrashSpool::install(spool_, "1.2.3");
    ::raise(SIGSEGV);
    ::_exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);  // still dies of its own signal

  const fs::path report = spool_ / ("crash-" + std::to_string(child) + ".json");
  struct stat info {};
  ASSERT_EQ(::stat(report.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(report).rdbuf();
  const std::string expectedStart =
      R"({"kind":"crash","signal":)" + std::to_string(SIGSEGV) + R"(,"pid":)" + std::to_string(child) + ",";
  EXPECT_EQ(text.str().rfind(expectedStart, 0), 0u) << text.str();
  EXPECT_NE(text.str().find(R"("app_version":"1.2.3"})"), std::string::npos);

  // A 500 still counts as sent: the report is gone and is not sent again.
  DiagnosticsReporter nextStart = reporter();
  runSync(nextStart.sendSpooledReports());
  runSync(nextStart.sendSpooledReports());
  auto log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/v1/diag/crash");
  EXPECT_EQ(log[0].header("Content-Type"), "application/json");
  EXPECT_EQ(log[0].header("X-App-Bundle"), "io.tolvane.provider");
  EXPECT_FALSE(log[0].header("Authorization"));
  EXPECT_FALSE(fs::exists(report));
}

TEST_F(DiagnosticsReporterTest, PostGoesOnlyToApprovedDestinations) {
  // A base outside the control-plane hosts is refused like any other control-plane URL.
  DiagnosticsReporter stranger(boost::urls::url("https://elsewhere.example:" + std::to_string(server_.port())),
                               spool_);
  runSync(stranger.post("/v1/diag/crash", "{}", "diagnostic"));
  // A connection that fails is logged and dropped, never thrown.
  ControlPlaneEnvironment::setTestingOverride(ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", 1});
  DiagnosticsReporter unreachable(boost::urls::url("https://127.0.0.1:1"), spool_);
  runSync(unreachable.post("/v1/diag/crash", "{}", "diagnostic"));
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tolvane
