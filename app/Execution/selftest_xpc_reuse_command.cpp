/*
 * Connects the reuse check to the installed compute service and prints its verdict. The check
 * calls the connect function once per request, and that function chooses between the packaged
 * socket and a locally started service each time. The coroutine is driven to its end here, so the
 * function returns only when the verdict is known.
 */
#include "app/Execution/selftest_xpc_reuse_command.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/selftest_xpc_reuse.h"
#include "app/bundle_identity.h"
#include "platform/exec/run_until_complete.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/service_socket.h"

namespace tolvane {

int runXPCReuseSelfTestCommand(exec::Clock& clock) {
  namespace fs = std::filesystem;
  const fs::path packaged = xpc::packagedServiceSocketPath(kComputeServiceBundleIdentifier, ::getuid());
  const fs::path executable = fs::read_symlink("/proc/self/exe").parent_path() / "TolvaneComputeService";
  std::unique_ptr<xpc::ServiceActivator> activator;
  // Captures the locals by reference, which is sound because runUntilComplete returns before any
  // of them goes out of scope.
  XPCReuseSelfTest::Connect connect = [&]() {
    if (fs::exists(packaged)) {
      // A packaged service runs under its own account: only the uid is vouched for.
      return xpc::Connection::openClient(xpc::connectServiceSocket(packaged), computeServiceMethodTableHash());
    }
    // Created on first use and then kept for the later calls. The check requires one process id
    // across all requests, so they must share one activator.
    if (!activator) {
      activator = std::make_unique<xpc::ServiceActivator>(xpc::serviceSocketPath(kComputeServiceBundleIdentifier),
                                                          executable);
    }
    return xpc::Connection::openClient(activator->connect(), computeServiceMethodTableHash(),
                                       xpc::PeerRequirement::sameUser(executable));
  };
  asio::io_context io;
  const XPCReuseSelfTest::Result result =
      exec::runUntilComplete(io, XPCReuseSelfTest::run(std::move(connect), clock));
  std::fprintf(result.exitStatus == 0 ? stdout : stderr, "%s\n", result.line.c_str());
  return result.exitStatus;
}

}  // namespace tolvane
