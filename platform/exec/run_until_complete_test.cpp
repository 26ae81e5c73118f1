#include "platform/exec/run_until_complete.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace tolvane::exec {
namespace {

// An answer handed back from another thread, which holds work on the
// caller's context a little longer, as an executor of another context does
// after it dispatches a completion.
asio::awaitable<int> answeredFromAnotherThread(std::atomic<bool>* released, std::thread* other) {
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(int)>(
      [released, other, executor](auto handler) {
        *other = std::thread([released, executor, handler = std::move(handler)]() mutable {
          auto work = asio::make_work_guard(executor);
          asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(42); });
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          *released = true;
          work.reset();
        });
      },
      asio::use_awaitable);
}

TEST(RunToEndTest, ReturnsOnlyOnceNoOtherThreadHoldsWorkOnTheContext) {
  std::atomic<bool> released{false};
  std::thread other;
  {
    asio::io_context io;
    EXPECT_EQ(runToEnd(io, answeredFromAnotherThread(&released, &other)), 42);
    EXPECT_TRUE(released) << "the context could be destroyed under the other thread's work";
    other.join();
    released = false;
    EXPECT_EQ(runToEnd(io, answeredFromAnotherThread(&released, &other)), 42) << "the context is usable again";
    EXPECT_TRUE(released);
    other.join();
  }
}

}  // namespace
}  // namespace tolvane::exec
