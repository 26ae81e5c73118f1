#include "platform/sandbox/network_sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace tolvane::sandbox {
namespace {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "unsupported architecture for the socket filter"
#endif

}  // namespace

bool writeProcFile(const char* path, const std::string& text) {
  posix::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool enterNetworkNamespace(const ProcFileWriter& write) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // From here on there is no way back: without the maps every file and every
  // peer would look owned by the overflow id.
  if (!write("/proc/self/setgroups", "deny") ||
      !write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
    posix::throwErrno(errno != 0 ? errno : EPERM, "writing the id maps of the network namespace");
  return true;
}

namespace {

constexpr unsigned kDeny = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);

// Installs `rules` behind the common head: a foreign system-call ABI kills
// the process, then the system-call number is loaded for the rules.
void installFilter(std::initializer_list<sock_filter> rules) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
      // x32 calls share the x86_64 audit arch with this bit set in the
      // number; they would slip past checks on the plain numbers.
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
  };
  program.insert(program.end(), rules.begin(), rules.end());
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) posix::throwErrno(errno, "PR_SET_NO_NEW_PRIVS");
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) posix::throwErrno(errno, "PR_SET_SECCOMP");
}

}  // namespace

void installNetworkFilter() {
  installFilter({
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      // Local sockets only. A family list of what to refuse would miss the
      // routes a network namespace does not close: AF_VSOCK reaches the
      // hypervisor of a virtual machine, AF_NETLINK the host's kernel.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

NetworkSandbox dropNetworkAccess() {
  const bool entered = enterNetworkNamespace();
  // A namespace closes IP, not AF_VSOCK (the hypervisor) nor AF_NETLINK: the
  // filter goes on in either case.
  installNetworkFilter();
  return entered ? NetworkSandbox::networkNamespace : NetworkSandbox::socketFilter;
}

void lockConnections() {
  // The low bits of socket()'s type argument; the rest are SOCK_CLOEXEC and SOCK_NONBLOCK.
  constexpr unsigned kTypeMask = 0xf;
  installFilter({
      // No connection to any socket, by path or abstract name.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_connect, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      // New sockets only of the connection-oriented types, which reach no one
      // without connect(); a datagram socket could send to any socket's path.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, kTypeMask),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_SEQPACKET, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  });
}

NetworkSandbox confirmPrivateNetwork() {
  std::unique_ptr<struct if_nameindex, void (*)(struct if_nameindex*)> interfaces(::if_nameindex(), ::if_freenameindex);
  if (!interfaces) posix::throwErrno(errno, "if_nameindex");
  for (const struct if_nameindex* i = interfaces.get(); i->if_index != 0; ++i) {
    if (std::string(i->if_name) != "lo")
      posix::throwErrno(EPERM, ("the network namespace is not private: it has " + std::string(i->if_name)).c_str());
  }
  installNetworkFilter();
  return NetworkSandbox::privateNetwork;
}

}  // namespace tolvane::sandbox
