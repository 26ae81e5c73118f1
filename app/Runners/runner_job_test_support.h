// What the runner tests of every kind do the same way around one job: run a
// runner from prepare to teardown and keep what it reported, hand it downloads from
// 127.0.0.1, ask the service for its sealing key, seal a job to it the way
// the coordinator does and check what comes back sealed, and a scripted
// service end on a real socket pair for the tests that write the service's side.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/Execution/compute_service_link.h"
#include "app/Execution/compute_service_protocol.h"
#include "app/Execution/sealed_execution_manifest.h"
#include "app/Execution/sealed_task_key.h"
#include "app/Networking/trusted_download.h"
#include "app/Networking/task_scratch.h"
#include "app/Runners/workload_runner.h"
#include "app/Runners/xpc_runner_frame.h"
#include "app/Security/manifest_server_test_support.h"
#include "app/Security/sealed_executor_key_registration.h"
#include "compute-service/spawned_service_test_support.h"
#include "platform/crypto/random.h"
#include "platform/exec/clock.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/connection.h"
#include "test-support/coordinator/cpu_bench_jobs.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/filesystem/temp_dir.h"
#include "platform/files/scoped_env.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {

// One job's outcome: the result or the error it failed with, the progress it
// reported in order and the phase values it recorded (when the test collects them).
struct RunnerRun {
  std::optional<RunnerResult> result;
  std::string error;
  std::vector<std::pair<double, std::string>> progress;
  std::map<std::string, std::int64_t> metrics;
};

// Prepares, executes (under `context`) and tears down `runner` on `io`'s
// thread; any failure of prepare or execute is kept as the error.
inline RunnerRun runRunnerJob(boost::asio::io_context& io, const std::shared_ptr<WorkloadRunner>& runner,
                              TaskAssignment task, exec::TaskContext context = exec::TaskContext()) {
  const auto await = [&io]<class T>(boost::asio::awaitable<T> step) {
    return boost::asio::co_spawn(io, std::move(step), boost::asio::use_future).get();
  };
  // Shared with the progress callback: a report that arrives late finds it alive.
  auto outcome = std::make_shared<RunnerRun>();
  auto mutex = std::make_shared<std::mutex>();
  auto progress = [outcome, mutex](double fraction, const std::optional<std::string>& message) {
    std::lock_guard lock(*mutex);
    outcome->progress.emplace_back(fraction, message.value_or(""));
  };
  try {
    await(runner->prepare(std::move(task)));
    outcome->result = await(runner->execute(progress, std::move(context)));
  } catch (const std::exception& e) {
    outcome->error = e.what();
  }
  await(runner->teardown());
  std::lock_guard lock(*mutex);
  return *outcome;
}

// A coordinator whose certificate names only "localhost".
inline TestCoordinatorOptions localhostCoordinator() {
  TestCoordinatorOptions options;
  options.certificate.dnsNames = {"localhost"};
  return options;
}

// Downloads allowed from this machine only (and `hosts`), kept under `scratch`.
inline std::shared_ptr<TrustedDownload> localDownload(const std::filesystem::path& scratch,
                                                      std::set<std::string> hosts = {"127.0.0.1", "localhost"}) {
  TrustedDownload::Options options;
  options.devHostAllowlist = std::move(hosts);
  options.scratchRoot = scratch;
  options.clock = exec::systemClock();
  return std::make_shared<TrustedDownload>(std::move(options));
}

// `r` ended in a sealed result: uploaded as `resultURI` by `engine`, nothing
// inline, its sealed output of `contentType`.
inline ::testing::AssertionResult sealedResultAs(const RunnerRun& r, const std::string& resultURI,
                                                 const std::string& engine, const std::string& contentType) {
  if (!r.result) return ::testing::AssertionFailure() << "no result: " << r.error;
  std::string faults;
  const auto check = [&faults](const char* what, const std::string& actual, const std::string& expected) {
    if (actual != expected) faults += std::string(what) + " \"" + actual + "\", not \"" + expected + "\"; ";
  };
  check("result URI", r.result->resultURI, resultURI);
  check("engine", r.result->engineUsed, engine);
  if (r.result->inlineResultJSON) faults += "an inline result too; ";
  if (!r.result->sealedOutput) faults += "no sealed output; ";
  else check("content type", r.result->sealedOutput->contentType, contentType);
  if (faults.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << faults;
}

// Whether the job reported the step at `fraction` (the service's start, say).
inline bool reportedStep(const RunnerRun& r, double fraction) {
  return std::any_of(r.progress.begin(), r.progress.end(), [fraction](const auto& p) { return p.first == fraction; });
}

// A download the trusted downloader refuses, with the code and description of
// the quarantine record it leaves.
struct RefusedDownload {
  const char* name;
  DownloadArtifact artifact;
  const char* code;
  const char* description;
};
// A `contentType` file that is missing, and an HTML page served in its place
// (`htmlName` names that case).
inline std::vector<RefusedDownload> refusedDownloads(const std::string& contentType, const char* htmlName) {
  return {
      {"missing", {404, {{"Content-Type", contentType}}, "gone"}, "http_status", "HTTP 404"},
      {htmlName, {200, {{"Content-Type", "text/html"}}, "<html/>"}, "content_type_denied",
       "Content-Type 'text/html' not allowed for this purpose"},
  };
}

// A change that makes an assignment malformed, and the error it fails with.
struct AssignmentChange {
  const char* name;
  std::function<void(TaskAssignment&)> change;
  std::string error;
};
// Each change, made to a fresh assignment from `make` (its id "bad-<index>"),
// fails `errorOf` with its error.
inline void expectChangesRefused(const std::vector<AssignmentChange>& cases,
                                 const std::function<TaskAssignment(const std::string& id)>& make,
                                 const std::function<std::string(const TaskAssignment&)>& errorOf) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TaskAssignment task = make("bad-" + std::to_string(i));
    cases[i].change(task);
    EXPECT_EQ(errorOf(task), cases[i].error) << cases[i].name;
  }
}

