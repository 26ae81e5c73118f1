// The headless provider against the local test coordinator (control plane,
// router and artifact bridge on 127.0.0.1) with the built-in runners and the
// real, sandboxed compute service: a signed assignment becomes a committed
// result at the coordinator.
#include "app/provider_host.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/Networking/control_plane_environment.h"
#include "app/Security/quarantine.h"
#include "app/Security/router_pubkey.h"
#include "app/device_state.h"
#include "app/device_state_environment.h"
#include "app/keychain_store.h"
#include "app/runner_result.h"
#include "platform/crypto/p256.h"
#include "platform/files/scoped_env.h"
#include "platform/xpc/connection.h"
#include "platform/http/tls_settings.h"
#include "platform/keychain/file_keychain.h"
#include "test-support/coordinator/control_plane_routes.h"
#include "test-support/coordinator/cpu_bench_jobs.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/coordinator/test_router.h"
#include "test-support/filesystem/opened_files_watch.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ControlPlaneAccount benchmarkAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {"cpu_bench"};
  return account;
}

class ProviderHostTest : public ::testing::Test {
 protected:
  // The router keys named in the environment are read once per process, but
  // every test has its own router key under the same id: this process trusts
  // each test's key directly, and only the services it starts read the
  // environment.
  static void SetUpTestSuite() {
    const files::testing::ScopedEnv none("TOLVANE_TEST_ROUTER_KEYS", std::nullopt);
    RouterPubkey::trusted();
  }

  void SetUp() override {
    router_.signer().trustAsRouterKey();
    fs::create_directories(dir_ / "service-tmp");
    KeychainStore::setBackendForTesting(std::make_shared<keychain::FileKeychain>(dir_ / "keychain"));
    http::addTestingTrustAnchor(router_.caCertificatePem());
    http::addTestingTrustAnchor(coordinator_.caCertificatePem());
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "127.0.0.1", coordinator_.port(), router_.port()});
    coordinator_.respondWith("POST", std::string(Quarantine::kReportPath), {204, {}, {}});
    thread_ = std::thread([this] { io_.run(); });
    host_ = ProviderHost::create(io_.get_executor(), options());
  }

  void TearDown() override {
    if (host_) run(host_->stop());
    host_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
    ControlPlaneEnvironment::setTestingOverride(std::nullopt);
    KeychainStore::setBackendForTesting(nullptr);
  }

  ProviderHostOptions options() {
    ProviderHostOptions options;
    options.apiBase = boost::urls::url(coordinator_.baseUrl());
    auto base = activatedComputeServiceConnector(COMPUTE_SERVICE_PATH, dir_ / "compute-service.sock");
    options.connect = [this, base] {
      auto connection = base();
      const pid_t pid = connection->processIdentifier();
      std::function<void(pid_t)> hook;
      {
        std::lock_guard lock(mutex_);
        servicePids_.push_back(pid);
        hook = beforeRequest_;
      }
      if (hook) hook(pid);
      return connection;
    };
    options.routerURL = router_.url();
    options.extraOfferedWorkloads = {"cpu_bench"};
    // The disk-encryption and storage gates read this machine's disks; the
    // test's folders live in memory (accepted by test builds).
    options.environment.fileVault = [](bool) { return FileVaultState::on; };
    options.environment.storageEligible = [] { return true; };
    options.environment.isOnBattery = [] { return false; };
    // Other builds share this machine: its load must not turn jobs away.
    options.environment.runConditions = [](const RoutineConfig&, const std::optional<LiveTelemetry>&) {
      return RunConditionVerdict{};
    };
    options.environment.scratchRoot = [this] { return std::optional<fs::path>(dir_ / "scratch"); };
    return options;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("host call did not finish");
    return future.get();
  }

  static bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 30s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return ready();
  }

  void signInAndStart() {
    run(host_->signIn("owner@example.com", "correct horse"));
    run(host_->start());
    ASSERT_TRUE(router_.waitUntil([](const auto& all) { return !all.empty() && !all.back().framesOfType("heartbeat").empty(); }));
    ASSERT_TRUE(eventually([&] { return run(host_->engine()->status()).status == DeviceState::DeviceStatus::connected; }));
  }

  std::vector<json::Json> framesFor(std::string_view type, const std::string& taskId) {
    std::vector<json::Json> out;
    for (const auto& frame : router_.framesOfType(type)) {
      if (frame["payload"].value("task_id", std::string()) == taskId) out.push_back(frame);
    }
    return out;
  }
  // The first terminal frame ("complete" or "failed") of the task.
  std::optional<json::Json> terminal(const std::string& taskId, std::chrono::milliseconds timeout = 60s) {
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

  void commit(const std::string& taskId) {
    router_.sendSigned("terminal_ack", {{"task_id", taskId}, {"delivery_generation", 1}, {"outcome", "committed"}});
  }

  TempDir dir_{"provider-host"};
  files::testing::ScopedEnv dataHome_{"XDG_DATA_HOME", (dir_ / "data").string()};
  files::testing::ScopedEnv cacheHome_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
  files::testing::ScopedEnv configHome_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  // What the service reads at its start: its temporary folder, its key's
  // folder and the router keys it trusts.
  files::testing::ScopedEnv serviceTmp_{"TMPDIR", (dir_ / "service-tmp").string()};
  files::testing::ScopedEnv serviceState_{"STATE_DIRECTORY", (dir_ / "service-state").string()};
  TestRouter router_;
  files::testing::ScopedEnv routerKeys_{"TOLVANE_TEST_ROUTER_KEYS", router_.signer().routerKeyEnvironmentEntry()};
  files::testing::ScopedEnv allowlist_{"TOLVANE_DEV_HOST_ALLOWLIST", std::string("127.0.0.1")};
  TestCoordinator coordinator_;
  ControlPlaneRoutes controlPlane_{coordinator_, benchmarkAccount()};
  DownloadRoutes downloads_{coordinator_};
  ResultUploads uploads_{coordinator_};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<pid_t> servicePids_;
  std::function<void(pid_t)> beforeRequest_;
  std::shared_ptr<ProviderHost> host_;
};

