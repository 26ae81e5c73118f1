// The router link's timing rules, apart from the socket so they can be driven
// by the injected clock: the reconnect back-off and the stale-ack watch.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/exec/clock.h"

namespace tolvane {

struct RouterLinkTiming {
  std::chrono::nanoseconds heartbeatInterval = std::chrono::seconds(10);
  std::chrono::nanoseconds staleAckThreshold = std::chrono::seconds(30);
  std::chrono::nanoseconds firstReconnectDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds maxReconnectDelay = std::chrono::seconds(30);
};

// Waits between reconnects: first, 2x first, ... capped at the maximum. A
// capability frame that goes out resets it, so one good connect starts over.
class ReconnectBackoff {
 public:
  explicit ReconnectBackoff(const RouterLinkTiming& timing) : timing_(timing), next_(timing.firstReconnectDelay) {}

  // The wait for this reconnect; the following one doubles.
  std::chrono::nanoseconds take() noexcept {
    auto d = next_;
    next_ = std::min(d * 2, timing_.maxReconnectDelay);
    return d;
  }
  void reset() noexcept { next_ = timing_.firstReconnectDelay; }
  std::chrono::nanoseconds peek() const noexcept { return next_; }

 private:
  RouterLinkTiming timing_;
  std::chrono::nanoseconds next_;
};

// Notices a dead connection from the router's "ack" frames. A router that never
// acknowledges is never called stale; once one ack arrived, silence longer than
// the threshold is.
class StaleAckWatch {
 public:
  explicit StaleAckWatch(std::chrono::nanoseconds threshold) : threshold_(threshold) {}

  void connected() noexcept { lastAck_.reset(); }
  void acked(exec::MonotonicTime now) noexcept { lastAck_ = now; }
  bool isStale(exec::MonotonicTime now) const noexcept { return lastAck_ && now - *lastAck_ > threshold_; }

 private:
  std::chrono::nanoseconds threshold_;
  std::optional<exec::MonotonicTime> lastAck_;
};

}  // namespace tolvane
