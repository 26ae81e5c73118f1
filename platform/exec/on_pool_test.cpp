#include "platform/exec/on_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/exec/actor.h"

namespace tolvane::exec {
namespace {

struct Caller {
  const char* name;
  bool onStrand;
};

void PrintTo(const Caller& caller, std::ostream* out) { *out << caller.name; }

class OnPoolTest : public ::testing::TestWithParam<Caller> {
 protected:
  static asio::any_io_executor callerExecutor(asio::io_context& io) {
    const asio::any_io_executor plain = io.get_executor();
    return GetParam().onStrand ? asio::any_io_executor(asio::make_strand(plain)) : plain;
  }
};

TEST_P(OnPoolTest, TheCallerResumesWithTheResultAndTheWorkAlreadyGone) {
  asio::thread_pool pool(1);
  const std::thread::id caller = std::this_thread::get_id();
  int result = 0;
  long heldAtResume = -1;
  std::thread::id ranOn;
  asio::io_context io;
  auto held = std::make_shared<int>(6);
  std::weak_ptr<int> watch = held;
  asio::co_spawn(
      callerExecutor(io),
      [&]() -> asio::awaitable<void> {
        // Named, not temporaries of the co_await expression (GCC 12 may
        // destroy those twice).
        auto work = [held = std::move(held), &ranOn] {
          ranOn = std::this_thread::get_id();
          return *held * 7;
        };
        asio::awaitable<int> running = onPool(pool.get_executor(), std::move(work));
        result = co_await std::move(running);
        heldAtResume = watch.use_count();
      },
      asio::detached);
  // Returns only once the caller has resumed: its context keeps work while
  // the job runs.
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_NE(ranOn, caller);
  EXPECT_EQ(heldAtResume, 0) << "the work's captures outlived its result";
}

TEST_P(OnPoolTest, TheJobsExceptionComesBackToTheCaller) {
  asio::thread_pool pool(1);
  std::string caught;
  asio::io_context io;
  asio::co_spawn(
      callerExecutor(io),
      [&]() -> asio::awaitable<void> {
        try {
          const auto failing = []() -> int { throw std::runtime_error("no such file"); };
          asio::awaitable<int> running = onPool(pool.get_executor(), failing);
          co_await std::move(running);
        } catch (const std::runtime_error& error) {
          caught = error.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(caught, "no such file");
}

TEST_P(OnPoolTest, AJobRunForItsEffectComesBackWhenItHasRunOrFailed) {
  asio::thread_pool pool(1);
  std::thread::id ranOn;
  bool ranBeforeResume = false;
  std::string caught;
  asio::io_context io;
  asio::co_spawn(
      callerExecutor(io),
      [&]() -> asio::awaitable<void> {
        auto effect = [&ranOn] { ranOn = std::this_thread::get_id(); };
        asio::awaitable<void> running = onPool(pool.get_executor(), std::move(effect));
        co_await std::move(running);
        ranBeforeResume = ranOn != std::thread::id();
        try {
          const auto failing = [] { throw std::runtime_error("the model cannot be freed"); };
          asio::awaitable<void> failed = onPool(pool.get_executor(), failing);
          co_await std::move(failed);
        } catch (const std::runtime_error& error) {
          caught = error.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(ranBeforeResume);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_EQ(caught, "the model cannot be freed");
}

// The caller ends its context the moment it has the result, while the pool
// goes on with other callers: nothing of an ended context may be touched on
// the pool afterwards (a strand's last reference, ended there, would reach
// into it; the sanitized build reports that).
TEST_P(OnPoolTest, ACallerMayEndItsContextAsSoonAsItHasTheResult) {
  asio::thread_pool pool(2);
  int sum = 0;
  for (int round = 0; round < 2000; ++round) {
    auto io = std::make_unique<asio::io_context>();
    bool done = false;
    asio::co_spawn(
        callerExecutor(*io),
        [&, round]() -> asio::awaitable<void> {
          auto work = [round] { return round; };
          asio::awaitable<int> running = onPool(pool.get_executor(), std::move(work));
          sum += co_await std::move(running);
          done = true;
        },
        asio::detached);
    while (!done) io->run_one();
    io.reset();
  }
  pool.join();
  EXPECT_EQ(sum, 1999 * 2000 / 2);
}

INSTANTIATE_TEST_SUITE_P(Callers, OnPoolTest,
                         ::testing::Values(Caller{"OnAStrand", true}, Caller{"OnTheContext", false}),
                         [](const ::testing::TestParamInfo<Caller>& info) { return info.param.name; });

}  // namespace
}  // namespace tolvane::exec
