#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/posix/unique_fd.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/peer_check.h"

namespace tolvane::xpc {

// The accept loop of a service: checks each peer before anything is done for
// it, opens admitted connections with the service's deadlines, and holds each
// connection only while it is open, so departed peers leave no descriptor,
// thread or memory behind. The loop is a coroutine that waits for the
// listening socket on its executor; a failing accept (descriptors or memory
// exhausted) backs off on the options' clock instead of spinning, and the
// thread stays free meanwhile.
class ServiceListener {
 public:
  struct Admission {
    CallHandler handler;
    std::function<void()> onClose;
  };
  // Called for each peer that passed the check; nothing = close its socket
  // unanswered. The loop accepts the next peer once the answer is there.
  using Admit = std::function<std::optional<Admission>()>;
  using AdmitAsync = std::function<asio::awaitable<std::optional<Admission>>()>;

  static constexpr std::chrono::milliseconds kFirstBackoff{10};
  static constexpr std::chrono::milliseconds kMaxBackoff{1000};

  ServiceListener(posix::UniqueFd listener, std::uint64_t tableHash, PeerRequirement peer, ServiceOptions options);
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

  // Accepts on the caller's executor until the listening socket breaks;
  // throws std::system_error then.
  asio::awaitable<void> serve(AdmitAsync admit);
  // The same loop on the calling thread, for services whose admission does
  // not wait.
  void run(const Admit& admit);
  std::size_t openConnections() const;

 private:
  // Waits for the next peer; an invalid descriptor after a failed accept
  // that is worth retrying.
  asio::awaitable<posix::UniqueFd> acceptNext(asio::posix::stream_descriptor& ready,
                                              std::chrono::milliseconds& backoff);
  void release(std::uint64_t id);

  posix::UniqueFd listener_;
  const std::uint64_t tableHash_;
  const PeerRequirement peer_;
  const ServiceOptions options_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Connection>> open_;
  std::uint64_t nextId_ = 0;
};

}  // namespace tolvane::xpc
