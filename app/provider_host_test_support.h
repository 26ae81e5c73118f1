// The provider host against the local test coordinator (control plane,
// artifact bridge and model hub on one server, router beside it) with the
// real, sandboxed compute service: the folders, gates and helpers the host's
// end-to-end tests share.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/Networking/control_plane_environment.h"
#include "app/Networking/trusted_download.h"
#include "app/Security/quarantine.h"
#include "app/Security/router_pubkey.h"
#include "app/capability_prober.h"
#include "app/device_state.h"
#include "app/keychain_store.h"
#include "app/provider_host.h"
#include "platform/files/scoped_env.h"
#include "platform/http/tls_settings.h"
#include "platform/keychain/file_keychain.h"
#include "test-support/coordinator/control_plane_routes.h"
#include "test-support/coordinator/cpu_bench_jobs.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/coordinator/model_hub_routes.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/coordinator/test_router.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {

class ProviderHostFixture : public ::testing::Test {
 protected:
  ProviderHostFixture(const std::string& folder, const ControlPlaneAccount& account)
      : dir_(folder), controlPlane_(coordinator_, account) {}

  // The router keys named in the environment are read once per process, but
  // every test has its own keys under the same ids: this process trusts each
  // test's keys directly, and only the services it starts read the environment.
  static void SetUpTestSuite() {
    const files::testing::ScopedEnv none("TOLVANE_TEST_ROUTER_KEYS", std::nullopt);
    RouterPubkey::trusted();
  }

