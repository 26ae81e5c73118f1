// One call on a connection that waits for its reply at most until a deadline
// of the injected clock, suspending the caller, never a thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "platform/exec/race.h"
#include "platform/xpc/connection.h"

namespace tolvane {

// The reply, or nothing when `until` passed first. The call's own failure is
// thrown; cancelling `cancel` ends the wait (the race's rules, exec::race).
inline asio::awaitable<std::optional<xpc::Message>> callBeforeDeadline(std::shared_ptr<xpc::Connection> connection,
                                                                      std::string method, xpc::Message args,
                                                                      std::shared_ptr<exec::Clock> clock,
                                                                      exec::MonotonicTime until,
                                                                      exec::CancelToken cancel = {}) {
  // The race may outlive this frame on its losing side: the factories own
  // what they use. They are named (not temporaries of the co_await
  // expression) so each is destroyed exactly once.
  auto answer = [connection, method = std::move(method), args = std::move(args)](exec::CancelToken& token) mutable {
    return connection->callAsync(method, std::move(args), token);
  };
  auto deadline = [clock = std::move(clock), until](exec::CancelToken& token) { return clock->sleepUntil(until, token); };
  auto outcome = co_await exec::race(std::move(cancel), std::move(answer), std::move(deadline));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace tolvane
