/*
 * Runs the manifest deadline against a fake operation on a virtual clock, so both sides of the
 * race move only when a test advances time. start() spawns the bounded call and lets it run as far
 * as it can, advance() moves the clock and lets the woken coroutines finish, and the result is
 * read from a shared Outcome. Checking the number of sleepers left on the clock shows that the
 * losing side was really cancelled.
 */
#include "app/Security/manifest_fetch_deadline.h"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace manifest_fetch_deadline_test {

using namespace std::chrono_literals;
using Kind = ManifestFetchDeadline::Failure::Kind;

// Filled in by the spawned coroutine and shared with the test. Once done is true, one of the other
// three tells how the call ended.
struct Outcome {
  bool done = false;
  std::optional<int> value;
  std::optional<Kind> failure;
  std::string otherError;
};

// An operation that answers 7 after `needs` of virtual time, or throws when `fails`.
asio::awaitable<int> operation(std::shared_ptr<exec::VirtualClock> clock, exec::Duration needs, bool fails,
                               exec::CancelToken token, std::shared_ptr<int> started) {
  // Counted before the first suspension, so 0 proves that the operation was never begun.
  ++*started;
  co_await exec::sleepOrThrow(*clock, needs, token);
  if (fails) throw std::runtime_error("operation failed");
  co_return 7;
}

class ManifestFetchDeadlineTest : public ::testing::Test {
 protected:
  std::shared_ptr<Outcome> start(exec::Duration timeout, exec::Duration needs, bool fails = false) {
    auto out = std::make_shared<Outcome>();
    asio::co_spawn(io_, run(clock_, timeout, needs, fails, out, started_), asio::detached);
    exec::testing::drain(io_);
    return out;
  }
  // Static, with shared pointers taken by value: the coroutine's frame keeps what it uses alive
  // and does not depend on the fixture.
  static asio::awaitable<void> run(std::shared_ptr<exec::VirtualClock> clock, exec::Duration timeout, exec::Duration needs,
                                   bool fails, std::shared_ptr<Outcome> out, std::shared_ptr<int> started) {
    // Named locals, not temporaries of the co_await expression (GCC 12 may destroy those twice).
    auto op = [clock, needs, fails, started](exec::CancelToken& token) {
      // The lambda is no coroutine itself; the arguments are copied into the frame of operation(),
      // which therefore does not need the captures later.
      return operation(clock, needs, fails, token, started);
    };
    try {
      auto bounded = ManifestFetchDeadline::run(clock, timeout, exec::CancelToken(), std::move(op));
      out->value = co_await std::move(bounded);
    } catch (const ManifestFetchDeadline::Failure& f) {
      out->failure = f.kind();
    } catch (const std::exception& e) {
      out->otherError = e.what();
    }
    out->done = true;
  }
  void advance(exec::Duration d) {
    clock_->advance(d);
    exec::testing::drain(io_);
  }

  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  std::shared_ptr<int> started_ = std::make_shared<int>(0);
};

TEST_F(ManifestFetchDeadlineTest, InvalidTimeoutFailsWithoutRunningTheOperation) {
  // Both ends of the range: zero and below, half a second over the 10 s limit, and the extreme
  // values of the type.
  for (exec::Duration timeout : {exec::Duration::zero(), exec::Duration(-1s), exec::Duration(10500ms),
                                 exec::Duration::max(), exec::Duration::min()}) {
    SCOPED_TRACE(timeout.count());
    auto out = start(timeout, 1s);
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->failure, Kind::invalidTimeout);
  }
  EXPECT_EQ(*started_, 0);
}

TEST_F(ManifestFetchDeadlineTest, TenSecondsIsAccepted) {
  // The limit itself is allowed; the operation ends 1 s before the timer would.
  auto out = start(10s, 9s);
  advance(9s);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->value, 7);
}

TEST_F(ManifestFetchDeadlineTest, FastOperationAnswersItsValue) {
  auto out = start(5s, 1s);
  advance(999ms);
  EXPECT_FALSE(out->done);
  advance(1ms);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->value, 7);
  EXPECT_EQ(clock_->sleeperCount(), 0u);  // the timer was cancelled
}

TEST_F(ManifestFetchDeadlineTest, SlowOperationTimesOutAtTheTimeout) {
  auto out = start(5s, 60s);
  // One millisecond short of 5 s nothing may be decided yet.
  advance(4999ms);
  EXPECT_FALSE(out->done);
  advance(1ms);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->failure, Kind::timedOut);
  EXPECT_EQ(clock_->sleeperCount(), 0u);  // the operation was cancelled
}

TEST_F(ManifestFetchDeadlineTest, OperationErrorBeforeTheTimeoutIsThrownAsItself) {
  auto out = start(5s, 1s, /*fails=*/true);
  advance(1s);
  ASSERT_TRUE(out->done);
  EXPECT_FALSE(out->failure);
  EXPECT_EQ(out->otherError, "operation failed");
}

}  // namespace manifest_fetch_deadline_test
}  // namespace tolvane
