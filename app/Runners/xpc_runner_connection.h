// Steps every runner that hands its job to the compute service shares.
#pragma once

#include <memory>
#include <string>

#include "app/Execution/compute_service_link.h"
#include "platform/exec/asio.h"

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

}  // namespace XPCRunnerConnection

}  // namespace tolvane
