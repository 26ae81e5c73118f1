// The chat runner from an assignment to its result: the signed manifest from
// the test coordinator, the snapshot staged from a hub-cache copy into the
// shared store, and the request run by the real, sandboxed service binary.
#include "app/Runners/xpc_mlx_llm_runner.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/Models/mlx_model_cache.h"
#include "app/Models/phase_telemetry.h"
#include "app/Runners/mlx_staging_turns.h"
#include "app/Runners/runner_error.h"
#include "app/Security/manifest_server_fixture.h"
#include "app/Security/verified_model_store.h"
#include "app/token_stream.h"
#include "compute-service/LanguageModel/chain_model_fixture.h"
#include "compute-service/spawned_service_test_support.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/scoped_env.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A measured model id: it only picks the memory profile the service admits
// the tiny model under.
constexpr char kModelID[] = "phi-4-mini";
// Staging admits only the pinned snapshot of a profiled model.
const MLXCatalogEntry& pinned() {
  static const MLXCatalogEntry entry = *MLXModelCatalog::entry(kModelID);
  return entry;
}

class XPCMLXLLMRunnerTest : public testing::ManifestServerFixture {
 protected:
  void SetUp() override {
    ManifestServerFixture::SetUp();
    routerKeys_.emplace("TOLVANE_TEST_ROUTER_KEYS", routes_.signer().routerKeyEnvironmentEntry());
    const fs::path model = store_.dir() / "model";
    lm::testing::writeChainModel(model.string(), {.pieces = {"Hello", " there."}});
    // The pinned hub-cache copy the runner stages from.
    hubSnapshot_ = *MLXWeightsCache::snapshotDirectory(store_.dir() / "hub", pinned().repo, pinned().revision);
    fs::create_directories(hubSnapshot_.parent_path());
    fs::copy(model, hubSnapshot_, fs::copy_options::recursive);
    entry_ = store_.addSnapshot(model, "MLXLLM", kModelID, "mlx_llm");
    entry_["supply"]["repo"] = pinned().repo;
    entry_["supply"]["revision"] = pinned().revision;
    // The store starts empty: the runner stages.
    storeSnapshot_ = VerifiedModelStore::hostSnapshotDestination(
        "MLXLLM", entry_["supply"]["tree_sha256"].get<std::string>());
    fs::remove_all(storeSnapshot_);
    routes_.setPayload({{"models", json::Json::array({entry_})}});
  }

  MLXLLMRunnerEnvironment environment() {
    MLXLLMRunnerEnvironment env;
    env.connect = [this] { return testing::openComputeService(activator_, COMPUTE_SERVICE_PATH); };
    env.manifest = manifest_;
    env.availableEntries = [this] { return catalog_; };
    env.configuration = [this](const std::optional<std::string>& requested, const std::optional<std::string>&,
                               const std::string& prompt) {
      for (const auto& e : catalog_)
        if (requested && e.id == *requested) return MLXModelConfiguration{e.repo, e.revision, prompt};
      throw RunnerError::executionFailed("unknown model");
    };
    env.servedLLMIDs = [] { return std::set<std::string>{kModelID}; };
    env.host = HostCompute{64LL << 30, 0, 8};
    env.hubCacheRoot = store_.dir() / "hub";
    env.stagingTurns = &turns_;
    return env;
  }

  TaskAssignment chatTask(const std::string& id) const {
    TaskAssignment t;
    t.id = id;
    t.type = "mlx_llm";
    t.requirements.modelId = kModelID;
    t.inlineInputJSON = R"({"messages":[{"role":"user","content":"Hi"}],"temperature":0})";
    return t;
  }

  struct Run {
    std::optional<RunnerResult> result;
    std::string error;
    std::vector<std::pair<double, std::string>> progress;
    std::string streamed;
    std::map<std::string, std::int64_t> metrics;
  };

  Run run(TaskAssignment task, MLXLLMRunnerEnvironment env) {
    auto runner = std::make_shared<XPCMLXLLMRunner>(io_.get_executor(), std::move(env));
    auto outcome = std::make_shared<Run>();
    auto mutex = std::make_shared<std::mutex>();
    PhaseTimingCollector collector;
    exec::TaskContext context = TokenStream::bind(exec::TaskContext(clock_).with(collector.sink()),
                                                  [outcome, mutex](std::string_view text) {
                                                    std::lock_guard lock(*mutex);
                                                    outcome->streamed += text;
                                                  });
    auto progress = [outcome, mutex](double fraction, const std::optional<std::string>& message) {
      std::lock_guard lock(*mutex);
      outcome->progress.emplace_back(fraction, message.value_or(""));
    };
    // The text poll sleeps on the virtual clock: move it along in steps.
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done) {
        std::this_thread::sleep_for(5ms);
        clock_->advance(20ms);
      }
    });
    try {
      await(runner->prepare(std::move(task)));
      outcome->result = await(runner->execute(progress, context));
    } catch (const std::exception& e) {
      outcome->error = e.what();
    }
    done = true;
    ticker.join();
    await(runner->teardown());
    outcome->metrics = collector.values();
    return *outcome;
  }

  testing::SpawnedServiceStore store_{"mlx-llm-runner", "router-test-chat"};
  // The spawned service trusts the key that signs the coordinator's
  // manifests; set after this process built its own trusted table.
  std::optional<files::testing::ScopedEnv> routerKeys_;
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", COMPUTE_SERVICE_PATH};
  std::shared_ptr<SignedManifest> manifest_ = makeManifest();
  MLXStagingTurns turns_;
  std::vector<MLXCatalogEntry> catalog_{
      pinned(), {"some-embedder", "org/embedder", std::string(40, 'b'), MLXModelKind::embedding, 8, 1}};
  json::Json entry_;
  fs::path hubSnapshot_;
  fs::path storeSnapshot_;
};

