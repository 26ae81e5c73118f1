/*
 * Keeps three hand-moved clocks and a multimap of sleepers ordered by monotonic deadline, under
 * one mutex. A sleeper registers an event and suspends; moving monotonic time takes the due
 * entries out of the map and sets their events. The coroutines then continue when their executor
 * runs, so a caller must drain it to see the effect. Cancellation sets the same event, and the
 * sleeper works out afterwards which of the two happened.
 */
#include "platform/exec/virtual_clock.h"

#include <vector>

namespace tolvane::exec {

using namespace std::chrono_literals;

WallTime VirtualClock::defaultWallStart() { return WallTime(std::chrono::seconds(1767225600)); }

VirtualClock::VirtualClock(WallTime wallStart)
    : wall_(wallStart), monotonic_(MonotonicTime(1h)), boot_(BootTime(1h)) {}

WallTime VirtualClock::wallNow() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

MonotonicTime VirtualClock::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

BootTime VirtualClock::bootNow() const {
  std::lock_guard lock(mutex_);
  return boot_;
}

asio::awaitable<SleepResult> VirtualClock::sleepUntil(MonotonicTime deadline, CancelToken token) {
  Event wake;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    // A deadline that has already passed never enters the map, so sleeping for zero time returns
    // at once; a cancelled token still wins.
    if (deadline <= monotonic_) co_return token.isCancelled() ? SleepResult::interrupted : SleepResult::elapsed;
    id = nextId_++;
    sleepers_.emplace(deadline, std::pair{id, wake});
  }
  auto registration = token.onCancel([wake] { wake.set(); });
  Event::WaitResult result = co_await wake.wait();
  {
    std::lock_guard lock(mutex_);
    // Sleepers can share a deadline, so the id picks out this one's entry. After a wake by wakeDue
    // the entry is already gone and the loop finds nothing; after a cancel it must be erased here,
    // or sleeperCount would still count it.
    auto [first, last] = sleepers_.equal_range(deadline);
    for (auto it = first; it != last; ++it) {
      if (it->second.first == id) {
        sleepers_.erase(it);
        break;
      }
    }
  }
  // The event is set for both a due deadline and a cancel, so the token decides. A cancel that
  // arrives after the deadline but before the coroutine resumes also counts as interrupted.
  co_return result == Event::WaitResult::set && !token.isCancelled() ? SleepResult::elapsed
                                                                      : SleepResult::interrupted;
}

void VirtualClock::wakeDue() {
  std::vector<Event> due;
  {
    std::lock_guard lock(mutex_);
    // upper_bound includes deadlines equal to now: at 1 h + 20 s, sleepers due at 1 h + 10 s and 1
    // h + 20 s are both taken.
    auto end = sleepers_.upper_bound(monotonic_);
    for (auto it = sleepers_.begin(); it != end; ++it) due.push_back(it->second.second);
    sleepers_.erase(sleepers_.begin(), end);
  }
  // Set after the lock is released, because a woken sleepUntil locks mutex_ itself.
  for (const Event& event : due) event.set();
}

void VirtualClock::advance(Duration duration) {
  if (duration < Duration::zero()) duration = Duration::zero();
  {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
    monotonic_ += duration;
    boot_ += duration;
  }
  wakeDue();
}

void VirtualClock::advanceToNextDeadline() {
  {
    std::lock_guard lock(mutex_);
    if (sleepers_.empty()) return;
    const Duration step = sleepers_.begin()->first - monotonic_;
    // Time moves only forward; an entry that is already due is just woken.
    if (step > Duration::zero()) {
      wall_ += std::chrono::duration_cast<WallTime::duration>(step);
      monotonic_ += step;
      boot_ += step;
    }
  }
  wakeDue();
}

void VirtualClock::suspend(Duration duration) {
  if (duration < Duration::zero()) duration = Duration::zero();
  // No wakeDue here: deadlines are monotonic and that clock has not moved, so nothing can become
  // due.
  std::lock_guard lock(mutex_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
  boot_ += duration;
}

void VirtualClock::setWallTime(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

std::size_t VirtualClock::sleeperCount() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

bool VirtualClock::hasSleeperBetween(MonotonicTime from, MonotonicTime to) const {
  std::lock_guard lock(mutex_);
  // The first deadline at or after `from` is the smallest candidate, so if it lies beyond `to`, no
  // later one can fit.
  const auto first = sleepers_.lower_bound(from);
  return first != sleepers_.end() && first->first <= to;
}

std::optional<MonotonicTime> VirtualClock::nextDeadline() const {
  std::lock_guard lock(mutex_);
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first;
}

}  // namespace tolvane::exec