  void SetUp() override {
    // The process's download, as the program makes it, with the fixture's allow list of the coordinator.
    TrustedDownload::installShared(exec::systemClock());
    router_.signer().trustAsRouterKey();
    std::filesystem::create_directories(dir_ / "service-tmp");
    http::addTestingTrustAnchor(router_.caCertificatePem());
    http::addTestingTrustAnchor(coordinator_.caCertificatePem());
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "127.0.0.1", coordinator_.port(), router_.port()});
    coordinator_.respondWith("POST", std::string(Quarantine::kReportPath), {204, {}, {}});
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (host_) run(host_->stop());
    host_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
    ControlPlaneEnvironment::setTestingOverride(std::nullopt);
  }

  // The host's options on this machine: the local coordinator, the service
  // reached through `connect`, and the gates that read this machine's disks
  // and load opened.
  ProviderHostOptions options(ComputeServiceConnector connect) {
    ProviderHostOptions options;
    options.clock = exec::systemClock();
    options.apiBase = boost::urls::url(coordinator_.baseUrl());
    options.connect = std::move(connect);
    options.keychain = keychain_;
    options.routerURL = router_.url();
    // The test's folders live in memory (accepted by test builds).
    options.environment.fileVault = [](bool) { return FileVaultState::on; };
    options.environment.storageEligible = [] { return true; };
    options.environment.isOnBattery = [] { return false; };
    // Other builds share this machine: its load must not turn jobs away.
    options.environment.runConditions = [](const RoutineConfig&, const std::optional<LiveTelemetry>&) {
      return RunConditionVerdict{};
    };
    options.environment.scratchRoot = [this] { return std::optional<std::filesystem::path>(dir_ / "scratch"); };
    return options;
  }
  // The host on a machine that meets the model lanes' memory and core gates
  // (32 GB, 16 processors), whatever runs the test, signed in and started;
  // `extraOffered` are offered beyond the build's offering (test builds).
  void startOnAServingMachine(std::set<std::string> extraOffered = {}, ComputeServiceConnector connector = {}) {
    ProviderHostOptions serving = options(connector ? std::move(connector) : serviceConnector());
    serving.extraOfferedWorkloads = std::move(extraOffered);
    CapabilityProber::HostProbes probes = CapabilityProber::HostProbes::system(serving.clock);
    probes.memoryBlockSize = [] { return std::optional<std::string>(); };
    probes.meminfo = [] { return std::optional<std::string>("MemTotal: 33554432 kB\n"); };
    probes.onlineProcessors = [] { return std::optional<long>(16); };
    serving.environment.prober = CapabilityProber(probes);
    host_ = ProviderHost::create(io_.get_executor(), std::move(serving));
    signInAndStart();
  }
  ComputeServiceConnector serviceConnector() const {
    return activatedComputeServiceConnector(servicePath_.string(), dir_ / "compute-service.sock");
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      throw std::runtime_error("host call did not finish");
    }
    return future.get();
  }

  static bool eventually(const std::function<bool()>& ready,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ready();
  }

  void signInAndStart() {
    run(host_->signIn("owner@example.com", "correct horse"));
    run(host_->start());
    ASSERT_TRUE(router_.waitUntil(
        [](const auto& all) { return !all.empty() && !all.back().framesOfType("heartbeat").empty(); },
        std::chrono::seconds(60)));
    ASSERT_TRUE(eventually([&] { return run(host_->engine()->status()).status == DeviceState::DeviceStatus::connected; }));
  }

  std::vector<json::Json> framesFor(std::string_view type, const std::string& taskId) {
    std::vector<json::Json> out;
    for (const auto& frame : router_.framesOfType(type)) {
      if (frame["payload"].value("task_id", std::string()) == taskId) out.push_back(frame);
    }
    return out;
  }
  // Whether the latest capability frame lists `runtime`, exactly once.
  bool advertisedOnce(const std::string& runtime) {
    const auto frames = router_.framesOfType("capability");
    if (frames.empty()) return false;
    const json::Json& runtimes = frames.back()["payload"]["runtimes"];
    return runtimes.is_array() && std::count(runtimes.begin(), runtimes.end(), json::Json(runtime)) == 1;
  }
  // The first terminal frame ("complete" or "failed") of the task.
  std::optional<json::Json> terminal(const std::string& taskId,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::optional<json::Json> found;
    eventually(
        [&] {
          for (const char* type : {"complete", "failed"}) {
            auto frames = framesFor(type, taskId);
            if (!frames.empty()) {
              found = frames.front();
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // A sealed assignment of `workload` for `plaintext`: encrypted with
  // `taskKey` in 4 MiB chunks and served on the artifact bridge, its signed
  // manifest allowing `outputMaximumBytes` of output in 4 MiB chunks.
  TaskAssignment sealedAssignment(const TestSealer& sealer, const std::string& taskId, const std::string& workload,
                                  crypto::ByteView plaintext, const crypto::Bytes& taskKey,
                                  std::int64_t outputMaximumBytes) {
    const auto input = sealer.encryptInput(plaintext, taskKey, taskId, 4'194'304);
    SealedExecutionManifest manifest =
        sealer.manifest(taskId, workload, taskKey, input.descriptor, EnvelopeSigner::nowMs());
    manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, outputMaximumBytes, 4'194'304};
    downloads_.serve("input-" + taskId, DownloadArtifact{200,
                                                         {{"Content-Type", "application/octet-stream"}},
                                                         std::string(input.bytes.begin(), input.bytes.end())});
    TaskAssignment task = durableAssignment(taskId, workload, "sealed_marketplace");
    task.sealedExecution = SealedExecutionAssignment{sealer.sign(manifest.toJson()),
                                                     coordinator_.baseUrl() + DownloadRoutes::path("input-" + taskId),
                                                     ResultUploads::url(coordinator_, taskId)};
    return task;
  }

  // The sealed job's plaintext result: the task completed with `engine`,
  // carried no inline result, uploaded a ciphertext without `clearMarker`,
  // and that ciphertext opens with `taskKey`. Test failures are recorded;
  // none (an empty optional) when the job did not complete.
  std::optional<std::string> openedSealedResult(const TestSealer& sealer, const crypto::Bytes& taskKey,
                                                const std::string& taskId, const std::string& engine,
                                                std::string_view clearMarker,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(180)) {
    const auto frame = terminal(taskId, timeout);
    if (!frame || (*frame)["type"] != "complete") {
      ADD_FAILURE() << taskId << ": " << (frame ? frame->dump() : std::string("no terminal frame"));
      return std::nullopt;
    }
    const json::Json& payload = (*frame)["payload"];
    EXPECT_EQ(payload["engine_used"], engine);
    EXPECT_FALSE(payload.contains("inline_result_json"));
    const auto uploaded = uploads_.body(taskId);
    if (!uploaded) {
      ADD_FAILURE() << taskId << ": nothing uploaded";
      return std::nullopt;
    }
    EXPECT_EQ(uploaded->find(clearMarker), std::string::npos) << "the app uploads ciphertext only";
    return openSealedOutput(sealer, taskKey, taskId, payload, *uploaded);
  }

  void commit(const std::string& taskId) {
    router_.sendSigned("terminal_ack", {{"task_id", taskId}, {"delivery_generation", 1}, {"outcome", "committed"}});
  }

  // The task's "complete" payload, committed (the test fails on anything else).
  json::Json completedPayload(const std::string& taskId, std::chrono::milliseconds timeout = std::chrono::seconds(240)) {
    const auto frame = terminal(taskId, timeout);
    if (!frame) {
      ADD_FAILURE() << taskId << " never ended";
      return json::Json::object();
    }
    EXPECT_EQ((*frame)["type"], "complete") << frame->dump().substr(0, 2000);
    commit(taskId);
    return (*frame)["payload"];
  }
  // The task's failure reason, committed (the test fails unless it failed).
  std::string failureReason(const std::string& taskId, std::chrono::milliseconds timeout = std::chrono::seconds(240)) {
    const auto frame = terminal(taskId, timeout);
    if (!frame) return "never ended";
    EXPECT_EQ((*frame)["type"], "failed");
    commit(taskId);
    return (*frame)["payload"].value("reason", std::string());
  }
  // The payload's inline result document.
  static json::Json resultOf(const json::Json& payload) {
    return json::parse(payload.value("inline_result_json", std::string("{}")));
  }
  static std::string fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  // The service binary the host starts; a test may lay it out elsewhere.
  std::filesystem::path servicePath_ = COMPUTE_SERVICE_PATH;
  files::testing::ScopedEnv dataHome_{"XDG_DATA_HOME", (dir_ / "data").string()};
  files::testing::ScopedEnv cacheHome_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
  files::testing::ScopedEnv configHome_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  KeychainStore keychain_{std::make_shared<keychain::FileKeychain>(dir_ / "keychain")};
  // What the service reads at its start: its temporary folder, its key's
  // folder and the router keys it trusts.
  files::testing::ScopedEnv serviceTmp_{"TMPDIR", (dir_ / "service-tmp").string()};
  files::testing::ScopedEnv serviceState_{"STATE_DIRECTORY", (dir_ / "service-state").string()};
  TestRouter router_;
  files::testing::ScopedEnv routerKeys_{"TOLVANE_TEST_ROUTER_KEYS", router_.signer().routerKeyEnvironmentEntry()};
  files::testing::ScopedEnv allowlist_{"TOLVANE_DEV_HOST_ALLOWLIST", std::string("127.0.0.1")};
  // Its certificate also names the model hub's hosts.
  TestCoordinator coordinator_{ModelHubRoutes::serverOptions()};
  ControlPlaneRoutes controlPlane_;
  DownloadRoutes downloads_{coordinator_};
  ResultUploads uploads_{coordinator_};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<ProviderHost> host_;
};

}  // namespace tolvane::testing
