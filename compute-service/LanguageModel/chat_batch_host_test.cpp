#include "compute-service/LanguageModel/chat_batch_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/Execution/chat_contract.h"
#include "compute-service/LanguageModel/batch_row_decoder.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "app/Execution/chat_tool_calls.h"
#include "engine/service/service_test_support.h"
#include "engine/testing/temp_dir.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/virtual_clock.h"
#include "platform/exec/worker_pool.h"
#include "platform/log/log_store.h"

namespace tolvane::lm {
namespace {

constexpr std::int64_t kHostGiB = std::int64_t{1} << 30;

// Builds the same value on each call, so tests can compare descriptors, and repeated calls for one
// model id lead to the same resident key.
ModelSnapshotDescriptor descriptor() {
  std::vector<ModelSnapshotDescriptor::File> files{{"config.json", std::string(64, 'b'), 10, {}, {}, {}, {}}};
  return ModelSnapshotDescriptor("mlx", "tolvane/tiny", std::string(40, '0'), files,
                                 ModelSnapshotDescriptor::canonicalTreeSHA256(files));
}

// SetUp puts a served model in fixture; each load then works on its own copy under scratch, which
// the host deletes, so an empty scratch directory shows the clean-up happened.
struct ChatBatchHostTest : ::testing::Test {
  nerrin::testing::TempDir fixture;
  nerrin::testing::TempDir scratch;
  std::atomic<int> verifications{0};
  std::atomic<int> loads{0};
  std::atomic<bool> failLoad{false};
  // Runs on the pool thread after the load has been counted, which lets a test hold the load open.
  // It must be set before the first model() call.
  std::function<void()> duringLoad = [] {};
  std::shared_ptr<exec::VirtualClock> clock = std::make_shared<exec::VirtualClock>();
  // Read through a lambda at the time of a check, so a test can change it after SetUp.
  std::int64_t memory = 64 * kHostGiB;
  ModelResourceProfileTable table;
  ResidentModelStore resident;
  // Declared last and so destroyed first: its destructor waits for a running load, which still
  // uses the counters, directories and hook above.
  std::unique_ptr<ChatBatchHost> host;

