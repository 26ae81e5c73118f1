// The chat runner from an assignment to its result: the signed manifest from
// the test coordinator, the snapshot staged from a hub-cache copy into the
// shared store, and the request run by the real, sandboxed service binary.
#include "app/Runners/xpc_mlx_llm_runner.h"

#include <atomic>
#include <future>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/Execution/sealed_task_key.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/Models/mlx_model_cache.h"
#include "app/Models/model_cache_access.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/mlx_staging_turns.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_job_test_support.h"
#include "app/Security/manifest_server_test_support.h"
#include "app/Security/phase_telemetry.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "app/Security/verified_model_store.h"
#include "app/token_stream.h"
#include "compute-service/LanguageModel/chain_model_test_support.h"
#include "compute-service/spawned_service_test_support.h"
#include "platform/crypto/random.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/scoped_env.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace xpc_mlx_llm_runner_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A measured model id: it only picks the memory profile the service admits
// the tiny model under.
constexpr char kModelID[] = "phi-4-mini";
// Staging admits only the pinned snapshot of a profiled model.
const MLXCatalogEntry& pinned() {
  // The lookup gives an optional that is dereferenced at once, so the id above has to stay in the
  // compiled catalogue.
  static const MLXCatalogEntry entry = *MLXModelCatalog::entry(kModelID);
  return entry;
}

// Gives each test its own store directory, service, coordinator routes and staging turns. The hub
// copy and the signed manifest entry describe the same tiny model under the pinned repository and
// revision, so the runner's checks pass unless a test changes one side.
class XPCMLXLLMRunnerTest : public testing::SignedServiceFixture {
 protected:
  void SetUp() override {
    SignedServiceFixture::SetUp();
    const fs::path model = store_.dir() / "model";
    // The pieces join to "Hello there.", the answer the tests expect from the service.
    lm::testing::writeChainModel(model.string(), {.pieces = {"Hello", " there."}});
    // The pinned hub-cache copy the runner stages from.
    hubSnapshot_ = *MLXWeightsCache::snapshotDirectory(store_.dir() / "hub", pinned().repo, pinned().revision);
    // The recursive copy creates the snapshot directory itself but not the directories above it.
    fs::create_directories(hubSnapshot_.parent_path());
    fs::copy(model, hubSnapshot_, fs::copy_options::recursive);
    // The model is put into the store only to get a manifest entry with its tree hash. Repository
    // and revision are then replaced by the pinned ones, because the runner compares the signed
    // entry with the compiled catalogue.
    entry_ = store_.addSnapshot(model, "MLXLLM", kModelID, "mlx_llm");
    entry_["supply"]["repo"] = pinned().repo;
    entry_["supply"]["revision"] = pinned().revision;
    // The store starts empty: the runner stages.
    storeSnapshot_ = VerifiedModelStore::hostSnapshotDestination(
        "MLXLLM", entry_["supply"]["tree_sha256"].get<std::string>());
    fs::remove_all(storeSnapshot_);
    routes_.setPayload({{"models", json::Json::array({entry_})}});
  }

  // The lambdas capture the fixture, so an environment and the runner made from it must not
  // outlive the test. Tests that need a failure replace single members of the returned copy.
  SignedModelRunnerEnvironment environment() {
    SignedModelRunnerEnvironment env;
    env.connect = testing::computeServiceConnector(activator_, COMPUTE_SERVICE_PATH);
    env.manifest = manifest_;
    env.availableEntries = [this] { return catalog_; };
    env.configuration = [this](const std::optional<std::string>& requested, const std::optional<std::string>&,
                               const std::string& prompt) {
      // An id that is not in the list throws here; the failure test sees it as "Execution failed:
      // unknown model". The second parameter is ignored.
      for (const auto& e : catalog_)
        if (requested && e.id == *requested) return MLXModelConfiguration{e.repo, e.revision, prompt};
      throw RunnerError::executionFailed("unknown model");
    };
    env.servedIDs = [] { return std::set<std::string>{kModelID}; };
    env.host = HostCompute{64LL << 30, 0, 8};
    env.hubCacheRoot = store_.dir() / "hub";
    // The fixture's own turns, so that a test can hold one and make the runner wait.
    env.stagingTurns = &turns_;
    return env;
  }

