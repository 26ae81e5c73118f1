// Stages a 1 GiB model snapshot from the local test hub three ways in one run:
// a bare http::Session download of the same bytes to a file (the baseline),
// the snapshot stager (download + hash + place, each file verified), and the
// weights downloader (signed manifest + stager). Files live on disk in the
// current folder. Reports each MB/s and the ratios to the bare download.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/Models/mlx_weights_downloader.h"
#include "app/Models/model_cache_access.h"
#include "app/Models/model_snapshot_stager.h"
#include "app/Networking/control_plane_environment.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/Security/model_snapshot_verifier.h"
#include "app/Security/signed_manifest.h"
#include "app/Security/verified_model_store.h"
#include "platform/crypto/sha256.h"
#include "platform/files/compute_service_private_scratch.h"
#include "platform/http/session.h"
#include "platform/http/tls_settings.h"
#include "test-support/coordinator/manifest_routes.h"
#include "test-support/coordinator/model_hub_routes.h"
#include "test-support/coordinator/run_sync.h"

namespace {

namespace fs = std::filesystem;
using namespace tolvane;

// 2^30 = 1,073,741,824 bytes. The hub's file, the signed size, the short-download check and the
// MB/s figures all use this one value and must agree.
constexpr std::uint64_t kWeightBytes = 1ull << 30;

// Takes the first catalog language model that also has a generated resource profile; throws when
// there is none, since the served paths and the manifest are built from the entry.
MLXCatalogEntry benchEntry() {
  for (const auto& entry : MLXModelCatalog::availableEntries()) {
    if (entry.kind == MLXModelKind::llm && GeneratedModelResourceProfiles::profile(entry.id) != nullptr) return entry;
  }
  throw std::logic_error("no offered language model");
}

// Sets up the local hub, the manifest and the overrides, learns the weights' digest from an
// untimed download, then times the three ways one after another. The overrides must be in place
// before the first request and are taken back at the end.
void BM_ModelSnapshotStaging1GiB(benchmark::State& state) {
  testing::TestCoordinator server(testing::ModelHubRoutes::serverOptions());
  testing::ModelHubRoutes hub(server);
  testing::ManifestRoutes manifest(server);
  http::addTestingTrustAnchor(server.caCertificatePem());
  ControlPlaneEnvironment::setTestingOverride(
      ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", server.port()});
  ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(server.port()));
  manifest.signer().trustAsRouterKey();
  // The process id keeps two runs started in the same folder from sharing files.
  const fs::path folder = fs::current_path() / ("model-supply-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path modelRoot = folder / "group" / "VerifiedModels";
  ::setenv("TMPDIR", folder.c_str(), 1);
  fs::create_directories(ComputeServicePrivateScratch::directory());

  const MLXCatalogEntry entry = benchEntry();
  const std::string base = "/" + entry.repo + "/resolve/" + entry.revision + "/";
  const std::string config = R"({"model_type":"qwen3"})";
  hub.serve(base + "config.json", config);
  hub.serveGenerated(base + "model.safetensors", kWeightBytes);
  const std::string weightsUrl = "https://huggingface.test" + base + "model.safetensors";
  // Returns the seconds for one plain download. A new session each time means that no connection
  // is carried over from an earlier call.
  auto bareDownload = [&](const fs::path& file) {
    http::SessionConfig sessionConfig;
    http::Session session(sessionConfig);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    http::Request request;
    request.url = boost::urls::url(weightsUrl);
    // The URL keeps the hub's host name, while the address and port lead the connection to the
    // local server.
    request.addresses = {boost::asio::ip::make_address("127.0.0.1")};
    request.connectPort = server.port();
    request.responseBodyFd = fd;
    // The clock starts once the session and the file are ready and stops after fsync, so the time
    // includes getting the bytes to disk, not just receiving them.
    const auto start = std::chrono::steady_clock::now();
    const auto response = testing::runSync(session.send(std::move(request)));
    ::fsync(fd);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    // Marks the run as failed but does not leave the lambda; the seconds are still returned.
    if (response.bodyBytes != kWeightBytes) state.SkipWithError("short bare download");
    return seconds;
  };
  // The digest of the generated weights, from one download before the timed runs.
  const fs::path probe = folder / "probe.bin";
  bareDownload(probe);
  const std::string weightsSha = ModelSnapshotVerifier::sha256Hex(probe);
  fs::remove(probe);

  // One list feeds the descriptor, its tree digest and the manifest below, so the three cannot
  // disagree on a path, digest or size.
  std::vector<ModelSnapshotDescriptor::File> files{
      {"config.json", crypto::sha256Hex(config), static_cast<std::int64_t>(config.size())},
      {"model.safetensors", weightsSha, static_cast<std::int64_t>(kWeightBytes)}};
  const ModelSnapshotDescriptor descriptor("MLXLLM", entry.repo, entry.revision, files,
                                           ModelSnapshotDescriptor::canonicalTreeSHA256(files));
  json::Json list = json::Json::array();
  for (const auto& f : files) list.push_back({{"path", f.path}, {"sha256", f.sha256}, {"size_bytes", f.sizeBytes}});
  // A single model entry of kind "snapshot" under the catalog entry's id. Its tree digest is the
  // descriptor's, so the downloader is asked for the same snapshot that the stager gets directly.
  manifest.setPayload({{"models", json::Json::array({{{"id", entry.id},
                                                      {"workload_id", "mlx_llm"},
                                                      {"supply",
                                                       {{"kind", "snapshot"},
                                                        {"framework", "MLXLLM"},
                                                        {"repo", entry.repo},
                                                        {"revision", entry.revision},
                                                        {"tree_sha256", descriptor.treeSHA256},
                                                        {"files", list}}}}})}});

  // The manifest service and the downloader run on this context in a thread of their own, because
  // the benchmark thread blocks on a future. The work guard keeps run() from returning while there
  // is nothing to do.
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  SignedManifest::Config manifestConfig;
  manifestConfig.clock = exec::systemClock();
  manifestConfig.executor = io.get_executor();
  manifestConfig.apiBase = server.baseUrl();
  SignedManifest service(std::move(manifestConfig));
  const HostCompute host{std::int64_t{1} << 40, 0, 128};
  // The path depends on the tree digest, so the stager and the downloader share one destination
  // under the model root.
  const fs::path destination = VerifiedModelStore::hostSnapshotDestination(modelRoot, "MLXLLM", descriptor.treeSHA256);

  double bareSeconds = 0, stagerSeconds = 0, downloaderSeconds = 0;
  for (auto _ : state) {
    // Adds up the time of each way over the iterations; the figures at the end are averages from
    // these sums.
    bareSeconds += bareDownload(folder / "bare.bin");
    fs::remove(folder / "bare.bin");

    ModelSnapshotStager::StageOptions options;
    options.host = host;
    auto start = std::chrono::steady_clock::now();
    testing::runSync(ModelSnapshotStager::stage(exec::TaskContext(), descriptor, destination, options));
    stagerSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Cleared outside the timed part, so the downloader does not start with the stager's files
    // already at the shared destination.
    fs::remove_all(destination);

    MLXWeightsDownloader::Environment environment;
    environment.verifiedManifestPayload = MLXWeightsDownloader::manifestReader(service);
    environment.gate = &ModelCacheAccess::shared();
    environment.hubRoot = folder / "hub";
    environment.modelRoot = modelRoot;
    environment.host = host;
    // Restarted after the environment is filled in, so its setup is not counted.
    start = std::chrono::steady_clock::now();
    boost::asio::co_spawn(io, MLXWeightsDownloader::preDownload(exec::TaskContext(), entry, nullptr, environment),
                          boost::asio::use_future)
        .get();
    downloaderSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(destination);
    // This is the running sum, which equals the iteration's own time because the benchmark is
    // registered for one iteration.
    state.SetIterationTime(stagerSeconds);
  }
  // The thread must be joined before `ioThread` is destroyed, or the program would terminate, and
  // before the service and the context it uses go away.
  work.reset();
  io.stop();
  ioThread.join();
  fs::remove_all(folder);
  ModelArtifactHosts::setTestingOverride(std::nullopt);
  ControlPlaneEnvironment::setTestingOverride(std::nullopt);
  // Decimal megabytes: one iteration is about 1073.7 MB, so 2 s would give about 537 MB/s.
  const double mb = static_cast<double>(kWeightBytes * state.iterations()) / 1e6;
  state.counters["bare_http_MB_per_s"] = mb / bareSeconds;
  state.counters["stager_MB_per_s"] = mb / stagerSeconds;
  state.counters["downloader_MB_per_s"] = mb / downloaderSeconds;
  // Time over time, bare on top: 2.0 s bare and 2.5 s staged give 0.8, so a value below 1 means
  // slower than the bare download.
  state.counters["stager_ratio_to_bare"] = bareSeconds / stagerSeconds;
  state.counters["downloader_ratio_to_bare"] = bareSeconds / downloaderSeconds;
}

// Manual time makes the reported duration the stager's alone; the other two ways appear only in
// the counters.
BENCHMARK(BM_ModelSnapshotStaging1GiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
