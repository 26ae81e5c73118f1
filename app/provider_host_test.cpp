// The headless provider against the local test coordinator (control plane,
// router and artifact bridge on 127.0.0.1) with the built-in runners and the
// real, sandboxed compute service: a signed assignment becomes a committed
// result at the coordinator.
#include "app/provider_host.h"
#include "app/Models/generated_offering_policy.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <atomic>
#include <iostream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/Execution/tool_executor_service_protocol.h"
#include "app/Execution/tool_guest_runtime_status.h"
#include "app/Execution/tool_guest_test_bundle.h"
#include "app/Runners/runner_registry.h"
#include "app/provider_host_test_support.h"
#include "app/runner_result.h"
#include "platform/crypto/p256.h"
#include "platform/language/apertium_pairs.h"
#include "platform/xpc/connection.h"
#include "test-support/coordinator/cpu_bench_jobs.h"
#include "test-support/filesystem/opened_files_watch.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {
namespace provider_host_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ControlPlaneAccount benchmarkAccount() {
  ControlPlaneAccount account;
  account.sealedWorkloads = {"cpu_bench"};
  return account;
}

class ProviderHostTest : public ProviderHostFixture {
 protected:
  ProviderHostTest() : ProviderHostFixture("provider-host", benchmarkAccount()) {}

  void SetUp() override {
    ProviderHostFixture::SetUp();
    host_ = ProviderHost::create(io_.get_executor(), options());
  }

  ProviderHostOptions options() {
    auto base = serviceConnector();
    ProviderHostOptions options = ProviderHostFixture::options([this, base]() -> asio::awaitable<std::shared_ptr<xpc::Connection>> {
      auto connection = co_await base();
      const pid_t pid = connection->processIdentifier();
      std::function<void(pid_t)> hook;
      {
        std::lock_guard lock(mutex_);
        servicePids_.push_back(pid);
        hook = beforeRequest_;
      }
      if (hook) hook(pid);
      co_return connection;
    });
    options.extraOfferedWorkloads = {"cpu_bench"};
    return options;
  }

  std::mutex mutex_;
  std::vector<pid_t> servicePids_;
  std::function<void(pid_t)> beforeRequest_;
  // The app's settings, for tests that save tool-guest places in them.
  defaults::Defaults settings_{dir_ / "settings.json"};
};

// A root's test home: the user's data, settings and caches in a folder of its own.
struct RootHome {
  TempDir dir;
  files::testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
  files::testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  files::testing::ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").string()};
};

// The headless program's composition root: the host from default options,
// nothing added. Every hook of the engine is the product's own.

TEST(ProviderHostRootTest, TheHeadlessRootLeavesNoHookOfTheEngineEmpty) {
  const RootHome home{TempDir{"provider-host-root"}};
  asio::io_context io;
  ProviderHostOptions options;
  options.clock = exec::systemClock();
  const std::shared_ptr<ProviderHost> host = ProviderHost::create(io.get_executor(), std::move(options));
  EXPECT_EQ(host->engine()->environment().unsetHooks(), std::vector<std::string>{});
  EXPECT_TRUE(host->modelManager());
}

// A root that forgot to install the process's download is refused at its
// start, before anything goes online, rather than at its first download.
TEST(ProviderHostRootTest, ARootThatInstalledNoDownloadIsRefusedAtStart) {
  if (TrustedDownload::installed()) GTEST_SKIP() << "an earlier test of this process installed the download";
  const RootHome home{TempDir{"provider-host-no-download"}};
  asio::io_context io;
  ProviderHostOptions options;
  options.clock = exec::systemClock();
  options.keychain = KeychainStore(std::make_shared<keychain::FileKeychain>(home.dir / "keychain"));
  const std::shared_ptr<ProviderHost> host = ProviderHost::create(io.get_executor(), std::move(options));
  auto started = asio::co_spawn(io, host->start(), asio::use_future);
  // The host may keep work of its own on the context: run it only until the start ended.
  for (int i = 0; i < 1000 && started.wait_for(0s) != std::future_status::ready; ++i) io.run_one_for(10ms);
  ASSERT_EQ(started.wait_for(0s), std::future_status::ready);
  try {
    started.get();
    ADD_FAILURE() << "started";
  } catch (const ProviderHostError& error) {
    EXPECT_STREQ(error.what(), ProviderHost::kNoDownloadInstalled);
  }
}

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
  session.expiresAt = Instant::fromWallTime(std::chrono::system_clock::now()).advancedBy(ProviderHost::kSessionRefreshMargin);
  const std::string encoded = json::dump(session.toJson());
  keychain_.saveChecked(crypto::asBytes(encoded), std::string(UserSession::kKeychainAccount));

  run(host_->start());
  const auto stored = keychain_.loadSession();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->token, session.token);
  EXPECT_EQ(stored->token, controlPlane_.currentToken());
  ASSERT_TRUE(router_.waitUntil([](const auto& all) { return !all.empty(); }));
  EXPECT_EQ(router_.connections().back().header("Authorization").value_or(""), "Bearer " + stored->token);
}

