/*
 * Checks that a holder resumes its caller exactly once, first with calls in a fixed order and then
 * with threads racing for it, both on a bare holder and around a real connection's pending call.
 * The callbacks do nothing but count, so a second resume shows up as a total above one and a lost
 * one as zero.
 */
#include "app/Execution/xpc_reply_once.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>

#include "platform/xpc/connection.h"

namespace tolvane {
namespace xpc_reply_once_test {

// Atomic because the callbacks run on whichever thread wins, outside the holder's lock.
struct Resumes {
  std::atomic<int> values{0};
  std::atomic<int> errors{0};
  int total() const { return values + errors; }
};

// Both callbacks keep a reference to `r`, so it must outlive the holder; the tests declare it
// first.
std::unique_ptr<XPCReplyOnce<int>> throwingHolder(Resumes& r) {
  return std::make_unique<XPCReplyOnce<int>>([&r](int) { ++r.values; }, [&r](std::exception_ptr) { ++r.errors; });
}

TEST(XPCReplyOnceTest, OnlyTheFirstResumeCounts) {
  {
    Resumes r;
    auto holder = throwingHolder(r);
    EXPECT_TRUE(holder->resume(1));
    EXPECT_FALSE(holder->resume(2));
    EXPECT_FALSE(holder->resumeThrowing(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(r.values, 1);
    EXPECT_EQ(r.errors, 0);
  }
  {
    Resumes r;
    auto holder = throwingHolder(r);
    EXPECT_TRUE(holder->resumeThrowing(std::make_exception_ptr(std::runtime_error("first"))));
    EXPECT_FALSE(holder->resume(1));
    EXPECT_EQ(r.total(), 1);
    EXPECT_EQ(r.errors, 1);
  }
}

// The refused error leaves the value callback in place, so the later `resume(3)` still gets
// through.
TEST(XPCReplyOnceTest, PlainHolderIgnoresErrorsAndStaysArmed) {
  Resumes r;
  XPCReplyOnce<int> holder([&r](int) { ++r.values; });
  EXPECT_FALSE(holder.resumeThrowing(std::make_exception_ptr(std::runtime_error("no error path"))));
  EXPECT_TRUE(holder.resume(3));
  EXPECT_EQ(r.values, 1);
}

TEST(XPCReplyOnceTest, RacingResumersResumeExactlyOnce) {
  for (int round = 0; round < 2000; ++round) {
    Resumes r;
    auto holder = throwingHolder(r);
    // Releases the three threads together so that their calls overlap as much as possible; the
    // many rounds vary who wins.
    std::barrier start(3);
    std::jthread reply([&] { start.arrive_and_wait(); holder->resume(1); });
    std::jthread invalidated([&] {
      start.arrive_and_wait();
      holder->resumeThrowing(std::make_exception_ptr(xpc::IpcError::invalidated()));
    });
    std::jthread cancelled([&] {
      start.arrive_and_wait();
      holder->resumeThrowing(std::make_exception_ptr(std::runtime_error("cancelled")));
    });
    reply.join();
    invalidated.join();
    cancelled.join();
    // Which callback ran depends on the winner, so only the sum is fixed. It is read after all
    // three joins, when no call is still under way.
    ASSERT_EQ(r.total(), 1) << "round " << round;
  }
}

// The same race on a real connection: the reply block, the invalidation
// that fails the pending call, and a cancellation all reach one holder.
TEST(XPCReplyOnceTest, ReplyInvalidationAndCancelOnARealConnectionResumeOnce) {
  for (int round = 0; round < 200; ++round) {
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    auto service = xpc::Connection::openService(posix::UniqueFd(sockets[0]), 11,
                                                [](const std::string&, xpc::Message, xpc::ReplyHandle reply) {
                                                  xpc::Message answer;
                                                  answer.fields["ok"] = true;
                                                  reply.reply(std::move(answer));
                                                });
    auto client = xpc::Connection::openClient(posix::UniqueFd(sockets[1]), 11);
    Resumes r;
    auto holder = throwingHolder(r);
    auto pending = client->call("ping");
    std::barrier start(3);
    std::jthread reply([&] {
      start.arrive_and_wait();
      try {
        // `get()` throws if the call failed, so this one thread brings either the reply or the
        // invalidation's error to the holder.
        pending.get();
        holder->resume(1);
      } catch (...) {
        holder->resumeThrowing(std::current_exception());
      }
    });
    std::jthread invalidate([&] {
      start.arrive_and_wait();
      // Does not touch the holder itself: it fails the pending call, and the error surfaces in the
      // reply thread's `get()`.
      client->invalidate();
    });
    std::jthread cancel([&] {
      start.arrive_and_wait();
      holder->resumeThrowing(std::make_exception_ptr(std::runtime_error("cancelled")));
    });
    reply.join();
    invalidate.join();
    cancel.join();
    ASSERT_EQ(r.total(), 1) << "round " << round;
    service->invalidate();
  }
}

}  // namespace xpc_reply_once_test
}  // namespace tolvane
