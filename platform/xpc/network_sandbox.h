#pragma once

namespace tolvane::xpc {

enum class NetworkSandbox { networkNamespace, socketFilter };

// Takes network access away from this process for good, before any thread
// is started: a new user and network namespace (with the uid and gid maps
// written, so owner checks still see the real ids) where the kernel allows
// it, otherwise a seccomp filter that refuses AF_INET/AF_INET6 sockets.
// Throws std::system_error when neither can be installed.
NetworkSandbox dropNetworkAccess();

}  // namespace tolvane::xpc
