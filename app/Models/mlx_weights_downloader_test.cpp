/*
 * Runs the weights download end to end against a local test server that plays both the
 * signed-manifest service and the model hub. The fixture starts an io thread, signs a manifest for
 * one catalogue entry and serves four small files; each test then changes the manifest, the hub's
 * answers or the caches and calls run() or failure(). Two clocks are at work: the manifest service
 * is given the system clock, while downloads carry a virtual clock that run() pushes forward, so
 * retry waits cost no real seconds and can be measured exactly.
 */
#include "app/Models/mlx_weights_downloader.h"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/Models/mlx_model_cache.h"
#include "app/Models/model_cache_access.h"
#include "app/Networking/control_plane_environment.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/signed_manifest.h"
#include "app/Security/verified_model_store.h"
#include "platform/crypto/sha256.h"
#include "platform/exec/virtual_clock.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/files/scoped_env.h"
#include "platform/http/http_error.h"
#include "platform/http/tls_settings.h"
#include "test-support/coordinator/manifest_routes.h"
#include "test-support/coordinator/model_hub_routes.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane {
namespace mlx_weights_downloader_test {

namespace fs = std::filesystem;
using json::Json;

// The fields are memory bytes, GPU cores and CPU cores: 2^40 bytes is 1024 GB, with no GPU and 128
// CPU cores. Passing it as the host keeps the tests from depending on the hardware of the machine
// that runs them.
const HostCompute kLargeHost{std::int64_t{1} << 40, 0, 128};

// Takes the first available language model that also has a generated resource profile. The fixture
// calls this while its members are initialised, so a catalogue without such a model fails the test
// by exception before SetUp runs.
MLXCatalogEntry offeredLanguageEntry() {
  for (const auto& entry : MLXModelCatalog::availableEntries()) {
    if (entry.kind == MLXModelKind::llm && GeneratedModelResourceProfiles::profile(entry.id) != nullptr) return entry;
  }
  throw std::logic_error("no offered language model");
}

// Member order matters here: the server is built before the manifest and hub routes that are given
// it, and the temporary folder before the TMPDIR override that names it. Destruction runs in
// reverse, so the manifest service goes before the io_context whose executor it holds.
class MLXWeightsDownloaderTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  // Keeps io_.run() from returning while no download is pending; without it the io thread could
  // end before the first co_spawn.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  testing::TestCoordinator server_{testing::ModelHubRoutes::serverOptions()};
  testing::ManifestRoutes manifest_{server_};
  testing::ModelHubRoutes hub_{server_};
  testing::TempDir dir_{"weights"};
  files::testing::ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  std::unique_ptr<SignedManifest> service_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  std::shared_ptr<ModelCacheAccess> gate_ = ModelCacheAccess::make();
  std::thread thread_;
  MLXCatalogEntry entry_ = offeredLanguageEntry();
  // The map keeps the names sorted, so files() gives the same order to the manifest payload and to
  // the expected descriptor.
  std::map<std::string, std::string> contents_{{"config.json", R"({"model_type":"qwen3"})"},
                                               {"model.safetensors", std::string(200'000, 'w')},
                                               {"tokenizer.json", "{}"},
                                               {"tokenizer_config.json", "{}"}};
  int cacheChanged_ = 0;

  // The trust anchor, host overrides, manifest and hub files are all in place before the service
  // is built, and the io thread starts last, so no handler runs against a half-prepared fixture.
  void SetUp() override {
    http::addTestingTrustAnchor(server_.caCertificatePem());
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", server_.port()});
    ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(server_.port()));
    fs::create_directories(ComputeServicePrivateScratch::directory());
    manifest_.signer().trustAsRouterKey();
    manifest_.setPayload(payload(entry_.revision, "MLXLLM"));
    for (const auto& [path, content] : contents_) hub_.serve(hubPath(path), content);
    SignedManifest::Config config;
    config.clock = exec::systemClock();
    config.executor = io_.get_executor();
    config.apiBase = server_.baseUrl();
    config.refreshDelay = std::chrono::seconds(80);
    config.retryJitter = [] { return 1.0; };
    service_ = std::make_unique<SignedManifest>(std::move(config));
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread is joined before the process-wide overrides are cleared, so no handler is running
  // while they change. Stopping the io_context also ends work that is still queued, which lets the
  // join return.
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
    ControlPlaneEnvironment::setTestingOverride(std::nullopt);
    ModelArtifactHosts::setTestingOverride(std::nullopt);
  }

  std::string hubPath(const std::string& file) const { return "/" + entry_.repo + "/resolve/" + entry_.revision + "/" + file; }
  std::vector<ModelSnapshotDescriptor::File> files() const {
    std::vector<ModelSnapshotDescriptor::File> list;
    for (const auto& [path, content] : contents_) {
      list.push_back({path, crypto::sha256Hex(content), static_cast<std::int64_t>(content.size())});
    }
    return list;
  }
  ModelSnapshotDescriptor descriptor() const {
    return ModelSnapshotDescriptor("MLXLLM", entry_.repo, entry_.revision, files(),
                                   ModelSnapshotDescriptor::canonicalTreeSHA256(files()));
  }
  // Revision and framework are parameters so that a test can sign an inventory that departs from
  // the catalogue's pin while the model id, repository and file digests still agree.
  Json payload(const std::string& revision, const std::string& framework) const {
    Json list = Json::array();
    for (const auto& f : files()) list.push_back({{"path", f.path}, {"sha256", f.sha256}, {"size_bytes", f.sizeBytes}});
    Json model = {{"id", entry_.id},
                  {"workload_id", "mlx_llm"},
                  {"supply",
                   {{"kind", "snapshot"},
                    {"framework", framework},
                    {"repo", entry_.repo},
                    {"revision", revision},
                    {"tree_sha256", ModelSnapshotDescriptor::canonicalTreeSHA256(files())},
                    {"files", list}}}};
    return {{"models", Json::array({model})}};
  }
  // Both roots lie inside the temporary folder and the gate is the fixture's own, so a test
  // touches neither the user's caches nor the app's gate.
  MLXWeightsDownloader::Environment environment() {
    MLXWeightsDownloader::Environment env;
    env.verifiedManifestPayload = MLXWeightsDownloader::manifestReader(*service_);
    env.gate = gate_.get();
    env.hubRoot = dir_ / "hub";
    env.modelRoot = modelRoot();
    env.host = kLargeHost;
    env.limits.idleTimeout = std::chrono::milliseconds(300);
    env.cacheChanged = [this] { ++cacheChanged_; };
    return env;
  }
  // Runs the download on the io thread; the virtual clock of its retry sleeps
  // is moved on whenever one waits (a transfer's own deadline, minutes away on
  // the same clock, is left to stand), and the total virtual time slept is
  // returned.
  std::chrono::nanoseconds run(std::vector<double>* progress = nullptr) {
    const auto start = clock_->monotonicNow();
    auto future = boost::asio::co_spawn(
        io_,
        MLXWeightsDownloader::preDownload(exec::TaskContext(clock_), entry_,
                                          [progress](double f) {
                                            if (progress) progress->push_back(f);
                                          },
                                          environment()),
        boost::asio::use_future);
    // Polls every 10 ms of real time. A next deadline at most two seconds ahead is taken for a
    // retry sleep, as the waits are one and two seconds, and the clock jumps straight to it.
    while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      const std::optional<exec::MonotonicTime> next = clock_->nextDeadline();
      if (next && *next - clock_->monotonicNow() <= std::chrono::seconds(2)) clock_->advanceToNextDeadline();
    }
    // Rethrows whatever the download threw; failure() depends on this to read the message.
    future.get();
    return clock_->monotonicNow() - start;
  }
  // An empty result means the download succeeded, so comparing it with an expected message also
  // catches an error that did not happen.
  std::string failure() {
    try {
      run();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
  fs::path modelRoot() const { return dir_ / "group" / "VerifiedModels"; }
  fs::path destination() const { return modelRoot() / "snapshots" / "MLXLLM" / descriptor().treeSHA256; }
};

TEST_F(MLXWeightsDownloaderTest, StagesTheSignedSnapshotAndTheStatusShowsItComplete) {
  std::vector<double> progress;
  run(&progress);
  EXPECT_EQ(progress.front(), 0.0);
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_EQ(cacheChanged_, 1);
  EXPECT_EQ(gate_->openUses(), 0u) << "the use lease is dropped";
  EXPECT_NO_THROW(VerifiedModelStore::materializeFromModelRoot(modelRoot(), descriptor()));
}

TEST_F(MLXWeightsDownloaderTest, RefusalsWriteNothing) {
  // Forty times 'f' has the form of a commit but is not the entry's pinned one, so the refusal
  // comes from the comparison with the pin.
  manifest_.setPayload(payload(std::string(40, 'f'), "MLXLLM"));
  EXPECT_EQ(failure(), "Signed inventory does not match this model's pinned revision.");
  manifest_.setPayload(payload(entry_.revision, "MLXVLM"));
  EXPECT_EQ(failure(), "Signed inventory does not match this model's pinned revision.");
  // The manifest service backs off after this failure, so it comes last.
  manifest_.setBehaviour({.status = 503});
  EXPECT_EQ(failure(), "Signed model inventory is unavailable. Try again later.");
  EXPECT_FALSE(fs::exists(destination()));
  // The removal handle must stay alive during the next call. The gate's error is expected even
  // though the manifest still answers 503, which shows that the gate is asked first.
  auto removal = gate_->beginRemoval();
  EXPECT_EQ(failure(), ModelCacheAccess::AccessError().what());
}

TEST_F(MLXWeightsDownloaderTest, ACompleteHubCopyIsStagedWithoutTheNetwork) {
  // Builds the hub cache's folder name: a repository "org/name" becomes
  // "models--org--name/snapshots/<revision>".
  const fs::path seed = dir_ / "hub" / ("models--" + entry_.repo.substr(0, entry_.repo.find('/')) + "--" +
                                        entry_.repo.substr(entry_.repo.find('/') + 1)) / "snapshots" / entry_.revision;
  for (const auto& [path, content] : contents_) {
    fs::create_directories(seed);
    std::ofstream(seed / path, std::ios::binary) << content;
  }
  run();
  EXPECT_EQ(hub_.hits(hubPath("model.safetensors")), 0u);
  EXPECT_TRUE(fs::is_directory(destination()));
}

TEST_F(MLXWeightsDownloaderTest, RetriesTransientFailuresAfterOneAndTwoSeconds) {
  // Each call queues one failure, so the first two attempts stall and the third succeeds. The
  // waits between them are 1 s and 2 s, which gives exactly 3 s on the virtual clock.
  hub_.fail(hubPath("config.json"), {.stallAfterHead = true});
  hub_.fail(hubPath("config.json"), {.stallAfterHead = true});
  std::vector<double> progress;
  EXPECT_EQ(run(&progress), std::chrono::seconds(3));
  // Every attempt starts its progress again at 0, so three attempts leave three zeros.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 0.0), 3);
  EXPECT_EQ(progress.back(), 1.0);

  // Without this the snapshot of the first run would still be in place and the next run would have
  // no reason to download.
  fs::remove_all(destination());
  // Three stalls use up all kMaximumAttempts, so the last time-out reaches the caller and no
  // queued failure is left for the next step.
  for (int i = 0; i < 3; ++i) hub_.fail(hubPath("config.json"), {.stallAfterHead = true});
  EXPECT_EQ(failure(), std::string(http::Error::describe(http::Error::Code::timedOut)));
  // A failure that is not transient is thrown at once.
  hub_.fail(hubPath("config.json"), {.status = 500});
  const auto before = clock_->monotonicNow();
  EXPECT_EQ(failure(), "Model snapshot download failed (HTTP 500, config.json)");
  // An unmoved virtual clock proves that no retry sleep took place.
  EXPECT_EQ(clock_->monotonicNow(), before);
}

}  // namespace mlx_weights_downloader_test
}  // namespace tolvane
