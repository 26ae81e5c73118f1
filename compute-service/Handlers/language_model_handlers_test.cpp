// The language-model job methods over real connections to an in-process
// service, with the workers on a tiny generated model.
#include "compute-service/Handlers/language_model_handlers.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/Execution/chat_contract.h"
#include "app/Execution/rerank_contract.h"
#include "app/Execution/sealed_text_contracts.h"
#include "compute-service/Handlers/job_table.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "compute-service/LanguageModel/engine_runtime.h"
#include "compute-service/LanguageModelWorkers/engine_chat_container.h"
#include "compute-service/compute_service_test_support.h"
#include "compute-service/resident_model_store.h"
#include "compute-service/sealed_executor_key_store.h"
#include "engine/testing/temp_dir.h"
#include "platform/crypto/random.h"
#include "platform/exec/clock.h"
#include "platform/json/strict_json.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::handlers {
namespace {

using testing::FrameEnvironment;
using testing::FrameSession;

// The engine container with a pause after the first event of the first
// generation, so a poll can read the text streamed so far.
class PausingContainer final : public lm::ChatModelContainer {
 public:
  // `paused` is kept by reference, so the promise must outlive the container, which the resident
  // store can hold beyond a single job.
  PausingContainer(std::shared_ptr<lm::ChatModelContainer> inner, std::promise<void>& paused,
                   std::shared_future<void> resume)
      : inner_(std::move(inner)), paused_(paused), resume_(std::move(resume)) {}
  std::vector<lm::TokenID> prepare(const std::vector<lm::ChatMessage>& m,
                                   const std::optional<std::vector<nlohmann::json>>& t) override {
    return inner_->prepare(m, t);
  }
  std::unique_ptr<lm::ChatGeneration> generate(const std::vector<lm::TokenID>& prompt,
                                               const lm::GenerationParameters& p) override {
    // One wrapper is made for each generation. It points back to its container for the pause
    // state, so the container must outlive it.
    struct Pausing final : lm::ChatGeneration {
      std::unique_ptr<lm::ChatGeneration> inner;
      PausingContainer* owner;
      int events = 0;
      std::optional<lm::GenerationEvent> next() override {
        // Stops on the second call to `next`, when the caller has already received the first
        // event. The first call sees 0 and passes; the second sees 1 and pauses unless an earlier
        // generation did. `std::exchange` is reached only on a second call, so a generation of one
        // call does not use up the pause.
        if (events++ == 1 && !std::exchange(owner->pausedOnce_, true)) {
          // The signal must come before the wait, or the test would wait for the worker and the
          // worker for the test. A promise can be set only once, which is why `pausedOnce_` guards
          // this.
          owner->paused_.set_value();
          owner->resume_.wait();
        }
        return inner->next();
      }
    };
    auto g = std::make_unique<Pausing>();
    g->inner = inner_->generate(prompt, p);
    g->owner = this;
    return g;
  }
  std::int64_t tokenCount(const std::string& text) const override { return inner_->tokenCount(text); }

