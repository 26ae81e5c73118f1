// The one lock per chat batch under which every model step runs. First come,
// first served, and a release hands the lock straight to the oldest waiter,
// so with k rows decoding each row gets one step in every k and a newcomer
// can never overtake rows already waiting.
//
// A waiter whose stop token fires leaves the queue at once (acquire returns
// false, StepHold throws) instead of waiting for a step it would discard.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <stop_token>

#include "platform/exec/cancellation_error.h"

namespace tolvane::lm {

class FairStepLock {
 public:
  // True once the caller holds the lock; false when `stop` fired first (the
  // caller then does not hold it and has left the queue).
  bool acquire(std::stop_token stop = {});
  // Called by the holder only.
  void release();

  std::size_t waitingCount() const;

 private:
  struct Waiter {
    std::condition_variable_any wake;
    bool granted = false;
  };

  mutable std::mutex state_;
  bool held_ = false;
  std::list<Waiter*> waiters_;
};

// Holds the step lock for one scope; releases on every exit, failures included.
// Throws exec::CancellationError (holding nothing) when `stop` fires before
// the caller's turn.
class StepHold {
 public:
  explicit StepHold(FairStepLock& lock, std::stop_token stop = {}) : lock_(lock) {
    if (!lock.acquire(std::move(stop))) throw exec::CancellationError();
  }
  ~StepHold() { lock_.release(); }
  StepHold(const StepHold&) = delete;
  StepHold& operator=(const StepHold&) = delete;

 private:
  FairStepLock& lock_;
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
