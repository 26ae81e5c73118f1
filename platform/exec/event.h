#pragma once

#include <memory>

#include "platform/exec/asio.h"
#include "platform/exec/clock.h"

namespace tolvane::exec {

// A one-shot wake-up: `set()` from any thread resumes the coroutine waiting in
// `wait()` on its own executor. Copies share one event. Once set it stays set,
// so a wait that starts late returns at once and no wake-up is lost.
class Event {
 public:
  enum class WaitResult {
    set,       // set() was called
    deadline,  // the deadline passed first
    aborted,   // the waiting coroutine was cancelled by Asio
  };

  Event();

  void set() const;
  [[nodiscard]] bool isSet() const;

  // One waiter at a time, on a strand or a single-threaded context; a second
  // concurrent waiter is a programming error (std::logic_error).
  asio::awaitable<WaitResult> wait(MonotonicTime deadline = MonotonicTime::max()) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::exec
