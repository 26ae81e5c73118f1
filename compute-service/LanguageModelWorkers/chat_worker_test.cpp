#include "compute-service/LanguageModelWorkers/chat_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/Execution/chat_contract.h"
#include "compute-service/LanguageModel/batch_row_decoder.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "compute-service/LanguageModel/chat_batch_host.h"
#include "compute-service/LanguageModelWorkers/engine_chat_container.h"
#include "compute-service/resident_model_store.h"
#include "engine/testing/temp_dir.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/virtual_clock.h"
#include "platform/exec/worker_pool.h"

namespace tolvane::lm {
namespace {

using Kind = GenerationEvent::Kind;

GenerationEvent text(std::string t) { return {Kind::text, std::move(t), {}, 0, 0, {}}; }
GenerationEvent call(std::string name) { return {Kind::toolCall, {}, {"", std::move(name), R"({"city":"Oslo"})"}, 0, 0, {}}; }
GenerationEvent done(std::int64_t tokens, std::string reason = "stop") { return {Kind::completion, {}, {}, 9, tokens, std::move(reason)}; }

// Plays back a fixed list of events; each text event moves the clock 10 ms.
class ScriptedGeneration final : public ChatGeneration {
 public:
  ScriptedGeneration(std::vector<GenerationEvent> events, exec::VirtualClock& clock)
      : events_(events.begin(), events.end()), clock_(clock) {}
  std::optional<GenerationEvent> next() override {
    if (events_.empty()) return std::nullopt;
    clock_.advance(std::chrono::milliseconds(10));
    GenerationEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::deque<GenerationEvent> events_;
  exec::VirtualClock& clock_;
};

class ScriptedContainer final : public ChatModelContainer {
 public:
  ScriptedContainer(std::vector<GenerationEvent>& script, exec::VirtualClock& clock) : script_(script), clock_(clock) {}
  std::vector<TokenID> prepare(const std::vector<ChatMessage>&, const std::optional<std::vector<nlohmann::json>>&) override {
    return std::vector<TokenID>(9, 1);
  }
  std::unique_ptr<ChatGeneration> generate(const std::vector<TokenID>&, const GenerationParameters&) override {
    return std::make_unique<ScriptedGeneration>(script_, clock_);
  }
  // One token per byte: easy to check.
  std::int64_t tokenCount(const std::string& t) const override { return static_cast<std::int64_t>(t.size()); }

 private:
  std::vector<GenerationEvent>& script_;
  exec::VirtualClock& clock_;
};

ModelSnapshotDescriptor descriptorFor(const std::string& digestSeed) {
  std::vector<ModelSnapshotDescriptor::File> files{{"config.json", std::string(64, digestSeed[0]), 10, {}, {}, {}, {}}};
  return ModelSnapshotDescriptor("mlx", "tolvane/tiny", std::string(40, '0'), files,
                                 ModelSnapshotDescriptor::canonicalTreeSHA256(files));
}

XPCMLXLLMRequest chatRequest(nlohmann::json payload, std::string modelID = "tiny") {
  XPCMLXLLMRequest r;
  r.taskID = "5f0c7a2e-91b4-4d6e-8a3f-0b1c2d3e4f50";
  r.modelID = std::move(modelID);
  r.signedManifestJSON = "{\"signed\":true}";
  if (!payload.contains("messages")) payload["messages"] = {{{"role", "user"}, {"content", "Hi"}}};
  r.payloadJSON = payload.dump();
  return r;
}

struct ChatWorkerTest : ::testing::Test {
  exec::VirtualClock clock;
  nerrin::testing::TempDir scratch;
  ResidentModelStore resident;
  ModelResourceProfileTable table{{"tiny", {"", 0, 0, 1'000'000, 1'000, false}}, {"other", {"", 0, 0, 1'000'000, 1'000, false}}};
  MemoryAdmission admission{table, [] { return std::int64_t{64} << 30; }};
  std::vector<GenerationEvent> script;
  std::vector<std::string> cacheCalls;
  int loads = 0;
  int copies = 0;
  std::vector<std::filesystem::path> madeCopies;
  std::function<std::shared_ptr<ChatModelContainer>(const std::filesystem::path&)> makeContainer = [this](const std::filesystem::path&) {
    return std::make_shared<ScriptedContainer>(script, clock);
  };

