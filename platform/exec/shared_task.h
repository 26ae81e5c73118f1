#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/event.h"

namespace tolvane::exec {

// A separately running piece of work whose one result several callers may
// await. Copies share one task. Cancelling asks the work to stop through its
// token; what it yields afterwards is for callers to ignore.
template <class T>
class SharedTask {
 public:
  using Work = std::function<asio::awaitable<T>(CancelToken)>;

  static SharedTask spawn(asio::any_io_executor executor, Work work) {
    SharedTask task;
    auto state = task.state_;
    auto run = [](std::shared_ptr<State> state, Work work) -> asio::awaitable<void> {
      std::optional<T> result;
      std::exception_ptr error;
      try {
        result = co_await work(state->token);
      } catch (...) {
        error = std::current_exception();
      }
      state->finish(result, error);
    };
    asio::co_spawn(executor, run(state, std::move(work)), asio::detached);
    return task;
  }

  // Waits for the result; rethrows a failure of the work. A task whose work
  // ended without a value yields T{}.
  asio::awaitable<T> value() const {
    Event done;
    bool mustWait = false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->finished) {
        state_->waiters.push_back(done);
        mustWait = true;
      }
    }
    if (mustWait) co_await done.wait();
    std::lock_guard lock(state_->mutex);
    if (state_->error) std::rethrow_exception(state_->error);
    co_return state_->result.value_or(T{});
  }

  void cancel() const { state_->token.cancel(); }
  bool isCancelled() const { return state_->token.isCancelled(); }
  bool isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }
  friend bool operator==(const SharedTask& a, const SharedTask& b) { return a.state_ == b.state_; }

 private:
  struct State {
    std::mutex mutex;
    bool finished = false;
    std::optional<T> result;
    std::exception_ptr error;
    std::vector<Event> waiters;
    CancelToken token;

    void finish(std::optional<T> value, std::exception_ptr failure) {
      std::vector<Event> wake;
      {
        std::lock_guard lock(mutex);
        finished = true;
        result = value;
        error = failure;
        wake.swap(waiters);
      }
      for (const auto& event : wake) event.set();
    }
  };

  SharedTask() : state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::exec
