/*
 * Exercises race by spawning it on an io_context that the test thread drives, mostly with sleeps
 * on a virtual clock. A typical test starts the race, drains the context until both sides are
 * suspended, then advances the clock or cancels something and drains again before it checks the
 * outcome. Sides report through pointers or references to the test's locals, so what a loser saw
 * can be checked even though the race drops its value.
 */
#include "platform/exec/race.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/exec/run_until_complete.h"
#include "platform/exec/sleep.h"
#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane::exec {
namespace {

using namespace std::chrono_literals;

class RaceTest : public ::testing::Test {
 protected:
  // A side that sleeps `d` on the virtual clock and yields `value`, or reports
  // how it was interrupted.
  auto sleeper(Duration d, std::string value, std::optional<SleepResult>* seen = nullptr) {
    // The coroutine reads these captures after it resumes, so the closure must outlive it; race
    // provides for that by keeping the factories in its shared state.
    return [this, d, value, seen](const CancelToken& token) -> asio::awaitable<std::string> {
      SleepResult r = co_await sleep(clock, d, token);
      if (seen) *seen = r;
      // An interrupted side yields a value instead of throwing, so it can still win a race whose
      // token was cancelled.
      co_return r == SleepResult::elapsed ? value : "interrupted";
    };
  }

  // The completion handler writes through these references, so both must outlive the operation. On
  // failure its value argument is only a placeholder, and `result` stays empty.
  template <class T>
  void start(asio::awaitable<T> operation, std::optional<T>& result, std::exception_ptr& error) {
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result = std::move(value);
    });
    testing::drain(io);
  }

  // Sleepers resume on `io`, so the drain is needed before a test looks at what the new time
  // brought about.
  void advance(Duration d) {
    clock.advance(d);
    testing::drain(io);
  }

  asio::io_context io;
  VirtualClock clock;
  CancelToken token;
};

TEST_F(RaceTest, FirstToFinishWinsAndTheOtherIsCancelled) {
  for (int winner : {0, 1}) {
    SCOPED_TRACE(winner);
    std::optional<SleepResult> loserSaw;
    // With winner 0 the sides sleep 1s and 5s, with winner 1 they sleep 5s and 1s; advancing by 1s
    // therefore completes just the intended winner.
    const Duration a = winner == 0 ? 1s : 5s;
    const Duration b = winner == 0 ? 5s : 1s;
    using Outcome = std::variant<std::string, std::string>;
    std::optional<Outcome> result;
    std::exception_ptr error;
    start(race(token, sleeper(a, "a", winner == 1 ? &loserSaw : nullptr),
               sleeper(b, "b", winner == 0 ? &loserSaw : nullptr)),
          result, error);
    advance(1s);
    ASSERT_TRUE(result);
    // Both alternatives are strings, so only the index tells which side delivered.
    EXPECT_EQ(result->index(), static_cast<std::size_t>(winner));
    EXPECT_EQ(winner == 0 ? std::get<0>(*result) : std::get<1>(*result), winner == 0 ? "a" : "b");
    EXPECT_EQ(loserSaw, SleepResult::interrupted);
    EXPECT_EQ(clock.sleeperCount(), 0u);
    // The race cancels child tokens, never the caller's. The second round depends on this: with a
    // cancelled token both of its sleeps would end at once as interrupted.
    EXPECT_FALSE(token.isCancelled());
  }
}

TEST_F(RaceTest, ErrorOfTheFirstSideIsRethrown) {
  std::optional<SleepResult> loserSaw;
  // The throw leaves runRaceSide before it can deliver a value, so the error reaches the race
  // through the completion handler given to co_spawn.
  auto failing = [this](const CancelToken& t) -> asio::awaitable<int> {
    co_await sleep(clock, 1s, t);
    throw std::runtime_error("runner failed");
  };
  std::optional<std::variant<int, std::string>> result;
  std::exception_ptr error;
  start(race(token, failing, sleeper(10s, "timeout", &loserSaw)), result, error);
  advance(1s);
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);
  EXPECT_EQ(loserSaw, SleepResult::interrupted);
}

TEST_F(RaceTest, ReturnsWithoutWaitingForALoserThatIgnoresCancellation) {
  // The stubborn side refers to these locals while it is suspended, so the test lets it finish
  // before they go out of scope.
  Event release;
  bool loserFinished = false;
  auto stubborn = [&](const CancelToken&) -> asio::awaitable<void> {
    // Deaf to Asio cancellation too.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await release.wait();
    loserFinished = true;
  };
  std::optional<std::variant<std::monostate, std::string>> result;
  std::exception_ptr error;
  start(race(token, stubborn, sleeper(30s, "timeout")), result, error);
  advance(30s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->index(), 1u);
  // The result is already there while side 0 still waits for `release`, which shows that the race
  // did not wait for it.
  EXPECT_FALSE(loserFinished);
  release.set();  // the late finish is dropped
  testing::drain(io);
  EXPECT_TRUE(loserFinished);
  EXPECT_EQ(result->index(), 1u);
}

TEST_F(RaceTest, CancellingTheTokenCancelsBothSides) {
  std::optional<SleepResult> sawA, sawB;
  std::optional<std::variant<std::string, std::string>> result;
  std::exception_ptr error;
  start(race(token, sleeper(10s, "a", &sawA), sleeper(20s, "b", &sawB)), result, error);
  token.cancel();
  testing::drain(io);
  ASSERT_TRUE(result);
  EXPECT_EQ(sawA, SleepResult::interrupted);
  EXPECT_EQ(sawB, SleepResult::interrupted);
  // Both sides yield the same text and either may deliver first, so the check does not depend on
  // the index.
  EXPECT_EQ(std::visit([](const std::string& s) { return s; }, *result), "interrupted");
}

TEST_F(RaceTest, AsioCancellationOfTheCallerCancelsBothSidesAndThrows) {
  std::optional<SleepResult> sawA, sawB;
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool finished = false;
  asio::co_spawn(io, race(token, sleeper(10s, "a", &sawA), sleeper(20s, "b", &sawB)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto) {
                   error = e;
                   finished = true;
                 }));
  // This lets the race reach the wait on its event, so that the signal interrupts that wait.
  testing::drain(io);
  signal.emit(asio::cancellation_type::terminal);
  testing::drain(io);
  ASSERT_TRUE(finished);
  EXPECT_THROW(std::rethrow_exception(error), CancellationError);
  // The sides are still interrupted in good order after the race has thrown, because they share
  // ownership of its state.
  EXPECT_EQ(sawA, SleepResult::interrupted);
  EXPECT_EQ(sawB, SleepResult::interrupted);
}

TEST_F(RaceTest, ReadyMadeAwaitablesLoserIsAbortedThroughAsio) {
  SystemClock realClock;
  auto fast = [&]() -> asio::awaitable<int> { co_return 7; };
  // The loser has no token to cancel; only Asio cancellation can stop it.
  auto slow = [&]() -> asio::awaitable<SleepResult> { co_return co_await sleep(realClock, 1h, CancelToken()); };
  auto result = runUntilComplete(io, race(fast(), slow()));
  ASSERT_EQ(result.index(), 0u);
  EXPECT_EQ(std::get<0>(result), 7);
  // runUntilComplete stops once the race is over, perhaps before the loser has unwound. The loser
  // refers to the local `realClock`, so it has to end here.
  io.restart();
  io.run();  // returns only once the aborted hour-long sleep is gone
}

}  // namespace
}  // namespace tolvane::exec
