/*
 * Drives the row decoder with scripted token ids and checks the text, the streamed pieces, the
 * counters and the stop reason. The fixture owns the lock, the row counter, the clock and the stop
 * source that a request refers to, and decode() builds a fresh iterator and request around them.
 * Most cases run on the test's own thread; the cancellation case decodes on a second thread while
 * the test holds the step lock. Expected texts follow from joining the entries of kPieces that the
 * ids select.
 */
#include "compute-service/LanguageModel/batch_row_decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "compute-service/LanguageModel/scripted_runtime.h"
#include "app/Execution/chat_tool_calls.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/virtual_clock.h"

#include <nlohmann/json.hpp>

namespace tolvane::lm {
namespace {

using testing::PassThroughToolCalls;
using testing::PieceTokenizer;
using testing::ScriptedIterator;

// Token ids index these pieces; 0 is the unknown token, 1 the EOS token.
const std::vector<std::string> kPieces{"<unk>", "</s>", "he", "llo E", "N", "D and more", "Hi\n", "\nBye", "x", "<|end|>", "Sure<tool_call>{\"name\": \"f\", ", "\"arguments\": \"{\\\"a\\\": 1}\"}</tool_call>"};

struct BatchRowDecoderTest : ::testing::Test {
  PieceTokenizer tokenizer{kPieces};
  ModelConfiguration configuration;
  FairStepLock stepLock;
  BatchRowCounter rows;
  BatchRow row;
  exec::VirtualClock clock;
  std::vector<std::string> streamed;
  std::stop_source cancel;
  // A factory rather than an object, because each request takes ownership of its processor; a test
  // may replace it before decoding.
  std::function<std::unique_ptr<ToolCallProcessor>()> toolCalls = [] {
    return std::make_unique<PassThroughToolCalls>();
  };

  // Settings such as configuration, rows and toolCalls must be changed before the call, which
  // reads them while building the request. Streamed pieces add up over several calls in one test,
  // as nothing here clears them.
  RowOutcome decode(std::vector<TokenID> tokens, std::optional<std::int64_t> max,
                    std::vector<std::string> stopSequences = {}) {
    row.iterator = std::make_unique<ScriptedIterator>(std::move(tokens), max);
    return decodeBatchRow(RowDecodeRequest{row, tokenizer, configuration, rowStopTokenIDs(tokenizer, configuration),
                                           toolCalls(), std::move(stopSequences),
                                           stepLock, rows, clock, [this](const std::string& s) { streamed.push_back(s); },
                                           cancel.get_token()});
  }