  // Temperature 0 asks for the most likely token each time, so the answer can be compared with a
  // fixed text.
  TaskAssignment chatTask(const std::string& id) const {
    TaskAssignment t;
    t.id = id;
    t.type = "mlx_llm";
    t.requirements.modelId = kModelID;
    t.inlineInputJSON = R"({"messages":[{"role":"user","content":"Hi"}],"temperature":0})";
    return t;
  }

  struct Run : testing::RunnerRun {
    std::string streamed;
  };

  // Runs one job to its end and gathers result, error, progress, metrics and streamed text. It
  // blocks the calling thread, so a test that has to act during the job starts it through
  // std::async.
  Run run(TaskAssignment task, SignedModelRunnerEnvironment env) {
    auto runner = std::make_shared<XPCMLXLLMRunner>(io_.get_executor(), std::move(env));
    // The buffer and its mutex are shared with the sink, which may run on another thread and may
    // be kept longer than this frame.
    auto streamed = std::make_shared<std::string>();
    auto mutex = std::make_shared<std::mutex>();
    PhaseTimingCollector collector;
    exec::TaskContext context = TokenStream::bind(exec::TaskContext(clock_).with(collector.sink()),
                                                  [streamed, mutex](std::string_view text) {
                                                    std::lock_guard lock(*mutex);
                                                    *streamed += text;
                                                  });
    // The text poll sleeps on the virtual clock: move it along in steps.
    std::atomic<bool> done{false};
    // Without this thread the poll loop would sleep forever, as virtual time does not move by
    // itself. Each step gives 20 ms of virtual time for at least 5 ms of real time, so the virtual
    // clock runs at most four times as fast.
    std::thread ticker([&] {
      while (!done) {
        std::this_thread::sleep_for(5ms);
        clock_->advance(20ms);
      }
    });
    Run outcome{testing::runRunnerJob(io_, runner, std::move(task), std::move(context)), {}};
    // The thread reads `done` by reference and a joinable std::thread must not be destroyed, so it
    // is stopped and joined before this frame ends.
    done = true;
    ticker.join();
    outcome.metrics = collector.values();
    std::lock_guard lock(*mutex);
    outcome.streamed = *streamed;
    return outcome;
  }

  crypto::P256PublicKey executorKey() { return testing::sealedExecutorKey(activator_, COMPUTE_SERVICE_PATH); }

  // A sealed chat the way the coordinator seals it; `manifestPadding` grows
  // the signed manifest, `input` replaces the served ciphertext.
  testing::SealedRunnerJob sealedChat(const std::string& id, const testing::TestSealer& sealer,
                                      std::size_t manifestBytes = 0, std::optional<std::string> input = std::nullopt) {
    // The model id is part of the sealed plaintext, which only the service can open, and is also
    // given outside it, where the app needs it to choose and stage the model.
    testing::SealedRunnerJob chat = testing::sealRunnerJob(
        sealer, server_, downloads_,
        {.id = id,
         .workload = "mlx_llm",
         .plaintext = std::string(R"({"model_id":")") + kModelID +
                      R"(","payload":{"messages":[{"role":"user","content":"Hi"}],"temperature":0}})",
         .modelID = kModelID,
         .requiredTransport = "verified_model_store",
         .output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 4'194'320, 4'194'304},
         .manifestBytes = manifestBytes,
         .servedBody = std::move(input)});
    // The runner refuses a sealed task without this id and compares it with the catalogue row it
    // finds.
    chat.task.requirements.modelId = kModelID;
    return chat;
  }

  // Differs from the plain environment only in the download, which writes below the scratch
  // directory so that tests can look for files left behind.
  SignedModelRunnerEnvironment sealedEnvironment() {
    SignedModelRunnerEnvironment env = environment();
    env.download = testing::localDownload(scratch_);
    return env;
  }

  // No upload and an empty upload look the same here: both give an empty string.
  std::string uploaded(const std::string& id) { return uploads_.body(id).value_or(""); }
  // No downloaded input left anywhere under the scratch root.
  bool scratchHoldsNoFile() const { return testing::holdsNoFile(scratch_); }

  // Members are initialised in this order, and the activator and the scratch path are built from
  // store_.dir(), so the store has to come first. Destruction runs the other way round, so the
  // activator goes before the store.
  testing::SpawnedServiceStore store_{"mlx-llm-runner", "router-test-chat"};
  xpc::ServiceActivator activator_{store_.dir() / "cs.sock", COMPUTE_SERVICE_PATH};
  // Tests assign a new object here when they need a manifest without any document fetched earlier.
  std::shared_ptr<SignedManifest> manifest_ = makeManifest();
  MLXStagingTurns turns_;
  // The second row is an embedding model; it exists so that a chat task can name a listed model of
  // the wrong kind.
  std::vector<MLXCatalogEntry> catalog_{
      pinned(), {"some-embedder", "org/embedder", std::string(40, 'b'), MLXModelKind::embedding, 8, 1}};
  testing::DownloadRoutes downloads_{server_};
  testing::ResultUploads uploads_{server_};
  fs::path scratch_ = store_.dir() / "tasks";
  json::Json entry_;
  fs::path hubSnapshot_;
  fs::path storeSnapshot_;
};

