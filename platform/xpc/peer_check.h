#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace tolvane::xpc {

// Who may sit at the other end of a socket: a user id and, optionally, the
// executable file (by device and inode, so a copy or a rename is told apart).
struct PeerRequirement {
  uid_t uid = 0;
  std::optional<std::pair<dev_t, ino_t>> executable;
  // The one process admitted. A service spawned by the app's activator uses
  // the activator's pid: that process is the app, it outlives the service
  // (PR_SET_PDEATHSIG), so its pid cannot be reused meanwhile, and unlike
  // /proc/<pid>/exe it can be checked from inside a user namespace.
  std::optional<pid_t> pid;
  // Turns `uid` into the one uid the peer must not run under: a service
  // under an account of its own, whose id the system picks (DynamicUser=),
  // is told apart from anything the app's own user could run.
  bool uidMustDiffer = false;

  // The caller's own uid, and `executable`'s file when given.
  static PeerRequirement sameUser(const std::optional<std::filesystem::path>& executable = std::nullopt);
  // Any uid but the caller's own.
  static PeerRequirement otherUser();
};

// Checks the peer of a connected Unix socket with SO_PEERCRED and the
// peer's /proc/<pid>/exe. Throws IpcError (invalid) naming what failed.
void verifyPeer(int socket, const PeerRequirement& requirement);
// Checks credentials the kernel vouched for (SCM_CREDENTIALS). A client uses
// this on the service's hello: under socket activation SO_PEERCRED names
// whoever called listen(), not the service.
void verifyPeer(const ucred& credentials, const PeerRequirement& requirement);

}  // namespace tolvane::xpc
