// The client core against the real compute service binary, started by the
// activator the way the app reaches it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/xpc_generation_support.h"
#include "app/Execution/xpc_reconnect_policy.h"
#include "platform/exec/clock.h"
#include "platform/exec/run_until_complete.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_socket.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace xpc_compute_service_client_test {

class ComputeServiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tmp = std::getenv("TMPDIR")) previousTmp_ = tmp;
    // The service keeps its scratch under $TMPDIR, which must be protected storage.
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (previousTmp_) ::setenv("TMPDIR", previousTmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::shared_ptr<xpc::Connection> open() {
    return xpc::Connection::openClient(activator_.connect(), computeServiceMethodTableHash(),
                                       xpc::PeerRequirement::sameUser(COMPUTE_SERVICE_PATH));
  }
  template <class T>
  T run(asio::awaitable<T> operation) {
    return exec::runUntilComplete(io_, std::move(operation));
  }

  testing::TempDir dir_{"cs-client"};
  std::optional<std::string> previousTmp_;
  xpc::ServiceActivator activator_{dir_ / "cs.sock", COMPUTE_SERVICE_PATH};
  asio::io_context io_;
};

TEST_F(ComputeServiceClientTest, PollsOfATaskTheServiceDoesNotRunAreNoNews) {
  auto connection = open();
  auto& clock = *exec::systemClock();
  EXPECT_EQ(run(XPCGenerationSupport::queryProgress(connection, "T-unknown", clock)), std::nullopt);
  EXPECT_EQ(run(XPCGenerationSupport::queryText(connection, "T-unknown", 0, clock)), std::nullopt);
  // The link stays usable after the empty answers.
  EXPECT_EQ(run(XPCGenerationSupport::queryText(connection, "T-unknown", 3, clock)), std::nullopt);
}

TEST_F(ComputeServiceClientTest, AKilledServiceIsRetriedOnceOnANewConnection) {
  auto connection = open();
  const pid_t service = activator_.ensureRunning();
  ASSERT_EQ(::kill(service, SIGKILL), 0);
  std::optional<xpc::IpcError> failure;
  try {
    run(connection->callAsync("execute:reply:"));
  } catch (const xpc::IpcError& error) {
    failure = error;
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), xpc::kConnectionInterrupted);
  EXPECT_TRUE(XPCReconnectPolicy::shouldRetry(*failure, 1));
  EXPECT_FALSE(XPCReconnectPolicy::shouldRetry(*failure, 2)) << "an execution runs at most twice";

  // The second attempt reaches a fresh instance; its refusal is a job error, never retried.
  auto retried = open();
  try {
    run(retried->callAsync("execute:reply:"));
    FAIL() << "the legacy entry succeeded";
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.domain(), kComputeServiceErrorDomain);
    EXPECT_EQ(error.code(), static_cast<int>(ComputeServiceError::unsupportedRunner));
    EXPECT_FALSE(XPCReconnectPolicy::shouldRetry(error, 1));
  }
}

}  // namespace xpc_compute_service_client_test
}  // namespace tolvane
