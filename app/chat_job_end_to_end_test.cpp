// A language-model chat from the coordinator's assignment to its committed
// result: the provider host holds the coordinator's signed model manifest,
// advertises chat, stages the coordinator's small model from its model hub,
// verifies it, and runs the chat in the real, sandboxed compute service. The
// answers must equal what the engine generates in this process from the same
// files with the same seed.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "app/Models/served_catalog_store.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/verified_model_store.h"
#include "app/capability_prober.h"
#include "app/provider_host_test_support.h"
#include "compute-service/LanguageModel/batch_row_decoder.h"
#include "compute-service/LanguageModel/engine_runtime.h"
#include "platform/crypto/p256.h"
#include "platform/xpc/connection.h"
#include "test-support/coordinator/chat_jobs.h"
#include "test-support/coordinator/manifest_routes.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace chat_job {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ControlPlaneAccount chatAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {"mlx_llm"};
  return account;
}

// The answer the engine itself gives: the model loaded from the coordinator's
// files, the prompt rendered through its chat template, tokens drawn with the
// request's seed until a stop token or the token limit, with the text the
// detokenizer still holds at the end.
std::string engineAnswer(const fs::path& directory, const ChatRequest& request, const std::string& backend = "auto") {
  const std::shared_ptr<lm::EngineModel> model = lm::EngineModel::load(directory.string(), {.backend = backend});
  const std::vector<lm::TokenID> prompt = model->prepare(std::vector<lm::ChatTurn>{lm::ChatTurn{"user", request.prompt}});
  lm::Sampling sampling;
  sampling.temperature = static_cast<float>(request.temperature);
  sampling.seed = request.seed;
  const std::unique_ptr<lm::TokenIterator> tokens = model->makeIterator(prompt, sampling, request.maxTokens);
  const std::set<lm::TokenID> stops = lm::rowStopTokenIDs(model->tokenizer(), model->configuration());
  const std::unique_ptr<lm::StreamingDetokenizer> text = model->tokenizer().makeDetokenizer();
  std::string answer;
  while (const std::optional<lm::TokenID> token = tokens->next()) {
    if (stops.count(*token) != 0) break;
    text->append(*token);
    if (const auto piece = text->next()) answer += *piece;
    if (tokens->generatedCount() >= request.maxTokens) break;
  }
  return answer + text->finish();
}

class ChatJobEndToEndTest : public ProviderHostFixture {
 protected:
  ChatJobEndToEndTest() : ProviderHostFixture("chat-e2e", chatAccount()) {}

  void SetUp() override {
    ProviderHostFixture::SetUp();
    manifest_.signer().trustAsRouterKey();
    manifest_.setPayload({{"models", json::Json::array({model_.manifestEntry})}});
    ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(coordinator_.port()));
    // The served catalogue is the process's own: each test starts with none applied.
    ServedCatalogStore::shared().apply(json::Json::object());
  }

  void TearDown() override {
    ProviderHostFixture::TearDown();
    ModelArtifactHosts::setTestingOverride(std::nullopt);
  }

  void start() { startOnAServingMachine(); }

  // The capability the provider published last.
  json::Json capability() {
    const auto frames = router_.framesOfType("capability");
    return frames.empty() ? json::Json::object() : frames.back()["payload"];
  }
  static bool lists(const json::Json& capability, const char* field, const char* id) {
    const auto found = capability.find(field);
    return found != capability.end() && found->is_array() &&
           std::find(found->begin(), found->end(), json::Json(id)) != found->end();
  }

  // Staging and a cold model load on a machine busy with builds take their time.
  std::optional<json::Json> chatTerminal(const std::string& taskId) { return terminal(taskId, 240s); }

  // No copy of the pinned model in this machine's own hub cache may stand in.
  files::testing::ScopedEnv hubCache_{"HF_HUB_CACHE", (dir_ / "hf-hub").string()};
  ModelHubRoutes hub_{coordinator_};
  ManifestRoutes manifest_{coordinator_};
  // The service verifies the model manifest with the keys it is given.
  files::testing::ScopedEnv serviceKeys_{
      "TOLVANE_TEST_ROUTER_KEYS",
      router_.signer().routerKeyEnvironmentEntry() + "," + manifest_.signer().routerKeyEnvironmentEntry()};
  ChatModel model_ = publishChatModel(dir_ / "coordinator-model", hub_);
  ChatRequest request_;
};