  ChatWorkerEnvironment environment() {
    ChatWorkerEnvironment env{
        [](const XPCMLXLLMRequest& r) { return descriptorFor(r.modelID == "tiny" ? "a" : "b"); },
        [this](const ModelSnapshotDescriptor&) {
          const std::filesystem::path copy = std::filesystem::path(scratch.path()) / ("copy" + std::to_string(copies++));
          std::filesystem::create_directories(copy);
          madeCopies.push_back(copy);
          clock.advance(std::chrono::milliseconds(30));
          return copy;
        },
        [this](const std::string&, const std::filesystem::path& dir) {
          ++loads;
          clock.advance(std::chrono::milliseconds(40));
          return makeContainer(dir);
        },
        resident, admission, clock, {}};
    env.cache.setCacheLimit = [this](std::int64_t bytes) { cacheCalls.push_back("limit " + std::to_string(bytes)); };
    env.cache.clearCache = [this] { cacheCalls.push_back("clear"); };
    return env;
  }

  std::vector<std::string> streamed;
  XPCMLXLLMResponse run(nlohmann::json payload, std::string modelID = "tiny") {
    return executeChat(chatRequest(std::move(payload), std::move(modelID)),
                       [this](const std::string& piece) { streamed.push_back(piece); }, environment());
  }
};

// Every edge case of the worker's stream handling, over a scripted runtime.
TEST_F(ChatWorkerTest, EdgeCasesOfTheGeneration) {
  struct Case {
    const char* name;
    std::vector<GenerationEvent> events;
    nlohmann::json payload;
    std::vector<std::string> pieces;     // exact onText calls
    nlohmann::json content;              // "content" of the message
    std::size_t toolCalls;
    std::string finishReason;
    std::int64_t tokensOut;
    std::int64_t decodeMs;
  };
  const Case cases[] = {
      // Stop sequences of 3 and 2 characters: a lag of 2, never a piece of
      // either, the answer cut before the 3-character one, the rest in one
      // last call, tokens_out counted on the cut answer.
      {"two stop sequences",
       {text("Hello"), text(" wor"), text("ld E"), text("ND more"), done(6)},
       {{"stop", {"END", "XY"}}},
       {"Hel", "lo w", "orld", " "},
       "Hello world ",
       0,
       "stop",
       12,
       30},
      {"no stop sequences: every chunk at once",
       {text("Hello"), text(" world"), done(2)},
       nlohmann::json::object(),
       {"Hello", " world"},
       "Hello world",
       0,
       "stop",
       2,
       20},
      {"the runtime reports the token limit",
       {text("Hello"), done(3, "length")},
       nlohmann::json::object(),
       {"Hello"},
       "Hello",
       0,
       "length",
       3,
       10},
      {"completion tokens reach the maximum",
       {text("Hello"), done(16)},
       {{"max_tokens", 16}},
       {"Hello"},
       "Hello",
       0,
       "length",
       16,
       10},
      {"only a tool call",
       {call("get_weather"), done(5)},
       nlohmann::json::object(),
       {},
       nullptr,
       1,
       "tool_calls",
       5,
       10},
      {"text and a tool call",
       {text("Checking."), call("get_weather"), done(6)},
       nlohmann::json::object(),
       {"Checking."},
       "Checking.",
       1,
       "tool_calls",
       6,
       20},
      {"an empty answer", {done(0)}, nlohmann::json::object(), {}, "", 0, "stop", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.events;
    streamed.clear();
    resident.evict();
    const XPCMLXLLMResponse response = run(c.payload);
    EXPECT_EQ(streamed, c.pieces);
    const nlohmann::json doc = nlohmann::json::parse(response.inlineResultJSON);
    const nlohmann::json& choice = doc["choices"][0];
    EXPECT_EQ(choice["message"]["content"], c.content);
    EXPECT_EQ(choice["message"].contains("tool_calls") ? choice["message"]["tool_calls"].size() : 0u, c.toolCalls);
    EXPECT_EQ(choice["finish_reason"], c.finishReason);
    EXPECT_EQ(doc["usage"]["tokens_out"], c.tokensOut);
    EXPECT_EQ(response.completionTokens, c.tokensOut);
    ASSERT_TRUE(response.timings);
    EXPECT_EQ(response.timings->decodeTokens, c.tokensOut);
    EXPECT_EQ(response.timings->decodeMs, c.decodeMs);
    EXPECT_FALSE(response.timings->batchRowsMax);
    EXPECT_FALSE(response.timings->batchRowsAvgX100);
    EXPECT_FALSE(response.nativeFirstTokenMs);
    std::string joined;
    for (const std::string& p : c.pieces) joined += p;
    if (c.content.is_string()) { EXPECT_EQ(joined, c.content.get<std::string>()); }
  }
}

TEST_F(ChatWorkerTest, BrokenStreamsFail) {
  struct Case {
    const char* name;
    std::vector<GenerationEvent> events;
    InvalidCompletion::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"no completion record", {text("Hi")}, InvalidCompletion::Kind::missingInfo,
       "generation_incomplete: producer ended without completion metadata"},
      {"an event after the record", {done(1), text("late")}, InvalidCompletion::Kind::eventAfterCompletion, nullptr},
      {"the producer was cancelled", {text("Hi"), done(1, "cancelled")}, InvalidCompletion::Kind::producerCancelled,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script = c.events;
    cacheCalls.clear();
    try {
      run(nlohmann::json::object());
      ADD_FAILURE() << "no error";
    } catch (const InvalidCompletion& e) {
      EXPECT_EQ(e.kind(), c.kind);
      if (c.message) { EXPECT_STREQ(e.what(), c.message); }
    }
    // A failed generation keeps nothing, and the cache is reset all the same.
    EXPECT_FALSE(resident.holdsModel());
    ASSERT_GE(cacheCalls.size(), 2u);
    EXPECT_EQ(cacheCalls[cacheCalls.size() - 2], "limit 0");
    EXPECT_EQ(cacheCalls.back(), "clear");
  }
}

TEST_F(ChatWorkerTest, ResultDocumentKeepsItsKeyOrder) {
  script = {text("Hi"), call("get_weather"), done(2)};
  const XPCMLXLLMResponse response = run(nlohmann::json::object());
  EXPECT_EQ(response.inlineResultJSON,
            R"({"object":"chat.completion","model":"tiny","choices":[{"index":0,"message":{"role":"assistant",)"
            R"("content":"Hi","tool_calls":[{"id":"call_5f0c7a2e91b44d6e8a3f0b1c_0","type":"function",)"
            R"("function":{"name":"get_weather","arguments":"{\"city\":\"Oslo\"}"}}]},"finish_reason":"tool_calls"}],)"
            R"("engine":"mlx:xpc_no_network","thinking":"disabled","usage":{"tokens_in":9,"tokens_out":2}})");
}

