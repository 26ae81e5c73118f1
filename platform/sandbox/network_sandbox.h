#pragma once

#include <functional>
#include <string>

namespace tolvane::sandbox {

enum class NetworkSandbox { networkNamespace, socketFilter, privateNetwork };

// Takes network access away from this process for good, before any thread
// is started: a new user and network namespace (with the uid and gid maps
// written, so owner checks still see the real ids) where the kernel allows
// it, and in every case the socket filter below. Throws std::system_error when
// neither can be installed, or when the namespaces were entered but an id map
// could not be written (every id would read as the overflow id, so peer and
// owner checks would refuse everyone or trust the wrong files).
// Only for a service that runs under its client's uid: the user namespace maps
// that one uid, so any other peer reads as the overflow id.
NetworkSandbox dropNetworkAccess();

// For a service that runs under its own account, whose unit gave it a private
// network namespace (PrivateNetwork=yes): that namespace is the sandbox and no
// user namespace is entered, so peers keep their real uids. Checks that the
// namespace holds nothing but loopback and adds the socket filter. Throws
// std::system_error when another interface is present.
NetworkSandbox confirmPrivateNetwork();

// Writes one /proc/self file (setgroups, uid_map, gid_map); false on failure.
using ProcFileWriter = std::function<bool(const char* path, const std::string& text)>;
bool writeProcFile(const char* path, const std::string& text);

// The namespace step alone: false when the kernel refuses the namespaces;
// throws std::system_error when they were entered but a map write failed.
bool enterNetworkNamespace(const ProcFileWriter& write = writeProcFile);

// The fallback filter (seccomp): refuses every socket but AF_UNIX and every
// io_uring call (its rings can open and connect sockets without the socket
// system call), and kills the process on a foreign system-call ABI.
void installNetworkFilter();

// Once a service holds its listening socket (and every connection it keeps):
// refuses connect() altogether and new sockets of any type but stream and
// seqpacket, so that it reaches no other local socket (an X server, a
// session bus) and no datagram socket by its path. Inherited by every
// process it spawns; socketpair() and accepted connections stay usable.
void lockConnections();

}  // namespace tolvane::sandbox