TEST_F(ChatJobEndToEndTest, APlainChatIsAdvertisedStagedStreamedAndAnswersAsTheEngineDoes) {
  start();
  const json::Json advertised = capability();
  EXPECT_TRUE(lists(advertised, "runtimes", "mlx_llm")) << advertised.dump();
  EXPECT_TRUE(lists(advertised, "xpc_workloads", "mlx_llm")) << advertised.dump();

  router_.sendSigned("assign", plainChatAssignment("chat-1", request_));
  const auto frame = chatTerminal("chat-1");
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "mlx_llm:xpc_no_network");
  const auto answer = chatAnswerText(payload.value("inline_result_json", std::string()));
  ASSERT_TRUE(answer) << payload.dump();
  // "auto" in the service chooses as it does here: the CPU unless this
  // machine has a hardware GPU.
  const std::string automatic = lm::EngineModel::load(model_.directory.string(), {})->backend();
  const std::string expected = engineAnswer(model_.directory, request_);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(*answer, expected);
  EXPECT_EQ(json::parse(payload.value("inline_result_json", std::string("{}")))["execution"],
            json::Json({{"backend", automatic}}));

  // The staged copy came from the hub, file by file.
  for (const auto& file : model_.manifestEntry["supply"]["files"]) {
    const std::string path = file["path"].get<std::string>();
    EXPECT_GE(hub_.hits("/" + model_.manifestEntry["supply"]["repo"].get<std::string>() + "/resolve/" +
                        model_.manifestEntry["supply"]["revision"].get<std::string>() + "/" + path),
              1u)
        << path;
  }
  // The text streamed while the chat ran is the whole answer, in order, its
  // tail included.
  std::string streamed;
  std::size_t pieces = 0;
  for (const auto& progress : framesFor("progress", "chat-1")) {
    if (!progress["payload"].contains("partial_text")) continue;
    streamed += progress["payload"]["partial_text"].get<std::string>();
    ++pieces;
  }
  EXPECT_GE(pieces, 2u) << "the model decodes for far longer than the 100 ms between text polls";
  EXPECT_EQ(streamed, *answer);
  EXPECT_TRUE(decodeTokensPerSecond(payload).has_value()) << payload.dump();
  commit("chat-1");
}

// The service dies while the answer streams: the runner's one retry on a
// fresh process decodes the same answer from the same seed, and the stream
// goes on where it stopped instead of starting the answer again.
TEST_F(ChatJobEndToEndTest, AServiceKilledMidChatIsRetriedAndNothingIsStreamedTwice) {
  struct Pids {
    std::mutex lock;
    std::vector<pid_t> seen;
  };
  const auto pids = std::make_shared<Pids>();
  const ComputeServiceConnector base = serviceConnector();
  startOnAServingMachine({}, [base, pids]() -> asio::awaitable<std::shared_ptr<xpc::Connection>> {
    auto connection = co_await base();
    std::lock_guard lock(pids->lock);
    pids->seen.push_back(connection->processIdentifier());
    co_return connection;
  });
  const auto streamedSoFar = [&](const std::string& taskId) {
    std::string streamed;
    for (const auto& progress : framesFor("progress", taskId)) {
      if (progress["payload"].contains("partial_text")) streamed += progress["payload"]["partial_text"].get<std::string>();
    }
    return streamed;
  };
  // As long an answer as the model's context allows, so that the kill lands
  // while it streams on a fast machine too.
  ChatRequest request = request_;
  request.maxTokens = 400;
  const std::string expected = engineAnswer(model_.directory, request);

  // An answer that was whole before the freeze comes back complete from the
  // process that made it, without a retry: that attempt shows nothing, and
  // another chat is killed.
  bool killedMidChat = false;
  for (int attempt = 1; attempt <= 5 && !killedMidChat; ++attempt) {
    const std::string taskId = "chat-killed-" + std::to_string(attempt);
    router_.sendSigned("assign", plainChatAssignment(taskId, request));
    ASSERT_TRUE(eventually([&] { return !streamedSoFar(taskId).empty(); }, 240s)) << "no text streamed";
    pid_t victim = 0;
    {
      std::lock_guard lock(pids->lock);
      ASSERT_FALSE(pids->seen.empty());
      victim = pids->seen.back();
    }
    // Frozen first, so the answer cannot finish between the two reads below
    // and the kill.
    ASSERT_EQ(::kill(victim, SIGSTOP), 0);
    const std::string beforeKill = streamedSoFar(taskId);
    ASSERT_EQ(::kill(victim, SIGKILL), 0);

    const auto frame = chatTerminal(taskId);
    ASSERT_TRUE(frame);
    ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
    const auto answer = chatAnswerText((*frame)["payload"].value("inline_result_json", std::string()));
    ASSERT_TRUE(answer) << frame->dump();
    EXPECT_EQ(*answer, expected);
    EXPECT_FALSE(beforeKill.empty());
    EXPECT_EQ(streamedSoFar(taskId), *answer)
        << "streamed before the kill: " << beforeKill.size() << " of " << answer->size();
    commit(taskId);
    std::lock_guard lock(pids->lock);
    killedMidChat = pids->seen.back() != victim;
  }
  EXPECT_TRUE(killedMidChat) << "every answer was whole before its service was killed: no retry was seen";
}