// A connector for jobs that must end before any request goes out.
inline ComputeServiceConnector unreachableService() {
  return []() -> boost::asio::awaitable<std::shared_ptr<xpc::Connection>> {
    throw std::runtime_error("service reached");
  };
}

// No regular file left anywhere under `root`.
inline bool holdsNoFile(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  if (!fs::exists(root)) return true;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) return false;
  return true;
}

// The sealing key of the service `activator` starts, as it registers it with the coordinator.
inline crypto::P256PublicKey sealedExecutorKey(xpc::ServiceActivator& activator, const std::string& servicePath) {
  auto connection = openComputeService(activator, servicePath);
  const auto registration = SealedExecutorKeyRegistration::fromJson(
      json::parse(callComputeService(*connection, "sealedExecutorKeyRegistration:", "")));
  connection->invalidate();
  return crypto::P256PublicKey::fromX963(SealedTaskKeyEnvelope::decodeBase64URL(registration.publicKeyX963B64, 65));
}

// The same from the service `connect` reaches, its registration checked.
inline crypto::P256PublicKey sealedExecutorKey(const ComputeServiceConnector& connect) {
  auto connection = runSync(connect());
  const auto reply = connection->call("sealedExecutorKeyRegistration:").get();
  connection->invalidate();
  const auto registration =
      SealedExecutorKeyRegistration::fromJson(json::parse(std::string(reply.blobs[0].begin(), reply.blobs[0].end())));
  registration.validate();
  return crypto::P256PublicKey::fromX963(SealedTaskKeyEnvelope::decodeBase64URL(registration.publicKeyX963B64, 65));
}

// A sealed assignment of `workload` carrying `signedManifest`: its input
// served as `input` at input-<id>, its output going to result-<id> on `server`.
inline TaskAssignment sealedAssignment(TestCoordinator& server, DownloadRoutes& downloads, const std::string& id,
                                       const std::string& workload, std::string signedManifest,
                                       DownloadArtifact input) {
  const std::string name = "input-" + id;
  downloads.serve(name, std::move(input));
  TaskAssignment task;
  task.id = id;
  task.type = workload;
  task.sealedExecution = SealedExecutionAssignment{
      std::move(signedManifest), server.baseUrl() + DownloadRoutes::path(name), ResultUploads::url(server, id)};
  return task;
}
// The ciphertext as the coordinator serves it.
inline DownloadArtifact sealedInput(std::string bytes) {
  return DownloadArtifact{200, {{"Content-Type", "application/octet-stream"}}, std::move(bytes)};
}

// A job sealed the way the coordinator seals it.
struct SealedRunnerJobSpec {
  std::string id;
  std::string workload;
  std::string plaintext;
  std::optional<std::string> modelID;            // the manifest's
  std::optional<std::string> requiredTransport;  // else the sealer's
  SealedOutputDescriptor output;
  std::int64_t inputChunkBytes = 4'194'304;
  // Whitespace after the signed JSON keeps the signature and makes the
  // manifest exactly this long.
  std::size_t manifestBytes = 0;
  // Served in place of the ciphertext; with `servedLength`, repeated to that length.
  std::optional<std::string> servedBody;
  std::uint64_t servedLength = 0;
};
struct SealedRunnerJob {
  TaskAssignment task;  // id, workload and the sealed execution only
  crypto::Bytes dek;
  std::int64_t attempt = 0;
};
// Seals `spec`'s plaintext to `sealer`'s key, serves the ciphertext at
// input-<id> and points the output at result-<id> on `server`.
inline SealedRunnerJob sealRunnerJob(const TestSealer& sealer, TestCoordinator& server, DownloadRoutes& downloads,
                         const SealedRunnerJobSpec& spec) {
  SealedRunnerJob job;
  job.dek = crypto::randomBytes(32);
  const auto input = sealer.encryptInput(crypto::asBytes(spec.plaintext), job.dek, spec.id, spec.inputChunkBytes);
  SealedExecutionManifest manifest =
      sealer.manifest(spec.id, spec.workload, job.dek, input.descriptor, EnvelopeSigner::nowMs());
  if (spec.modelID) manifest.modelID = spec.modelID;
  if (spec.requiredTransport) manifest.requiredTransport = *spec.requiredTransport;
  manifest.output = spec.output;
  job.attempt = manifest.attempt;
  std::string signedManifest = sealer.sign(manifest.toJson());
  if (spec.manifestBytes > signedManifest.size())
    signedManifest.append(spec.manifestBytes - signedManifest.size(), ' ');
  DownloadArtifact served =
      sealedInput(spec.servedBody.value_or(std::string(input.bytes.begin(), input.bytes.end())));
  served.generatedLength = spec.servedLength;
  job.task = sealedAssignment(server, downloads, spec.id, spec.workload, std::move(signedManifest), std::move(served));
  return job;
}

