// TolvaneComputeService: started by socket activation (the app's activator
// or a systemd socket unit), without network access, one claim at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/Execution/compute_service_protocol.h"
#include "app/bundle_identity.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/network_sandbox.h"
#include "platform/xpc/peer_check.h"
#include "platform/xpc/service_socket.h"

using namespace tolvane;

namespace {

// A process that got no connection within this window exits.
constexpr int kStartDeadlineMilliseconds = 12000;

void handle(const std::string& method, xpc::Message, xpc::ReplyHandle reply) {
  if (method == "execute:reply:") {
    reply.fail(kComputeServiceErrorDomain, static_cast<int>(ComputeServiceError::unsupportedRunner),
               "The operation could not be completed.");
  }
  // Handlers not wired yet drop the reply, which answers "reply invalid".
}

#if TOLVANE_TESTING
// Exits 0 when a TCP connection to 127.0.0.1:port fails, 3 when it succeeds.
int probeTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 3 : 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  xpc::PeerRequirement requirement = xpc::PeerRequirement::sameUser();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    // Packaged installs run the service under its own account and name the
    // app's user here.
    if (flag == "--app-uid") requirement.uid = static_cast<uid_t>(std::atol(argv[i + 1]));
  }
  try {
    xpc::dropNetworkAccess();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "TolvaneComputeService: cannot drop network access: %s\n", error.what());
    return 1;
  }
#if TOLVANE_TESTING
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--probe-tcp") return probeTcp(std::atoi(argv[i + 1]));
#endif
  auto listener = xpc::takeActivatedSocket();
  if (!listener) {
    std::fprintf(stderr, "TolvaneComputeService: started without a listening socket; nothing to serve.\n");
    return 1;
  }
  const std::uint64_t hash = computeServiceMethodTableHash();
  auto open = std::make_shared<std::atomic<int>>(0);
  std::vector<std::shared_ptr<xpc::Connection>> connections;
  for (;;) {
    pollfd waiting{listener->get(), POLLIN, 0};
    int ready = ::poll(&waiting, 1, kStartDeadlineMilliseconds);
    if (ready == 0 && open->load() == 0) return 0;
    if (ready <= 0) continue;
    posix::UniqueFd client(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) continue;
    // The peer is checked before anything is taken for it.
    try {
      xpc::verifyPeer(client.get(), requirement);
    } catch (const xpc::IpcError&) {
      continue;
    }
    ++*open;
    connections.push_back(xpc::Connection::openService(std::move(client), hash, handle, [open] { --*open; }));
  }
}
