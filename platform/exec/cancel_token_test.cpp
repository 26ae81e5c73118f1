/*
 * Checks how cancellation spreads: between copies of a token, from parent to child, across threads
 * and into a pending Asio timer. Most cases can assert straight after cancel(), because the
 * callbacks run inside that call. The Asio case also has to run the context, since there the
 * callback only posts the emission.
 */
#include "platform/exec/cancel_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/exec/cancellation_error.h"

namespace tolvane::exec {
namespace {

TEST(CancelTokenTest, CancelRunsEachCallbackOnceAndIsSharedByCopies) {
  CancelToken token;
  CancelToken copy = token;
  int calls = 0;
  auto registration = token.onCancel([&] { ++calls; });
  EXPECT_FALSE(copy.isCancelled());
  copy.cancel();
  // The stop source accepts one stop request; this second one runs no callback, so calls stays at
  // 1.
  copy.cancel();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(token.checkCancellation(), CancellationError);
}

TEST(CancelTokenTest, RegistrationAfterCancelRunsAtOnce) {
  CancelToken token;
  token.cancel();
  bool ran = false;
  auto registration = token.onCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(CancelTokenTest, DestroyedRegistrationIsNotCalled) {
  CancelToken token;
  bool ran = false;
  { auto registration = token.onCancel([&] { ran = true; }); }
  // The registration's scope has ended, so its stop callback is already removed when the token is
  // cancelled.
  token.cancel();
  EXPECT_FALSE(ran);
  EXPECT_NO_THROW(CancelToken().checkCancellation());
}

TEST(CancelTokenTest, ChildFollowsParentButNotTheOtherWay) {
  CancelToken parent;
  CancelToken first = parent.child();
  CancelToken second = parent.child();
  CancelToken grandchild = second.child();
  first.cancel();
  EXPECT_FALSE(parent.isCancelled());
  EXPECT_FALSE(second.isCancelled());
  // Reaches grandchild in two steps within this call: second's link stops second's source, whose
  // own callback then stops grandchild's.
  parent.cancel();
  EXPECT_TRUE(second.isCancelled());
  EXPECT_TRUE(grandchild.isCancelled());
}

TEST(CancelTokenTest, ChildOfCancelledParentStartsCancelled) {
  CancelToken parent;
  parent.cancel();
  EXPECT_TRUE(parent.child().isCancelled());
}

TEST(CancelTokenTest, CancelFromAnotherThreadWakesWaiter) {
  CancelToken token;
  std::atomic<bool> seen{false};
  auto registration = token.onCancel([&] { seen = true; });
  // The callback runs on the new thread inside cancel(), so once join() returns, seen is already
  // set.
  std::thread([token] { token.cancel(); }).join();
  EXPECT_TRUE(seen);
}

TEST(CancelTokenTest, AsioBindingAbortsPendingOperation) {
  asio::io_context io;
  CancelToken token;
  CancelToken::AsioBinding binding(token, io.get_executor());
  asio::steady_timer timer(io, std::chrono::hours(1));
  boost::system::error_code result;
  bool completed = false;
  timer.async_wait(asio::bind_cancellation_slot(binding.slot(), [&](boost::system::error_code ec) {
    result = ec;
    completed = true;
  }));
  std::thread canceller([token] { token.cancel(); });
  // Joining before run() means the emission is already queued. The run then cancels the one-hour
  // timer, its handler gets operation_aborted, and run() returns for lack of work.
  canceller.join();
  io.run();
  EXPECT_TRUE(completed);
  EXPECT_EQ(result, asio::error::operation_aborted);
}

}  // namespace
}  // namespace tolvane::exec