TEST_F(ChatJobEndToEndTest, ASealedChatComesBackAsCiphertextThatOpensToTheEnginesAnswer) {
  start();
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }, 60s));
  ASSERT_TRUE(eventually([&] { return lists(capability(), "sealed_workloads", "mlx_llm"); }, 30s))
      << capability().dump();
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());
  const SealedChatJob job = sealedChatAssignment("sealed-chat-1", request_, sealer, downloads_, coordinator_);
  router_.sendSigned("assign", job.assignment);
  const auto frame = chatTerminal("sealed-chat-1");
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "mlx_llm:sealed_xpc_v1");
  EXPECT_FALSE(payload.contains("inline_result_json"));
  EXPECT_EQ(payload["execution_evidence"]["engine_class"], "cpu") << "the service ran it on the processor";
  for (const auto& progress : framesFor("progress", "sealed-chat-1")) {
    EXPECT_FALSE(progress["payload"].contains("partial_text")) << "a sealed answer is never streamed in the clear";
  }
  const auto uploaded = uploads_.body("sealed-chat-1");
  ASSERT_TRUE(uploaded);
  const auto answer = chatAnswerText(openSealedOutput(sealer, job.taskKey, job.taskId, payload, *uploaded));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, engineAnswer(model_.directory, request_));
  commit("sealed-chat-1");
}

TEST_F(ChatJobEndToEndTest, ASignedPrefetchOrderStagesTheModelBeforeAnyJob) {
  start();
  ASSERT_TRUE(lists(capability(), "runtimes", "mlx_llm")) << capability().dump();
  const json::Json& supply = model_.manifestEntry["supply"];
  const fs::path staged = VerifiedModelStore::hostSnapshotDestination("MLXLLM", supply["tree_sha256"].get<std::string>());
  ASSERT_FALSE(fs::exists(staged));

  router_.sendSigned("prefetch", {{"model_id", ChatModel::kModelId}});
  ASSERT_TRUE(eventually([&] { return fs::exists(staged / "config.json"); }, 120s)) << "the prefetch staged nothing";
  // Every file came from the hub and was checked into place.
  for (const auto& file : supply["files"]) {
    const std::string path = file["path"].get<std::string>();
    EXPECT_TRUE(fs::exists(staged / path)) << path;
    EXPECT_GE(hub_.hits("/" + supply["repo"].get<std::string>() + "/resolve/" + supply["revision"].get<std::string>() +
                        "/" + path),
              1u)
        << path;
  }
}

// With the GPU enabled (here: the test build's switch that lets the service
// take a software Vulkan device), the chat runs on the engine's GPU backend,
// answers as the GPU decoder does in this process, and its result says so.
TEST_F(ChatJobEndToEndTest, AChatWithTheGpuEnabledRunsOnTheGpuAndItsResultNamesIt) {
  std::string expected;
  try {
    expected = engineAnswer(model_.directory, request_, "metal");
  } catch (const std::exception& error) {
    if (std::string(error.what()).find("no Vulkan device") == std::string::npos) FAIL() << error.what();
    GTEST_SKIP() << error.what();
  }
  const files::testing::ScopedEnv gpu{"TOLVANE_TEST_ENGINE_BACKEND", "metal"};
  start();
  router_.sendSigned("assign", plainChatAssignment("chat-gpu", request_));
  const auto frame = chatTerminal("chat-gpu");
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  const std::string document = payload.value("inline_result_json", std::string("{}"));
  EXPECT_EQ(json::parse(document)["execution"], json::Json({{"backend", "metal"}})) << document;
  EXPECT_EQ(chatAnswerText(document), expected);
  commit("chat-gpu");
}

TEST_F(ChatJobEndToEndTest, AModelFileChangedOnTheHubFailsTheStageAndTheChat) {
  const json::Json& supply = model_.manifestEntry["supply"];
  const std::string hubPath = "/" + supply["repo"].get<std::string>() + "/resolve/" +
                              supply["revision"].get<std::string>() + "/config.json";
  std::ifstream in(model_.directory / "config.json", std::ios::binary);
  std::string config(std::istreambuf_iterator<char>(in), {});
  config.back() = config.back() == ' ' ? '\n' : ' ';  // same size, other bytes
  hub_.serve(hubPath, config);
  start();

  router_.sendSigned("assign", plainChatAssignment("chat-1", request_));
  const auto frame = chatTerminal("chat-1");
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "failed") << frame->dump();
  EXPECT_NE((*frame)["payload"].value("reason", std::string()).find("checksum mismatch: config.json"), std::string::npos)
      << frame->dump();
  EXPECT_FALSE(fs::exists(VerifiedModelStore::hostSnapshotDestination("MLXLLM", supply["tree_sha256"].get<std::string>())))
      << "nothing unverified is placed in the store";
}

TEST_F(ChatJobEndToEndTest, WithoutASignedManifestChatIsNeitherAdvertisedNorRun) {
  manifest_.setBehaviour({.status = 503});
  start();
  EXPECT_FALSE(lists(capability(), "runtimes", "mlx_llm")) << capability().dump();

  router_.sendSigned("assign", plainChatAssignment("chat-1", request_));
  const auto frame = chatTerminal("chat-1");
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "failed") << frame->dump();
  EXPECT_NE((*frame)["payload"].value("reason", std::string()).find("signed model manifest is unavailable ("),
            std::string::npos)
      << frame->dump();
  std::size_t modelRequests = 0;
  for (const auto& request : coordinator_.requests()) {
    if (request.target.find("/resolve/") != std::string::npos) ++modelRequests;
  }
  EXPECT_EQ(modelRequests, 0u) << "nothing is staged without authorization";
}

}  // namespace chat_job
}  // namespace tolvane::testing
