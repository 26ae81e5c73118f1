/*
 * Drives the runner base class and its single retry with a scripted runner on a virtual clock, so
 * no test waits in real time. A retry test scripts the outcomes, starts the coroutine and drains
 * the ready work, then moves the clock or cancels and drains again to let it finish. Plain checks
 * of engine classes and error texts follow at the end.
 */
#include "app/Runners/workload_runner.h"

#include <gtest/gtest.h>

#include "app/Runners/fake_runner_test_support.h"
#include "app/Runners/runner_error.h"
#include "app/token_stream.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"
#include "platform/xpc/ipc_error.h"

namespace tolvane {
namespace workload_runner_test {

using namespace std::chrono_literals;
using exec::testing::drain;
using testing::okResult;
using testing::ScriptedRunner;

TaskAssignment task(const std::string& id) {
  TaskAssignment t;
  t.id = id;
  t.type = "cpu_bench";
  return t;
}

// Outcomes must be scripted before start(). When it returns, done_ is still false if the coroutine
// is waiting for the clock; otherwise result_ or error_ holds the end of the run.
class WorkloadRunnerExecutionTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  exec::VirtualClock clock_;
  exec::CancelToken token_;
  // Must be declared after io_, whose executor it takes while the members are being initialised.
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>(io_.get_executor(), EngineClass::gpu);
  std::optional<RunnerResult> result_;
  std::exception_ptr error_;
  bool done_ = false;

