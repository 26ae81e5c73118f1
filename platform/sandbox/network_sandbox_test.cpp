/*
 * Checks the sandbox by trying to open and connect sockets after it is in place. A seccomp filter
 * or a namespace entered cannot be undone, so each restriction is applied in a child forked by
 * `inChild`, which leaves the test process free for later tests. The child reports through its
 * exit status, with a distinct number for each way to fail, and the parent compares that number.
 * Reachability is tried against a `LoopbackListener` that the parent keeps open while the child
 * runs.
 */
#include "platform/sandbox/network_sandbox.h"

#include <arpa/inet.h>
#include <liburing.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "platform/posix/unique_fd.h"

namespace tolvane::sandbox {
namespace {

// 0 when a TCP connection to 127.0.0.1:port succeeds.
int tcpConnect(int port) {
  posix::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // 1 means that no socket could be opened, 2 that the socket opened but the connection failed.
  if (!fd) return 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : 2;
}

// The same connection opened and connected by io_uring operations, which
// make no socket() or connect() system call. 0 on success, 1 when no ring
// can be set up, 2 when the ring refuses the socket, 3 the connect.
int ioUringTcpConnect(int port) {
  io_uring ring;
  if (io_uring_queue_init(4, &ring, 0) < 0) return 1;
  // Submits one operation and waits for its completion, so the socket exists before the connect is
  // prepared, and `address` outlives the operation that points to it.
  auto run = [&ring](const std::function<void(io_uring_sqe*)>& prepare) {
    prepare(io_uring_get_sqe(&ring));
    io_uring_submit(&ring);
    io_uring_cqe* cqe = nullptr;
    if (io_uring_wait_cqe(&ring, &cqe) < 0) return -1;
    // The result is copied out first, because marking the entry as seen hands its slot back to the
    // kernel.
    const int result = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
    return result;
  };
  const int fd = run([](io_uring_sqe* sqe) { io_uring_prep_socket(sqe, AF_INET, SOCK_STREAM, 0, 0); });
  if (fd < 0) {
    io_uring_queue_exit(&ring);
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = run([&](io_uring_sqe* sqe) {
    io_uring_prep_connect(sqe, fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  });
  ::close(fd);
  io_uring_queue_exit(&ring);
  return connected == 0 ? 0 : 3;
}

// Runs `body` in a forked child and returns its exit status (-1 when it
// died from a signal).
int inChild(const std::function<int()>& body) {
  // The child leaves through `_exit`, so it runs none of the test program's exit handlers and does
  // not flush output buffered before the fork a second time. An exception from `body` becomes
  // status 98, and -2 means that the fork or the wait itself failed.
  const pid_t child = ::fork();
  if (child == 0) {
    int status = 99;
    try {
      status = body();
    } catch (...) {
      status = 98;
    }
    ::_exit(status);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loopback listener the sandboxed children try to reach.
class LoopbackListener {
 public:
  // The port stays 0 for the bind, so the kernel picks a free one; `getsockname` then reads the
  // number back for `port()`.
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  int port() const { return port_; }

 private:
  posix::UniqueFd fd_;
  int port_ = 0;
};

TEST(DropNetworkAccessTest, TcpConnectFailsAfterwardsAndOwnershipStaysReal) {
  LoopbackListener listener;
  const int port = listener.port();
  ASSERT_EQ(tcpConnect(port), 0) << "the loopback listener must be reachable before the drop";

  const uid_t uid = ::getuid();
  const int status = inChild([&] {
    try {
      dropNetworkAccess();
    } catch (...) {
      return 10;
    }
    struct stat st {};
    // In a user namespace without a uid map `getuid` would return the overflow id, so an unchanged
    // uid shows that the map took effect if a namespace was entered.
    if (::stat("/proc/self/exe", &st) != 0 || ::getuid() != uid) return 11;
    return tcpConnect(port) == 0 ? 12 : 0;
  });
  EXPECT_EQ(status, 0) << "10: no sandbox, 11: ids changed, 12: TCP connect succeeded";
}

TEST(NetworkFilterTest, RefusesTcpThroughTheSocketCallAndThroughIoUring) {
  LoopbackListener listener;
  const int port = listener.port();
  // A run without the filter comes first: status 1 means no ring can be set up here, and the test
  // is skipped because a later refusal could not be credited to the filter.
  const int open = inChild([&] { return ioUringTcpConnect(port); });
  if (open == 1) GTEST_SKIP() << "io_uring is not available to this process";
  ASSERT_EQ(open, 0) << "without the filter io_uring must reach the listener, else the test proves nothing";

  const int filtered = inChild([&] {
    installNetworkFilter();
    if (tcpConnect(port) == 0) return 20;
    const int ring = ioUringTcpConnect(port);
    // Any failure counts as refused. With the filter on, setting up the ring already fails, so
    // `ioUringTcpConnect` is expected to give 1.
    return ring == 0 ? 21 : 0;
  });
  EXPECT_EQ(filtered, 0) << "20: socket() connected, 21: io_uring connected";
}

TEST(NetworkFilterTest, OnlyLocalSocketsOpen) {
  struct Case {
    int family;
    int type;
    bool opens;
  };
  // The filter looks at the family alone, so both AF_UNIX types open, while the other families are
  // refused whatever their type.
  const Case cases[] = {
      {AF_UNIX, SOCK_STREAM, true},       {AF_UNIX, SOCK_DGRAM, true},    {AF_INET, SOCK_DGRAM, false},
      {AF_INET6, SOCK_STREAM, false},     {AF_VSOCK, SOCK_STREAM, false}, {AF_NETLINK, SOCK_RAW, false},
      {AF_PACKET, SOCK_DGRAM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family);
    const int status = inChild([&] {
      installNetworkFilter();
      const int fd = ::socket(c.family, c.type | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        ::close(fd);
        return 1;
      }
      // A refused family fails with the filter's own error, not the kernel's lack of support.
      return errno == EACCES ? 0 : 2;
    });
    EXPECT_EQ(status, c.opens ? 1 : 0) << "1: opened, 0: refused by the filter, 2: failed otherwise";
  }
}

TEST(EnterNetworkNamespaceTest, AFailedIdMapWriteAbortsInsteadOfRunningUnmapped) {
  struct Case {
    const char* failing;
  };
  for (const Case c : {Case{"/proc/self/setgroups"}, Case{"/proc/self/uid_map"}, Case{"/proc/self/gid_map"}}) {
    SCOPED_TRACE(c.failing);
    const int status = inChild([&] {
      try {
        // The chosen path fails without being written and the others are really written. With
        // gid_map, for example, setgroups and uid_map have already succeeded, so the failure comes
        // at the last step.
        const bool entered = enterNetworkNamespace([&](const char* path, const std::string& text) {
          return std::string(path) != c.failing && writeProcFile(path, text);
        });
        return entered ? 30 : 31;
      } catch (const std::system_error&) {
        return 0;
      }
    });
    // 31 means that the kernel refused the namespaces, so no map write was attempted and there is
    // nothing to judge.
    if (status == 31) GTEST_SKIP() << "the kernel refuses new user namespaces here";
    EXPECT_EQ(status, 0) << "30: started with a missing id map";
  }
}

TEST(ConfirmPrivateNetworkTest, AcceptsALoopbackOnlyNamespaceAndRefusesTheHostOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private network namespace without a user namespace needs root";
  LoopbackListener listener;
  const int port = listener.port();
  const int isolated = inChild([&] {
    if (::unshare(CLONE_NEWNET) != 0) return 40;
    if (confirmPrivateNetwork() != NetworkSandbox::privateNetwork) return 41;
    if (::getuid() != 0) return 42;
    // The `||` binds tighter than the `?:`, so reaching the listener by either route gives 43. The
    // listener lives in the parent's namespace, and the child's own loopback does not lead to it.
    return tcpConnect(port) == 0 || ioUringTcpConnect(port) == 0 ? 43 : 0;
  });
  EXPECT_EQ(isolated, 0) << "40: no namespace, 41: refused, 42: ids changed, 43: reached the host";

  std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> interfaces(::if_nameindex(), ::if_freenameindex);
  bool hostHasMore = false;
  // The list ends with an entry whose index is 0. The check of `i` covers a failed `if_nameindex`,
  // which leaves `hostHasMore` false and ends the test at the next line.
  for (const struct if_nameindex* i = interfaces.get(); i && i->if_index != 0; ++i) hostHasMore |= std::string(i->if_name) != "lo";
  if (!hostHasMore) return;
  EXPECT_EQ(inChild([] {
              try {
                confirmPrivateNetwork();
                return 50;
              } catch (const std::system_error&) {
                return 0;
              }
            }),
            0)
      << "the host's namespace passed as private";
}

}  // namespace
}  // namespace tolvane::sandbox