TEST_F(ProviderHostTest, APlainBenchmarkRunsInTheServiceAndItsResultIsCommitted) {
  signInAndStart();
  router_.sendSigned("assign", plainCPUBenchAssignment("plain-1"));
  const auto frame = terminal("plain-1");
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(framesFor("assignment_ack", "plain-1").size(), 1u);
  EXPECT_EQ(framesFor("assignment_started", "plain-1").size(), 1u);
  EXPECT_EQ(payload["delivery_generation"], 1);
  EXPECT_EQ(payload["engine_used"], "cpu_bench");
  EXPECT_EQ(payload["execution_evidence"]["schema_version"], "provider-execution-evidence-v1");
  const json::Json figures = json::parse(payload["inline_result_json"].get<std::string>());
  EXPECT_EQ(figures.at("task_id"), "plain-1");
  EXPECT_NEAR(figures.at("checksum").get<double>(), 4'227'136.0, 64.0);

  commit("plain-1");
  ASSERT_TRUE(eventually([&] {
    const auto jobs = run(host_->engine()->drainPendingJobs());
    return jobs.size() == 1 && jobs[0].status == JobRecord::JobStatus::completed;
  }));
}

TEST_F(ProviderHostTest, ASealedBenchmarkComesBackAsCiphertextOnlyTheCoordinatorOpens) {
  signInAndStart();
  // The engine registers the service's executor key and proves it holds it.
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }));
  const TestSealer sealer(crypto::P256PublicKey::fromX963(*controlPlane_.provenExecutorKey()), "executor-key-1",
                          router_.signer());
  const SealedCPUBenchJob job = sealedCPUBenchAssignment("sealed-1", sealer, downloads_, coordinator_);
  OpenedFilesWatch watch(dir_.path(), ::getpid());
  router_.sendSigned("assign", job.assignment);
  const auto frame = terminal("sealed-1");
  watch.stop();
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)["type"], "complete") << frame->dump();
  const json::Json& payload = (*frame)["payload"];
  EXPECT_EQ(payload["engine_used"], "cpu_bench:sealed_xpc_v1");
  EXPECT_EQ(payload["result_uri"], "bridge://result-sealed-1");
  EXPECT_FALSE(payload.contains("inline_result_json"));

  const auto uploaded = uploads_.body("sealed-1");
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->find("checksum"), std::string::npos) << "only ciphertext left the provider";
  EXPECT_EQ(frame->dump().find("checksum"), std::string::npos);
  const json::Json figures = json::parse(openSealedCPUBenchOutput(sealer, job, payload, *uploaded));
  EXPECT_EQ(figures.at("task_id"), "sealed-1");
  EXPECT_NEAR(figures.at("checksum").get<double>(), 4'227'136.0, 64.0);
  commit("sealed-1");

  if (!watch.active()) {
    std::cout << "[ NOTE ] fanotify needs CAP_SYS_ADMIN: the files the app opened were not watched\n";
    return;
  }
  // The app process (download, scratch, outbox, keychain) never opened a
  // file holding the plaintext input or the result.
  const auto opened = watch.opened();
  EXPECT_FALSE(opened.empty()) << "the download itself is seen";
  for (const auto& file : opened) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(file.bytes.find("checksum"), std::string::npos);
    EXPECT_EQ(file.bytes.find(job.inputPlaintext), std::string::npos);
  }
}

