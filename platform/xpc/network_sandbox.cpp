/*
 * Cuts the process off from the network in one of two ways and reports which one took effect. It
 * first moves into new user and network namespaces and maps its own ids there. When a step of that
 * fails, it installs a seccomp filter that makes socket() fail for IPv4 and IPv6.
 */
#include "platform/xpc/network_sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/posix/unique_fd.h"

namespace tolvane::xpc {
namespace {

bool writeFile(const char* path, const std::string& text) {
  posix::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool enterNetworkNamespace() {
  // Read before unshare: in the new user namespace both calls give the overflow id until a map
  // exists.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // The kernel refuses an unprivileged gid map until setgroups is denied, hence the order below.
  // For uid 1000 the map reads "1000 1000 1".
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // Without the maps every file would look owned by the overflow id.
  return writeFile("/proc/self/setgroups", "deny") &&
         writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
         writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "unsupported architecture for the socket filter"
#endif

void installSocketFilter() {
  constexpr unsigned kDeny = SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA);
  // A jump's last two numbers say how many instructions to skip on a match and otherwise. AF_INET
  // skips one and lands on the deny; AF_UNIX matches neither family and skips over it to the
  // allow. The architecture is tested first because syscall numbers differ between architectures.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kDeny),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
  // Without this the kernel refuses a filter from a process that lacks CAP_SYS_ADMIN.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) posix::throwErrno(errno, "PR_SET_NO_NEW_PRIVS");
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) posix::throwErrno(errno, "PR_SET_SECCOMP");
}

}  // namespace

NetworkSandbox dropNetworkAccess() {
  if (enterNetworkNamespace()) return NetworkSandbox::networkNamespace;
  installSocketFilter();
  return NetworkSandbox::socketFilter;
}

}  // namespace tolvane::xpc
