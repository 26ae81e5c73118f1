// The CPU benchmark from an assignment to its result through the real,
// sandboxed service binary: plain and sealed, with inputs downloaded from and
// results uploaded to the local test coordinator.
#include "app/Runners/xpc_cpu_bench_runner.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/sealed_text_contracts.h"
#include "app/Networking/control_plane_environment.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_job_test_support.h"
#include "app/Runners/runner_registry.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "platform/crypto/random.h"
#include "platform/exec/cancellation_error.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/virtual_clock.h"
#include "platform/http/tls_settings.h"
#include "platform/json/strict_json.h"
#include "platform/xpc/connection.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/filesystem/opened_files_watch.h"
#include "test-support/filesystem/temp_dir.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane {
namespace xpc_cpu_bench_runner_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::OpenedFilesWatch;

// Joins the runner to a real service process and a local coordinator that serves its downloads and
// receives its uploads. Each test gets its own folder, signer and service state, and most tests
// drive the job through run().
class XPCCPUBenchRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // What the service reads at its start: its temporary folder, its key's
    // folder and the router keys it trusts (this test's signer).
    ::setenv("TMPDIR", (dir_ / "service-tmp").c_str(), 1);
    ::setenv("STATE_DIRECTORY", (dir_ / "service-state").c_str(), 1);
    ::setenv("TOLVANE_TEST_ROUTER_KEYS", signer_.routerKeyEnvironmentEntry().c_str(), 1);
    fs::create_directories(dir_ / "service-tmp");
    http::addTestingTrustAnchor(server_.caCertificatePem());
    // This override and the environment variables above belong to the whole process, so TearDown
    // has to undo them before another test runs.
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", server_.port()});
    // Stands in for the artifact store: it keeps the uploaded body for the test to decrypt, and
    // the result_uri it answers with is what the sealed result must carry as its resultURI.
    server_.route("PUT", "/v1/artifacts/result-1", [this](testing::ServerExchange& exchange) -> asio::awaitable<void> {
      std::string body = co_await exchange.readBody();
      {
        std::lock_guard lock(uploadMutex_);
        uploaded_ = body;
      }
      co_await exchange.respond(200, {}, R"({"ok":true,"result_uri":"bridge://result-1"})");
    });
    auto base = activatedComputeServiceConnector(COMPUTE_SERVICE_PATH, dir_ / "compute-service.sock");
    // Wraps the real connector to note the process behind each connection and to let a test act on
    // that process before the request is sent. The runner and executorKey() both connect through
    // it, so fetching the key can add entries to servicePids_ too.
    connect_ = [this, base]() -> asio::awaitable<std::shared_ptr<xpc::Connection>> {
      auto connection = co_await base();
      servicePids_.push_back(connection->processIdentifier());
      if (beforeRequest_) beforeRequest_(connection->processIdentifier());
      co_return connection;
    };
    runner_ = std::make_shared<XPCCPUBenchRunner>(io_.get_executor(), connect_,
                                                  testing::localDownload(dir_ / "tasks", {"127.0.0.1"}));
  }
  void TearDown() override {
    ControlPlaneEnvironment::setTestingOverride(std::nullopt);
    ::unsetenv("TOLVANE_TEST_ROUTER_KEYS");
    ::unsetenv("STATE_DIRECTORY");
    ::unsetenv("TMPDIR");
  }

  // Runs prepare, execute and teardown in that order and collects the progress fractions. A
  // co_await is not allowed inside a catch block, so the exception is kept, teardown is awaited,
  // and only then is it thrown again. If prepare itself throws, neither execute nor teardown is
  // reached.
  RunnerResult run(TaskAssignment task) {
    auto body = [](std::shared_ptr<XPCCPUBenchRunner> runner, TaskAssignment task,
                   std::vector<double>* fractions) -> asio::awaitable<RunnerResult> {
      co_await runner->prepare(task);
      std::exception_ptr failure;
      RunnerResult result;
      try {
        result = co_await runner->execute(
            [fractions](double fraction, const std::optional<std::string>&) { fractions->push_back(fraction); });
      } catch (...) {
        failure = std::current_exception();
      }
      co_await runner->teardown();
      if (failure) std::rethrow_exception(failure);
      co_return result;
    };
    fractions_.clear();
    return exec::runUntilComplete(io_, body(runner_, std::move(task), &fractions_));
  }

  static TaskAssignment plainTask(const std::string& id) {
    TaskAssignment task;
    task.id = id;
    task.type = "cpu_bench";
    return task;
  }

  // The executor key as the service registers it with the coordinator.
  crypto::P256PublicKey executorKey() { return testing::sealedExecutorKey(connect_); }

  // Keeps the data key and the plaintext beside the task, so a test can open the uploaded output
  // and search for leaked input; the runner is given only the task.
  struct SealedTask {
    TaskAssignment task;
    crypto::Bytes dek;
    std::string inputPlaintext;
    std::string inputCiphertext;
  };
  // Encrypts a small input under a fresh key, describes it in a manifest for the same task id,
  // signs that manifest and serves the ciphertext. The id has to agree in the encryption, the
  // manifest and the task.
  SealedTask sealedTask(const std::string& id, const testing::TestSealer& sealer) {
    SealedTask sealed;
    sealed.dek = crypto::randomBytes(32);
    sealed.inputPlaintext = R"({"payload":{},"model_id":null})";
    const auto input = sealer.encryptInput(crypto::asBytes(sealed.inputPlaintext), sealed.dek, id, 65'536);
    sealed.inputCiphertext.assign(input.bytes.begin(), input.bytes.end());
    auto manifest = sealer.manifest(id, "cpu_bench", sealed.dek, input.descriptor, testing::EnvelopeSigner::nowMs());
    manifest.requiredTransport = "memory_messages";
    manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 4'112, 4'096};
    // The name served here and the path in the assignment below must match, or the runner's
    // download finds nothing.
    downloads_.serve("input-" + id, testing::DownloadArtifact{200, {{"Content-Type", "application/octet-stream"}},
                                                              sealed.inputCiphertext});
    // A plain task has no input or result URL set, which the sealed path demands of the outer
    // task.
    sealed.task = plainTask(id);
    sealed.task.sealedExecution = SealedExecutionAssignment{
        sealer.sign(manifest.toJson()), server_.baseUrl() + testing::DownloadRoutes::path("input-" + id),
        server_.baseUrl() + "/v1/artifacts/result-1"};
    return sealed;
  }
  // Takes the same lock as the upload handler, which may be writing the body from the
  // coordinator's side.
  std::string uploaded() {
    std::lock_guard lock(uploadMutex_);
    return uploaded_;
  }

  // Members are destroyed in reverse order, so the order here matters: downloads_ goes before the
  // server_ it was built on, and runner_ before the io_ whose executor it holds.
  testing::TempDir dir_{"cpu-bench-runner"};
  testing::EnvelopeSigner signer_{"router-test-1"};
  testing::TestCoordinator server_{testing::localhostCoordinator()};
  testing::DownloadRoutes downloads_{server_};
  std::mutex uploadMutex_;
  std::string uploaded_;
  asio::io_context io_;
  // One entry for each connection opened through connect_, in order; tests count them to tell
  // whether the service was contacted.
  std::vector<pid_t> servicePids_;
  // Called once a connection is open and before its request is sent; empty means nothing is done.
  std::function<void(pid_t)> beforeRequest_;
  ComputeServiceConnector connect_;
  std::shared_ptr<XPCCPUBenchRunner> runner_;
  std::vector<double> fractions_;
};

