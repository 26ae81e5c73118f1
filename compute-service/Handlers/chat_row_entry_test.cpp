// Chat rows through real connections to an in-process service: rows of one
// batch share the batch host's model, and every refusal is answered once.
#include "compute-service/Handlers/chat_row_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/Execution/chat_contract.h"
#include "app/Security/verified_model_store.h"
#include "compute-service/Handlers/job_table.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "compute-service/LanguageModel/chat_batch_host.h"
#include "compute-service/compute_service_test_support.h"
#include "compute-service/resident_model_store.h"
#include "engine/testing/temp_dir.h"
#include "platform/exec/clock.h"
#include "platform/exec/worker_pool.h"
#include "platform/json/strict_json.h"

namespace tolvane::handlers {
namespace {

using testing::ExitRecord;
using testing::FrameEnvironment;
using testing::FrameSession;

// "tiny" and "other" are two snapshots; "unlisted" is not in the manifest.
ModelSnapshotDescriptor snapshotOf(const std::string& modelID) {
  if (modelID == "unlisted")
    throw VerifiedModelStore::StoreError(VerifiedModelStore::StoreError::Kind::modelUnavailable);
  std::vector<ModelSnapshotDescriptor::File> files{
      {"config.json", std::string(64, modelID == "tiny" ? 'a' : 'b'), 10, {}, {}, {}, {}}};
  return ModelSnapshotDescriptor("mlx", "tolvane/" + modelID, std::string(40, '0'), files,
                                 ModelSnapshotDescriptor::canonicalTreeSHA256(files));
}

class ChatRowEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> pieces;
    for (int i = 0; i < 24; ++i) pieces.push_back(" w" + std::to_string(i));
    lm::testing::writeChainModel(model_.path(), {.pieces = pieces});
    ResidentModelStore::shared().evict();
    lm::ChatBatchHostDependencies deps;
    deps.verify = [](const std::string&, const std::string& modelID) { return snapshotOf(modelID); };
    deps.materialize = [this](const ModelSnapshotDescriptor&) {
      const auto copy = std::filesystem::path(copies_.path()) / std::to_string(++copies);
      std::filesystem::copy(model_.path(), copy, std::filesystem::copy_options::recursive);
      return copy;
    };
    deps.load = [this](const std::string&, const std::filesystem::path& dir) {
      if (!loadSignalled_.exchange(true)) loadStarted_.count_down();
      loadMayFinish_.wait();
      ++loads;
      loaded = lm::EngineModel::load(dir.string(), {.maxRows = 8});
      return loaded;
    };
    deps.clock = exec::systemClock();
    deps.workers = exec::workerPool();
    host = std::make_shared<lm::ChatBatchHost>(deps, lm::MemoryAdmission(table_, [] { return std::int64_t{64} << 30; }),
                                               ResidentModelStore::shared());

    auto gateEnvironment = ProcessGateEnvironment::system();
    gateEnvironment.retire = [record = exits](int status) {
      std::lock_guard lock(record->mutex);
      record->statuses.push_back(status);
      record->changed.notify_all();
    };
    // The gate finishes an idle batch on a worker after the last row's
    // release, which can come after the test body: the clean-up shares the
    // host instead of reaching it through the fixture.
    gateEnvironment.batchIdleCleanup = [host = host](bool keepModel) { return endChatBatch(*host, keepModel); };
    gate = ComputeServiceProcessGate::create(std::move(gateEnvironment));
  }
  void TearDown() override {
    letLoadFinish();
    // A clean-up still running (or about to start after a release) would end
    // the next test's resident model. A retired process starts none.
    gateReaches([this](const ProcessGateState& s) {
      return !s.batchCleanupRunning() && (!s.hasActiveClaim() || !exits->waitFor(1, std::chrono::milliseconds(0)).empty());
    });
    ResidentModelStore::shared().evict();
  }

  // A connection admitted by the gate (provisionally while a batch has room).
  std::unique_ptr<FrameSession> connect(bool expectProvisional) {
    const auto claim = gate->runBlocking(gate->claim());
    EXPECT_TRUE(claim.has_value());
    if (!claim) return nullptr;
    EXPECT_EQ(claim->provisional, expectProvisional);
    return std::make_unique<FrameSession>(gate, exits, claim->token, computeServiceJobTable({.chatBatchHost = host.get()}));
  }

