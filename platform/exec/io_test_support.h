#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/exec/asio.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane::exec::testing {

// Runs every handler that is ready now, also after the context ran out of work.
inline void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `operation` on `io` to its end, moving `clock` to its next deadline
// whenever no handler is ready, so sleeps and time-outs pass at once; returns
// the operation's value or rethrows its error. Throws std::logic_error when
// nothing is ready and nothing sleeps (a lost wake-up).
template <class T>
T runAdvancingClock(asio::io_context& io, VirtualClock& clock, asio::awaitable<T> operation) {
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  auto body = [](asio::awaitable<T> op, decltype(result)& out) -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      out.emplace(true);
    } else {
      out.emplace(co_await std::move(op));
    }
  };
  asio::co_spawn(io, body(std::move(operation), result), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  while (!done) {
    drain(io);
    if (done) break;
    if (clock.sleeperCount() == 0)
      throw std::logic_error("the operation can never complete: nothing is left to wait for");
    clock.advanceToNextDeadline();
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tolvane::exec::testing
