/*
 * Exercises the progress poller and the text query over a real connection on a socket pair, with a
 * virtual clock so that intervals and deadlines pass only when a test moves time. Scripted answers
 * are queued on the test thread and used up by the service's handler, which also logs the
 * questions it receives. The fixture runs the poller on an io_context thread of its own and
 * gathers its reports under a mutex, and a test steps it one interval at a time. The last test
 * needs no connection and checks which progress answers are accepted.
 */
#include "app/Execution/xpc_generation_support.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <deque>
#include <mutex>
#include <thread>

#include "platform/exec/run_until_complete.h"
#include "platform/exec/virtual_clock.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace xpc_generation_support_test {

using namespace std::chrono_literals;

// A service on the other end of a socket pair that answers progress and text
// questions from a script; an empty script entry answers without data.
class ScriptedService {
 public:
  ScriptedService() {
    int sockets[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    // The handler reaches the mutex, the script and the log through `this`, so the connection has
    // to be invalidated before they are destroyed.
    service_ = xpc::Connection::openService(
        posix::UniqueFd(sockets[0]), 5, [this](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
          std::optional<std::string> answer;
          {
            // Logging the question and taking its answer happen under one lock, so the nth
            // question logged gets the nth scripted entry. The scope closes before the reply is
            // sent, so the lock is not held during the send.
            std::lock_guard lock(mutex_);
            asked_.push_back(method + " " + args.fields.dump());
            // Once the script has run out, `answer` stays empty and the question gets the same
            // reply as a scripted nullopt: a message without a blob.
            if (!script_.empty()) {
              answer = std::move(script_.front());
              script_.pop_front();
            }
          }
          xpc::Message message;
          // The JSON text travels as the bytes of the first blob, not as a message field.
          if (answer) message.blobs.emplace_back(answer->begin(), answer->end());
          reply.reply(std::move(message));
        });
    client = xpc::Connection::openClient(posix::UniqueFd(sockets[1]), 5);
  }
  ~ScriptedService() {
    client->invalidate();
    service_->invalidate();
  }
  void answer(std::optional<std::string> reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
  }
  // Returns a copy, so a test can inspect the log without holding the lock that the handler needs.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::shared_ptr<xpc::Connection> client;

 private:
  std::mutex mutex_;
  std::deque<std::optional<std::string>> script_;
  std::vector<std::string> asked_;
  std::shared_ptr<xpc::Connection> service_;
};

// The poller, its describe function and its report callback run on `runner_`, while the test
// thread moves the clock and reads the results. The work guard keeps `run()` from returning while
// nothing is spawned yet.
class XPCGenerationSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { io_.run(); });
  }
  // The order matters. The token is cancelled before the clock moves, so a poller woken by the
  // advance finds it cancelled and ends instead of asking again. Dropping the work guard then lets
  // `run()` return, without which the join would wait forever.
  void TearDown() override {
    token_.cancel();
    clock_.advance(1h);
    work_.reset();
    runner_.join();
  }
  void startPolling() {
    asio::co_spawn(
        io_,
        XPCGenerationSupport::pollProgress(
            service_.client, "T-1",
            [](const XPCExecutionProgress& p) {
              // Zero of zero is an accepted answer, so the division needs its guard: 0.0 / 0.0
              // would be NaN, which never compares equal to itself. One of four gives 0.25.
              return std::pair{p.total == 0 ? 0.0 : double(p.done) / double(p.total), p.stage};
            },
            [this](double fraction, std::optional<std::string> message) {
              // Runs on the runner thread while the test thread may be in `reports()`, hence the
              // lock.
              std::lock_guard lock(mutex_);
              reports_.emplace_back(fraction, message.value_or(""));
            },
            clock_, token_),
        asio::detached);
  }
  // Waits (in real time, bounded) until the poller sleeps its interval.
  void waitUntilPollerSleeps() {
    // Tries up to 5000 times, 1 ms apart, so a stuck poller fails the test after some five
    // seconds. Requiring a deadline exactly one interval ahead tells the poller's own sleep from a
    // question's 30-second deadline.
    for (int i = 0; i < 5000; ++i) {
      if (clock_.nextDeadline() == clock_.monotonicNow() + XPCGenerationSupport::kProgressInterval) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << "the poller never went back to sleep";
  }
  // The first wait makes sure the sleep is registered before time moves, since a sleep begun after
  // the advance would need another one. The second returns when the poller sleeps again, by which
  // time the answer has been handled and any report delivered. One tick is therefore one question.
  void tick() {
    waitUntilPollerSleeps();
    clock_.advance(XPCGenerationSupport::kProgressInterval);
    waitUntilPollerSleeps();
  }
  std::vector<std::pair<double, std::string>> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  exec::VirtualClock clock_;
  exec::CancelToken token_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  ScriptedService service_;
  std::mutex mutex_;
  std::vector<std::pair<double, std::string>> reports_;
};

// Of the six answers, the first reports 0.25 and the second repeats it. The third is refused and
// the fourth carries nothing. The fifth equals the last reported answer, so it stays silent too,
// which shows that the two failures did not clear what is remembered. The sixth reports 0.5.
TEST_F(XPCGenerationSupportTest, ReportsOnlyChangesAndIgnoresRefusedAnswers) {
  service_.answer(R"({"stage":"denoise","done":1,"total":4})");
  service_.answer(R"({"stage":"denoise","done":1,"total":4})");
  service_.answer(R"({"stage":"Denoise","done":2,"total":4})");  // refused: capital letter
  service_.answer(std::nullopt);                                  // no data
  service_.answer(R"({"stage":"denoise","done":1,"total":4})");
  service_.answer(R"({"stage":"denoise","done":2,"total":4})");
  startPolling();
  for (int i = 0; i < 6; ++i) tick();
  const auto got = reports();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair{0.25, std::string("denoise")}));
  EXPECT_EQ(got[1], (std::pair{0.5, std::string("denoise")}));
  const auto asked = service_.asked();
  // Six questions for two reports: a refused or missing answer does not end the polling.
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[0], R"(executionProgress:reply: {"taskID":"T-1"})");
}

