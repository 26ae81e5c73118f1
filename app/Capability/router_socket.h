// One WebSocket connection of the router link over TLS: the opening request
// with its headers, one text frame at a time out, one message at a time in.
// It remembers what ended it (the HTTP status of a refused upgrade, the
// router's close code and reason) so the link can tell a lost session from
// an ordinary disconnect. Every wait has a deadline on the injected clock.
// Used only on the link's strand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/Capability/router_frames.h"
#include "app/Capability/router_link.h"
#include "platform/exec/actor.h"
#include "platform/http/tls_settings.h"

namespace tolvane {

class RouterSocket : public std::enable_shared_from_this<RouterSocket> {
 public:
  struct OpenRequest {
    std::string url;  // wss://host[:port]/path, already vetted
    std::string authorization;
    std::string deviceId;
  };
  enum class Status { created, opening, running, ended };

  // The strand must be the link's; all calls happen there.
  RouterSocket(exec::Strand strand, std::shared_ptr<exec::Clock> clock, const http::Session& session,
               RouterLinkLimits limits);
  ~RouterSocket();
  RouterSocket(const RouterSocket&) = delete;
  RouterSocket& operator=(const RouterSocket&) = delete;

  // Connects, verifies the server (anchors, host name, pins) and upgrades.
  // Never throws: a failure ends the socket and is kept in failure().
  asio::awaitable<void> open(OpenRequest request);

  // Sends one text message; none on success, else the error's description.
  // Sends queue behind each other.
  asio::awaitable<std::optional<std::string>> send(std::string text);

  struct Message {
    router_frames::MessageKind kind;
    std::string bytes;
  };
  struct Failure {
    std::string description;
  };
  // The next whole message. A message over the size limit is refused unread.
  asio::awaitable<std::variant<Message, Failure>> receive();

  // Closes with this code and no reason, then drops the connection; pending
  // operations end with a failure. Safe to call more than once.
  void close(std::uint16_t code = 1001);

  Status status() const { return status_; }
  // The HTTP status of the upgrade response when it was not 101.
  std::optional<int> httpStatus() const { return httpStatus_; }
  // The router's close frame: code (0 when none arrived) and reason bytes.
  int closeCode() const { return closeCode_; }
  const std::optional<std::vector<std::uint8_t>>& closeReason() const { return closeReason_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  // Drops the connection unless the returned token is cancelled within `duration`.
  exec::CancelToken armDeadline(exec::Duration duration);
  void end(std::string description);
  Failure lost() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  Status status_ = Status::created;
  std::optional<int> httpStatus_;
  int closeCode_ = 0;
  std::optional<std::vector<std::uint8_t>> closeReason_;
  std::optional<std::string> failure_;
};

}  // namespace tolvane
