// The app opens a fresh connection per request; one long-lived service
// process must answer them in a row, and end itself once its claim budget is
// spent.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/Execution/compute_service_protocol.h"
#include "compute-service/process_gate.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_socket.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace compute_service_reuse_test {

class ComputeServiceReuseTest : public ::testing::Test {
 protected:
  // The service keeps its private scratch under $TMPDIR, which must be on
  // storage the policy accepts; the test's folder is. Only this executable's
  // services read it.
  void SetUp() override { ::setenv("TMPDIR", dir.path().c_str(), 1); }

  // One request on a fresh connection, answered by the legacy route's
  // refusal; returns the pid of the process that answered.
  pid_t callGenericRoute() {
    auto connection = xpc::Connection::openClient(activator.connect(), computeServiceMethodTableHash(),
                                                  xpc::PeerRequirement::sameUser(COMPUTE_SERVICE_PATH));
    xpc::Message request;
    const std::string body = "must-not-be-decoded";
    request.blobs.emplace_back(body.begin(), body.end());
    auto reply = connection->call("execute:reply:", std::move(request));
    try {
      reply.get();
      ADD_FAILURE() << "the generic route answered with data";
    } catch (const xpc::IpcError& error) {
      EXPECT_EQ(error.domain(), kComputeServiceErrorDomain);
      EXPECT_EQ(error.code(), static_cast<int>(ComputeServiceError::unsupportedRunner));
    }
    const pid_t pid = connection->processIdentifier();
    connection->invalidate();
    return pid;
  }

  // How the service `pid` ended, as the activator (which reaps it) saw it;
  // -1 when it still runs after `patience`.
  int exitStatusOf(pid_t pid, std::chrono::seconds patience) { return activator.waitForExit(pid, patience).value_or(-1); }

  testing::TempDir dir{"compute-service-reuse"};
  xpc::ServiceActivator activator{dir / "cs.sock", COMPUTE_SERVICE_PATH};
};

TEST_F(ComputeServiceReuseTest, OneProcessServesCallsInARowUntilItsBudgetIsSpent) {
  const pid_t first = callGenericRoute();
  ASSERT_GT(first, 0);
  EXPECT_NE(first, ::getpid());
  EXPECT_EQ(activator.ensureRunning(), first) << "the pid is the service's, as started by the activator";
  // Inside the start window a process serves this many claims, then retires.
  for (int call = 2; call <= ProcessGateState::kMaxStartWindowClaims; ++call) {
    const pid_t served = callGenericRoute();
    ASSERT_EQ(served, first) << "call " << call << " was served by another process";
  }
  EXPECT_EQ(exitStatusOf(first, std::chrono::seconds(10)), 0) << "an orderly retirement after the last claim";
  const pid_t next = callGenericRoute();
  EXPECT_GT(next, 0);
  EXPECT_NE(next, first) << "the next request starts a fresh process";
}

TEST_F(ComputeServiceReuseTest, AnIdleProcessRetiresAtItsStartDeadline) {
  const pid_t served = callGenericRoute();
  ASSERT_GT(served, 0);
  EXPECT_EQ(callGenericRoute(), served);
  EXPECT_EQ(exitStatusOf(served, std::chrono::seconds(30)), 0);
}

}  // namespace compute_service_reuse_test
}  // namespace tolvane
