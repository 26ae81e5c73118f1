#include "compute-service/LanguageModel/fair_step_lock.h"

#include <algorithm>

namespace tolvane::lm {

FairStepLock::Hold FairStepLock::acquireStep(std::stop_token stop, const std::function<bool()>& ready) {
  if (!ready) return acquireStep(std::move(stop), StepCheck{});
  const StepCheck state = [&] { return ready() ? StepState::ready : StepState::due; };
  return acquireStep(std::move(stop), state);
}

FairStepLock::Hold FairStepLock::acquireStep(std::stop_token stop, const StepCheck& state) {
  std::unique_lock guard(state_);
  const StepState now = state ? state() : StepState::due;
  if (now == StepState::ahead) return Hold::ahead;
  if (!held_ && readyGoing_ == 0 && waiters_.empty()) {
    held_ = true;
    return Hold::turn;
  }
  if (now == StepState::ready) {
    ++readyGoing_;
    return Hold::ready;
  }
  if (stop.stop_requested()) return Hold::none;
  Waiter self;
  if (state) self.state = &state;
  waiters_.push_back(&self);
  wake_.wait(guard, stop, [&] { return self.granted != Hold::none; });
  if (self.granted != Hold::none) return self.granted;
  // Stopped before our turn: leave the queue so the hand-off skips us.
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &self));
  // The turn may have been waiting for nothing but us to leave the queue.
  const bool granted = !held_ && handOff();
  guard.unlock();
  if (granted) wake_.notify_all();
  return Hold::none;
}

void FairStepLock::release(Hold hold) {
  if (hold == Hold::ahead || hold == Hold::none) return;
  std::unique_lock guard(state_);
  if (hold == Hold::ready) --readyGoing_;
  else held_ = false;
  const bool granted = !held_ && handOff();
  // The waiters are woken once the mutex is free: the first thing each does
  // is take it, and a waiter woken on this thread's CPU would otherwise
  // preempt it only to wait for it (every row's thread shares one CPU).
  guard.unlock();
  if (granted) wake_.notify_all();
}

bool FairStepLock::handOff() {
  bool granted = false;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter* w = *it;
    const StepState now = w->state != nullptr ? (*w->state)() : StepState::due;
    if (now == StepState::due) {
      ++it;
      continue;
    }
    it = waiters_.erase(it);
    if (now == StepState::ready) ++readyGoing_;
    w->granted = now == StepState::ready ? Hold::ready : Hold::ahead;
    granted = true;
  }
  if (readyGoing_ == 0 && !waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    held_ = true;
    next->granted = Hold::turn;
    granted = true;
  }
  return granted;
}

std::size_t FairStepLock::waitingCount() const {
  std::lock_guard guard(state_);
  return waiters_.size();
}

}  // namespace tolvane::lm
