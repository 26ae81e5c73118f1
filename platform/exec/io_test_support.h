#pragma once

#include <stdexcept>
#include <utility>

#include "platform/exec/asio.h"
#include "platform/exec/run_until_complete.h"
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
  detail::Completion<T> completion;
  detail::spawnInto(io, std::move(operation), completion);
  while (true) {
    drain(io);
    if (completion.done) break;
    if (clock.sleeperCount() == 0)
      throw std::logic_error("the operation can never complete: nothing is left to wait for");
    clock.advanceToNextDeadline();
  }
  return completion.take();
}

}  // namespace tolvane::exec::testing