// A second job on the same model and snapshot reuses the resident model; a
// job on another model evicts it before copying its own. The cache is
// limited during every job and emptied after it; the private copy goes.
TEST_F(ChatWorkerTest, ResidentHitAndCacheHooks) {
  script = {text("Hi"), done(1)};
  const XPCMLXLLMResponse first = run(nlohmann::json::object());
  EXPECT_FALSE(first.timings->residentHit);
  EXPECT_EQ(first.timings->materializeMs, 30);
  EXPECT_EQ(first.timings->loadMs, 40);
  EXPECT_EQ(cacheCalls, (std::vector<std::string>{"limit 20971520", "limit 0", "clear"}));
  EXPECT_FALSE(std::filesystem::exists(madeCopies.at(0)));
  EXPECT_TRUE(resident.holdsModel());

  cacheCalls.clear();
  const XPCMLXLLMResponse second = run(nlohmann::json::object());
  EXPECT_TRUE(second.timings->residentHit);
  EXPECT_EQ(second.timings->materializeMs, 0);
  EXPECT_EQ(second.timings->loadMs, 0);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(cacheCalls, (std::vector<std::string>{"limit 20971520", "limit 0", "clear"}));

  // Another model: the first is evicted (its hook runs) before the copy.
  cacheCalls.clear();
  const XPCMLXLLMResponse third = run(nlohmann::json::object(), "other");
  EXPECT_FALSE(third.timings->residentHit);
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(cacheCalls, (std::vector<std::string>{"limit 0", "clear", "limit 20971520", "limit 0", "clear"}));
}

