#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace tolvane::xpc {

// $XDG_RUNTIME_DIR/tolvane/<serviceName>.sock (the folder is created 0700).
std::filesystem::path serviceSocketPath(const std::string& serviceName);

// Binds and listens on a path socket, replacing a stale socket file.
posix::UniqueFd bindServiceSocket(const std::filesystem::path& path);

// The listening socket handed over by socket activation (LISTEN_PID equal to
// this process and LISTEN_FDS >= 1: descriptor 3), or nothing.
std::optional<posix::UniqueFd> takeActivatedSocket();

// Connects to a path socket; throws IpcError (invalid) when nobody listens.
posix::UniqueFd connectServiceSocket(const std::filesystem::path& path);

// Starts a service on demand: owns the listening socket and spawns the
// service executable with it as descriptor 3 (LISTEN_FDS=1) whenever no
// instance is running. The service inherits no other descriptor of the
// activator and dies with it (PR_SET_PDEATHSIG).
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

 private:
  std::filesystem::path socketPath_;
  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
  posix::UniqueFd listener_;
  pid_t child_ = -1;
};

}  // namespace tolvane::xpc