// The whole plain road in one run: staging into an empty store, the real service, streaming,
// metering, progress and metrics.
TEST_F(XPCMLXLLMRunnerTest, PlainChatStagesRunsInTheServiceAndStreamsItsText) {
  TaskAssignment task = chatTask("chat-runner-1");
  // The value comes back below as the metric worker_resident_idle_s, which shows that it reached
  // the metrics unchanged.
  task.residentIdleSeconds = 90;
  const Run r = run(task, environment());
  ASSERT_TRUE(r.result) << r.error;
  EXPECT_EQ(r.result->taskId, "chat-runner-1");
  EXPECT_EQ(r.result->resultURI, "inline://result/chat-runner-1");
  EXPECT_EQ(r.result->engineUsed, "mlx_llm:xpc_no_network");
  const auto content = nlohmann::json::parse(*r.result->inlineResultJSON)["choices"][0]["message"]["content"];
  EXPECT_EQ(content, "Hello there.");
  // The text after the last poll is drained once the reply is in: the whole
  // answer is streamed, however quickly it was generated.
  EXPECT_EQ(r.streamed, content.get<std::string>());
  ASSERT_TRUE(r.result->metering);
  EXPECT_GT(r.result->metering->at("tokens_out"), 0);
  EXPECT_TRUE(fs::is_directory(storeSnapshot_)) << "staged into the shared store";
  // The steps are compared as a whole list, so an extra, missing or reordered one fails. The last
  // step has no text and appears here as an empty string.
  const std::vector<std::pair<double, std::string>> expected = {
      {0.03, "Fetching signed model authorization\u2026"},
      {0.08, "Preparing verified public model files\u2026"},
      {0.18, "Starting isolated no-network MLX worker\u2026"},
      {1.0, ""}};
  EXPECT_EQ(r.progress, expected);
  // Each of these metrics must have been recorded under exactly this name.
  for (const char* key : {"authorization_ms", "stage_ms", "worker_ms", "worker_load_ms", "worker_resident_idle_s"})
    EXPECT_EQ(r.metrics.count(key), 1u) << key;
  EXPECT_EQ(r.metrics.at("worker_resident_idle_s"), 90);
}