TEST_F(ChatWorkerTest, ResultSizeBoundary) {
  script = {text(""), done(1)};
  const std::size_t base = run(nlohmann::json::object()).inlineResultJSON.size();
  const std::size_t room = XPCMLXLLMResponse::kResultMaxBytes - base;
  script = {text(std::string(room, 'a')), done(1)};
  EXPECT_EQ(run(nlohmann::json::object()).inlineResultJSON.size(), XPCMLXLLMResponse::kResultMaxBytes);
  script = {text(std::string(room + 1, 'a')), done(1)};
  try {
    run(nlohmann::json::object());
    ADD_FAILURE() << "no error";
  } catch (const contracts::KindContractError<XPCMLXLLMContractError>& e) {
    EXPECT_EQ(e.kind(), XPCMLXLLMContractError::resultTooLarge);
    EXPECT_STREQ(e.what(), "result_rejected: MLX response exceeds 4 MiB");
  }
}

TEST_F(ChatWorkerTest, RequestAndPayloadErrors) {
  XPCMLXLLMRequest bad = chatRequest(nlohmann::json::object());
  bad.taskID = "a b";
  EXPECT_THROW(executeChat(bad, {}, environment()), contracts::KindContractError<XPCMLXLLMContractError>);
  XPCMLXLLMRequest noMessages = chatRequest(nlohmann::json::object());
  noMessages.payloadJSON = R"({"temperature":1})";
  EXPECT_THROW(executeChat(noMessages, {}, environment()), std::runtime_error);
  EXPECT_EQ(loads, 0) << "refused before any load";
  // No profile for the model: the admission refuses after the prompt is known.
  table.erase("tiny");
  script = {done(0)};
  EXPECT_THROW(run(nlohmann::json::object()), AdmissionError);
}