TEST_F(XPCGenerationSupportTest, FirstQuestionComesAfterOneIntervalAndCancelDuringSleepAsksNoMore) {
  startPolling();
  waitUntilPollerSleeps();
  clock_.advance(XPCGenerationSupport::kProgressInterval - 1ns);
  // Real time for the runner thread to send a question it should not send. A slow machine could
  // hide such a question but cannot make a correct poller fail.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(service_.asked().empty());
  token_.cancel();
  clock_.advance(1h);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(service_.asked().empty());
}

// The cursor goes from 0 to 2 to 3, and the last answer offers 1 to a caller already at 3.
TEST(XPCGenerationSupportTextTest, AnOversizedPieceIsCutAndTheCursorStillAdvances) {
  ScriptedService service;
  exec::VirtualClock clock;
  asio::io_context io;
  const std::string oversized(XPCExecutionText::kMaxTextBytes + 10, 'w');
  service.answer(XPCExecutionText{2, oversized}.encode());
  service.answer(XPCExecutionText{3, "tail"}.encode());
  service.answer(R"({"next":1,"text":"back"})");  // a cursor going backwards is refused
  // Nothing advances this clock, so the query's deadline cannot pass and the result depends on the
  // answer alone.
  auto first = exec::runUntilComplete(io, XPCGenerationSupport::queryText(service.client, "T-1", 0, clock));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->next, 2);
  // The ten bytes over the limit are dropped while `next` is still 2, so the following question
  // moves past them.
  EXPECT_EQ(first->text, oversized.substr(0, XPCExecutionText::kMaxTextBytes));
  auto second = exec::runUntilComplete(io, XPCGenerationSupport::queryText(service.client, "T-1", first->next, clock));
  EXPECT_EQ(second, (XPCExecutionText{3, "tail"}));
  EXPECT_EQ(exec::runUntilComplete(io, XPCGenerationSupport::queryText(service.client, "T-1", 3, clock)), std::nullopt);
  const auto asked = service.asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], R"(executionText:after:reply: {"after":0,"taskID":"T-1"})");
  EXPECT_EQ(asked[1], R"(executionText:after:reply: {"after":2,"taskID":"T-1"})");
}

TEST(XPCGenerationSupportTextTest, AServiceThatNeverAnswersIsNoNewsAfterTheDeadline) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  // Keeping the handles means the question stays open because nobody replies, not because its
  // handle was destroyed.
  std::vector<xpc::ReplyHandle> held;  // answered only when the test ends
  std::mutex heldMutex;
  auto silent = xpc::Connection::openService(posix::UniqueFd(sockets[0]), 5,
                                             [&](const std::string&, xpc::Message, xpc::ReplyHandle reply) {
                                               std::lock_guard lock(heldMutex);
                                               held.push_back(std::move(reply));
                                             });
  auto client = xpc::Connection::openClient(posix::UniqueFd(sockets[1]), 5);
  exec::VirtualClock clock;
  asio::io_context io;
  // Time moves only once something sleeps on the clock, because an advance made before the
  // deadline is registered would not count towards it. The thread is declared after the clock it
  // refers to, so it is joined before the clock is destroyed.
  std::jthread timekeeper([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (clock.sleeperCount() > 0) clock.advance(XPCGenerationSupport::kQueryDeadline);
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(exec::runUntilComplete(io, XPCGenerationSupport::queryText(client, "T-1", 0, clock)), std::nullopt);
  timekeeper.request_stop();
  client->invalidate();
  silent->invalidate();
}

TEST(XPCGenerationSupportAcceptTest, ProgressAnswerBoundaries) {
  const std::string body = R"({"stage":"a","done":0,"total":0)";
  // `body` is 31 bytes and lacks its closing brace, so 224 spaces and the brace make 256. JSON
  // ignores the padding, which leaves length as the only difference from the 257-byte case with
  // one space more.
  const std::string stage256 = body + std::string(256 - body.size() - 1, ' ') + "}";
  ASSERT_EQ(stage256.size(), 256u);
  struct Case {
    std::string name, reply;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"exactly 256 bytes", stage256, true},
      {"257 bytes", body + std::string(256 - body.size(), ' ') + "}", false},
      {"lower case and underscores, zero of zero", R"({"stage":"load_model","done":0,"total":0})", true},
      {"digit", R"({"stage":"step2","done":0,"total":1})", false},
      {"space", R"({"stage":"a b","done":0,"total":1})", false},
      {"empty stage", R"({"stage":"","done":0,"total":1})", false},
      {"33 letters", R"({"stage":")" + std::string(33, 'a') + R"(","done":0,"total":1})", false},
      {"32 letters", R"({"stage":")" + std::string(32, 'a') + R"(","done":0,"total":1})", true},
      {"done above total", R"({"stage":"a","done":5,"total":4})", false},
      {"total 10001", R"({"stage":"a","done":0,"total":10001})", false},
      {"total 10000", R"({"stage":"a","done":0,"total":10000})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(XPCExecutionProgress::accept(c.reply).has_value(), c.accepted) << c.name;
}

}  // namespace xpc_generation_support_test
}  // namespace tolvane
