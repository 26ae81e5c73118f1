#pragma once

#include <sys/types.h>

#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace tolvane::xpc {

// Where the app's own activator listens: $XDG_RUNTIME_DIR/tolvane/<name>.sock,
// or <temp>/tolvane-<uid>/<name>.sock without XDG_RUNTIME_DIR. The folder is
// created 0700 and must be a real folder of this user's that others cannot
// enter; throws IpcError (invalid) otherwise.
std::filesystem::path serviceSocketPath(const std::string& serviceName);

// Where a packaged install's socket unit listens for the app user `appUid`:
// /run/tolvane/<uid>/<name>.sock. The folder is root's and may be traversed;
// the socket is the app user's, mode 0600, so only that user (and root) can
// connect. Unlike /run/user/<uid> it exists before the user logs in and is
// not hidden by the login's runtime folder.
std::filesystem::path packagedServiceSocketPath(const std::string& serviceName, uid_t appUid);

// Binds and listens on a path socket, replacing a stale socket file.
posix::UniqueFd bindServiceSocket(const std::filesystem::path& path);

// The listening socket handed over by socket activation (LISTEN_PID equal to
// this process and LISTEN_FDS >= 1: descriptor 3, which must be a listening
// stream socket), or nothing.
std::optional<posix::UniqueFd> takeActivatedSocket();

// Connects to a path socket; throws IpcError (invalid) when nobody listens.
posix::UniqueFd connectServiceSocket(const std::filesystem::path& path);

// Starts a service on demand: owns the listening socket and spawns the
// service executable with it as descriptor 3 (LISTEN_FDS=1) whenever no
// instance is running. The service inherits no other descriptor of the
// activator and dies with it (PR_SET_PDEATHSIG).
//
// A service that dies is reaped at once (no zombie), and the connections
// still waiting in the backlog for it are closed: their clients learn within
// moments that nobody will answer, instead of waiting out the hello, and the
// next service never accepts a connection its client has given up on.
// Thread-safe.
class ServiceActivator {
 public:
  ServiceActivator(std::filesystem::path socketPath, std::filesystem::path executable,
                   std::vector<std::string> arguments = {});
  ~ServiceActivator();
  ServiceActivator(const ServiceActivator&) = delete;
  ServiceActivator& operator=(const ServiceActivator&) = delete;

  // Spawns the service unless an instance is alive; returns its pid.
  pid_t ensureRunning();
  // ensureRunning() then a connected socket.
  posix::UniqueFd connect();
  const std::filesystem::path& socketPath() const { return socketPath_; }
  // How a service this activator started has ended: its exit code, or 128 +
  // the signal that ended it. Empty while it runs and after `patience`.
  // Remembers the last few services only.
  std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds patience);

 private:
  // Reaps child_ (blocking unless `hang` is false); false when it still runs.
  bool reapLocked(bool hang);
  pid_t ensureRunningLocked();
  // The child has exited: reap it and close what waited for it.
  void childEndedLocked();
  void dropWaitingConnectionsLocked();
  void watch();

  std::filesystem::path socketPath_;
  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
  posix::UniqueFd listener_;
  std::mutex mutex_;
  pid_t child_ = -1;
  posix::UniqueFd childFd_;         // pidfd of child_: readable once it has exited
  std::uint64_t generation_ = 0;    // bumped for every child, so a stale wake-up is told apart
  posix::UniqueFd wake_;            // eventfd: the watcher re-reads its state
  bool stopping_ = false;
  std::deque<std::pair<pid_t, int>> ended_;  // newest last, bounded
  std::condition_variable endedChanged_;
  std::thread watcher_;
};

}  // namespace tolvane::xpc
