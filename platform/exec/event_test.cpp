/*
 * Exercises the ways a wait on an Event can end: set, deadline, Asio cancellation, refusal of a
 * second waiter, and destruction of its context. Tests that need a wait already suspended spawn it
 * and drain the context first, which runs the coroutine up to its timer.
 */
#include "platform/exec/event.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/exec/run_until_complete.h"
#include "platform/exec/io_test_support.h"

namespace tolvane::exec {
namespace {

using namespace std::chrono_literals;
using Result = Event::WaitResult;

TEST(EventTest, SetBeforeWaitIsNotLost) {
  asio::io_context io;
  Event event;
  event.set();
  EXPECT_EQ(runUntilComplete(io, event.wait()), Result::set);
  EXPECT_TRUE(event.isSet());
}

TEST(EventTest, SetFromAnotherThreadWakesWaiter) {
  asio::io_context io;
  Event event;
  std::thread setter;
  auto waiter = [&]() -> asio::awaitable<Result> {
    // Started just before the wait, so set() may land on either side of it: an early one is found
    // as the flag, a late one cancels the timer. Both give Result::set.
    setter = std::thread([event] { event.set(); });
    co_return co_await event.wait();
  };
  EXPECT_EQ(runUntilComplete(io, waiter()), Result::set);
  setter.join();
}

TEST(EventTest, DeadlineEndsTheWait) {
  asio::io_context io;
  Event event;
  EXPECT_EQ(runUntilComplete(io, event.wait(std::chrono::steady_clock::now() + 1ms)), Result::deadline);
  EXPECT_FALSE(event.isSet());
}

TEST(EventTest, SecondConcurrentWaiterIsRefused) {
  asio::io_context io;
  Event event;
  asio::co_spawn(io, event.wait(), asio::detached);
  testing::drain(io);
  // The first wait still owns the registered timer, so the second finds a live waiter and throws.
  EXPECT_THROW(runUntilComplete(io, event.wait()), std::logic_error);
  event.set();
  // set() only posts the timer's cancellation; this drain lets the first wait resume and finish.
  testing::drain(io);
}

TEST(EventTest, AsioCancellationAbortsTheWait) {
  asio::io_context io;
  Event event;
  asio::cancellation_signal signal;
  std::optional<Result> result;
  asio::co_spawn(io, event.wait(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, Result r) {
                   result = r;
                 }));
  testing::drain(io);
  EXPECT_FALSE(result);
  // The slot passes the cancellation to the suspended timer wait. It ends with an error while the
  // event is unset, which wait() reports as aborted.
  signal.emit(asio::cancellation_type::terminal);
  testing::drain(io);
  EXPECT_EQ(result, Result::aborted);
}

// A wait still suspended when its io_context goes away leaves nothing of the
// context behind in the event: setting or dropping the event afterwards
// touches no destroyed timer (the sanitizers saw this at fixture teardown).
TEST(EventTest, OutlivesTheContextOfAWaitThatNeverEnded) {
  Event event;
  {
    asio::io_context io;
    asio::co_spawn(io, event.wait(), asio::detached);
    testing::drain(io);
  }
  // The context destroyed the coroutine and with it the timer, so the event's weak pointer has
  // expired and set() posts nothing; it just stores the flag.
  event.set();
  EXPECT_TRUE(event.isSet());
  asio::io_context next;
  EXPECT_EQ(runUntilComplete(next, event.wait()), Result::set);
}

}  // namespace
}  // namespace tolvane::exec
