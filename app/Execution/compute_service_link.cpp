#include "app/Execution/compute_service_link.h"

#include <unistd.h>

#include <mutex>

#include "app/Execution/compute_service_protocol.h"
#include "app/bundle_identity.h"
#include "platform/log/logger.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/ipc_error.h"
#include "platform/xpc/service_socket.h"

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// A service process that retires as its last claim ends may have taken our
// connection already: it closes it before the hello, and nothing was sent on
// it. The next connection reaches the next instance (the activator or the
// socket unit starts it), so the hello is tried a few times before the
// refusal stands.
constexpr int kAdmissionAttempts = 4;

asio::awaitable<std::shared_ptr<xpc::Connection>> openAdmitted(std::function<posix::UniqueFd()> connect,
                                                               std::optional<xpc::PeerRequirement> service) {
  for (int attempt = 1;; ++attempt) {
    // Each step its own statement: GCC 12 mishandles temporaries and
    // co_return around a co_await in a try.
    std::shared_ptr<xpc::Connection> connection;
    try {
      posix::UniqueFd socket = connect();
      asio::awaitable<std::shared_ptr<xpc::Connection>> opening =
          xpc::Connection::openClientAsync(std::move(socket), computeServiceMethodTableHash(), service);
      connection = co_await std::move(opening);
    } catch (const xpc::IpcError& error) {
      if (attempt >= kAdmissionAttempts || !error.closedBeforeAdmission()) throw;
    }
    if (connection) co_return connection;
  }
}

}  // namespace

ComputeServiceConnector activatedComputeServiceConnector(fs::path executable, fs::path socketPath,
                                                         std::vector<std::string> arguments) {
  struct Shared {
    std::mutex mutex;
    std::unique_ptr<xpc::ServiceActivator> activator;
  };
  auto shared = std::make_shared<Shared>();
  return [shared, executable = std::move(executable), socketPath = std::move(socketPath),
          arguments = std::move(arguments)]() {
    return openAdmitted([shared, executable, socketPath, arguments] {
      // One activator per connector: it owns the listening socket and the child.
      std::lock_guard lock(shared->mutex);
      if (!shared->activator) shared->activator = std::make_unique<xpc::ServiceActivator>(socketPath, executable, arguments);
      // A child that is on its way out is waited for and replaced here.
      return shared->activator->connect();
    }, xpc::PeerRequirement::sameUser(executable));
  };
}

ComputeServiceConnector packagedComputeServiceConnector(fs::path socketPath) {
  return [socketPath = std::move(socketPath)]() {
    // A packaged service runs under its own account: the kernel vouches for
    // its uid only, and the one thing it must not be is ours (the sealed
    // promise rests on that).
    return openAdmitted([socketPath] { return xpc::connectServiceSocket(socketPath); },
                        xpc::PeerRequirement::otherUser());
  };
}

ComputeServiceConnector defaultComputeServiceConnector() {
  const fs::path packaged = xpc::packagedServiceSocketPath(kComputeServiceBundleIdentifier, ::getuid());
  const ComputeServiceConnector packagedConnector = packagedComputeServiceConnector(packaged);
  auto lazyActivated = std::make_shared<ComputeServiceConnector>();
  auto mutex = std::make_shared<std::mutex>();
  return [packaged, packagedConnector, lazyActivated, mutex]() {
    if (fs::exists(packaged)) return packagedConnector();
    ComputeServiceConnector connect;
    {
      std::lock_guard lock(*mutex);
      if (!*lazyActivated) {
        log::Logger(kAppBundleIdentifier, "ComputeService")
            .notice("no packaged compute service; the app starts it under this user's own account, where the "
#if TOLVANE_TESTING
                    "app could read sealed jobs (a test build still offers sealed work)");
#else
                    "app could read sealed jobs, so no sealed work is offered");
#endif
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
