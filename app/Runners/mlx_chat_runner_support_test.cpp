/*
 * Checks the sizing and clamping rules at their boundaries, the mapping from worker timings to
 * metric names, and the poll loop. The loop runs on a virtual clock and a hand-driven io_context,
 * so no test waits in real time. The fixture scripts the answers in `replies_` and logs each
 * cursor asked for in `asked_` and each chunk handed over in `received_`. A test queues replies,
 * calls start(), then moves time with tick().
 */
#include "app/Runners/mlx_chat_runner_support.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/Security/phase_telemetry.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace mlx_chat_runner_support_test {

using namespace std::chrono_literals;

TEST(MLXChatRunnerSupportTest, BatchRowsByPhysicalMemory) {
  constexpr std::int64_t GiB = std::int64_t{1} << 30;
  // Each limit is tried at the exact size and one byte below it: 16 GiB - 1 still gives 1 row,
  // while 16 GiB gives 2.
  const struct {
    std::int64_t bytes;
    std::int64_t rows;
  } cases[] = {{8 * GiB, 1},      {16 * GiB - 1, 1}, {16 * GiB, 2}, {24 * GiB - 1, 2},
               {24 * GiB, 4},     {48 * GiB - 1, 4}, {48 * GiB, 8}, {512 * GiB, 8}};
  for (const auto& c : cases) EXPECT_EQ(MLXChatRunnerSupport::batchMaxRows(c.bytes), c.rows) << c.bytes;
}