 private:
  std::shared_ptr<lm::ChatModelContainer> inner_;
  std::promise<void>& paused_;
  std::shared_future<void> resume_;
  // Belongs to the container and not to the generation, so a second job on the resident container
  // runs straight through.
  bool pausedOnce_ = false;
};

// The tree digest is computed from the same file list that the descriptor carries, so the two
// agree. The fixture's copy step ignores the descriptor, so the file entry need not match what is
// on disk.
ModelSnapshotDescriptor snapshot(const std::string& framework) {
  std::vector<ModelSnapshotDescriptor::File> files{{"config.json", std::string(64, 'd'), 10, {}, {}, {}, {}}};
  return ModelSnapshotDescriptor(framework, "tolvane/tiny", std::string(40, '0'), files,
                                 ModelSnapshotDescriptor::canonicalTreeSHA256(files));
}

class LanguageModelHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model emits its pieces in order, so a full chat answer reads "Hello there." and the
    // first piece alone is "Hello".
    lm::testing::writeChainModel(chat_.path(), {.pieces = {"Hello", " there."}});
    lm::testing::writeChainModel(reranker_.path(), {.pieces = {"yes", "no"}, .qwen3 = true});
    // The store is shared by the whole process. A model left by an earlier test could give a
    // resident hit and spoil the load counts.
    ResidentModelStore::shared().evict();
    // The lambdas capture the fixture, so a session made from them must end before the fixture
    // does.
    environments_.chat = [this](const exec::Clock& clock) {
      return lm::ChatWorkerEnvironment{[](const XPCMLXLLMRequest&) { return snapshot("mlx"); },
                                       [this](const ModelSnapshotDescriptor&) { return copyOf(chat_.path()); },
                                       [this](const std::string&, const std::filesystem::path& dir)
                                           -> std::shared_ptr<lm::ChatModelContainer> {
                                         // Counts real loads only; a job that finds the model
                                         // resident does not come here. `get_future` may be called
                                         // once on a promise, so a test can load the chat model no
                                         // more than once.
                                         ++loads_;
                                         return std::make_shared<PausingContainer>(
                                             std::make_shared<lm::EngineChatContainer>(
                                                 lm::EngineModel::load(dir.string(), {.maxRows = 1})),
                                             paused_, resume_.get_future().share());
                                       },
                                       ResidentModelStore::shared(), admission_, clock, {}};
    };
    environments_.rerank = [this](const exec::Clock& clock) {
      return lm::RerankWorkerEnvironment{
          [](const XPCMLXRerankRequest&) { return snapshot("MLXRerank"); },
          [this](const ModelSnapshotDescriptor&) { return copyOf(reranker_.path()); },
          [](const std::filesystem::path& dir) { return lm::EngineModel::load(dir.string(), {.maxRows = 1}); },
          ResidentModelStore::shared(), clock, {}};
    };
  }
  // The resident container refers to `paused_`, so it has to leave the store before the fixture's
  // members are destroyed.
  void TearDown() override { ResidentModelStore::shared().evict(); }

  // The service's job methods, their workers on this fixture's models.
  std::shared_ptr<const ComputeService::JobTable> jobs() const { return computeServiceJobTable(environments_); }

  // The private copy the worker removes afterwards.
  std::filesystem::path copyOf(const std::string& source) {
    // The counter gives each job its own directory ("1", "2" and so on), so removing one copy
    // touches neither the source nor another job's copy.
    const std::filesystem::path copy = std::filesystem::path(copies_.path()) / std::to_string(++copyCount_);
    std::filesystem::copy(source, copy, std::filesystem::copy_options::recursive);
    return copy;
  }

  // A valid request that tests change field by field. Its model id matches the one row of
  // `table_`, by which memory admission knows the model.
  static XPCMLXLLMRequest chatRequest() {
    XPCMLXLLMRequest r;
    r.taskID = "chat-task-1";
    r.modelID = "tiny";
    r.signedManifestJSON = "{\"signed\":true}";
    r.payloadJSON = R"({"messages":[{"role":"user","content":"Hi"}]})";
    return r;
  }

  FrameEnvironment environment_;
  JobEnvironments environments_;
  nerrin::testing::TempDir chat_, reranker_, copies_;
  int copyCount_ = 0;
  int loads_ = 0;
  // Both promises work once: one pause and one release for each test.
  std::promise<void> paused_, resume_;
  // Must be declared before `admission_`, which is constructed from it; members are initialized in
  // the order of declaration.
  lm::ModelResourceProfileTable table_{{"tiny", {"", 0, 0, 1'000'000, 1'000, false}}};
  // Reports a fixed 64 GiB (64 shifted left by 30 bits), so that admission does not depend on the
  // machine running the test.
  lm::MemoryAdmission admission_{table_, [] { return std::int64_t{64} << 30; }};
};

TEST_F(LanguageModelHandlersTest, PlainChatAnswersStreamsAndKeepsItsModel) {
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    FrameSession session(jobs());
    // The call returns a future at once, which leaves the test free to poll while the job is still
    // running.
    auto reply = session.client->call("executeMLXLLM:reply:", FrameSession::request(chatRequest().encode()));
    if (job == 0) {
      // The first piece is readable by task id while the worker runs.
      paused_.get_future().wait();
      xpc::Message poll;
      poll.fields["taskID"] = "chat-task-1";
      poll.fields["after"] = 0;
      // The worker is held before its second event, so exactly the first piece has been recorded.
      EXPECT_EQ(json::parse(session.call("executionText:after:reply:", std::move(poll)).text()).at("text"), "Hello");
      // Lets the worker go on; without this, `reply.get()` below would wait forever.
      resume_.set_value();
    }
    const xpc::Message message = reply.get();
    ASSERT_FALSE(message.blobs.empty());
    const XPCMLXLLMResponse response =
        XPCMLXLLMResponse::fromJson(json::parse(std::string(message.blobs[0].begin(), message.blobs[0].end())));
    const nlohmann::json doc = nlohmann::json::parse(response.inlineResultJSON);
    EXPECT_EQ(doc["choices"][0]["message"]["content"], "Hello there.");
    // Job 0 has to load the model, so it reports no hit; job 1 uses the container that job 0 left
    // in the store.
    EXPECT_EQ(response.timings->residentHit, job == 1) << "the second job finds the model resident";
  }
  // Two jobs but one load: the model outlived the first session.
  EXPECT_EQ(loads_, 1);
}

TEST_F(LanguageModelHandlersTest, RefusalsOfThePlainChat) {
  FrameSession session(jobs());
  XPCMLXLLMRequest invalid = chatRequest();
  // The space makes the id invalid, while the rest of the request stays valid, so the error can
  // come from nothing else.
  invalid.modelID = "a b";
  const auto refused = session.call("executeMLXLLM:reply:", FrameSession::request(invalid.encode()));
  EXPECT_EQ(refused.domain, "XPCMLXLLMContractError");
  EXPECT_EQ(refused.code, static_cast<int>(XPCMLXLLMContractError::invalidModelID));
  // A batch group without a row limit (or the reverse) is neither a row nor
  // a single job.
  for (const bool groupOnly : {true, false}) {
    FrameSession rowSession(jobs());
    XPCMLXLLMRequest row = chatRequest();
    if (groupOnly)
      row.batchGroup = "public";
    else
      row.batchMaxRows = 2;
    // `chatHandler` fails to decode this, drops the error and passes the call on; the plain frame
    // decodes it again and sends the contract error seen here.
    const auto half = rowSession.call("executeMLXLLM:reply:", FrameSession::request(row.encode()));
    EXPECT_EQ(half.domain, "XPCMLXLLMContractError");
    EXPECT_EQ(half.code, static_cast<int>(XPCMLXLLMContractError::invalidPayload));
  }
  // All three refusals come from decoding, before a model is loaded.
  EXPECT_EQ(loads_, 0);
}

TEST_F(LanguageModelHandlersTest, PlainRerankScoresInDocumentOrder) {
  FrameSession session(jobs());
  XPCMLXRerankRequest r;
  r.taskID = "rerank-task-1";
  r.modelID = "reranker";
  r.signedManifestJSON = "{\"signed\":true}";
  r.query = "capital of Norway";
  r.documents = {"Oslo", "Bananas"};
  const auto outcome = session.call("executeMLXRerank:reply:", FrameSession::request(r.encode()));
  ASSERT_TRUE(outcome.message) << outcome.domain << " " << outcome.code;
  const XPCMLXRerankResponse response = XPCMLXRerankResponse::fromJson(json::parse(outcome.text()));
  const nlohmann::json doc = nlohmann::json::parse(response.inlineResultJSON);
  ASSERT_EQ(doc["results"].size(), 2u);
  // Results keep the order of the request's documents, whatever their scores.
  EXPECT_EQ(doc["results"][0]["index"], 0);
  EXPECT_EQ(doc["results"][1]["index"], 1);
}

// A sealed chat request for "Hi" to the tiny model, sealed for this
// service's executor key, and what opens its answer.
struct SealedChatCall {
  // Input is sealed to the public half of the service's own executor key, so the in-process
  // service can open it.
  testing::TestSealer sealer{SealedExecutorKeyStore::loadOrCreatePrivateKey().publicKey()};
  // One random key of 32 bytes serves both ways: it encrypts the input here and opens the output
  // in `open`.
  crypto::Bytes dek = crypto::randomBytes(32);
  std::string taskID = "sealed-chat-1";
  SealedExecutionManifest manifest;
  SealedXPCMLXLLMRequest request;

  SealedChatCall() {
    // Registers the signer as a router key before a job presents a manifest signed by it.
    sealer.signer().trustAsRouterKey();
    const std::string plaintext = R"({"model_id":"tiny","payload":{"messages":[{"role":"user","content":"Hi"}]}})";
    // Encryption comes before the manifest, which needs the descriptor of the encrypted input.
    const auto input = sealer.encryptInput(crypto::asBytes(plaintext), dek, taskID, 4'194'304);
    manifest = sealer.manifest(taskID, "mlx_llm", dek, input.descriptor, testing::EnvelopeSigner::nowMs());
    // Names the same model as `model_id` in the plaintext.
    manifest.modelID = "tiny";
    manifest.requiredTransport = "verified_model_store";
    manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 4'194'320, 4'194'304};
    // The signature covers the manifest's JSON, so every field must be set before this line; a
    // later change would not be in the signed text.
    request.signedManifestJSON = sealer.sign(manifest.toJson());
    request.signedModelManifestJSON = "{\"signed\":true}";
    request.inputCiphertext = std::string(input.bytes.begin(), input.bytes.end());
  }
  // Opening takes the key, task id and attempt of the request, so the manifest must be kept as it
  // was sent.
  std::string open(const SealedXPCMLXLLMResponse& response) {
    const auto opened = sealer.decryptOutput(crypto::asBytes(response.outputCiphertext), response.outputDescriptor, dek,
                                             taskID, manifest.attempt);
    return std::string(opened.begin(), opened.end());
  }
};