// `ciphertext`, uploaded for `job`, opened with its task key.
inline std::string openSealedUpload(const TestSealer& sealer, const SealedRunnerJob& job, const RunnerResult& result,
                                    const std::string& ciphertext) {
  const crypto::Bytes opened = sealer.decryptOutput(crypto::asBytes(ciphertext), result.sealedOutput->descriptor,
                                                    job.dek, job.task.id, job.attempt);
  return std::string(opened.begin(), opened.end());
}

// A compute service end in this process on a real socket pair: it records
// each call and answers every one with the scripted reply.
class ScriptedComputeService {
 public:
  struct Call {
    std::string method;
    std::string request;  // the first blob
    std::string input;    // the handed-over file's bytes
  };
  struct Reply {
    std::string json;
    std::optional<std::filesystem::path> file;  // handed back when set
  };

  // `this` must outlive the connector.
  ComputeServiceConnector connector() {
    return [this] {
      int sockets[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) throw std::runtime_error("socketpair");
      auto service = xpc::Connection::openService(
          posix::UniqueFd(sockets[0]), computeServiceMethodTableHash(),
          [this](const std::string& method, xpc::Message args, xpc::ReplyHandle reply) {
            Call call{method, {}, {}};
            if (!args.blobs.empty()) call.request.assign(args.blobs[0].begin(), args.blobs[0].end());
            if (!args.fds.empty()) {
              struct stat status {};
              ::fstat(args.fds[0].get(), &status);
              call.input.resize(static_cast<std::size_t>(status.st_size));
              if (::pread(args.fds[0].get(), call.input.data(), call.input.size(), 0) != status.st_size)
                call.input = "<unread>";
            }
            xpc::Message answer;
            {
              std::lock_guard lock(mutex_);
              calls_.push_back(std::move(call));
              answer.blobs.emplace_back(reply_.json.begin(), reply_.json.end());
              if (reply_.file) answer.fds.emplace_back(::open(reply_.file->c_str(), O_RDONLY | O_CLOEXEC));
            }
            reply.reply(std::move(answer));
          });
      std::lock_guard lock(mutex_);
      services_.push_back(service);
      return xpc::Connection::openClientAsync(posix::UniqueFd(sockets[1]), computeServiceMethodTableHash());
    };
  }

  void answer(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // Another JSON beside the same file.
  void answerJSON(std::string json) {
    std::lock_guard lock(mutex_);
    reply_.json = std::move(json);
  }
  std::size_t calls() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  Call last() const {
    std::lock_guard lock(mutex_);
    return calls_.back();
  }

 private:
  mutable std::mutex mutex_;
  Reply reply_;
  std::vector<Call> calls_;
  std::vector<std::shared_ptr<xpc::Connection>> services_;
};

// A runner test against the scripted service end: the coordinator on
// 127.0.0.1 serving task inputs and taking uploads, a private cache, and
// runners of any model-free kind made on the scripted service.
class ScriptedServiceRunnerTest : public ManifestServerFixture {
 protected:
  explicit ScriptedServiceRunnerTest(const std::string& name) : dir_(name) {}

  template <class Runner>
  std::shared_ptr<Runner> make() {
    return std::make_shared<Runner>(
        io_.get_executor(), XPCRunnerEnvironment{service_.connector(), nullptr, localDownload(TaskScratch::rootDir()), {}});
  }
  using Run = RunnerRun;
  template <class Runner>
  Run run(TaskAssignment task) {
    return runRunnerJob(io_, make<Runner>(), std::move(task));
  }
  std::size_t calls() { return service_.calls(); }

  TempDir dir_;
  files::testing::ScopedEnv cache_{"XDG_CACHE_HOME", (dir_ / "cache").string()};
  DownloadRoutes downloads_{server_};
  ResultUploads uploads_{server_};
  ScriptedComputeService service_;
};

// The fixture of runner tests against a spawned compute service: the service
// trusts the key that signs the coordinator's manifests, set in its
// environment after this process built its own trusted table.
class SignedServiceFixture : public ManifestServerFixture {
 protected:
  void SetUp() override {
    ManifestServerFixture::SetUp();
    routerKeys_.emplace("TOLVANE_TEST_ROUTER_KEYS", routes_.signer().routerKeyEnvironmentEntry());
  }

 private:
  std::optional<files::testing::ScopedEnv> routerKeys_;
};

}  // namespace tolvane::testing
