/*
 * Decides whether the process at the other end of a Unix socket is an acceptable peer. A
 * requirement names either the caller's own user or anyone but that user, and may pin a pid or an
 * executable. Verification takes the kernel's credentials and tests them one by one: a plain
 * return means they all passed.
 */
#include "platform/xpc/peer_check.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/xpc/ipc_error.h"

namespace tolvane::xpc {

PeerRequirement PeerRequirement::sameUser(const std::optional<std::filesystem::path>& executable) {
  PeerRequirement requirement;
  requirement.uid = ::getuid();
  if (executable) {
    // The file is identified now, so a peer started from a later replacement with another inode is
    // refused.
    struct stat st {};
    if (::stat(executable->c_str(), &st) != 0) throw IpcError::invalidated("The required peer executable is missing.");
    requirement.executable = std::make_pair(st.st_dev, st.st_ino);
  }
  return requirement;
}

PeerRequirement PeerRequirement::otherUser() {
  PeerRequirement requirement;
  requirement.uid = ::getuid();
  requirement.uidMustDiffer = true;
  return requirement;
}

void verifyPeer(int socket, const PeerRequirement& requirement) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  // The kernel reports pid 0 for a peer that is not visible in this pid namespace.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0)
    throw IpcError::invalidated("The peer's credentials are unavailable.");
  verifyPeer(cred, requirement);
}

void verifyPeer(const ucred& cred, const PeerRequirement& requirement) {
  if (cred.pid <= 0) throw IpcError::invalidated("The peer's credentials are unavailable.");
  // With 1000 stored, a differing uid is demanded here, so 1000 is refused and 1001 passes; the
  // next test does the reverse.
  if (requirement.uidMustDiffer && cred.uid == requirement.uid)
    throw IpcError::invalidated("The peer runs under this user's own account.");
  if (!requirement.uidMustDiffer && cred.uid != requirement.uid)
    throw IpcError::invalidated("The peer runs under another user.");
  if (requirement.pid && cred.pid != *requirement.pid) throw IpcError::invalidated("The peer is not the expected process.");
  if (requirement.executable) {
    struct stat st {};
    // This link leads to the file being executed even after a rename or unlink.
    std::string exe = "/proc/" + std::to_string(cred.pid) + "/exe";
    if (::stat(exe.c_str(), &st) != 0 || st.st_dev != requirement.executable->first ||
        st.st_ino != requirement.executable->second)
      throw IpcError::invalidated("The peer is not the expected program.");
  }
}

}  // namespace tolvane::xpc