  static XPCMLXLLMRequest row(const std::string& taskID, const std::string& modelID = "tiny",
                              const std::string& group = "public", std::int64_t maxRows = 3) {
    XPCMLXLLMRequest r;
    r.taskID = taskID;
    r.modelID = modelID;
    r.signedManifestJSON = "{\"signed\":true}";
    r.payloadJSON = R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":20,"temperature":0})";
    r.batchGroup = group;
    r.batchMaxRows = maxRows;
    return r;
  }

  static std::future<xpc::Message> send(FrameSession& session, const XPCMLXLLMRequest& request) {
    return session.client->call("executeMLXLLM:reply:", FrameSession::request(request.encode()));
  }

  static FrameSession::Outcome outcome(std::future<xpc::Message> reply) {
    return FrameSession::outcomeOf(std::move(reply));
  }

  static XPCMLXLLMResponse response(const FrameSession::Outcome& answer) {
    EXPECT_TRUE(answer.message) << answer.domain << " " << answer.code;
    return XPCMLXLLMResponse::fromJson(json::parse(answer.text()));
  }

  template <class Predicate>
  bool gateReaches(Predicate predicate) {
    for (int i = 0; i < 3000; ++i) {
      if (gate->read(predicate)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // One turn of the test on the step lock, held on a thread of its own from
  // its turn until the object goes (a turn still queued leaves the queue).
  class StepTurn {
   public:
    explicit StepTurn(lm::FairStepLock& lock)
        : thread_([this, &lock](std::stop_token stop) {
            if (!lock.acquire(stop)) return;
            held_.count_down();
            letGo_.wait();
            lock.release();
          }) {}
    ~StepTurn() { letGo_.count_down(); }
    void waitHeld() { held_.wait(); }

   private:
    std::latch held_{1};
    std::latch letGo_{1};
    std::jthread thread_;  // last: it starts once the latches exist and joins first
  };

  bool waitersReach(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (host->stepLock().waitingCount() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    return host->stepLock().waitingCount() >= count;
  }

  static std::size_t rowsOf(const ProcessGateState& state) {
    return state.batchGate().batch ? state.batchGate().batch->rows.size() : 0;
  }

  void letLoadFinish() {
    if (!loadReleased_) loadMayFinish_.count_down();
    loadReleased_ = true;
  }

  FrameEnvironment environment_;
  nerrin::testing::TempDir model_, copies_;
  lm::ModelResourceProfileTable table_{{"tiny", {"", 0, 0, 1'000'000, 1'000, false}}};
  std::latch loadStarted_{1};
  std::latch loadMayFinish_{1};
  bool loadReleased_ = false;
  std::atomic<bool> loadSignalled_{false};
  int copies = 0;
  std::atomic<int> loads{0};
  std::shared_ptr<lm::EngineModel> loaded;
  std::shared_ptr<lm::ChatBatchHost> host;
  std::shared_ptr<ExitRecord> exits = std::make_shared<ExitRecord>();
  std::shared_ptr<ComputeServiceProcessGate> gate;
};

TEST_F(ChatRowEntryTest, ThreeRowsShareOneModelAndItsPasses) {
  auto first = connect(false);
  auto firstReply = send(*first, row("row-a"));
  loadStarted_.wait();
  EXPECT_TRUE(gateReaches([](const ProcessGateState& s) { return rowsOf(s) == 1; }));
  EXPECT_EQ(gate->read([](const ProcessGateState& s) { return s.batchGate().batch->maxRows; }), 3);
  // A second request on a connection whose row runs is refused by its claim.
  const auto again = outcome(send(*first, row("row-a2")));
  EXPECT_EQ(again.code, static_cast<int>(ComputeServiceError::busy));

  auto second = connect(true);
  auto secondReply = send(*second, row("row-b"));
  EXPECT_TRUE(gateReaches([](const ProcessGateState& s) { return rowsOf(s) == 2; }));
  auto third = connect(true);
  auto thirdReply = send(*third, row("row-c"));
  EXPECT_TRUE(gateReaches([](const ProcessGateState& s) { return rowsOf(s) == 3; }));

  // The test takes turns on the fair step lock with the rows: each turn lets
  // every row through one held stage (prompt, iterator, one decode step),
  // until all three rows are live. From there they decode side by side. The
  // next turn queues behind the rows before the current one lets go: a thread
  // that released and then acquired again could be overtaken by every row
  // for a whole decode on a busy machine.
  auto turn = std::make_unique<StepTurn>(host->stepLock());
  turn->waitHeld();
  letLoadFinish();
  for (;;) {
    ASSERT_TRUE(waitersReach(3u));
    ASSERT_EQ(host->stepLock().waitingCount(), 3u);
    if (host->rows().count() == 3) break;
    auto next = std::make_unique<StepTurn>(host->stepLock());
    ASSERT_TRUE(waitersReach(4u));
    turn = std::move(next);  // the old turn lets go as it is destroyed
    turn->waitHeld();
  }
  turn.reset();

  std::int64_t mostRows = 0;
  std::vector<std::future<xpc::Message>> replies;
  replies.push_back(std::move(firstReply));
  replies.push_back(std::move(secondReply));
  replies.push_back(std::move(thirdReply));
  for (auto& reply : replies) {
    const XPCMLXLLMResponse r = response(outcome(std::move(reply)));
    ASSERT_TRUE(r.timings);
    EXPECT_EQ(r.completionTokens, 20);
    EXPECT_FALSE(r.timings->residentHit);
    mostRows = std::max(mostRows, r.timings->batchRowsMax.value_or(0));
    const nlohmann::json doc = nlohmann::json::parse(r.inlineResultJSON);
    EXPECT_EQ(doc["choices"][0]["message"]["content"].get<std::string>().substr(0, 6), " w0 w1");
  }
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(mostRows, 3);
  // Fewer passes than the 57 decode steps of three rows alone (the exact
  // count per round is the engine's test).
  EXPECT_LT(loaded->decodePasses(), 57);
  EXPECT_EQ(host->reservationCount(), 0u);
  EXPECT_EQ(host->rows().count(), 0);

  first.reset();
  second.reset();
  third.reset();
  // The last row out ends the batch; its model stays resident for the next one.
  EXPECT_TRUE(gateReaches([](const ProcessGateState& s) {
    return !s.hasActiveClaim() && !s.batchGate().batch && !s.batchCleanupRunning() && s.residentUntil();
  }));
  EXPECT_TRUE(ResidentModelStore::shared().holdsModel());
  EXPECT_EQ(gate->read([](const ProcessGateState& s) { return s.completedClaims(); }), 3);

  // The next batch of the same snapshot finds it there.
  auto next = connect(false);
  const XPCMLXLLMResponse again2 = response(outcome(send(*next, row("row-d"))));
  EXPECT_TRUE(again2.timings->residentHit);
  EXPECT_EQ(loads, 1);
  next.reset();
  EXPECT_TRUE(gateReaches([](const ProcessGateState& s) { return !s.hasActiveClaim() && s.residentUntil(); }));
  EXPECT_TRUE(exits->statuses.empty());
}

// Provisional claims the batch cannot take: each is answered once and leaves
// the gate as if it had never come; the batch's own row is untouched.
TEST_F(ChatRowEntryTest, RefusedProvisionalClaimsAreAnsweredAndDropped) {
  auto first = connect(false);
  auto firstReply = send(*first, row("row-a", "tiny", "public", 4));
  loadStarted_.wait();
  ASSERT_TRUE(gateReaches([](const ProcessGateState& s) { return rowsOf(s) == 1; }));

  struct Case {
    const char* name;
    XPCMLXLLMRequest request;
    std::string domain;
    int code;
  };
  const std::string busyDomain = "TolvaneComputeService.ComputeServiceError";
  const int busy = static_cast<int>(ComputeServiceError::busy);
  const Case cases[] = {
      {"another group", row("row-b", "tiny", "c_0123456789abcdef"), busyDomain, busy},
      {"another snapshot", row("row-c", "other"), busyDomain, busy},
      {"authorisation fails", row("row-d", "unlisted"), "TolvaneComputeService.VerifiedModelStore.StoreError", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = connect(true);
    const auto answer = outcome(send(*session, c.request));
    EXPECT_EQ(answer.domain, c.domain);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_TRUE(gate->read([](const ProcessGateState& s) {
      return s.batchGate().provisional.empty() && rowsOf(s) == 1 && s.batchGate().batch->maxRows == 4;
    }));
    session.reset();
  }

  letLoadFinish();
  const XPCMLXLLMResponse r = response(outcome(std::move(firstReply)));
  EXPECT_EQ(r.completionTokens, 20);
  first.reset();
  EXPECT_TRUE(gateReaches([](const ProcessGateState& s) { return !s.hasActiveClaim() && !s.batchGate().batch; }));
  // Refused provisional claims are not completed claims.
  EXPECT_EQ(gate->read([](const ProcessGateState& s) { return s.completedClaims(); }), 1);
  EXPECT_TRUE(exits->statuses.empty());
}

// The only claim of the process: a failure is its own answer, after which the
// claim is released like any answered request.
TEST_F(ChatRowEntryTest, ExclusiveRefusalsAreAnsweredAndReleased) {
  {
    auto session = connect(false);
    const auto answer = outcome(send(*session, row("row-a", "unlisted")));
    EXPECT_EQ(answer.domain, "TolvaneComputeService.VerifiedModelStore.StoreError");
    EXPECT_EQ(answer.code, static_cast<int>(VerifiedModelStore::StoreError::Kind::modelUnavailable));
    EXPECT_FALSE(gate->read([](const ProcessGateState& s) { return s.batchGate().batch.has_value(); }));
  }
  EXPECT_TRUE(gateReaches([](const ProcessGateState& s) { return !s.hasActiveClaim() && s.completedClaims() == 1; }));

  // Without protected scratch nothing is claimed: busy.
  std::filesystem::remove_all(FrameEnvironment::scratch());
  {
    auto session = connect(false);
    const auto answer = outcome(send(*session, row("row-b")));
    EXPECT_EQ(answer.code, static_cast<int>(ComputeServiceError::busy));
    EXPECT_FALSE(gate->read([](const ProcessGateState& s) { return s.batchGate().batch.has_value(); }));
  }
  EXPECT_EQ(loads, 0);
  // That connection was never answered as a started request: it ends the
  // process, as any connection that leaves without a request.
  EXPECT_EQ(exits->waitFor(1), std::vector<int>{1});
}

// A retiring process binds no row: the only claim is answered busy, once.
TEST_F(ChatRowEntryTest, AnExclusiveClaimTheGateRefusesIsAnsweredBusy) {
  auto session = connect(false);
  // Releasing a claim the gate does not hold makes the process retire.
  gate->release(ClaimToken{999'999}, true, false, exec::Duration::zero());
  ASSERT_EQ(exits->waitFor(1), std::vector<int>{1});
  const auto answer = outcome(send(*session, row("row-a")));
  EXPECT_EQ(answer.domain, "TolvaneComputeService.ComputeServiceError");
  EXPECT_EQ(answer.code, static_cast<int>(ComputeServiceError::busy));
  EXPECT_FALSE(gate->read([](const ProcessGateState& s) { return s.batchGate().batch.has_value(); }));
  EXPECT_EQ(loads, 0);
}

// A cancelled row fails alone: its connection answers, the process stays,
// the host has no reservation or live row left, and the tainted batch keeps
// no model.
TEST_F(ChatRowEntryTest, ACancelledRowTaintsItsBatch) {
  auto session = connect(false);
  auto reply = send(*session, row("row-a"));
  loadStarted_.wait();
  ASSERT_TRUE(gateReaches([](const ProcessGateState& s) { return rowsOf(s) == 1; }));
  xpc::Message cancel;
  cancel.fields["taskID"] = "row-a";
  session->client->sendOneWay("cancel:", std::move(cancel));
  // A connection's calls are handled in order: once this poll is answered the
  // cancel has reached the row, before its model is there.
  xpc::Message poll;
  poll.fields["taskID"] = "row-a";
  poll.fields["after"] = 0;
  session->call("executionText:after:reply:", std::move(poll));
  letLoadFinish();
  const auto answer = outcome(std::move(reply));
  EXPECT_FALSE(answer.message);
  EXPECT_FALSE(answer.domain.empty());
  EXPECT_EQ(host->reservationCount(), 0u);
  EXPECT_EQ(host->rows().count(), 0);
  session.reset();
  EXPECT_TRUE(gateReaches([](const ProcessGateState& s) {
    return !s.hasActiveClaim() && !s.batchGate().batch && !s.batchCleanupRunning();
  }));
  EXPECT_FALSE(ResidentModelStore::shared().holdsModel());
  EXPECT_TRUE(exits->statuses.empty());
}

// A row without idle time runs like any row, but its model is not kept.
TEST_F(ChatRowEntryTest, ARowWithoutIdleTimeKeepsNoModel) {
  letLoadFinish();
  auto session = connect(false);
  XPCMLXLLMRequest request = row("row-a");
  request.residentIdleSeconds = 0;
  const XPCMLXLLMResponse r = response(outcome(send(*session, request)));
  EXPECT_EQ(r.completionTokens, 20);
  EXPECT_EQ(r.timings->batchRowsMax, 1);
  session.reset();
  EXPECT_TRUE(gateReaches([](const ProcessGateState& s) {
    return !s.hasActiveClaim() && !s.batchGate().batch && !s.batchCleanupRunning();
  }));
  EXPECT_FALSE(ResidentModelStore::shared().holdsModel());
  EXPECT_TRUE(exits->statuses.empty());
}

}  // namespace
}  // namespace tolvane::handlers