// The first round leaves the manifest as it was and expects a result; the second changes the tree
// hash between the two fetches and expects a refusal.
TEST_F(XPCMLXLLMRunnerTest, AManifestOlderThanTwoMinutesAfterStagingIsFetchedAgainAndMustNameTheSameSnapshot) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "same");
    // Removing the snapshot makes the runner stage again, and so wait for the turn, in the second
    // round too. The new manifest object makes it fetch again.
    fs::remove_all(storeSnapshot_);
    manifest_ = makeManifest();
    routes_.setPayload({{"models", json::Json::array({entry_})}});
    // The test holds the staging turn while two minutes pass.
    const std::int64_t ticket = await(turns_.begin());
    // Counted before the job starts, so the difference at the end belongs to this run alone.
    const int before = routes_.requestCount();
    // The job runs on another thread because this one has to move the clock and release the turn
    // while the runner waits.
    auto running = std::async(std::launch::async, [&] { return run(chatTask(changed ? "fresh-2" : "fresh-1"), environment()); });
    while (routes_.requestCount() == before) std::this_thread::sleep_for(5ms);
    // The request has been counted, but its answer may still be on the way. The pause lets the
    // runner take in the document and reach the turn before the clock jumps; otherwise the
    // document would not be old enough.
    std::this_thread::sleep_for(100ms);
    // One second past the two minutes after which the manifest is fetched again.
    clock_->advance(121s);
    if (changed) {
      json::Json other = entry_;
      // Only the second fetch sees this hash, since the first has already been answered.
      other["supply"]["tree_sha256"] = std::string(64, 'e');
      routes_.setPayload({{"models", json::Json::array({other})}});
    }
    // Released only after the payload is changed, or the runner could fetch the old one again.
    turns_.end(ticket);
    const Run r = running.get();
    // One fetch for the authorisation and one after staging.
    EXPECT_EQ(routes_.requestCount() - before, 2);
    if (changed) {
      EXPECT_EQ(r.error, "Model load failed: fresh signed MLX authorization is unavailable or changed");
    } else {
      ASSERT_TRUE(r.result) << r.error;
      EXPECT_EQ(r.metrics.count("fresh_authorization_ms"), 1u);
    }
  }
}

// A failed call checks only the structure of the staged snapshot. The cases show which damage that
// check notices; in all of them the error of the call itself must be the one reported.
TEST_F(XPCMLXLLMRunnerTest, AFailedCallRemovesTheStagedSnapshotOnlyWhenItsShapeIsBroken) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> damage;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"intact", [](const fs::path&) {}, false},
      // Same size, other bytes: only a full re-hash would see it, and that
      // does not run after a failed call.
      {"same-size", [](const fs::path& f) { std::fstream(f, std::ios::in | std::ios::out | std::ios::binary).put('#'); },
       false},
      {"truncated", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(storeSnapshot_);
    SignedModelRunnerEnvironment env = environment();
    env.cacheGate = ModelCacheAccess::make();
    // The runner asks for a connection only after staging, so the snapshot is already in the store
    // when this damages it. The lambda holds no co_await and is therefore an ordinary function: it
    // throws when it is called, not when its result is awaited.
    env.connect = [this, &c]() -> asio::awaitable<std::shared_ptr<xpc::Connection>> {
      // The largest file has content, so cutting it in half is certain to change its size.
      fs::path largest;
      for (const auto& e : fs::recursive_directory_iterator(storeSnapshot_))
        if (e.is_regular_file() && (largest.empty() || e.file_size() > fs::file_size(largest))) largest = e.path();
      // Write permission is added first because a staged file may be read-only.
      fs::permissions(largest, fs::perms::owner_write, fs::perm_options::add);
      c.damage(largest);
      throw std::runtime_error("service unreachable");
    };
    const Run r = run(chatTask(std::string("damaged-") + c.name), env);
    EXPECT_EQ(r.error, "service unreachable");
    // The snapshot must be gone exactly when the case expects removal; the intact and the
    // same-size copy have to stay.
    EXPECT_EQ(!fs::exists(storeSnapshot_), c.removed);
  }
}