// The desktop's view model starts the engine itself after a sign-in in the
// window: with the host's control plane it reaches the same router as the
// host's own start (the coordinator's enrolment names a router this build
// must not dial).
TEST_F(ProviderHostTest, AnEngineStartedWithTheHostsControlPlaneReachesItsRouter) {
  const UserSession session = run(host_->signIn("owner@example.com", "correct horse"));
  run(host_->engine()->start(session.token, session.userId, 1, host_->controlPlane()));
  ASSERT_TRUE(router_.waitUntil([](const auto& all) { return !all.empty(); }));
  EXPECT_EQ(router_.connections().back().header("Authorization").value_or(""), "Bearer " + session.token);
}

// The host's lists offer the word embedding exactly where the English word
// vectors are installed, over the runners the host registers.
TEST_F(ProviderHostTest, TheWordEmbeddingIsListedOnlyWhereTheWordVectorsAreInstalled) {
  const fs::path vectors = dir_ / "en.bin";
  const files::testing::ScopedEnv path{"TOLVANE_TEST_WORD_VECTORS", vectors.string()};
  const auto registry =
      std::make_shared<RunnerRegistry>(io_.get_executor(), exec::systemClock(),
                                       RunnerRegistry::builtInRunners(serviceConnector(), host_->modelManifest()),
                                       &hostWorkloadEnvironment);
  CapabilityProfile profile;
  profile.memoryGB = 16;
  profile.cpu.logical = 8;
  const auto lists = [](const std::vector<std::string>& ids, const char* id = "coreml_embed") {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "installed" : "missing");
    if (installed) std::ofstream(vectors) << "1 1\n";
    EXPECT_EQ(hostWorkloadEnvironment().englishWordEmbedding, installed);
    EXPECT_EQ(lists(registry->advertisedRuntimeIds(profile)), installed);
    EXPECT_EQ(lists(registry->sealedWorkloadIds(profile)), installed);
    // The semantic rerank needs the same vectors.
    EXPECT_EQ(lists(registry->advertisedRuntimeIds(profile), "bge_rerank"), installed);
  }
  // Translation follows the Apertium pairs this machine has.
  const bool pairs = !language::installedApertiumPairs().empty();
  EXPECT_EQ(hostWorkloadEnvironment().translationAvailable, pairs);
  EXPECT_EQ(lists(registry->advertisedRuntimeIds(profile), "apple_translate"), pairs);
}

