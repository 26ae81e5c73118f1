/*
 * Runs a yes-or-no decision as a detached coroutine and lets any number of coroutines wait for its
 * result. Spawning creates a shared state block, and the running decision, the returned handle and
 * its copies all hold that block, so it lives as long as the last of them. The decision ends by
 * recording its result or exception under the mutex and then waking the registered waiters. Code
 * that asks later finds the finished flag set and reads the result without waiting.
 */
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

namespace tolvane {

// A separately running admission decision that several claims may await.
// Copies share one task. Cancelling asks the decision to stop through its
// token; what it yields afterwards is for callers to ignore.
class AdmissionTask {
 public:
  using Admit = std::function<asio::awaitable<bool>(exec::CancelToken)>;

  static AdmissionTask spawn(asio::any_io_executor executor, Admit admit) {
    AdmissionTask task;
    auto state = task.state_;
    // The lambda captures nothing and takes both arguments by value: they then live in the
    // coroutine's frame, while captures would die with the lambda when spawn returns.
    auto run = [](std::shared_ptr<State> state, Admit admit) -> asio::awaitable<void> {
      std::optional<bool> result;
      std::exception_ptr error;
      try {
        result = co_await admit(state->token);
      } catch (...) {
        error = std::current_exception();
      }
      // Reached on both paths, so a decision that throws wakes its waiters too.
      state->finish(result, error);
    };
    asio::co_spawn(executor, run(state, std::move(admit)), asio::detached);
    return task;
  }

  // Waits for the decision; rethrows a failure of the decision.
  asio::awaitable<bool> value() const {
    exec::Event done;
    bool mustWait = false;
    {
      // Checking finished and registering the event happen under one lock. Otherwise finish could
      // run between the two, and this waiter would miss its wake-up.
      std::lock_guard lock(state_->mutex);
      if (!state_->finished) {
        state_->waiters.push_back(done);
        mustWait = true;
      }
    }
    if (mustWait) co_await done.wait();
    std::lock_guard lock(state_->mutex);
    if (state_->error) std::rethrow_exception(state_->error);
    co_return state_->result.value_or(false);
  }

  void cancel() const { state_->token.cancel(); }
  bool isCancelled() const { return state_->token.isCancelled(); }
  bool isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }
  friend bool operator==(const AdmissionTask& a, const AdmissionTask& b) { return a.state_ == b.state_; }

 private:
  struct State {
    std::mutex mutex;
    bool finished = false;
    std::optional<bool> result;
    std::exception_ptr error;
    std::vector<exec::Event> waiters;
    exec::CancelToken token;

    void finish(std::optional<bool> value, std::exception_ptr failure) {
      std::vector<exec::Event> wake;
      {
        std::lock_guard lock(mutex);
        finished = true;
        result = value;
        error = failure;
        // Taking the waiters out under the lock lets the events be set after it is released, so a
        // woken waiter can lock the mutex at once.
        wake.swap(waiters);
      }
      for (const auto& event : wake) event.set();
    }
  };

  AdmissionTask() : state_(std::make_shared<State>()) {}
  std::shared_ptr<State> state_;
};

}  // namespace tolvane
