#include "app/Execution/compute_service_link.h"

#include <unistd.h>

#include <mutex>

#include "app/Execution/compute_service_protocol.h"
#include "app/bundle_identity.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_socket.h"

namespace tolvane {

namespace fs = std::filesystem;

ComputeServiceConnector activatedComputeServiceConnector(fs::path executable, fs::path socketPath,
                                                         std::vector<std::string> arguments) {
  struct Shared {
    std::mutex mutex;
    std::unique_ptr<xpc::ServiceActivator> activator;
  };
  auto shared = std::make_shared<Shared>();
  return [shared, executable = std::move(executable), socketPath = std::move(socketPath),
          arguments = std::move(arguments)]() {
    posix::UniqueFd socket;
    {
      // One activator per connector: it owns the listening socket and the child.
      std::lock_guard lock(shared->mutex);
      if (!shared->activator) shared->activator = std::make_unique<xpc::ServiceActivator>(socketPath, executable, arguments);
      socket = shared->activator->connect();
    }
    return xpc::Connection::openClient(std::move(socket), computeServiceMethodTableHash(),
                                       xpc::PeerRequirement::sameUser(executable));
  };
}

ComputeServiceConnector defaultComputeServiceConnector() {
  const fs::path packaged = xpc::packagedServiceSocketPath(kComputeServiceBundleIdentifier, ::getuid());
  auto lazyActivated = std::make_shared<ComputeServiceConnector>();
  auto mutex = std::make_shared<std::mutex>();
  return [packaged, lazyActivated, mutex]() {
    if (fs::exists(packaged)) {
      // A packaged service runs under its own account: the kernel vouches for its uid only.
      return xpc::Connection::openClient(xpc::connectServiceSocket(packaged), computeServiceMethodTableHash());
    }
    ComputeServiceConnector connect;
    {
      std::lock_guard lock(*mutex);
      if (!*lazyActivated) {
        const fs::path executable = fs::read_symlink("/proc/self/exe").parent_path() / "TolvaneComputeService";
        *lazyActivated = activatedComputeServiceConnector(
            executable, xpc::serviceSocketPath(kComputeServiceBundleIdentifier));
      }
      connect = *lazyActivated;
    }
    return connect();
  };
}

}  // namespace tolvane
