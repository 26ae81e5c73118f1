// How the app reaches the compute service: one fresh, checked connection per
// request. A packaged install's socket unit is used when it listens; otherwise
// the app's own activator starts the service executable beside the program on
// demand (and again after the previous process has exited or been killed).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/exec/asio.h"

namespace tolvane {

namespace xpc {
class Connection;
}

// Opens a connection whose hello has been answered; throws IpcError when the
// service cannot be reached. The caller's coroutine waits for the hello (at
// most xpc::Connection::kHelloWait) without holding its thread.
using ComputeServiceConnector = std::function<asio::awaitable<std::shared_ptr<xpc::Connection>>()>;

// The installed service: the packaged socket if it exists, else the activator
// for "TolvaneComputeService" beside the running program.
ComputeServiceConnector defaultComputeServiceConnector();

// A packaged install's socket unit at `socketPath`; the service behind it
// must run under a uid other than the app's.
ComputeServiceConnector packagedComputeServiceConnector(std::filesystem::path socketPath);

// The activator for `executable`, listening at `socketPath`; the service it
// starts must be that executable (checked on the hello).
ComputeServiceConnector activatedComputeServiceConnector(std::filesystem::path executable,
                                                         std::filesystem::path socketPath,
                                                         std::vector<std::string> arguments = {});

}  // namespace tolvane