  void start(exec::TaskContext context = {}) {
    // self and context are parameters, not captures, so they live in the coroutine frame. The
    // closure is gone once start() returns, while the coroutine may still be suspended.
    auto body = [](WorkloadRunnerExecutionTest* self, exec::TaskContext context) -> asio::awaitable<void> {
      co_await self->runner_->prepare(task("t1"));
      self->result_ = co_await WorkloadRunnerExecution::executePrepared(*self->runner_, task("t1"), nullptr,
                                                                         self->clock_, self->token_, context);
    };
    asio::co_spawn(io_, body(this, std::move(context)), [this](std::exception_ptr e) {
      error_ = e;
      done_ = true;
    });
    drain(io_);
  }
  // Gives an empty text when nothing failed. An exception that does not derive from std::exception
  // would pass through this handler.
  std::string errorText() {
    try {
      if (error_) std::rethrow_exception(error_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(WorkloadRunnerExecutionTest, TransportFailureIsRetriedOnceAfterHalfASecond) {
  // One entry for each execute(): the first attempt throws and the retry succeeds.
  runner_->outcomes = {[]() -> RunnerResult { throw xpc::IpcError::invalidated(); }, [] { return okResult("t1"); }};
  start();
  EXPECT_FALSE(done_);
  EXPECT_EQ(runner_->teardowns, 1);
  // At 499 ms the sleep is not yet due; the single millisecond added below reaches 500 and lets
  // the retry run.
  clock_.advance(499ms);
  drain(io_);
  EXPECT_FALSE(done_);
  clock_.advance(1ms);
  drain(io_);
  ASSERT_TRUE(done_);
  EXPECT_EQ(errorText(), "");
  // One prepare comes from start() and one from the retry.
  EXPECT_EQ(runner_->prepares, 2);
  EXPECT_EQ(result_->taskId, "t1");
}

TEST(WorkloadRunnerRetriedTextTest, ARetriedAttemptNeverStreamsTheSameTextTwice) {
  struct Case {
    const char* name;
    std::vector<std::string> first;   // streamed before the service died
    std::vector<std::string> second;  // the retry, from the start of the answer
    std::string streamed;
  };
  // In the first case "Hel" and "lo, w" put 8 characters on the stream. The retry begins again
  // with "H", "ello, " and "wor", which match up to the "w", so only "or" and then "ld" are new.
  // In the fourth case "Help" differs from "Hello" at its fourth character, so nothing more is
  // passed on.
  const std::vector<Case> cases = {
      {"same answer, pieces cut elsewhere", {"Hel", "lo, w"}, {"H", "ello, ", "wor", "ld"}, "Hello, world"},
      {"died before any text", {}, {"Hello"}, "Hello"},
      {"retry stops short of what was streamed", {"Hello, world"}, {"Hello"}, "Hello, world"},
      {"retry says something else: muted from there", {"Hello"}, {"Help", " me"}, "Hello"},
      {"agrees, then strays", {"Hello"}, {"Hello", " there", "!"}, "Hello there!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    exec::VirtualClock clock;
    auto runner = std::make_shared<ScriptedRunner>(io.get_executor(), EngineClass::cpu);
    runner->texts = {c.first, c.second};
    runner->outcomes = {[]() -> RunnerResult { throw xpc::IpcError::interrupted(); }, [] { return okResult("t1"); }};
    std::string streamed;
    const auto context = TokenStream::bind(exec::TaskContext(), [&](std::string_view text) { streamed += text; });
    bool done = false;
    // Capturing by reference works here because body and the variables it uses outlive the
    // coroutine, which ends within the two drains below.
    auto body = [&]() -> asio::awaitable<void> {
      co_await runner->prepare(task("t1"));
      co_await WorkloadRunnerExecution::executePrepared(*runner, task("t1"), nullptr, clock, exec::CancelToken(),
                                                        context);
      done = true;
    };
    asio::co_spawn(io, body(), asio::detached);
    drain(io);
    clock.advance(500ms);
    drain(io);
    // asio::detached discards an exception from the coroutine, so this flag is what shows that it
    // ran to its end.
    ASSERT_TRUE(done);
    EXPECT_EQ(runner->executes, 2);
    EXPECT_EQ(streamed, c.streamed);
  }
}

TEST_F(WorkloadRunnerExecutionTest, RunnerErrorsAreNotRetried) {
  runner_->outcomes = {[]() -> RunnerResult { throw RunnerError::executionFailed("bad input"); }};
  start();
  // The clock is not moved: an error that is not retried leaves before the teardown and the wait.
  ASSERT_TRUE(done_);
  EXPECT_EQ(errorText(), "Execution failed: bad input");
  EXPECT_EQ(runner_->prepares, 1);
  EXPECT_EQ(runner_->teardowns, 0);
}

TEST_F(WorkloadRunnerExecutionTest, SecondTransportFailureIsReportedAsIs) {
  runner_->outcomes = {[]() -> RunnerResult { throw xpc::IpcError::interrupted("first"); },
                       []() -> RunnerResult { throw xpc::IpcError::interrupted("second"); }};
  start();
  clock_.advance(500ms);
  drain(io_);
  ASSERT_TRUE(done_);
  // The second execute() stands outside the try block, so its own error reaches the caller; the
  // two texts tell the attempts apart.
  EXPECT_EQ(errorText(), "second");
  EXPECT_EQ(runner_->executes, 2);
}

TEST_F(WorkloadRunnerExecutionTest, CancelDuringTheWaitEndsWithCancellation) {
  runner_->outcomes = {[]() -> RunnerResult { throw xpc::IpcError::replyInvalid(); }};
  start();
  // start() has left the coroutine in its half-second wait. The clock stays where it is, so only
  // the cancel can end that wait.
  token_.cancel();
  drain(io_);
  ASSERT_TRUE(done_);
  EXPECT_THROW(std::rethrow_exception(error_), exec::CancellationError);
  EXPECT_EQ(runner_->prepares, 1) << "no second prepare";
  EXPECT_FALSE(runner_->prepared) << "left torn down";
}

TEST(WorkloadRunnerTest, DefaultCancelLeavesTheRunnerIdle) {
  asio::io_context io;
  auto runner = std::make_shared<ScriptedRunner>(io.get_executor(), EngineClass::cpu);
  // Starts at a value the runner does not have, so the check below cannot pass on the initial
  // value.
  EngineClass engine = EngineClass::ane;
  auto body = [&]() -> asio::awaitable<void> {
    co_await runner->prepare(task("t"));
    co_await runner->cancel("t");
    engine = co_await runner->engineClass();
  };
  asio::co_spawn(io, body(), asio::detached);
  drain(io);
  EXPECT_FALSE(runner->prepared);
  EXPECT_EQ(engine, EngineClass::cpu);
}

TEST(EngineClassTest, RawValuesAndCapacities) {
  EXPECT_EQ(engineClassFromRaw("gpu"), EngineClass::gpu);
  EXPECT_EQ(engineClassFromRaw("videoToolbox"), EngineClass::videoToolbox);
  // Raw values are matched with their case, and an unknown or empty text gives no class rather
  // than a default.
  EXPECT_EQ(engineClassFromRaw("GPU"), std::nullopt);
  EXPECT_EQ(engineClassFromRaw(""), std::nullopt);
  EXPECT_EQ(rawValue(EngineClass::ane), "ane");
  EXPECT_EQ(engineCapacity(EngineClass::cpu), 4);
  EXPECT_EQ(engineCapacity(EngineClass::gpu), 1);
}

TEST(RunnerErrorTest, Descriptions) {
  // EXPECT_STREQ compares the characters; EXPECT_EQ on what() would compare pointers.
  EXPECT_STREQ(RunnerError::unsupportedCodec("vp9").what(), "Unsupported codec: vp9");
  EXPECT_STREQ(RunnerError::modelLoadFailed("x").what(), "Model load failed: x");
  EXPECT_STREQ(RunnerError::notPrepared().what(), "Runner not prepared");
  EXPECT_STREQ(RunnerError::cancelled().what(), "Task cancelled");
}

}  // namespace workload_runner_test
}  // namespace tolvane
