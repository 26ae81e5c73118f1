#include "compute-service/LanguageModel/fair_step_lock.h"

#include <algorithm>

namespace tolvane::lm {

bool FairStepLock::acquire(std::stop_token stop) {
  std::unique_lock guard(state_);
  if (!held_) {
    held_ = true;
    return true;
  }
  if (stop.stop_requested()) return false;
  Waiter self;
  waiters_.push_back(&self);
  self.wake.wait(guard, stop, [&] { return self.granted; });
  if (self.granted) return true;
  // Stopped before our turn: leave the queue so the hand-off skips us.
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  return false;
}

void FairStepLock::release() {
  std::unique_lock guard(state_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  // Notify under the lock: the waiter lives on its own stack and may return
  // as soon as it sees `granted`.
  next->wake.notify_one();
}

std::size_t FairStepLock::waitingCount() const {
  std::lock_guard guard(state_);
  return waiters_.size();
}

}  // namespace tolvane::lm