// "coreml_embed" is not in the shipped offering, so the capability the
// provider publishes never names it, although its runner is registered and
// the registry lists it where the word vectors are installed.
TEST_F(ProviderHostTest, TheCapabilityFrameLeavesOutTheWordEmbeddingTheOfferingLacks) {
  const fs::path vectors = dir_ / "en.bin";
  std::ofstream(vectors) << "1 1\n";
  const files::testing::ScopedEnv path{"TOLVANE_TEST_WORD_VECTORS", vectors.string()};
  signInAndStart();
  ASSERT_TRUE(eventually([&] { return !router_.framesOfType("capability").empty(); }));
  const json::Json frame = router_.framesOfType("capability").back();
  const std::string bytes = frame.dump();
  EXPECT_EQ(bytes.find("coreml_embed"), std::string::npos) << bytes;
  const json::Json& payload = frame["payload"];
  for (const char* list : {"runtimes", "sealed_workloads", "xpc_workloads"}) EXPECT_TRUE(payload.contains(list)) << list;

  // The same profile through the host's registry does list it.
  const auto registry =
      std::make_shared<RunnerRegistry>(io_.get_executor(), exec::systemClock(),
                                       RunnerRegistry::builtInRunners(serviceConnector(), host_->modelManifest()),
                                       &hostWorkloadEnvironment);
  const CapabilityProfile profile = CapabilityProfile::fromJson(payload);
  const auto lists = [](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), "coreml_embed") != ids.end();
  };
  EXPECT_TRUE(lists(registry->advertisedRuntimeIds(profile)));
  EXPECT_TRUE(lists(registry->xpcWorkloadIds(profile)));
}

// The engine asks the tool-executor service which tool workloads are ready
// for the places the owner saved: a stand-in service that reports two is
// asked, with both granted places. The shipped offering lists no tool
// workload, so the capability frame still lists none.
TEST_F(ProviderHostTest, TheToolExecutorIsAskedWhichToolWorkloadsAreReady) {
  const TestPlaces places(dir_.path());
  {
    ToolGuestStorageSelection owner(settings_);
    ASSERT_TRUE(ToolGuestStorageAuthorization::chooseBundle(owner, places.bundle, cloneCapableVolume));
    ASSERT_TRUE(ToolGuestCloneStorageAuthorization::chooseDirectory(owner, places.tasks, cloneCapableVolume));
  }
  // Outlives the host, whose engine may still ask while it stops.
  struct StandIn {
    std::mutex lock;
    std::vector<std::shared_ptr<xpc::Connection>> connections;
    std::atomic<int> asked{0};
  };
  const auto standIn = std::make_shared<StandIn>();
  // The shipped offering lists no tool workload; offer one of the two the service reports ready.
  GeneratedOfferingPolicy::offerForTesting("xctest_runner", {});
  ProviderHostOptions options = this->options();
  options.settings = &settings_;
  options.toolExecutor = [standIn](ToolGuestStorageSelection& selection) {
    ToolExecutorCapabilityBroker::Context context;
    context.selection = &selection;
    context.probe = cloneCapableVolume;
    context.clock = exec::systemClock();
    context.connect = [standIn] {
      int pair[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      auto service = xpc::Connection::openService(
          posix::UniqueFd(pair[1]), toolExecutorServiceMethodTableHash(),
          [standIn](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
            // Both granted places arrive as descriptors.
            if (method != kToolExecutorGuestRuntimeStatusSelector || args.fds.size() != 2) {
              reply.fail("ToolExecutorServiceError", 1, "unexpected request");
              return;
            }
            ++standIn->asked;
            auto status = ToolGuestRuntimeStatus::serviceOutcome(true);
            status.guestProvisioned = true;
            status.executionAvailable = true;
            status.executorProfileDigest = "sha256:" + std::string(64, 'a');
            status.readyWorkloadIDs = {"xctest_runner", "notarize"};
            const std::string record = status.encode();
            xpc::Message answer;
            answer.blobs.emplace_back(record.begin(), record.end());
            reply.reply(std::move(answer));
          });
      std::lock_guard lock(standIn->lock);
      standIn->connections.push_back(std::move(service));
      return posix::UniqueFd(pair[0]);
    };
    return context;
  };
  host_ = ProviderHost::create(io_.get_executor(), std::move(options));
  signInAndStart();
  ASSERT_TRUE(eventually([&] { return standIn->asked.load() >= 1; })) << "the tool-executor service was never asked";
  ASSERT_TRUE(eventually([&] { return !router_.framesOfType("capability").empty(); }));
  const json::Json payload = router_.framesOfType("capability").back()["payload"];
  EXPECT_EQ(payload["isolated_vm_workloads"], json::Json::array({"xctest_runner"})) << payload.dump();
}

}  // namespace provider_host_test
}  // namespace tolvane::testing