  void SetUp() override {
    nerrin::service_test::write_served_model(fixture.path());
    ModelResourceProfile p;
    p.weightsBytes = 1'000'000;
    p.kvBytesPerToken = 1'000;
    table["tiny"] = p;
    ChatBatchHostDependencies deps;
    deps.verify = [this](const std::string&, const std::string&) {
      ++verifications;
      return descriptor();
    };
    deps.materialize = [this](const ModelSnapshotDescriptor&) {
      // The number of loads so far names the copy: m0 for the first, m1 after one load, failed or
      // not.
      const std::filesystem::path dir = std::filesystem::path(scratch.path()) / ("m" + std::to_string(loads.load()));
      std::filesystem::copy(fixture.path(), dir, std::filesystem::copy_options::recursive);
      return dir;
    };
    deps.load = [this](const std::string&, const std::filesystem::path& dir) {
      ++loads;
      duringLoad();
      if (failLoad) throw std::runtime_error("weights unreadable");
      // Three rows is what the largest batch in these tests decodes at once.
      return EngineModel::load(dir.string(), {.maxRows = 3});
    };
    deps.clock = clock;
    deps.workers = exec::workerPool();
    host = std::make_unique<ChatBatchHost>(deps, MemoryAdmission(table, [this] { return memory; }), resident);
  }
};

TEST_F(ChatBatchHostTest, ManifestVerifiedOncePerWindow) {
  host->authorize("tiny", "manifest");
  EXPECT_EQ(host->authorize("tiny", "manifest"), descriptor());
  EXPECT_EQ(verifications.load(), 1);
  // At 239 s the entry is still under the 240 s limit, and the hit does not renew its age. One
  // more second makes it exactly 240, which no longer counts as fresh.
  clock->advance(std::chrono::seconds(239));
  host->authorize("tiny", "manifest");
  EXPECT_EQ(verifications.load(), 1);
  clock->advance(std::chrono::seconds(1));
  host->authorize("tiny", "manifest");
  EXPECT_EQ(verifications.load(), 2);
  // Time asleep counts: the cache is older after a suspend.
  clock->suspend(std::chrono::seconds(240));
  host->authorize("tiny", "manifest");
  EXPECT_EQ(verifications.load(), 3);
  // One changed letter gives another digest and so a miss. The next call keeps that text but
  // changes the model id, which must miss as well.
  host->authorize("tiny", "manifesT");
  EXPECT_EQ(verifications.load(), 4);
  host->authorize("other", "manifesT");
  EXPECT_EQ(verifications.load(), 5);
}

TEST_F(ChatBatchHostTest, OneLoadPerBatchSharedByConcurrentRows) {
  BatchLoadedModel a, b;
  // Either thread may come first; the other joins its load. Both receive a copy of the same
  // result, hence the same container and residentHit false for both.
  std::thread t([&] { a = host->model("tiny", descriptor()); });
  b = host->model("tiny", descriptor());
  t.join();
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(a.container, b.container);
  EXPECT_FALSE(a.residentHit);
  EXPECT_FALSE(b.residentHit);
  // The materialised copy is removed once the weights are loaded.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  try {
    // The batch is still open under the key of "tiny", so another model id is refused without a
    // load, even though the descriptor is the same.
    host->model("other", descriptor());
    FAIL();
  } catch (const contracts::KindContractError<XPCMLXLLMContractError>& e) {
    EXPECT_EQ(e.kind(), XPCMLXLLMContractError::invalidManifest);
  }
  // Kept resident: the next batch reuses it without loading.
  host->end(true);
  // end() cleared the batch's load, so this call goes through loadOnce again, finds the kept model
  // under its key and reports zero times.
  const BatchLoadedModel again = host->model("tiny", descriptor());
  EXPECT_TRUE(again.residentHit);
  EXPECT_EQ(again.container, a.container);
  EXPECT_EQ(again.loadMs, 0);
  EXPECT_EQ(loads.load(), 1);
  host->end(false);
  EXPECT_FALSE(resident.holdsModel());
}

// The load runs on the worker pool, owned by no row: a row cancelled while it
// waits leaves at once, and the load goes on for the rows still waiting.
TEST_F(ChatBatchHostTest, ARowCancelledDuringTheLoadLeavesAndTheLoadGoesOn) {
  // The first latch tells the test that the load has begun, the second keeps it from ending. Both
  // are locals used by the pool thread, which is done with them once the waiting row has its
  // model.
  std::latch started(1), mayFinish(1);
  duringLoad = [&] {
    started.count_down();
    mayFinish.wait();
  };
  std::stop_source cancel;
  std::string outcome;
  std::promise<void> left;
  std::future<void> leaving = left.get_future();
  std::thread cancelled([&] {
    try {
      host->model("tiny", descriptor(), cancel.get_token());
      outcome = "loaded";
    } catch (const exec::CancellationError&) {
      outcome = "cancelled";
    }
    left.set_value();
  });
  BatchLoadedModel other;
  std::thread waiting([&] { other = host->model("tiny", descriptor()); });
  // Either row may have started the load. If the other has not reached its wait when the stop
  // comes, it still leaves at once, because a wait on a stopped token returns immediately while
  // the load is unfinished.
  started.wait();
  cancel.request_stop();
  // The load holds on throughout, so leaving in time is the cancellation's doing.
  const bool leftInTime = leaving.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
  EXPECT_TRUE(leftInTime) << "the cancelled row still waits for the load";
  mayFinish.count_down();  // a stuck row then gets the model: the join cannot hang
  cancelled.join();
  // Read after the join, so the thread's write to the plain string is complete and visible.
  EXPECT_EQ(outcome, "cancelled");
  waiting.join();
  EXPECT_NE(other.container, nullptr);
  EXPECT_EQ(loads.load(), 1);
  host->end(false);
}

TEST_F(ChatBatchHostTest, FailedLoadIsMemoisedForTheBatch) {
  failLoad = true;
  // Limits the log search to this test, since other tests may have logged the same kind of error
  // before.
  const auto since = std::chrono::system_clock::now();
  EXPECT_THROW(host->model("tiny", descriptor()), std::runtime_error);
  // The second call starts no load; it rethrows the error stored by the first.
  EXPECT_THROW(host->model("tiny", descriptor()), std::runtime_error);
  EXPECT_EQ(loads.load(), 1);
  // One error line for the batch, with its cause, however many rows are refused.
  std::size_t failures = 0;
  for (const log::Entry& e : log::recentEntries(since, "com.tolvane.compute-service", 100)) {
    if (e.category != "chat-batch-host" || e.level != log::Level::error) continue;
    ++failures;
    EXPECT_NE(e.message.find("weights unreadable"), std::string::npos) << e.message;
  }
  EXPECT_EQ(failures, 1u);
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  host->end(true);  // nothing loaded: the store is emptied
  EXPECT_FALSE(resident.holdsModel());
  failLoad = false;
  // end() dropped the stored error with the batch, so the same model can be tried again and the
  // count rises to 2.
  EXPECT_NO_THROW(host->model("tiny", descriptor()));
  EXPECT_EQ(loads.load(), 2);
  host->end(false);
}

TEST_F(ChatBatchHostTest, ReservationsCountEveryRunningRow) {
  // Room for the shared part and exactly three rows of 256 tokens (512-token blocks).
  memory = 1'000'000 + 2 * kHostGiB + 2 * kHostGiB + 3 * 512 * 1'000;
  const std::string a = host->reserve("tiny", 256);
  const std::string b = host->reserve("tiny", 256);
  const std::string c = host->reserve("tiny", 256);
  // The refused row must leave no entry behind, so the count stays at 3.
  EXPECT_THROW(host->reserve("tiny", 256), AdmissionError);
  EXPECT_EQ(host->reservationCount(), 3u);
  host->release(a);
  host->release(b);
  // An id that was never handed out is ignored. Only c remains reserved, which leaves room for the
  // next row.
  host->release("absent");
  EXPECT_NO_THROW(host->reserve("tiny", 256));
  // Just two rows are reserved here; the refusal comes from the model, which has no entry in the
  // profile table.
  EXPECT_THROW(host->reserve("unknown", 1), AdmissionError);
  // Two reservations were never released, and ending the batch must drop them.
  host->end(false);
  EXPECT_EQ(host->reservationCount(), 0u);
}

TEST_F(ChatBatchHostTest, MillisecondsAreClamped) {
  const auto now = std::chrono::system_clock::now();
  // The start lies after now, so the negative span becomes 0. The 48 hours on the next line are
  // 172,800,000 ms and are cut to the upper bound.
  EXPECT_EQ(ChatBatchHost::milliseconds(now + std::chrono::seconds(5), now), 0);
  EXPECT_EQ(ChatBatchHost::milliseconds(now - std::chrono::hours(48), now), 86'400'000);
  EXPECT_EQ(ChatBatchHost::milliseconds(now - std::chrono::microseconds(1500), now), 2);
}

// Three rows of one batch over the one loaded model, driven the way the row
// driver does; every reservation is gone afterwards.
TEST_F(ChatBatchHostTest, ServesThreeRowsOnOneLoad) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes only to its own element and no lock is needed.
  std::vector<RowOutcome> outcomes(3);
  std::vector<std::string> errors(3);
  // The request handler authorises each row before binding it to the batch.
  std::vector<ModelSnapshotDescriptor> descriptors;
  // Authorised one after another, so the first call fills the cache and the other two hit it;
  // concurrent calls could each have verified.
  for (int i = 0; i < 3; ++i) descriptors.push_back(host->authorize("tiny", "manifest"));
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      try {
        const BatchLoadedModel loaded = host->model("tiny", descriptors[static_cast<std::size_t>(i)]);
        std::vector<TokenID> prompt;
        {
          // Preparing, creating and destroying the iterator are done under the shared step lock.
          // Each hold sits in its own block so that it ends before the row goes on.
          StepHold hold(host->stepLock());
          prompt = loaded.container->prepare({{"user", "row " + std::to_string(i)}});
        }
        // Reserves the prompt plus the 4 tokens the iterator may generate, the most this row can
        // hold.
        const std::string reservation = host->reserve("tiny", static_cast<std::int64_t>(prompt.size()) + 4);
        BatchRow row;
        try {
          {
            StepHold hold(host->stepLock());
            row.iterator = loaded.container->makeIterator(prompt, {}, 4);
          }
          host->rows().increment();
          const EngineModel& model = *loaded.container;
          // The step lock is passed in by reference and is not held by this thread at this point,
          // so the rows can take turns while decoding.
          outcomes[static_cast<std::size_t>(i)] = decodeBatchRow(RowDecodeRequest{
              row, model.tokenizer(), model.configuration(), rowStopTokenIDs(model.tokenizer(), model.configuration()),
              makeJsonToolCallProcessor(), {}, host->stepLock(), host->rows(), *clock, {}, {}});
        } catch (...) {
          host->rows().decrement();
          host->release(reservation);
          throw;
        }
        host->rows().decrement();
        {
          StepHold hold(host->stepLock());
          // The iterator goes before the reservation is released, so the row's memory is not
          // offered to others while it is still in use.
          row.iterator.reset();
        }
        host->release(reservation);
      } catch (const std::exception& e) {
        // An exception leaving a thread function would end the process, so the text is kept and
        // checked after the joins.
        errors[static_cast<std::size_t>(i)] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(verifications.load(), 1);
  EXPECT_EQ(host->reservationCount(), 0u);
  for (const RowOutcome& o : outcomes) EXPECT_GE(o.rowsSamples, 1);
  host->end(false);
}

// A generated model that answers with text and then a JSON tool call: the
// call leaves the visible text and comes back as a record, then as an
// OpenAI-style call with the task's call id; the reservation is freed.
TEST_F(ChatBatchHostTest, GeneratedModelToolCallBecomesRecords) {
  // Replaces the model written by SetUp. The fixture is copied when the load runs, so the change
  // must come before the first model() call.
  std::filesystem::remove_all(fixture.path());
  testing::writeChainModel(fixture.path(), {.pieces = {"Let me check. ", "<tool_call>{\"name\": \"get_weather\", "
                                                                        "\"arguments\": {\"city\": \"Oslo\"}}</tool_call>"}});
  const BatchLoadedModel loaded = host->model("tiny", host->authorize("tiny", "manifest"));
  const EngineModel& model = *loaded.container;
  const std::vector<TokenID> prompt = loaded.container->prepare({{"user", "Weather in Oslo?"}});
  const std::string reservation = host->reserve("tiny", static_cast<std::int64_t>(prompt.size()) + 8);
  BatchRow row;
  // The limit of 8 is not reached: the prompt leads to token 257, that to 258, and that to the end
  // of text, 256.
  row.iterator = loaded.container->makeIterator(prompt, {}, 8);
  host->rows().increment();
  std::vector<std::string> streamed;
  const RowOutcome out = decodeBatchRow(RowDecodeRequest{
      row, model.tokenizer(), model.configuration(), rowStopTokenIDs(model.tokenizer(), model.configuration()),
      makeJsonToolCallProcessor(), {}, host->stepLock(), host->rows(), *clock,
      [&](const std::string& text) { streamed.push_back(text); }, {}});
  host->rows().decrement();
  row.iterator.reset();
  host->release(reservation);

  EXPECT_EQ(out.text, "Let me check. ");
  EXPECT_EQ(out.stopReason, StopReason::stop);
  // Each piece is a single token, and the end-of-text token is not counted.
  EXPECT_EQ(out.completionTokens, 2);
  ASSERT_EQ(out.toolCalls.size(), 1u);
  EXPECT_EQ(out.toolCalls[0].name, "get_weather");
  // Compared as parsed JSON, so spacing in the arguments text does not matter.
  EXPECT_EQ(nlohmann::json::parse(out.toolCalls[0].argumentsJSON), nlohmann::json({{"city", "Oslo"}}));
  const nlohmann::json calls = openAIToolCalls(out.toolCalls, "5f0c7a2e-91b4-4d6e-8a3f-0b1c2d3e4f50");
  ASSERT_EQ(calls.size(), 1u);
  // The expected id holds the first 24 hex digits of the task id without its dashes, followed by
  // _0 for the first call.
  EXPECT_EQ(calls[0]["id"], "call_5f0c7a2e91b44d6e8a3f0b1c_0");
  EXPECT_EQ(calls[0]["type"], "function");
  EXPECT_EQ(calls[0]["function"]["name"], "get_weather");
  std::string all;
  // Joined before comparing, so the test does not depend on how the text is split into chunks,
  // while any leaked part of the tool call would show.
  for (const std::string& s : streamed) all += s;
  EXPECT_EQ(all, "Let me check. ");
  EXPECT_EQ(host->reservationCount(), 0u);
  host->end(false);
}

}  // namespace
}  // namespace tolvane::lm