// One run on a tiny generated model: exact chunks and the tool call.
TEST_F(ChatWorkerTest, GeneratedModelAnswers) {
  nerrin::testing::TempDir model;
  testing::writeChainModel(model.path(), {.pieces = {"Hello", " from", " the chain."}});
  makeContainer = [&](const std::filesystem::path&) {
    return std::make_shared<EngineChatContainer>(EngineModel::load(model.path(), {.maxRows = 1}));
  };
  const XPCMLXLLMResponse response = run(nlohmann::json::object());
  EXPECT_EQ(streamed, (std::vector<std::string>{"Hello", " from", " the chain."}));
  const nlohmann::json doc = nlohmann::json::parse(response.inlineResultJSON);
  EXPECT_EQ(doc["choices"][0]["message"]["content"], "Hello from the chain.");
  EXPECT_EQ(doc["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(doc["usage"]["tokens_out"], 3);
  EXPECT_EQ(doc["usage"]["tokens_in"], response.promptTokens);
  EXPECT_GT(response.promptTokens, 0);

  resident.evict();
  nerrin::testing::TempDir toolModel;
  testing::writeChainModel(toolModel.path(),
                           {.pieces = {R"(<tool_call>{"name": "get_weather", "arguments": {"city": "Oslo"}}</tool_call>)"}});
  makeContainer = [&](const std::filesystem::path&) {
    return std::make_shared<EngineChatContainer>(EngineModel::load(toolModel.path(), {.maxRows = 1}));
  };
  streamed.clear();
  const nlohmann::json tool = nlohmann::json::parse(run(nlohmann::json::object()).inlineResultJSON);
  EXPECT_TRUE(streamed.empty());
  EXPECT_TRUE(tool["choices"][0]["message"]["content"].is_null());
  EXPECT_EQ(tool["choices"][0]["message"]["tool_calls"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(tool["choices"][0]["finish_reason"], "tool_calls");
}

// A generation that ends in the middle of a character: the held-back byte
// comes out as U+FFFD, in the answer and in the stream, instead of vanishing.
TEST_F(ChatWorkerTest, GenerationEndingMidCharacterEndsWithTheReplacementCharacter) {
  nerrin::testing::TempDir model;
  // "\u00c3" is the byte-level form of the lead byte C3 of a two-byte character.
  testing::writeChainModel(model.path(), {.pieces = {"Yo", "caf\u00c3"}});
  makeContainer = [&](const std::filesystem::path&) {
    return std::make_shared<EngineChatContainer>(EngineModel::load(model.path(), {.maxRows = 1}));
  };
  const nlohmann::json doc = nlohmann::json::parse(run(nlohmann::json::object()).inlineResultJSON);
  EXPECT_EQ(doc["choices"][0]["message"]["content"], "Yocaf\uFFFD");
  EXPECT_EQ(doc["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(doc["usage"]["tokens_out"], 2);
  std::string joined;
  for (const std::string& piece : streamed) joined += piece;
  EXPECT_EQ(joined, "Yocaf\uFFFD");
}

// Three chat-batch rows over one loaded model, each decoding beside the
// other two; the reservations and live rows are gone afterwards.
struct ChatBatchRowWorkerTest : ::testing::Test {
  exec::VirtualClock clock;
  nerrin::testing::TempDir model;
  ResidentModelStore resident;
  ModelResourceProfileTable table{{"tiny", {"", 0, 0, 1'000'000, 1'000, false}}};
  std::int64_t memory = std::int64_t{64} << 30;
  std::shared_ptr<EngineModel> loaded;
  std::unique_ptr<ChatBatchHost> host;

  void SetUp() override {
    std::vector<std::string> pieces;
    for (int i = 0; i < 24; ++i) pieces.push_back(" w" + std::to_string(i));
    testing::writeChainModel(model.path(), {.pieces = pieces});
    ChatBatchHostDependencies deps;
    deps.verify = [](const std::string&, const std::string&) { return descriptorFor("a"); };
    deps.materialize = [this](const ModelSnapshotDescriptor&) { return std::filesystem::path(model.path()); };
    deps.load = [this](const std::string&, const std::filesystem::path& dir) {
      loaded = EngineModel::load(dir.string(), {.maxRows = 3});
      return loaded;
    };
    deps.clock = std::shared_ptr<exec::Clock>(&clock, [](exec::Clock*) {});
    deps.workers = exec::workerPool();
    host = std::make_unique<ChatBatchHost>(deps, MemoryAdmission(table, [this] { return memory; }), resident);
  }
};

TEST_F(ChatBatchRowWorkerTest, ThreeRowsShareEachRound) {
  std::vector<XPCMLXLLMResponse> responses(3);
  std::vector<std::string> errors(3);
  std::vector<std::thread> threads;
  const ModelSnapshotDescriptor descriptor = host->authorize("tiny", "manifest");
  host->model("tiny", descriptor);
  // All three rows queue on the step lock before any prepares.
  // Each row waits at its first piece of text until all three have one, so
  // from there on they decode side by side.
  std::latch firstPieces(3);
  ASSERT_TRUE(host->stepLock().acquire());
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      bool first = true;
      const TextCallback onText = [&](const std::string&) {
        if (std::exchange(first, false)) firstPieces.arrive_and_wait();
      };
      try {
        responses[static_cast<std::size_t>(i)] = executeChatBatchRow(
            chatRequest({{"max_tokens", 20}, {"temperature", 0}}), descriptor, onText, *host, clock);
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(i)] = e.what();
      }
    });
  }
  while (host->stepLock().waitingCount() < 3) std::this_thread::yield();
  host->stepLock().release();
  for (std::thread& t : threads) t.join();
  std::int64_t mostRows = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[static_cast<std::size_t>(i)], "");
    const XPCMLXLLMResponse& r = responses[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.completionTokens, 20);
    EXPECT_GE(r.timings->batchRowsMax, 1);
    mostRows = std::max(mostRows, *r.timings->batchRowsMax);
    EXPECT_FALSE(r.timings->residentHit);
    const nlohmann::json doc = nlohmann::json::parse(r.inlineResultJSON);
    EXPECT_EQ(doc["choices"][0]["finish_reason"], "length");
    EXPECT_EQ(doc["choices"][0]["message"]["content"].get<std::string>().substr(0, 6), " w0 w1");
  }
  // Each row queued its prompt before giving up its turn at prepare, so the
  // first row to start found all three queued and prefilled them together.
  EXPECT_EQ(loaded->promptPasses(), 1);
  // All three were live at the latch, so the first step after it saw them
  // (a row descheduled there may only see the others end).
  EXPECT_EQ(mostRows, 3);
  // Rows decoding together share passes: fewer passes than the 57 decode
  // steps of three rows (the exact count per round is EngineModelTest's; a
  // row descheduled on a busy machine may miss a round here).
  EXPECT_LT(loaded->decodePasses(), 57);
  EXPECT_EQ(host->reservationCount(), 0u);
  EXPECT_EQ(host->rows().count(), 0);
  host->end(false);
}

// Both paths keep the engine model in one form: a job after a batch, and a
// batch after a job, find it resident instead of loading it again.
TEST_F(ChatBatchRowWorkerTest, ExclusiveJobsAndBatchesShareTheResidentModel) {
  int loads = 0;
  int copies = 0;
  // The host removes what it loaded from: the job copies from a model of its own.
  nerrin::testing::TempDir source, copiesDir;
  std::vector<std::string> pieces;
  for (int i = 0; i < 24; ++i) pieces.push_back(" w" + std::to_string(i));
  testing::writeChainModel(source.path(), {.pieces = pieces});
  MemoryAdmission exclusiveAdmission(table, [] { return std::int64_t{64} << 30; });
  const ChatWorkerEnvironment exclusive{
      [](const XPCMLXLLMRequest&) { return descriptorFor("a"); },
      [&](const ModelSnapshotDescriptor&) {
        const auto copy = std::filesystem::path(copiesDir.path()) / std::to_string(++copies);
        std::filesystem::copy(source.path(), copy, std::filesystem::copy_options::recursive);
        return copy;
      },
      [&loads](const std::string&, const std::filesystem::path& dir) -> std::shared_ptr<ChatModelContainer> {
        ++loads;
        return std::make_shared<EngineChatContainer>(EngineModel::load(dir.string(), {.maxRows = 3}));
      },
      resident, exclusiveAdmission, clock, {}};
  const auto payload = nlohmann::json{{"max_tokens", 16}, {"temperature", 0}};

  // A batch loads the model and leaves it resident.
  const ModelSnapshotDescriptor descriptor = host->authorize("tiny", "manifest");
  EXPECT_FALSE(executeChatBatchRow(chatRequest(payload), descriptor, {}, *host, clock).timings->residentHit);
  host->end(true);
  ASSERT_TRUE(resident.holdsModel());
  // The exclusive job takes it.
  EXPECT_TRUE(executeChat(chatRequest(payload), {}, exclusive).timings->residentHit);
  EXPECT_EQ(loads, 0);
  // And the next batch takes it back from the job.
  const XPCMLXLLMResponse row = executeChatBatchRow(chatRequest(payload), descriptor, {}, *host, clock);
  EXPECT_TRUE(row.timings->residentHit);
  EXPECT_EQ(nlohmann::json::parse(row.inlineResultJSON)["choices"][0]["message"]["content"].get<std::string>().substr(0, 9),
            " w0 w1 w2");
  host->end(false);
  EXPECT_FALSE(resident.holdsModel());

  // A job's own load is kept in the same form for a batch.
  EXPECT_FALSE(executeChat(chatRequest(payload), {}, exclusive).timings->residentHit);
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(executeChatBatchRow(chatRequest(payload), descriptor, {}, *host, clock).timings->residentHit);
  host->end(false);
}

// A row cancelled while it waits for its turn leaves the queue at once, with
// the lock still held by another: at prepare (before its prompt is
// processed), at its start (its prompt queued for the prefill, its slot
// taken, which it gives back) and at a step (between two tokens).
// Spins until `done` holds; false when the row has left first or after 20 s.
template <class Done>
bool until(Done done, std::future<std::chrono::steady_clock::time_point>& left) {
  const auto give = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (left.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return done();
    if (std::chrono::steady_clock::now() > give) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(ChatBatchRowWorkerTest, ACancelledRowLeavesItsWaitAtPrepareAndAtAStep) {
  using Steady = std::chrono::steady_clock;
  const ModelSnapshotDescriptor descriptor = host->authorize("tiny", "manifest");
  host->model("tiny", descriptor);
  enum class Wait { prepare, start, step };
  for (const Wait wait : {Wait::prepare, Wait::start, Wait::step}) {
    const bool atStep = wait == Wait::step;
    SCOPED_TRACE(wait == Wait::prepare ? "at prepare" : atStep ? "at a step" : "at its start");
    std::stop_source cancel;
    std::latch decoding(1);  // the row has its first piece of text
    std::latch locked(1);    // the test holds the lock between two steps
    std::promise<Steady::time_point> left;
    std::future<Steady::time_point> leftAt = left.get_future();
    std::string outcome;
    if (!atStep) ASSERT_TRUE(host->stepLock().acquire());
    std::thread row([&] {
      bool first = true;
      const TextCallback onText = [&](const std::string&) {
        if (!atStep || !std::exchange(first, false)) return;
        decoding.count_down();
        locked.wait();
      };
      try {
        executeChatBatchRow(chatRequest({{"max_tokens", 20}, {"temperature", 0}}), descriptor, onText, *host, clock,
                            cancel.get_token());
        outcome = "completed";
      } catch (const exec::CancellationError&) {
        outcome = "cancelled";
      } catch (const std::exception& e) {
        outcome = e.what();
      }
      left.set_value(Steady::now());
    });
    if (atStep) {
      decoding.wait();
      ASSERT_TRUE(host->stepLock().acquire());
      locked.count_down();
    }
    if (wait == Wait::start) {
      // The lock goes to the row waiting at prepare, then back to the test,
      // which waits behind it: the row then queues its prompt and waits.
      // The test's turn must be queued before the row's prepare ends, or a
      // row scheduled first runs on to its end with nobody waiting: a helper
      // thread queues it while the test still holds the lock.
      ASSERT_TRUE(until([&] { return host->stepLock().waitingCount() == 1; }, leftAt)) << "start: " << outcome;
      bool behind = false;
      std::thread queued([&] { behind = host->stepLock().acquire(); });
      ASSERT_TRUE(until([&] { return host->stepLock().waitingCount() == 2; }, leftAt)) << "queue: " << outcome;
      host->stepLock().release();
      queued.join();
      ASSERT_TRUE(behind);
      ASSERT_TRUE(until([&] { return loaded->freeRows() == 2; }, leftAt)) << "slot: " << outcome;
    }
    ASSERT_TRUE(until([&] { return host->stepLock().waitingCount() == 1; }, leftAt)) << "wait: " << outcome;
    const Steady::time_point cancelledAt = Steady::now();
    cancel.request_stop();
    // The lock stays the test's during the deadline: leaving in time is the
    // cancellation's doing, not a release's.
    const bool leftInTime = leftAt.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
    EXPECT_TRUE(leftInTime) << "the cancelled row still waits for its turn";
    // It left without a step: nobody waits.
    EXPECT_EQ(host->stepLock().waitingCount(), 0u);
    host->stepLock().release();  // a stuck row then goes on, so the join cannot hang
    row.join();
    EXPECT_EQ(outcome, "cancelled");
    if (leftInTime)
      RecordProperty(
          atStep                ? "step_leave_us"
          : wait == Wait::start ? "start_leave_us"
                                : "prepare_leave_us",
          static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(leftAt.get() - cancelledAt).count()));
    EXPECT_EQ(host->rows().count(), 0);
    EXPECT_EQ(host->reservationCount(), 0u);
    EXPECT_EQ(loaded->freeRows(), 3);
  }
  host->end(false);
}

TEST_F(ChatBatchRowWorkerTest, FailedRowsLeaveNoReservationOrLiveRow) {
  const ModelSnapshotDescriptor descriptor = host->authorize("tiny", "manifest");
  // Cancelled before it starts: it waits for nothing.
  std::stop_source cancel;
  cancel.request_stop();
  EXPECT_THROW(executeChatBatchRow(chatRequest({{"max_tokens", 20}}), descriptor, {}, *host, clock, cancel.get_token()),
               exec::CancellationError);
  EXPECT_EQ(host->rows().count(), 0);
  EXPECT_EQ(host->reservationCount(), 0u);
  // Too big for the memory left.
  memory = 1;
  EXPECT_THROW(executeChatBatchRow(chatRequest({{"max_tokens", 20}}), descriptor, {}, *host, clock), AdmissionError);
  EXPECT_EQ(host->reservationCount(), 0u);
  host->end(false);
}

}  // namespace
}  // namespace tolvane::lm
