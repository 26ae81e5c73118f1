#include "platform/xpc/service_listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tolvane::xpc {

ServiceListener::ServiceListener(posix::UniqueFd listener, std::uint64_t tableHash, PeerRequirement peer,
                                 ServiceOptions options)
    : listener_(std::move(listener)), tableHash_(tableHash), peer_(std::move(peer)), options_(std::move(options)) {}

void ServiceListener::run(const Admit& admit) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    posix::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EAGAIN) continue;
      if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) posix::throwErrno(error, "accept4");
      // Exhaustion passes as connections close; retrying at once would spin.
      backoff = std::clamp(backoff * 2, kFirstBackoff, kMaxBackoff);
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    try {
      verifyPeer(client.get(), peer_);
    } catch (const IpcError&) {
      continue;
    }
    auto admission = admit();
    if (!admission) continue;
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    auto onClose = [this, id, onClose = std::move(admission->onClose)] {
      if (onClose) onClose();
      // Not here: this runs on the connection's own strand.
      asio::post(options_.timers.executor, [this, id] { release(id); });
    };
    open_.emplace(id, Connection::openService(std::move(client), tableHash_, std::move(admission->handler),
                                              std::move(onClose), options_));
  }
}

void ServiceListener::release(std::uint64_t id) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    connection = std::move(it->second);
    open_.erase(it);
  }
  // Waits for the connection's reader, which has finished by now.
  connection.reset();
}

std::size_t ServiceListener::openConnections() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace tolvane::xpc