// Each case breaks one thing before the worker starts and expects the exact text of the refusal. A
// null `change` or `setUp` becomes an empty std::function and is skipped.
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
      {"model not in the signed manifest", nullptr,
       [this] { routes_.setPayload({{"models", json::Json::array()}}); },
       std::string("") + VerifiedModelStore::StoreError(VerifiedModelStore::StoreError::Kind::modelUnavailable).what()},
      {"pin differs", nullptr,
       [this] {
         // Only the revision differs; the tree hash stays, so it is the comparison with the
         // compiled pin that refuses.
         json::Json other = entry_;
         other["supply"]["revision"] = std::string(40, 'c');
         routes_.setPayload({{"models", json::Json::array({other})}});
       },
       "Model load failed: signed MLX inventory does not match the compiled catalog pin"},
  };
  for (const Case& c : cases) {
    // Routes and manifest are reset first, or the 503 or the altered payload of one case would
    // leak into the next. The case's own setUp has to come after this reset.
    routes_.setBehaviour({});
    routes_.setPayload({{"models", json::Json::array({entry_})}});
    manifest_ = makeManifest();
    if (c.setUp) c.setUp();
    TaskAssignment task = chatTask(std::string("fail-") + c.name);
    if (c.change) c.change(task);
    SignedModelRunnerEnvironment env = environment();
    // A case that got past preparation would report "service reached" instead of its expected
    // text.
    env.connect = []() -> asio::awaitable<std::shared_ptr<xpc::Connection>> { throw std::runtime_error("service reached"); };
    const Run r = run(task, env);
    EXPECT_FALSE(r.result) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
}

// A cancel that arrives before its task is remembered by id: "t-1" is refused when it is prepared
// later, while "t-2" on the same runner is accepted.
TEST_F(XPCMLXLLMRunnerTest, CancelBeforePrepareRefusesThatTaskOnly) {
  auto runner = std::make_shared<XPCMLXLLMRunner>(io_.get_executor(), environment());
  await(runner->cancel("t-1"));
  EXPECT_THROW(await(runner->prepare(chatTask("t-1"))), exec::CancellationError);
  await(runner->prepare(chatTask("t-2")));
  await(runner->teardown());
  await(runner->teardown());  // twice is harmless
  // After the teardown no prepared task is left, so execute() has nothing to run and must throw.
  EXPECT_THROW(await(runner->execute([](double, const std::optional<std::string>&) {})), RunnerError);
}

TEST_F(XPCMLXLLMRunnerTest, SealedChatUploadsCiphertextThatOpensToTheAnswer) {
  // The sealer encrypts to the key of the service under test and signs with the coordinator's
  // signer, so the service can open the prompt and the manifest's signature is accepted.
  const testing::TestSealer sealer(executorKey(), "executor-key-1", routes_.signer());
  const testing::SealedRunnerJob chat = sealedChat("sealed-chat-1", sealer);
  const Run r = run(chat.task, sealedEnvironment());
  ASSERT_TRUE(testing::sealedResultAs(r, "bridge://result-sealed-chat-1", "mlx_llm:sealed_xpc_v1", "application/json"));
  // Compared with the plain road there are two more steps: fetching the prompt at 0.13 and
  // uploading the result at 0.9.
  const std::vector<std::pair<double, std::string>> expected = {
      {0.03, "Fetching signed model authorization…"}, {0.08, "Preparing verified public model files…"},
      {0.13, "Fetching sealed prompt…"},              {0.18, "Starting sealed no-network MLX worker…"},
      {0.9, "Uploading sealed result…"},              {1.0, ""}};
  EXPECT_EQ(r.progress, expected);
  const std::string ciphertext = uploaded("sealed-chat-1");
  // The plain answer starts with "Hello", so finding that word in the upload would mean that it
  // left the app unencrypted.
  EXPECT_EQ(ciphertext.find("Hello"), std::string::npos);
  const std::string opened = testing::openSealedUpload(sealer, chat, *r.result, ciphertext);
  EXPECT_EQ(nlohmann::json::parse(std::string(opened.begin(), opened.end()))["choices"][0]["message"]["content"],
            "Hello there.");
  // The downloaded prompt must be gone after a successful run as well, not only after a failure.
  EXPECT_TRUE(scratchHoldsNoFile());
}