TEST_F(LanguageModelHandlersTest, SealedChatAnswersOnlyTheCoordinatorOpens) {
  // Releases the container in advance, so its wait returns at once.
  resume_.set_value();  // no pause: sealed chat streams nothing
  SealedChatCall call;
  const auto& request = call.request;
  FrameSession session(jobs());
  const auto outcome = session.call("executeSealedMLXLLM:reply:", FrameSession::request(request.encode()));
  ASSERT_TRUE(outcome.message) << outcome.domain << " " << outcome.code;
  const auto response = SealedXPCMLXLLMResponse::fromJson(json::parse(outcome.text()));
  EXPECT_EQ(response.engineUsed, "mlx_llm:sealed_xpc_v1");
  EXPECT_EQ(outcome.text().find("Hello"), std::string::npos) << "no plaintext in the reply";
  // The answer appears only once the output is opened with the caller's key.
  const nlohmann::json doc = nlohmann::json::parse(call.open(response));
  EXPECT_EQ(doc["choices"][0]["message"]["content"], "Hello there.");
}

// The sealed reply names the backend the worker says ran, not one read back
// from the result document: a document naming another (or none) changes nothing.
TEST_F(LanguageModelHandlersTest, TheSealedReplyNamesTheBackendTheWorkerReports) {
  struct Case {
    const char* name;
    std::string documentBackend;  // what the result document names ("" none)
    std::string workerBackend;    // what the worker reports beside it
    std::optional<std::string> replied;
  };
  // The third case is the strictest: the document names a backend but the worker reports none, so
  // the reply must leave the field out instead of falling back to the document.
  const Case cases[] = {
      {"document names none, worker cpu", "", "cpu", "cpu"},
      {"document names metal, worker cpu", "metal", "cpu", "cpu"},
      {"document names metal, worker none", "metal", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SealedChatCall call;
    // Takes the place of the worker, so no model is loaded. It refers to the loop's case, which
    // lives until the reply has been read.
    const SealedChatRun run = [&c](const XPCMLXLLMRequest& request, const JobContext&) {
      lm::ChatAnswer answer{"Hello there.", {}, 3, 2, "stop", c.documentBackend};
      XPCMLXLLMResponse response;
      response.taskID = request.taskID;
      response.modelID = request.modelID;
      response.inlineResultJSON = lm::chatResultDocument(answer, request.modelID, request.taskID);
      response.durationSeconds = 0.5;
      // Set on the response as well as in the document, because `copyTokenCounts` takes them from
      // the response.
      response.promptTokens = 3;
      response.completionTokens = 2;
      return lm::ChatRun{response, c.workerBackend};
    };
    // `jobs()` gives a table that cannot be changed, so the test copies it and replaces the sealed
    // chat method alone.
    auto table = std::make_shared<ComputeService::JobTable>(*jobs());
    (*table)["executeSealedMLXLLM:reply:"] = sealedHandler(sealedChatKind(run));
    FrameSession session(table);
    const auto outcome = session.call("executeSealedMLXLLM:reply:", FrameSession::request(call.request.encode()));
    ASSERT_TRUE(outcome.message) << outcome.domain << " " << outcome.code;
    const auto response = SealedXPCMLXLLMResponse::fromJson(json::parse(outcome.text()));
    EXPECT_EQ(response.backend, c.replied);
    // The counts travel in the sealed reply beside the ciphertext and can be read without opening
    // it.
    EXPECT_EQ(response.promptTokens, 3);
    EXPECT_EQ(response.completionTokens, 2);
    const nlohmann::json doc = nlohmann::json::parse(call.open(response));
    EXPECT_EQ(doc["choices"][0]["message"]["content"], "Hello there.");
  }
}

}  // namespace
}  // namespace tolvane::handlers