TEST_F(XPCMLXLLMRunnerTest, PlainChatStagesRunsInTheServiceAndStreamsItsText) {
  TaskAssignment task = chatTask("chat-runner-1");
  task.residentIdleSeconds = 90;
  const Run r = run(task, environment());
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->taskId, "chat-runner-1");
  EXPECT_EQ(r.result->resultURI, "inline://result/chat-runner-1");
  EXPECT_EQ(r.result->engineUsed, "mlx_llm:xpc_no_network");
  const auto content = nlohmann::json::parse(*r.result->inlineResultJSON)["choices"][0]["message"]["content"];
  EXPECT_EQ(content, "Hello there.");
  EXPECT_EQ(content.get<std::string>().rfind(r.streamed, 0), 0u) << "streamed text is a prefix of the answer";
  ASSERT_TRUE(r.result->metering);
  EXPECT_GT(r.result->metering->at("tokens_out"), 0);
  EXPECT_TRUE(fs::is_directory(storeSnapshot_)) << "staged into the shared store";
  const std::vector<std::pair<double, std::string>> expected = {
      {0.03, "Fetching signed model authorization\u2026"},
      {0.08, "Preparing verified public model files\u2026"},
      {0.18, "Starting isolated no-network MLX worker\u2026"},
      {1.0, ""}};
  EXPECT_EQ(r.progress, expected);
  for (const char* key : {"authorization_ms", "stage_ms", "worker_ms", "worker_load_ms", "worker_resident_idle_s"})
    EXPECT_EQ(r.metrics.count(key), 1u) << key;
  EXPECT_EQ(r.metrics.at("worker_resident_idle_s"), 90);
}

TEST_F(XPCMLXLLMRunnerTest, PreparationFailuresWithTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(TaskAssignment&)> change;
    std::function<void()> setUp;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"staging benchmark", [](TaskAssignment& t) { t.requirements.stagingMLXBenchmarkDeviceID = "dev"; }, nullptr,
       "Model load failed: invalid staging benchmark assignment"},
      {"not an llm row", [](TaskAssignment& t) { t.requirements.modelId = "some-embedder"; }, nullptr,
       "Model load failed: requested MLX LLM is not in the pinned catalog"},
      {"unknown model", [](TaskAssignment& t) { t.requirements.modelId = "nope"; }, nullptr,
       "Execution failed: unknown model"},
      {"verified cache only, refused by policy",
       [](TaskAssignment& t) { t.executionMode = "marketplace_standard_verified_cache_only"; }, nullptr,
       "Execution failed: input_rejected: invalid verified-cache-only assignment"},
      {"manifest unavailable", nullptr,
       [this] { routes_.setBehaviour({.status = 503}); },
       "Model load failed: signed model manifest is unavailable (http_503)"},
      {"pin differs", nullptr,
       [this] {
         json::Json other = entry_;
         other["supply"]["revision"] = std::string(40, 'c');
         routes_.setPayload({{"models", json::Json::array({other})}});
       },
       "Model load failed: signed MLX inventory does not match the compiled catalog pin"},
  };
  for (const Case& c : cases) {
    routes_.setBehaviour({});
    routes_.setPayload({{"models", json::Json::array({entry_})}});
    manifest_ = makeManifest();
    if (c.setUp) c.setUp();
    TaskAssignment task = chatTask(std::string("fail-") + c.name);
    if (c.change) c.change(task);
    MLXLLMRunnerEnvironment env = environment();
    env.connect = [] () -> std::shared_ptr<xpc::Connection> { throw std::runtime_error("service reached"); };
    const Run r = run(task, env);
    EXPECT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

TEST_F(XPCMLXLLMRunnerTest, CancelBeforePrepareRefusesThatTaskOnly) {
  auto runner = std::make_shared<XPCMLXLLMRunner>(io_.get_executor(), environment());
  await(runner->cancel("t-1"));
  EXPECT_THROW(await(runner->prepare(chatTask("t-1"))), exec::CancellationError);
  await(runner->prepare(chatTask("t-2")));
  await(runner->teardown());
  await(runner->teardown());  // twice is harmless
  EXPECT_THROW(await(runner->execute([](double, const std::optional<std::string>&) {})), RunnerError);
}

}  // namespace
}  // namespace tolvane