  std::string joinedStream() const {
    std::string all;
    for (const std::string& s : streamed) all += s;
    return all;
  }
};

// The end token is the first step: it is sampled and stamped, but not counted as a completion
// token, and token 8 is never asked for.
TEST_F(BatchRowDecoderTest, FirstTokenIsAStopToken) {
  const RowOutcome out = decode({1, 8}, 10);
  EXPECT_EQ(out.firstTokenAt, clock.wallNow());
  EXPECT_EQ(out.completionTokens, 0);
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(out.stopReason, StopReason::stop);
  EXPECT_EQ(out.rowsSamples, 1);
  EXPECT_TRUE(streamed.empty());
}

// Token 0 stops without configuration. Token 9 stops only once its piece is listed as an extra EOS
// string, which rowStopTokenIDs turns into an id.
TEST_F(BatchRowDecoderTest, UnknownAndExtraEosTokensStop) {
  EXPECT_EQ(decode({8, 0, 8}, 10).text, "x");
  configuration.extraEOSTokens = {"<|end|>"};
  const RowOutcome out = decode({8, 9, 8}, 10);
  EXPECT_EQ(out.text, "x");
  EXPECT_EQ(out.completionTokens, 1);
}

TEST_F(BatchRowDecoderTest, MaximumReachedCountsEveryStep) {
  const RowOutcome out = decode({8, 8, 8, 8, 8}, 3);
  // Three steps give a token each; the fourth gives none and finds the maximum reached, so it adds
  // a sample but no completion token.
  EXPECT_EQ(out.rowsSamples, 4);
  EXPECT_EQ(out.completionTokens, 3);
  EXPECT_EQ(out.stopReason, StopReason::length);
  EXPECT_EQ(out.text, "xxx");
  EXPECT_EQ(joinedStream(), "xxx");
  // Alone in the batch (the counter reads 0): one row per step.
  EXPECT_EQ(out.rowsMax, 1);
  EXPECT_EQ(out.rowsSum, out.rowsSamples);
}

// With a maximum of 5 the script ends after one token; without a maximum there is no limit that
// could explain the end. Both count as stopping early.
TEST_F(BatchRowDecoderTest, IteratorEndingEarlyFails) {
  EXPECT_THROW(decode({8}, 5), ProducerCancelled);
  EXPECT_THROW(decode({8}, std::nullopt), ProducerCancelled);
}

TEST_F(BatchRowDecoderTest, StopSequenceSplitAcrossPieces) {
  const RowOutcome out = decode({6, 7, 8}, 10, {"\n\n"});
  EXPECT_EQ(out.text, "Hi");
  EXPECT_TRUE(out.matchedStopSequence);
  EXPECT_EQ(joinedStream(), "Hi");
  // The first newline could begin the stop sequence, so it must not be streamed before the next
  // piece settles the matter.
  for (const std::string& s : streamed) EXPECT_EQ(s.find('\n'), std::string::npos);
}

TEST_F(BatchRowDecoderTest, ModelStopStringCutsTheText) {
  configuration.stopStrings = std::set<std::string>{"END"};
  const RowOutcome out = decode({2, 3, 4, 5, 8}, 10);
  EXPECT_EQ(out.text, "hello ");
  EXPECT_EQ(out.stopReason, StopReason::stop);
  // The pieces join to "hello END and more". The fourth token counts because the counter is set
  // before the filter sees the text; token 8 is never reached.
  EXPECT_EQ(out.completionTokens, 4);
  EXPECT_EQ(joinedStream(), "hello ");
}

TEST_F(BatchRowDecoderTest, HeldBackTextIsFlushedAtTheEnd) {
  configuration.stopStrings = std::set<std::string>{"END"};
  // "EN" could still become "END", so the filter holds it until the limit of 3 ends the row and
  // finish() releases it as ordinary text.
  const RowOutcome out = decode({2, 3, 4}, 3);
  EXPECT_EQ(out.text, "hello EN");
  EXPECT_EQ(joinedStream(), "hello EN");
}

// A detokenizer that keeps its newest piece back until another token comes,
// as a real one keeps an unfinished character; finish() hands it over.
class HoldingDetokenizer final : public StreamingDetokenizer {
 public:
  explicit HoldingDetokenizer(const std::vector<std::string>& pieces) : pieces_(pieces) {}
  // The previous piece becomes ready only now: after "he" next() has nothing, after "llo E" it
  // gives "he", and finish() then gives "llo E".
  void append(TokenID token) override {
    ready_ += held_;
    held_ = pieces_.at(static_cast<std::size_t>(token));
  }
  std::optional<std::string> next() override {
    if (ready_.empty()) return std::nullopt;
    return std::exchange(ready_, {});
  }
  // Ready text comes before the held piece, which keeps token order, and both are emptied so a
  // second call returns nothing.
  std::string finish() override { return std::exchange(ready_, {}) + std::exchange(held_, {}); }

