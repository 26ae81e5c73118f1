#include "compute-service/LanguageModel/fair_step_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::lm {
namespace {

void waitForWaiters(const FairStepLock& lock, std::size_t n) {
  while (lock.waitingCount() != n) std::this_thread::yield();
}

TEST(FairStepLockTest, ReleaseWithoutWaitersFreesTheLock) {
  FairStepLock lock;
  ASSERT_TRUE(lock.acquire());
  lock.release();
  ASSERT_TRUE(lock.acquire());  // would block forever if still held
  lock.release();
}

// Rows A, B, C step in turn; D asks while B steps and goes after the rows
// already waiting (C, A) and before B's next step.
TEST(FairStepLockTest, RowsStepInTurnAndLateJoinerQueuesBehindWaiters) {
  FairStepLock lock;
  std::mutex orderLock;
  std::string order;
  std::atomic<int> live{0};
  std::vector<std::thread> threads;
  std::atomic<bool> dStarted{false};

  std::function<void(char, int)> row = [&](char name, int steps) {
    for (int i = 0; i < steps; ++i) {
      ASSERT_TRUE(lock.acquire());
      // Everyone else still running is queued before this step ends, so the
      // order depends only on the lock.
      waitForWaiters(lock, static_cast<std::size_t>(live.load() - 1));
      {
        std::lock_guard guard(orderLock);
        order += name;
      }
      if (name == 'B' && !dStarted.exchange(true)) {
        ++live;
        threads.emplace_back(row, 'D', 2);
        waitForWaiters(lock, static_cast<std::size_t>(live.load() - 1));
      }
      if (i + 1 == steps) --live;
      lock.release();
    }
  };

  ASSERT_TRUE(lock.acquire());
  live = 3;
  threads.emplace_back(row, 'A', 3);
  waitForWaiters(lock, 1);
  threads.emplace_back(row, 'B', 3);
  waitForWaiters(lock, 2);
  threads.emplace_back(row, 'C', 3);
  waitForWaiters(lock, 3);
  lock.release();
  while (!dStarted.load() || live.load() != 0) std::this_thread::yield();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, "ABCADBCADBC");
}

TEST(FairStepLockTest, CancelledWaiterLeavesTheQueueAtOnce) {
  FairStepLock lock;
  ASSERT_TRUE(lock.acquire());
  std::stop_source cancel;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = lock.acquire(cancel.get_token()) ? 1 : 0; });
  waitForWaiters(lock, 1);
  cancel.request_stop();
  waiter.join();  // returns while the lock is still held
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(lock.waitingCount(), 0u);
  lock.release();
  ASSERT_TRUE(lock.acquire());
  lock.release();
}

TEST(FairStepLockTest, StepHoldReleasesOnFailure) {
  FairStepLock lock;
  try {
    StepHold hold(lock);
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  StepHold again(lock);  // would block forever if the failed step kept it
  EXPECT_EQ(lock.waitingCount(), 0u);
}

TEST(FairStepLockTest, StepHoldThrowsWhenCancelledBeforeItsTurn) {
  FairStepLock lock;
  std::stop_source cancel;
  cancel.request_stop();
  StepHold free(lock, cancel.get_token());  // a free lock is taken even so
  EXPECT_THROW(StepHold(lock, cancel.get_token()), exec::CancellationError);
  EXPECT_EQ(lock.waitingCount(), 0u);
}

// Rows whose step a batched pass already ran go together on the release,
// side by side; the next turn (D, whose step is not done) waits until they
// are all through. A ready row that asks while a turn is held goes at once.
TEST(FairStepLockTest, ReadyRowsGoTogetherAndTheNextTurnWaitsForThem) {
  using Hold = FairStepLock::Hold;
  FairStepLock lock;
  std::atomic<bool> stepped{false};
  const std::function<bool()> ready = [&] { return stepped.load(); };
  const std::function<bool()> notReady = [] { return false; };
  ASSERT_TRUE(lock.acquire());
  const std::function<bool()> always = [] { return true; };
  const Hold beside = lock.acquireStep({}, always);
  EXPECT_EQ(beside, Hold::ready);
  lock.release(beside);

  std::atomic<int> inside{0}, through{0};
  std::atomic<bool> bothInside{false}, turnEarly{false};
  const auto readyRow = [&] {
    const Hold hold = lock.acquireStep({}, ready);
    EXPECT_EQ(hold, Hold::ready);
    ++inside;
    // Serial hand-offs would never have both rows in at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (inside.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (inside.load() == 2) bothInside = true;
    ++through;
    lock.release(hold);
  };
  std::vector<std::thread> threads;
  threads.emplace_back(readyRow);
  waitForWaiters(lock, 1);
  threads.emplace_back(readyRow);
  waitForWaiters(lock, 2);
  threads.emplace_back([&] {
    const Hold hold = lock.acquireStep({}, notReady);
    EXPECT_EQ(hold, Hold::turn);
    if (through.load() != 2) turnEarly = true;
    lock.release(hold);
  });
  waitForWaiters(lock, 3);
  stepped = true;
  lock.release();
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(bothInside.load());
  EXPECT_FALSE(turnEarly.load());
  EXPECT_EQ(lock.waitingCount(), 0u);
  ASSERT_TRUE(lock.acquire());  // free again
  lock.release();
}

// A row whose step is done and whose next step is queued already goes
// beside the holder and holds nothing: the next turn (D) comes while that row
// is still taking its step, and its release leaves the lock as it was.
TEST(FairStepLockTest, ARowWhoseNextStepIsQueuedHoldsNobodyUp) {
  using Hold = FairStepLock::Hold;
  using State = FairStepLock::StepState;
  FairStepLock lock;
  std::atomic<bool> stepped{false}, turnCame{false}, aheadBeforeTurn{false};
  const FairStepLock::StepCheck ahead = [&] { return stepped.load() ? State::ahead : State::due; };
  const FairStepLock::StepCheck due = [] { return State::due; };
  EXPECT_EQ(lock.acquireStep({}, FairStepLock::StepCheck([] { return State::ahead; })), Hold::ahead);  // free lock
  ASSERT_TRUE(lock.acquire());
  std::thread aheadRow([&] {
    const Hold hold = lock.acquireStep({}, ahead);
    EXPECT_EQ(hold, Hold::ahead);
    // Still inside its step: the turn must come without waiting for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!turnCame.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    aheadBeforeTurn = turnCame.load();
    lock.release(hold);
  });
  waitForWaiters(lock, 1);
  std::thread dueRow([&] {
    const Hold hold = lock.acquireStep({}, due);
    EXPECT_EQ(hold, Hold::turn);
    turnCame = true;
    lock.release(hold);
  });
  waitForWaiters(lock, 2);
  stepped = true;
  lock.release();
  aheadRow.join();
  dueRow.join();
  EXPECT_TRUE(aheadBeforeTurn.load());
  EXPECT_EQ(lock.waitingCount(), 0u);
  ASSERT_TRUE(lock.acquire());  // free again
  // An ahead row asking while the turn is held goes at once.
  EXPECT_EQ(lock.acquireStep({}, ahead), Hold::ahead);
  lock.release();
}

TEST(BatchRowCounterTest, NeverBelowZero) {
  BatchRowCounter rows;
  rows.decrement();
  EXPECT_EQ(rows.count(), 0);
  rows.increment();
  rows.increment();
  rows.decrement();
  EXPECT_EQ(rows.count(), 1);
}

}  // namespace
}  // namespace tolvane::lm
