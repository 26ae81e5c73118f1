#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/posix/unique_fd.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/peer_check.h"

namespace tolvane::xpc {

// The accept loop of a service: checks each peer before anything is done for
// it, opens admitted connections with the service's deadlines, and holds each
// connection only while it is open, so departed peers leave no descriptor,
// thread or memory behind. A failing accept (descriptors or memory exhausted)
// backs off instead of spinning.
class ServiceListener {
 public:
  struct Admission {
    CallHandler handler;
    std::function<void()> onClose;
  };
  // Called for each peer that passed the check; nothing = close its socket
  // unanswered.
  using Admit = std::function<std::optional<Admission>()>;

  static constexpr std::chrono::milliseconds kFirstBackoff{10};
  static constexpr std::chrono::milliseconds kMaxBackoff{1000};

  ServiceListener(posix::UniqueFd listener, std::uint64_t tableHash, PeerRequirement peer, ServiceOptions options);
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

  // Accepts until the listening socket breaks; throws std::system_error then.
  void run(const Admit& admit);
  std::size_t openConnections() const;

 private:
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