TEST_F(XPCCPUBenchRunnerTest, APlainJobReturnsTheServicesFiguresInline) {
  const RunnerResult result = run(plainTask("plain-1"));
  EXPECT_EQ(result.taskId, "plain-1");
  EXPECT_EQ(result.resultURI, "inline://result/plain-1");
  EXPECT_EQ(result.engineUsed, "cpu_bench");
  EXPECT_FALSE(result.metering);
  ASSERT_TRUE(result.inlineResultJSON);
  const auto figures = json::parse(*result.inlineResultJSON);
  EXPECT_EQ(figures.at("task_id"), "plain-1");
  // Passes for checksums from 4,227,072 to 4,227,200.
  EXPECT_NEAR(figures.at("checksum").get<double>(), 4'227'136.0, 64.0);
  EXPECT_EQ(figures.at("duration_seconds").get<double>(), result.durationSeconds);
  // The list is exact, so a progress step added to or removed from executePlain fails here.
  EXPECT_EQ(fractions_, (std::vector<double>{0.05, 1.0}));
}

TEST_F(XPCCPUBenchRunnerTest, ASealedJobUploadsCiphertextTheAppNeverOpens) {
  // The service's public key must be known before anything can be sealed to it, so the service is
  // contacted once before the job runs.
  const testing::TestSealer sealer(executorKey(), "executor-key-1", signer_);
  const SealedTask sealed = sealedTask("sealed-1", sealer);
  // Started after the task is sealed and stopped before the checks, so it covers the run alone. It
  // follows this process, which plays the app, and not the service.
  OpenedFilesWatch watch(dir_.path(), ::getpid());
  const RunnerResult result = run(sealed.task);
  watch.stop();

  EXPECT_EQ(result.resultURI, "bridge://result-1");
  EXPECT_EQ(result.engineUsed, "cpu_bench:sealed_xpc_v1");
  EXPECT_FALSE(result.inlineResultJSON);
  ASSERT_TRUE(result.sealedOutput);
  EXPECT_EQ(result.sealedOutput->contentType, "application/json");
  EXPECT_EQ(fractions_, (std::vector<double>{0.05, 0.2, 0.85, 1.0}));
  // The coordinator opens what the app uploaded; the app had only ciphertext.
  const std::string ciphertext = uploaded();
  // Uses the key the test made and the descriptor the runner returned, so a descriptor that does
  // not fit the uploaded bytes would show up here.
  const auto plaintext = sealer.decryptOutput(crypto::asBytes(ciphertext), result.sealedOutput->descriptor, sealed.dek,
                                              "sealed-1", 1);
  const auto figures = json::parse(std::string(plaintext.begin(), plaintext.end()));
  EXPECT_EQ(figures.at("task_id"), "sealed-1");
  // The decrypted figures of this benchmark contain a "checksum" key, so finding that word in the
  // upload would mean that plaintext had been sent.
  EXPECT_EQ(ciphertext.find("checksum"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir_ / "tasks" / "sealed-1")) << "the downloaded ciphertext is removed";
  // Without the privilege the test ends here and still passes, having checked the upload but not
  // the opened files.
  if (!watch.active()) {
    std::cout << "[ NOTE ] fanotify needs CAP_SYS_ADMIN: the files the app opened were not watched\n";
    return;
  }
  const auto opened = watch.opened();
  // Keeps the loop below from passing merely because nothing was recorded.
  EXPECT_FALSE(opened.empty()) << "the download itself is seen";
  for (const auto& file : opened) {
    SCOPED_TRACE(file.path);
    EXPECT_EQ(file.bytes.find("checksum"), std::string::npos);
    EXPECT_EQ(file.bytes.find(sealed.inputPlaintext), std::string::npos);
    EXPECT_TRUE(file.bytes.empty() || file.bytes == sealed.inputCiphertext) << "only the downloaded ciphertext";
  }
}

