#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/exec/clock.h"
#include "platform/exec/event.h"

namespace tolvane::exec {

// A clock for tests: time stands still until the test moves it, and sleepers
// wake when it passes their deadline, in deadline order, without real waiting.
class VirtualClock final : public Clock {
 public:
  // Starts at `wallStart` (default 2026-01-01T00:00:00Z) with monotonic and
  // boot time at one hour since boot.
  explicit VirtualClock(WallTime wallStart = defaultWallStart());

  static WallTime defaultWallStart();

  WallTime wallNow() const override;
  MonotonicTime monotonicNow() const override;
  BootTime bootNow() const override;
  asio::awaitable<SleepResult> sleepUntil(MonotonicTime deadline, CancelToken token) override;

  // Moves all three clocks forward and wakes every sleeper that is now due.
  void advance(Duration duration);
  // Moves time to the earliest pending deadline (nothing when none is pending).
  void advanceToNextDeadline();
  // The machine sleeps: wall and boot time move, monotonic time stands still.
  void suspend(Duration duration);
  // The wall clock jumps (a user or NTP set it); the other clocks stay.
  void setWallTime(WallTime wall);

  [[nodiscard]] std::size_t sleeperCount() const;
  [[nodiscard]] std::optional<MonotonicTime> nextDeadline() const;
  // Whether someone sleeps until a deadline in [from, to]: lets a test wait
  // until a loop has gone to sleep before it moves time.
  [[nodiscard]] bool hasSleeperBetween(MonotonicTime from, MonotonicTime to) const;

 private:
  void wakeDue();

  mutable std::mutex mutex_;
  WallTime wall_;
  MonotonicTime monotonic_;
  BootTime boot_;
  std::uint64_t nextId_ = 0;
  std::multimap<MonotonicTime, std::pair<std::uint64_t, Event>> sleepers_;
};

}  // namespace tolvane::exec
