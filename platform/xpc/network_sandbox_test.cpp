/*
 * Checks that a process loses a loopback listener it could reach before the drop, and keeps its
 * uid. The drop cannot be undone, so it runs in a forked child that reports through its exit code,
 * while the parent keeps the listener open and judges that code.
 */
#include "platform/xpc/network_sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/posix/unique_fd.h"

namespace tolvane::xpc {
namespace {

// 0 when a TCP connection to 127.0.0.1:port succeeds.
int tcpConnect(int port) {
  posix::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // The seccomp filter makes socket() itself fail (1); in a fresh network namespace the socket
  // opens but the connect fails (2).
  if (!fd) return 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : 2;
}

TEST(DropNetworkAccessTest, TcpConnectFailsAfterwardsAndOwnershipStaysReal) {
  posix::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(server.get(), 4), 0);
  // The bind left the port at 0, so the kernel chose one; it is read back here.
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  ASSERT_EQ(tcpConnect(port), 0) << "the loopback listener must be reachable before the drop";

  const uid_t uid = ::getuid();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit, so the exit handlers and test state copied from the parent do not
  // run twice.
  if (child == 0) {
    try {
      dropNetworkAccess();
    } catch (...) {
      ::_exit(10);
    }
    struct stat st {};
    if (::stat("/proc/self/exe", &st) != 0 || ::getuid() != uid) ::_exit(11);
    ::_exit(tcpConnect(port) == 0 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no sandbox, 11: ids changed, 12: TCP connect succeeded";
}

}  // namespace
}  // namespace tolvane::xpc