TEST(MLXChatRunnerSupportTest, ResidentIdleMetric) {
  // 3599 is the largest value that passes through unchanged; absent, 3600 and a whole day all meet
  // at 3600.
  const struct {
    std::optional<std::int64_t> requested;
    std::int64_t recorded;
  } cases[] = {{std::nullopt, 3600}, {86'400, 3600}, {3600, 3600}, {3599, 3599}, {0, 0}, {-5, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(MLXChatRunnerSupport::residentIdleMetric(c.requested), c.recorded) << c.requested.value_or(-999);
}

// A fresh collector for each call keeps values of an earlier recording out of the map, so
// whole-map comparisons also prove that nothing extra was recorded.
std::map<std::string, std::int64_t> recorded(const XPCMLXLLMResponse& response, std::optional<std::int64_t> idle) {
  PhaseTimingCollector collector;
  const exec::TaskContext context = exec::TaskContext().with(collector.sink());
  MLXChatRunnerSupport::recordWorkerMetrics(context, response, idle);
  return collector.values();
}

TEST(MLXChatRunnerSupportTest, WorkerMetricsMapping) {
  XPCMLXLLMResponse response;
  // The initializer is positional, so the distinct numbers reveal any two fields that get swapped
  // on the way to their names.
  response.timings = XPCMLXLLMTimings{11, 22, 33, 44, 55, true, 4, 275};
  EXPECT_EQ(recorded(response, 120), (std::map<std::string, std::int64_t>{{"worker_materialize_ms", 11},
                                                                          {"worker_load_ms", 22},
                                                                          {"worker_first_token_ms", 33},
                                                                          {"worker_decode_ms", 44},
                                                                          {"worker_decode_tokens", 55},
                                                                          {"worker_resident_hit", 1},
                                                                          {"worker_batch_rows_max", 4},
                                                                          {"worker_batch_rows_avg_pct", 275},
                                                                          {"worker_resident_idle_s", 120}}));

  response.timings = XPCMLXLLMTimings{1, 2, 3, 4, 5, false, std::nullopt, std::nullopt};
  const auto withoutRows = recorded(response, std::nullopt);
  // An absent row count must leave no entry at all, not an entry of 0.
  EXPECT_EQ(withoutRows.count("worker_batch_rows_max"), 0u);
  EXPECT_EQ(withoutRows.count("worker_batch_rows_avg_pct"), 0u);
  EXPECT_EQ(withoutRows.at("worker_resident_hit"), 0);
  EXPECT_EQ(withoutRows.at("worker_resident_idle_s"), 3600);

  // Only the native first-token time when the worker sent no timings.
  response.timings.reset();
  response.nativeFirstTokenMs = 412;
  EXPECT_EQ(recorded(response, 60), (std::map<std::string, std::int64_t>{{"worker_first_token_ms", 412}}));
  // With neither timings nor a native time nothing is recorded, not even the idle metric, although
  // 60 was requested.
  response.nativeFirstTokenMs.reset();
  EXPECT_TRUE(recorded(response, 60).empty());

  // Values past a day are clamped by the telemetry.
  response.timings = XPCMLXLLMTimings{1, 2, 3, 100'000'000, 5, false, std::nullopt, std::nullopt};
  // A day is 86'400'000 ms, so the 100'000'000 ms given here lies past the bound.
  EXPECT_EQ(recorded(response, 1).at("worker_decode_ms"), PhaseTelemetry::kMaximumValue);
}

// The poll loop on the virtual clock, with the service's answers scripted as
// the reply bytes it would send.
class MLXChatTextPollingTest : public ::testing::Test {
 protected:
  void start() {
    // Logs the cursor before looking for a reply, so a question that gets no answer is counted
    // too.
    auto ask = [this](std::int64_t after) -> asio::awaitable<std::optional<XPCExecutionText>> {
      asked_.push_back(after);
      std::optional<XPCExecutionText> answer;
      if (!replies_.empty()) {
        const std::string reply = replies_.front();
        replies_.pop_front();
        // Decoding happens here, against the cursor just asked for, so a malformed or backward
        // reply is already no value when the loop sees it.
        answer = XPCExecutionText::accept(reply, after);
      }
      co_return answer;
    };
    auto sink = [this](std::string_view text) { received_.emplace_back(text); };
    asio::co_spawn(io_, MLXChatRunnerSupport::pollText(ask, sink, clock_, token_, replied_), [this](std::exception_ptr e) {
      finished_ = true;
      // An exception from the loop is thrown again out of io_.poll(), where it fails the test
      // instead of vanishing.
      if (e) std::rethrow_exception(e);
    });
    // Runs the coroutine up to its first sleep; no question has been asked when start() returns.
    io_.poll();
  }
  // One tick is one poll interval, hence at most one question.
  void tick(int times = 1) {
    for (int i = 0; i < times; ++i) {
      clock_.advance(100ms);
      // An io_context that ran out of work stays stopped, and poll() would run nothing until it is
      // restarted.
      io_.restart();
      io_.poll();
    }
  }
  static std::string reply(std::int64_t next, const std::string& text) { return XPCExecutionText{next, text}.encode(); }

  asio::io_context io_;
  exec::VirtualClock clock_;
  exec::CancelToken token_;
  exec::CancelToken replied_;
  std::deque<std::string> replies_;
  std::vector<std::int64_t> asked_;
  std::vector<std::string> received_;
  bool finished_ = false;
};

TEST_F(MLXChatTextPollingTest, CursorAdvancesAndEachChunkArrivesOnceInOrder) {
  // The cursor goes 0, 5, 5, 5, 5, 11: the second, third and fourth replies leave it at 5, and
  // only the fifth moves it on.
  replies_ = {reply(5, "Hello"), reply(5, ""), "not json", reply(3, "lo"), reply(11, " world")};
  start();
  EXPECT_TRUE(asked_.empty());  // the first question waits one interval
  tick(5);
  // The empty chunk and the undecodable reply leave the cursor; an answer
  // behind the cursor is dropped and the same text is asked for again.
  EXPECT_EQ(asked_, (std::vector<std::int64_t>{0, 5, 5, 5, 5}));
  EXPECT_EQ(received_, (std::vector<std::string>{"Hello", " world"}));
  tick();
  EXPECT_EQ(asked_.back(), 11);
  token_.cancel();
  io_.restart();
  io_.poll();
  EXPECT_TRUE(finished_);
}

TEST_F(MLXChatTextPollingTest, AnOversizeChunkIsCutAtACharacterAndTheCursorMovesOn) {
  // One byte below the cap, so the three-byte character appended next would end two bytes past it.
  const std::string big(XPCExecutionText::kMaxTextBytes - 1, 'a');
  replies_ = {reply(70'000, big + "\xE2\x82\xAC"), reply(70'005, "tail")};
  start();
  tick(2);
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[0], big);  // the euro sign would cross the cap
  EXPECT_EQ(received_[1], "tail");
  // The second question starts at 70'000, the reply's own `next`, and not at the length of the
  // shortened text.
  EXPECT_EQ(asked_, (std::vector<std::int64_t>{0, 70'000}));
  token_.cancel();
  io_.restart();
  io_.poll();
}

TEST_F(MLXChatTextPollingTest, CancellationStopsTheLoopWithoutAnotherQuestion) {
  replies_ = {reply(1, "x")};
  start();
  // Cancelled during the first pause, with `replied_` untouched, so neither the loop nor the final
  // question runs and the queued reply stays unused.
  token_.cancel();
  io_.restart();
  io_.poll();
  tick(3);
  EXPECT_TRUE(finished_);
  EXPECT_TRUE(asked_.empty());
}

// Once the reply is in, the text written since the last poll is asked for at
// once, under the same rules: an answer behind the cursor is dropped.
TEST_F(MLXChatTextPollingTest, TheReplyDrainsTheLastStretchOnce) {
  const struct {
    const char* name;
    std::deque<std::string> replies;
    std::vector<std::string> received;
  } cases[] = {
      {"new text", {reply(5, "Hello"), reply(11, " world")}, {"Hello", " world"}},
      {"nothing new", {reply(5, "Hello"), reply(5, "")}, {"Hello"}},
      {"behind the cursor", {reply(5, "Hello"), reply(3, "lo")}, {"Hello"}},
      {"no answer", {reply(5, "Hello")}, {"Hello"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replies_ = c.replies;
    asked_.clear();
    received_.clear();
    finished_ = false;
    // A cancelled token stays cancelled, so each case needs new ones before start() copies them
    // into the loop.
    token_ = exec::CancelToken();
    replied_ = exec::CancelToken();
    io_.restart();
    start();
    tick();
    // `replied_` goes first, so that it is already set when the end of `token_` takes the loop to
    // its last check.
    replied_.cancel();
    token_.cancel();
    io_.restart();
    io_.poll();
    EXPECT_TRUE(finished_);
    // Every case asks exactly twice, once from the tick and once from the drain, even when the
    // drain finds no answer.
    EXPECT_EQ(asked_, (std::vector<std::int64_t>{0, 5}));
    EXPECT_EQ(received_, c.received);
  }
}

}  // namespace mlx_chat_runner_support_test
}  // namespace tolvane
