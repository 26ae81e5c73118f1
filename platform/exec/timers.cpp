/*
 * Runs delayed callbacks as detached coroutines that sleep on the injected clock, and builds the
 * process-wide instance around one background thread.
 */
#include "platform/exec/timers.h"

#include <thread>

#include "platform/exec/sleep.h"

namespace tolvane::exec {

void Timers::after(Duration delay, CancelToken token, std::function<void()> then) const {
  // The lambda takes parameters instead of captures: the coroutine frame keeps parameters, while
  // the lambda object is gone before a sleeping coroutine resumes.
  asio::co_spawn(
      executor,
      [](std::shared_ptr<Clock> clock, Duration delay, CancelToken token,
         std::function<void()> then) -> asio::awaitable<void> {
        if (co_await sleep(*clock, delay, token) == SleepResult::elapsed) then();
      }(clock, delay, std::move(token), std::move(then)),
      asio::detached);
}

Timers Timers::system() {
  // Never destroyed: timers may be pending when the process ends.
  static asio::io_context* const context = [] {
    auto* io = new asio::io_context;
    std::thread([io] {
      // Without the guard, run() would return as soon as no timer was pending.
      auto work = asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return Timers{context->get_executor(), systemClock()};
}

}  // namespace tolvane::exec
