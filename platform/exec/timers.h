#pragma once

#include <functional>
#include <memory>

#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"

namespace tolvane::exec {

// Where deadlines and delayed steps run: an executor and the injected clock.
// Tests pass a VirtualClock and an io_context they drain themselves.
struct Timers {
  asio::any_io_executor executor;
  std::shared_ptr<Clock> clock;

  // Runs `then` on the executor once `delay` of the clock's time has passed,
  // unless `token` is cancelled first.
  void after(Duration delay, CancelToken token, std::function<void()> then) const;

  // The system clock and one io_context thread for the whole process.
  static Timers system();
};

}  // namespace tolvane::exec