 private:
  // A reference, so the vector must outlive the detokenizer; kPieces lives for the whole program.
  const std::vector<std::string>& pieces_;
  std::string ready_;
  std::string held_;
};

struct HoldingTokenizer final : Tokenizer {
  std::optional<TokenID> unknownTokenID() const override { return 0; }
  std::optional<TokenID> eosTokenID() const override { return 1; }
  // Knows no token strings, so the stop set here comes from the configuration's EOS ids and id 1
  // alone.
  std::optional<TokenID> tokenID(std::string_view) const override { return std::nullopt; }
  std::unique_ptr<StreamingDetokenizer> makeDetokenizer() const override {
    return std::make_unique<HoldingDetokenizer>(kPieces);
  }
};

// The detokenizer's held tail belongs to the answer and to the stream, on
// every way the generation ends; a stop string completed by the tail still cuts.
TEST_F(BatchRowDecoderTest, TheDetokenizersHeldTailIsFlushedAtTheEnd) {
  const HoldingTokenizer holding;
  // In the fourth case "D and more" is still held when the limit of 4 ends the loop; finish()
  // completes "END", which cuts the text to "hello " and turns the reason from length to stop. In
  // the fifth the tail "llo E" ends in a mere prefix, so the "E" is given back and the reason
  // stays length.
  const struct {
    const char* name;
    std::vector<TokenID> tokens;
    std::optional<std::int64_t> max;
    std::optional<std::set<std::string>> stopStrings;
    std::string text;
    StopReason reason;
  } cases[] = {
      {"end token", {2, 3, 1}, 10, std::nullopt, "hello E", StopReason::stop},
      {"unknown token", {8, 2, 0}, 10, std::nullopt, "xhe", StopReason::stop},
      {"token limit", {8, 8, 2, 8}, 3, std::nullopt, "xxhe", StopReason::length},
      {"tail completes a stop string", {2, 3, 4, 5}, 4, std::set<std::string>{"END"}, "hello ", StopReason::stop},
      {"tail is a stop-string prefix", {2, 3}, 2, std::set<std::string>{"END"}, "hello E", StopReason::length},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's vector outlives a case, so the previous stream must go before the next
    // comparison.
    streamed.clear();
    configuration.stopStrings = c.stopStrings;
    row.iterator = std::make_unique<ScriptedIterator>(c.tokens, c.max);
    const RowOutcome out = decodeBatchRow(RowDecodeRequest{
        row, holding, configuration, rowStopTokenIDs(holding, configuration), toolCalls(), {}, stepLock, rows, clock,
        [this](const std::string& s) { streamed.push_back(s); }, cancel.get_token()});
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(joinedStream(), c.text);
    EXPECT_EQ(out.stopReason, c.reason);
  }
}

TEST_F(BatchRowDecoderTest, ToolCallMarkupBecomesCallRecords) {
  toolCalls = makeJsonToolCallProcessor;
  // The call's markup is split over the two tokens, so the processor has to join them before it
  // can parse the JSON; only "Sure" in front of it is visible text.
  const RowOutcome out = decode({10, 11}, 2);
  EXPECT_EQ(out.text, "Sure");
  EXPECT_EQ(joinedStream(), "Sure");
  ASSERT_EQ(out.toolCalls.size(), 1u);
  // The expected id is "call_", the first 24 characters of the given id without its dashes, and
  // "_0" for this single call.
  const nlohmann::json calls = openAIToolCalls(out.toolCalls, "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  EXPECT_EQ(calls.dump(),
            R"([{"function":{"arguments":"{\"a\":1}","name":"f"},"id":"call_aaaaaaaabbbbccccddddeeee_0","type":"function"}])");
}

TEST_F(BatchRowDecoderTest, CountsRowsDecodingDuringEachStep) {
  rows.increment();
  rows.increment();
  rows.increment();
  const RowOutcome out = decode({8, 8}, 2);
  EXPECT_EQ(out.rowsMax, 3);
  // Two tokens and the ending step make three samples of 3 rows each, so the sum is 9.
  EXPECT_EQ(out.rowsSum, 9);
}

// The holder keeps the lock throughout: a row that leaves within the deadline
// left on its cancellation, not on a release.
TEST_F(BatchRowDecoderTest, CancelWhileWaitingForTheLock) {
  ASSERT_TRUE(stepLock.acquire());  // another row is stepping
  std::exception_ptr failure;
  std::promise<void> left;
  std::future<void> leaving = left.get_future();
  std::thread waiting([&] {
    try {
      decode({8, 8}, 2);
    } catch (...) {
      failure = std::current_exception();
    }
    // Set however decode() ends, so the wait below tells only that the thread left; the stored
    // exception tells why.
    left.set_value();
  });
  while (stepLock.waitingCount() != 1) std::this_thread::yield();
  // Requested only once the row is counted as waiting, so the stop reaches it at the lock and not
  // at the check before its first step.
  cancel.request_stop();
  const bool leftInTime = leaving.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
  EXPECT_TRUE(leftInTime) << "the cancelled row still waits for the lock";
  EXPECT_EQ(stepLock.waitingCount(), 0u);
  stepLock.release();  // lets a stuck row finish, so the join cannot hang
  waiting.join();
  // Read after the join, which makes the other thread's write to failure visible here.
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), exec::CancellationError);
  // Acquiring again shows that the cancelled row left neither a hold nor a place in the queue
  // behind.
  ASSERT_TRUE(stepLock.acquire());  // the batch goes on
  stepLock.release();
}

}  // namespace
}  // namespace tolvane::lm