// Tries the manifest and the input at their largest accepted size and one byte beyond, plus an
// empty input. Whatever the outcome, no downloaded file may be left.
TEST_F(XPCMLXLLMRunnerTest, SealedCapsAtTheBoundaryAndOnePastAndTheInputIsAlwaysRemoved) {
  const testing::TestSealer sealer(executorKey(), "executor-key-1", routes_.signer());
  // In `error`, "service" and "download" are markers and not texts: they name the stage at which
  // the job has to fail. Other non-empty values are compared word for word.
  struct Case {
    const char* name;
    std::size_t manifestBytes;
    std::optional<std::string> input;
    std::string error;  // empty: runs to its result
  };
  const std::vector<Case> cases = {
      {"manifest at its cap", 65'536, std::nullopt, ""},
      {"manifest one past", 65'537, std::nullopt, "Execution failed: Sealed MLX LLM manifest exceeds its cap"},
      // At the cap the runner sends it; the service cannot open it.
      {"input at its cap", 0, std::string(1'179'664, 'c'), "service"},
      {"input one past", 0, std::string(1'179'665, 'c'), "download"},
      {"empty input", 0, std::string(), "download"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own task id, so an upload of one case is not mistaken for
    // that of another.
    const testing::SealedRunnerJob chat = sealedChat("caps-" + std::to_string(++n), sealer, c.manifestBytes, c.input);
    const Run r = run(chat.task, sealedEnvironment());
    if (c.error.empty()) {
      EXPECT_TRUE(r.result) << r.error;
    } else if (c.error == "service" || c.error == "download") {
      EXPECT_FALSE(r.result);
      EXPECT_FALSE(r.error.empty());
      // An input of the wrong size is already refused by the download, so the runner's own text
      // about the cap must not appear.
      EXPECT_EQ(r.error.find("exceeds its cap"), std::string::npos) << r.error;
      // The step at 0.18 is reported once the input has been read. Seeing it means the worker was
      // tried; its absence means the job ended at the download.
      EXPECT_EQ(testing::reportedStep(r, 0.18), c.error == "service") << r.error;
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    // Only a case that is expected to succeed may have uploaded anything.
    EXPECT_TRUE(uploaded(chat.task.id).empty() || c.error.empty());
    EXPECT_TRUE(scratchHoldsNoFile());
  }
}

// Each change turns a valid sealed task into one the runner must refuse from the assignment alone.
TEST_F(XPCMLXLLMRunnerTest, MalformedSealedAssignmentsFailBeforeAnyRequest) {
  const testing::TestSealer sealer(executorKey(), "executor-key-1", routes_.signer());
  // Compared again at the end of the test, after all the refused tasks have run.
  const int before = routes_.requestCount();
  const std::vector<testing::AssignmentChange> cases = {
      {"inline input too", [](TaskAssignment& t) { t.inlineInputJSON = "{}"; },
       "Execution failed: Malformed sealed MLX LLM assignment"},
      {"no model id", [](TaskAssignment& t) { t.requirements.modelId.reset(); },
       "Execution failed: Malformed sealed MLX LLM assignment"},
      {"empty output target", [](TaskAssignment& t) { t.sealedExecution->outputPutURL.clear(); },
       "Execution failed: Malformed sealed MLX LLM assignment"},
  };
  // A fresh sealed task is made for each id, so one change does not carry over to the next case.
  testing::expectChangesRefused(
      cases, [&](const std::string& id) { return sealedChat(id, sealer).task; },
      [&](const TaskAssignment& task) { return run(task, sealedEnvironment()).error; });
  // Not in the served set: refused before the manifest is fetched.
  SignedModelRunnerEnvironment env = sealedEnvironment();
  // The model is still in the catalogue and the task is well formed; only the empty served set
  // makes the runner refuse.
  env.servedIDs = [] { return std::set<std::string>(); };
  const Run unserved = run(sealedChat("unserved", sealer).task, env);
  EXPECT_EQ(unserved.error, "Model load failed: requested sealed MLX LLM lacks a signed executable snapshot");
  // Neither the malformed tasks nor the unserved one may have asked the coordinator for a
  // manifest.
  EXPECT_EQ(routes_.requestCount(), before);
}

}  // namespace xpc_mlx_llm_runner_test
}  // namespace tolvane
