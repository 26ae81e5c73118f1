#include "platform/exec/on_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <functional>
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

  // Runs `body` as the caller to its end. Returns only once the caller has
  // resumed: its context keeps work while a job runs.
  static void runCaller(std::function<asio::awaitable<void>()> body) {
    asio::io_context io;
    asio::co_spawn(callerExecutor(io), std::move(body), asio::detached);
    io.run();
  }

  // What the awaited job threw.
  template <class Result>
  static asio::awaitable<std::string> failureOf(asio::awaitable<Result> running) {
    try {
      co_await std::move(running);
    } catch (const std::runtime_error& error) {
      co_return error.what();
    }
    co_return "";
  }

  asio::thread_pool pool_{1};
};

TEST_P(OnPoolTest, TheCallerResumesWithTheResultAndTheWorkAlreadyGone) {
  const std::thread::id caller = std::this_thread::get_id();
  int result = 0;
  long heldAtResume = -1;
  std::thread::id ranOn;
  auto held = std::make_shared<int>(6);
  std::weak_ptr<int> watch = held;
  runCaller([&]() -> asio::awaitable<void> {
    // Named, not temporaries of the co_await expression (GCC 12 may destroy
    // those twice).
    auto work = [held = std::move(held), &ranOn] {
      ranOn = std::this_thread::get_id();
      return *held * 7;
    };
    asio::awaitable<int> running = onPool(pool_.get_executor(), std::move(work));
    result = co_await std::move(running);
    heldAtResume = watch.use_count();
  });
  EXPECT_EQ(result, 42);
  EXPECT_NE(ranOn, caller);
  EXPECT_EQ(heldAtResume, 0) << "the work's captures outlived its result";
}

TEST_P(OnPoolTest, AJobRunForItsEffectHasRunWhenTheCallerResumes) {
  std::thread::id ranOn;
  bool ranBeforeResume = false;
  runCaller([&]() -> asio::awaitable<void> {
    auto effect = [&ranOn] { ranOn = std::this_thread::get_id(); };
    asio::awaitable<void> running = onPool(pool_.get_executor(), std::move(effect));
    co_await std::move(running);
    ranBeforeResume = ranOn != std::thread::id();
  });
  EXPECT_TRUE(ranBeforeResume);
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST_P(OnPoolTest, TheJobsExceptionComesBackToTheCaller) {
  std::string ofValue;
  std::string ofEffect;
  runCaller([&]() -> asio::awaitable<void> {
    const auto value = []() -> int { throw std::runtime_error("no such file"); };
    asio::awaitable<std::string> failedValue = failureOf(onPool(pool_.get_executor(), value));
    ofValue = co_await std::move(failedValue);
    const auto effect = [] { throw std::runtime_error("the model cannot be freed"); };
    asio::awaitable<std::string> failedEffect = failureOf(onPool(pool_.get_executor(), effect));
    ofEffect = co_await std::move(failedEffect);
  });
  EXPECT_EQ(ofValue, "no such file");
  EXPECT_EQ(ofEffect, "the model cannot be freed");
}

// The caller ends its context the moment it has the result, while the pool
// goes on with other callers: nothing of an ended context may be touched on
// the pool afterwards (its counted work or a strand's last reference, ended
// there, would reach into it; the sanitized build reports that).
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
