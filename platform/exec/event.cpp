#include "platform/exec/event.h"

#include <mutex>
#include <stdexcept>

namespace tolvane::exec {

struct Event::State {
  std::mutex mutex;
  bool set = false;
  // The timer the waiter sleeps on, owned by the waiting coroutine: a timer
  // kept alive here could outlive its io_context (the context destroys the
  // suspended coroutine, the event lives on) and touch it when released.
  std::weak_ptr<asio::steady_timer> waiter;
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() const {
  std::shared_ptr<asio::steady_timer> waiter;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->set) return;
    state_->set = true;
    waiter = state_->waiter.lock();
  }
  // Timers are not thread-safe: cancel on the waiter's executor.
  if (waiter) asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
}

bool Event::isSet() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

asio::awaitable<Event::WaitResult> Event::wait(MonotonicTime deadline) const {
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->set) co_return WaitResult::set;
    if (!state_->waiter.expired()) throw std::logic_error("Event already has a waiter");
    state_->waiter = timer;
  }
  boost::system::error_code error;
  if (cancellation.cancelled() == asio::cancellation_type::none) {
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
  } else {
    error = asio::error::operation_aborted;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->waiter.reset();
    if (state_->set) co_return WaitResult::set;
  }
  co_return error ? WaitResult::aborted : WaitResult::deadline;
}

}  // namespace tolvane::exec
