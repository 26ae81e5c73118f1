#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/Execution/compute_service_protocol.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_socket.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace {

TEST(TolvaneComputeServiceTest, CannotOpenTcpConnections) {
  posix::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(server.get(), 4), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string command =
      std::string(COMPUTE_SERVICE_PATH) + " --probe-tcp " + std::to_string(ntohs(address.sin_port));
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3 means the service reached 127.0.0.1";
}

TEST(TolvaneComputeServiceTest, AnswersTheLegacyExecuteWithUnsupportedRunner) {
  testing::TempDir dir("compute-service");
  xpc::ServiceActivator activator(dir / "cs.sock", COMPUTE_SERVICE_PATH);
  auto connection = xpc::Connection::openClient(activator.connect(), computeServiceMethodTableHash(),
                                                xpc::PeerRequirement::sameUser(COMPUTE_SERVICE_PATH));
  auto reply = connection->call("execute:reply:");
  try {
    reply.get();
    FAIL() << "execute:reply: succeeded";
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.domain(), kComputeServiceErrorDomain);
    EXPECT_EQ(error.code(), 3);
  }
}

TEST(TolvaneComputeServiceTest, SecondConnectionWhileAClaimIsActiveIsRefused) {
  testing::TempDir dir("compute-service");
  xpc::ServiceActivator activator(dir / "cs.sock", COMPUTE_SERVICE_PATH);
  auto open = [&] {
    return xpc::Connection::openClient(activator.connect(), computeServiceMethodTableHash(),
                                       xpc::PeerRequirement::sameUser(COMPUTE_SERVICE_PATH));
  };
  auto first = open();
  try {
    open();
    FAIL() << "a second claim was granted while the first is active";
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.code(), xpc::kConnectionInvalid);
  }
  auto stillServed = first->call("execute:reply:");
  try {
    stillServed.get();
  } catch (const xpc::IpcError& error) {
    EXPECT_EQ(error.code(), static_cast<int>(ComputeServiceError::unsupportedRunner)) << "the first stays served";
  }
}

TEST(ComputeServiceMethodTableTest, HasTheFixedOrderAndEnds) {
  const auto table = computeServiceMethodTable();
  ASSERT_EQ(table.size(), 81u);
  EXPECT_EQ(table[0], "sealedExecutorKeyRegistration:");
  EXPECT_EQ(table[2], "execute:reply:");
  EXPECT_EQ(table[13], "executionProgress:reply:");
  EXPECT_EQ(table[14], "executionText:after:reply:");
  EXPECT_EQ(table[80], "cancel:");
}

}  // namespace
}  // namespace tolvane