TEST_F(ProviderHostTest, AServiceKilledMidJobFailsItAndTheNextJobRunsOnAFreshProcess) {
  signInAndStart();
  ASSERT_TRUE(eventually([&] { return controlPlane_.provenExecutorKey().has_value(); }));
  auto killed = std::make_shared<std::vector<pid_t>>();
  {
    // Every service the job reaches is frozen before the request arrives and
    // killed a moment later, so it dies with the job in flight; the runner's
    // one retry meets the same end.
    std::lock_guard lock(mutex_);
    beforeRequest_ = [killed](pid_t pid) {
      ::kill(pid, SIGSTOP);
      killed->push_back(pid);
      std::thread([pid] {
        std::this_thread::sleep_for(100ms);
        ::kill(pid, SIGKILL);
      }).detach();
    };
  }
  router_.sendSigned("assign", plainCPUBenchAssignment("killed-1"));
  const auto failed = terminal("killed-1");
  {
    std::lock_guard lock(mutex_);
    beforeRequest_ = nullptr;
  }
  ASSERT_TRUE(failed);
  ASSERT_EQ((*failed)["type"], "failed") << failed->dump();
  EXPECT_EQ((*failed)["payload"]["failure_code"], "runner_error");
  EXPECT_EQ((*failed)["payload"]["reason"], "The connection was interrupted.");
  EXPECT_GE(killed->size(), 2u) << "the runner retries a broken connection once";
  commit("killed-1");

  // The failed job's runner is torn down after its frame went out.
  ASSERT_TRUE(eventually([&] { return run(host_->engine()->status()).activeTasks.empty(); }));
  router_.sendSigned("assign", plainCPUBenchAssignment("after-kill"));
  const auto next = terminal("after-kill");
  ASSERT_TRUE(next);
  ASSERT_EQ((*next)["type"], "complete") << next->dump();
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(killed->empty());
  EXPECT_EQ(std::count(killed->begin(), killed->end(), servicePids_.back()), 0) << "a fresh process";
}

TEST_F(ProviderHostTest, WithoutAStoredSessionNothingConnects) {
  try {
    run(host_->start());
    ADD_FAILURE() << "started";
  } catch (const ProviderHostError& error) {
    EXPECT_STREQ(error.what(), ProviderHost::kNotSignedIn);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(router_.tcpAccepts(), 0u);
}

TEST_F(ProviderHostTest, AStoredSessionCloseToExpiryIsRefreshedAndStoredBeforeTheEngineStarts) {
  UserSession session = run(host_->signIn("owner@example.com", "correct horse"));
  session.expiresAt = Instant::now().advancedBy(ProviderHost::kSessionRefreshMarginSeconds);
  const std::string encoded = json::dump(session.toJson());
  KeychainStore::saveChecked(crypto::asBytes(encoded), std::string(UserSession::kKeychainAccount));

  run(host_->start());
  const auto stored = KeychainStore::loadSession();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->token, session.token);
  EXPECT_EQ(stored->token, controlPlane_.currentToken());
  ASSERT_TRUE(router_.waitUntil([](const auto& all) { return !all.empty(); }));
  EXPECT_EQ(router_.connections().back().header("Authorization").value_or(""), "Bearer " + stored->token);
}

}  // namespace
}  // namespace tolvane::testing
