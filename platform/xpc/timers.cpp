/*
 * Runs callbacks after a delay on an asio executor, and offers a process-wide set of timers served
 * by one detached thread.
 */
#include "platform/xpc/timers.h"

#include <thread>

#include "platform/exec/sleep.h"

namespace tolvane::xpc {

void Timers::after(exec::Duration delay, exec::CancelToken token, std::function<void()> then) const {
  // The lambda captures nothing: parameters are kept in the coroutine frame, while captures would
  // be gone with the temporary lambda.
  asio::co_spawn(
      executor,
      [](std::shared_ptr<exec::Clock> clock, exec::Duration delay, exec::CancelToken token,
         std::function<void()> then) -> asio::awaitable<void> {
        // A cancelled sleep gives another result, and `then` is dropped.
        if (co_await exec::sleep(*clock, delay, token) == exec::SleepResult::elapsed) then();
      }(clock, delay, std::move(token), std::move(then)),
      asio::detached);
}

Timers Timers::system() {
  // Never destroyed: timers may be pending when the process ends.
  static asio::io_context* const context = [] {
    auto* io = new asio::io_context;
    std::thread([io] {
      // Without this guard run() would return as soon as no timer is pending.
      auto work = asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return Timers{context->get_executor(), exec::systemClock()};
}

}  // namespace tolvane::xpc
