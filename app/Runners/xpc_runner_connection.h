// Steps every runner that hands its job to the compute service shares.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/Execution/compute_service_link.h"
#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"

namespace tolvane {

namespace xpc {
class Connection;
}

namespace XPCRunnerConnection {

// A fresh connection. Opening waits for the service's hello (it may first
// have to start): that wait runs on a small pool of its own, never on a
// runner's strand.
asio::awaitable<std::shared_ptr<xpc::Connection>> open(ComputeServiceConnector connect);

// Asks the service to end the task's request; no reply is awaited.
void sendCancel(xpc::Connection& connection, const std::string& taskID);

// One request on a fresh connection: `live` holds the connection while the
// call runs (so a cancel can reach it), and it is invalidated and cleared
// from `live` whatever the outcome. The reply's data; none when it carried
// none. `live` must outlive the call (a member of the calling runner).
asio::awaitable<std::optional<std::string>> request(ComputeServiceConnector connect, std::string method,
                                                    std::string requestJSON, exec::CancelToken cancel,
                                                    std::shared_ptr<xpc::Connection>& live);

}  // namespace XPCRunnerConnection

}  // namespace tolvane
