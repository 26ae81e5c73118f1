// The one lock per chat batch under which every model step runs. First come,
// first served, and a release hands the lock straight to the oldest waiter,
// so with k rows decoding each row gets one step in every k and a newcomer
// can never overtake rows already waiting.
//
// A waiter whose stop token fires leaves the queue at once (acquire returns
// false, StepHold throws) instead of waiting for a step it would discard.
//
// A row whose step is already done (a batched pass ran it for every waiting
// row) needs no turn of its own: it says so through `ready`, and a release
// lets every such waiter go at once, side by side, instead of handing the
// lock to them one after another. The next turn starts only once they are
// all through, so a pass finds every row of the round queued again. A row
// whose following step the pass has queued already (or that has none) holds
// nobody up: the next turn need not wait for it, so the next pass can start
// while it is still taking its token.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>

#include "platform/exec/cancellation_error.h"

namespace tolvane::lm {

class FairStepLock {
 public:
  // How a caller got through: a turn of its own, alongside other rows whose
  // step was ready, alongside them holding nothing the next turn waits for
  // (`ahead`), or not at all (`stop` fired first; the caller then holds
  // nothing and has left the queue).
  enum class Hold { none, turn, ready, ahead };

  // Where a row's next step stands when it asks.
  enum class StepState {
    due,    // it must run: a turn of its own
    ready,  // a pass ran it; taking it queues the row's next step, so the next turn waits for the row
    ahead,  // a pass ran it and queued the row's next step too (or none follows)
  };

  // True once the caller holds the lock; false when `stop` fired first.
  bool acquire(std::stop_token stop = {}) { return acquireStep(std::move(stop), StepCheck{}) == Hold::turn; }
  // `state` (may be empty: always due) is asked under the lock's own mutex;
  // it must not wait for a step.
  using StepCheck = std::function<StepState()>;
  Hold acquireStep(std::stop_token stop, const StepCheck& state);
  // `ready` true stands for StepState::ready.
  Hold acquireStep(std::stop_token stop, const std::function<bool()>& ready);
  // Called by the holder only, with what its acquire gave.
  void release(Hold hold = Hold::turn);

  std::size_t waitingCount() const;

 private:
  struct Waiter {
    const StepCheck* state = nullptr;
    Hold granted = Hold::none;
  };

  // Lets every waiter whose step is ready go, then, once none is still
  // going, hands the turn to the oldest waiter. Under state_; true when it
  // granted anything, and the caller then wakes the waiters (wake_).
  bool handOff();

  mutable std::mutex state_;
  // One for every waiter: a release that lets several rows go wakes them
  // all with one call, and each looks at what it was granted.
  std::condition_variable_any wake_;
  bool held_ = false;
  std::size_t readyGoing_ = 0;
  std::list<Waiter*> waiters_;
};

// Holds the step lock for one scope; releases on every exit, failures included.
// Throws exec::CancellationError (holding nothing) when `stop` fires before
// the caller's turn.
class StepHold {
 public:
  explicit StepHold(FairStepLock& lock, std::stop_token stop = {}, const FairStepLock::StepCheck& state = {})
      : lock_(lock), hold_(lock.acquireStep(std::move(stop), state)) {
    if (hold_ == FairStepLock::Hold::none) throw exec::CancellationError();
  }
  ~StepHold() { lock_.release(hold_); }
  StepHold(const StepHold&) = delete;
  StepHold& operator=(const StepHold&) = delete;

 private:
  FairStepLock& lock_;
  FairStepLock::Hold hold_;
};

// Rows of the batch decoding right now; never below zero.
class BatchRowCounter {
 public:
  void increment() {
    std::lock_guard guard(lock_);
    ++count_;
  }
  void decrement() {
    std::lock_guard guard(lock_);
    if (count_ > 0) --count_;
  }
  std::int64_t count() const {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  mutable std::mutex lock_;
  std::int64_t count_ = 0;
};

}  // namespace tolvane::lm