TEST_F(XPCCPUBenchRunnerTest, ASealedInputOutsideItsBoundsIsNeverSent) {
  const testing::TestSealer sealer(executorKey(), "executor-key-1", signer_);
  // One byte below the minimum of 16 and one above the maximum of 65,552.
  for (const std::size_t size : {std::size_t{15}, std::size_t{65'553}}) {
    SCOPED_TRACE(size);
    SealedTask sealed = sealedTask("bounds-" + std::to_string(size), sealer);
    // Served under the name sealedTask used, in place of the real ciphertext. The filler need not
    // decrypt, since the length is checked before the service sees any of it.
    downloads_.serve("input-" + sealed.task.id,
                     testing::DownloadArtifact{200, {{"Content-Type", "application/octet-stream"}}, std::string(size, 'c')});
    // Counted only now, because fetching the executor key above goes through connect_ as well.
    const std::size_t connections = servicePids_.size();
    try {
      run(sealed.task);
      ADD_FAILURE() << "ran";
    } catch (const contracts::ContractError& error) {
      // The 15-byte input has to end here: in the handler below it would fail, as 15 is not
      // greater than 65,552.
      EXPECT_EQ(error.domain(), "SealedXPCCPUBenchContractError");
      EXPECT_EQ(error.code(), static_cast<int>(SealedXPCCPUBenchContractError::malformedRequest));
    } catch (const std::exception& error) {
      // Past the download purpose's own cap the download refuses first.
      EXPECT_GT(size, 65'552u) << error.what();
    }
    EXPECT_EQ(servicePids_.size(), connections) << "no request reached the service";
  }
}

TEST_F(XPCCPUBenchRunnerTest, AServiceKilledMidJobFailsTheJobAndTheNextRunsOnAFreshProcess) {
  // Written on the thread that runs io_ and read by the killer thread, hence atomic; zero means no
  // process has been stopped yet.
  std::atomic<pid_t> frozen{0};
  // Freeze the service before the request reaches it, so it dies with the job in flight.
  beforeRequest_ = [&](pid_t pid) {
    ::kill(pid, SIGSTOP);
    frozen = pid;
  };
  std::thread killer([&] {
    while (frozen == 0) std::this_thread::sleep_for(1ms);
    // Leaves time for the request to be sent to the stopped process, so the kill strikes while the
    // runner waits for its reply. SIGKILL ends a stopped process without resuming it.
    std::this_thread::sleep_for(100ms);
    ::kill(frozen, SIGKILL);
  });
  try {
    run(plainTask("killed-1"));
    ADD_FAILURE() << "the killed job succeeded";
  } catch (const xpc::IpcError& error) {
    // The loss of the process must surface as an interrupted connection, not as a cancellation or
    // a malformed reply.
    EXPECT_EQ(error.code(), xpc::kConnectionInterrupted);
  }
  killer.join();
  // Otherwise the next job's process would be stopped as well, with no killer thread left to end
  // it.
  beforeRequest_ = nullptr;
  const RunnerResult next = run(plainTask("after-kill"));
  EXPECT_EQ(next.taskId, "after-kill");
  // Exactly two connections: the killed job was not quietly retried on a new one.
  ASSERT_EQ(servicePids_.size(), 2u);
  EXPECT_NE(servicePids_[1], servicePids_[0]) << "a fresh process";
}

TEST_F(XPCCPUBenchRunnerTest, ACancelEndsTheWaitingCallAtOnce) {
  std::atomic<pid_t> frozen{0};
  // A frozen service never answers: only the cancel can end the call.
  beforeRequest_ = [&](pid_t pid) {
    ::kill(pid, SIGSTOP);
    frozen = pid;
  };
  std::exception_ptr failure;
  // The lambda is a temporary that is gone before the coroutine finishes, so it captures nothing;
  // its parameters are copied into the coroutine's frame. The failure is passed as a pointer to
  // the local above, which outlives the loops below.
  asio::co_spawn(io_, [](std::shared_ptr<XPCCPUBenchRunner> runner, TaskAssignment task,
                         std::exception_ptr* failure) -> asio::awaitable<void> {
    co_await runner->prepare(std::move(task));
    try {
      co_await runner->execute([](double, const std::optional<std::string>&) {});
    } catch (...) {
      *failure = std::current_exception();
    }
  }(runner_, plainTask("cancelled-1"), &failure), asio::detached);
  while (frozen == 0) io_.run_one_for(10ms);
  // Spawned on the same io_ while execute is still waiting, so the cancel runs between steps of
  // the job and not on a second thread.
  asio::co_spawn(io_, runner_->cancel("cancelled-1"), asio::detached);
  // Waits about five seconds at most, 500 turns of up to 10 ms. The service is killed only after
  // the loop, so an error that ends it comes from the cancel and not from a dead process.
  for (int i = 0; i < 500 && !failure; ++i) io_.run_one_for(10ms);
  ::kill(frozen, SIGKILL);
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), exec::CancellationError);
}

TEST_F(XPCCPUBenchRunnerTest, PrepareRefusesOtherWorkloadsAndCancelledTasks) {
  // Turns the outcome into text, so a refusal and a success can be compared in the same way.
  auto prepare = [&](TaskAssignment task) {
    try {
      exec::runUntilComplete(io_, runner_->prepare(std::move(task)));
      return std::string("prepared");
    } catch (const RunnerError& error) {
      return std::string(error.what());
    }
  };
  TaskAssignment other = plainTask("t1");
  other.type = "nl_ner";
  EXPECT_EQ(prepare(other), "Runner not prepared");
  // The cancel comes before the task has ever been prepared, and its id must still be refused
  // afterwards.
  exec::runUntilComplete(io_, runner_->cancel("t2"));
  EXPECT_EQ(prepare(plainTask("t2")), "Runner not prepared");
  // Earlier refusals leave the runner usable, and cancelling "t2" does not touch another id.
  EXPECT_EQ(prepare(plainTask("t3")), "prepared");
}

TEST(RunnerRegistryBuiltInTest, TheCPUBenchmarkRunnerIsBuiltIn) {
  asio::io_context io;
  auto registry = std::make_shared<RunnerRegistry>(io.get_executor(), std::make_shared<exec::VirtualClock>());
  // The test registers nothing itself, so the runner must come from the registry's own set.
  EXPECT_TRUE(registry->hasRunner("cpu_bench"));
  auto runner = exec::runUntilComplete(io, registry->runner("cpu_bench"));
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(exec::runUntilComplete(io, runner->engineClass()), EngineClass::cpu);
}

}  // namespace xpc_cpu_bench_runner_test
}  // namespace tolvane
