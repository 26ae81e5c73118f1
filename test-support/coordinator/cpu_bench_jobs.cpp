/*
 * Builds plain and sealed benchmark assignments, and receives and opens what comes back. For a
 * sealed job one task key links the steps: it encrypts the input, goes into the signed manifest,
 * and is kept in the returned job so that the uploaded output can be decrypted later.
 * ResultUploads must be installed on the same server, since the assignment's result URL points at
 * its route; it keeps the bodies by task id.
 */
#include "test-support/coordinator/cpu_bench_jobs.h"

#include <stdexcept>

#include "app/runner_result.h"
#include "app/task_assignment.h"
#include "platform/crypto/random.h"

namespace tolvane::testing {
namespace {

namespace asio = boost::asio;

constexpr char kWorkload[] = "cpu_bench";
constexpr std::int64_t kInputChunkBytes = 65'536;

HeaderList uploadReplyHeaders() { return {{"Content-Type", "application/json"}}; }

}  // namespace

TaskAssignment durableAssignment(const std::string& taskId, const std::string& workload, const std::string& mode) {
  TaskAssignment task;
  task.id = taskId;
  task.type = workload;
  task.requirements.runtime = workload;
  task.executionMode = mode;
  task.attempt = 1;
  task.deliveryGeneration = 1;
  task.terminalDeliveryVersion = 1;
  // In milliseconds since the Unix epoch this falls in the year 2286, so the lease does not run
  // out during a run.
  task.leaseExpiresAt = UnixMilliseconds(std::chrono::duration<double, std::milli>(1.0e13));
  return task;
}

std::string openSealedOutput(const TestSealer& sealer, const crypto::Bytes& taskKey, const std::string& taskId,
                             const json::Json& completePayload, const std::string& uploaded) {
  if (!completePayload.contains("sealed_output")) throw std::runtime_error("the result names no sealed output");
  const SealedOutput output = SealedOutput::fromJson(completePayload.at("sealed_output"));
  const auto plaintext = sealer.decryptOutput(crypto::asBytes(uploaded), output.descriptor, taskKey, taskId, 1);
  return std::string(plaintext.begin(), plaintext.end());
}

ResultUploads::ResultUploads(TestCoordinator& server) : state_(std::make_shared<State>()) {
  // The handler captures this copy rather than the object itself, so it can still run after the
  // ResultUploads is destroyed.
  auto state = state_;
  server.routePrefix("PUT", "/v1/artifacts/result-", [state](ServerExchange& exchange) -> asio::awaitable<void> {
    std::string body = co_await exchange.readBody();
    // The rest of the path is the task id: a PUT to "/v1/artifacts/result-job-7" is stored under
    // "job-7".
    const std::string taskId = exchange.path().substr(std::string_view("/v1/artifacts/result-").size());
    {
      std::lock_guard lock(state->mutex);
      // A repeated upload for the same task replaces the earlier body.
      state->bodies[taskId] = std::move(body);
    }
    std::string reply = R"({"ok":true,"result_uri":"bridge://result-)" + taskId + "\"}";
    // Named, not braced in the call: GCC 12 destroys such temporaries twice in coroutines.
    HeaderList headers = uploadReplyHeaders();
    co_await exchange.respond(200, std::move(headers), std::move(reply));
  });
}

std::string ResultUploads::url(const TestCoordinator& server, const std::string& taskId) {
  return server.baseUrl() + "/v1/artifacts/result-" + taskId;
}

std::optional<std::string> ResultUploads::body(const std::string& taskId) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->bodies.find(taskId);
  if (found == state_->bodies.end()) return std::nullopt;
  return found->second;
}

json::Json plainCPUBenchAssignment(const std::string& taskId) {
  return durableAssignment(taskId, kWorkload, "marketplace_standard").toJson();
}

SealedCPUBenchJob sealedCPUBenchAssignment(const std::string& taskId, const TestSealer& sealer,
                                           DownloadRoutes& downloads, const TestCoordinator& server) {
  SealedCPUBenchJob job;
  job.taskId = taskId;
  job.taskKey = crypto::randomBytes(32);
  job.inputPlaintext = R"({"payload":{},"model_id":null})";
  // The plaintext is 30 bytes, far below the chunk size, so it fits in a single chunk. The
  // resulting descriptor must go into the manifest together with the same key and task id.
  const auto input = sealer.encryptInput(crypto::asBytes(job.inputPlaintext), job.taskKey, taskId, kInputChunkBytes);
  job.inputCiphertext.assign(input.bytes.begin(), input.bytes.end());
  auto manifest = sealer.manifest(taskId, kWorkload, job.taskKey, input.descriptor, EnvelopeSigner::nowMs());
  // This and the output descriptor have to be set before sealer.sign below, which signs the
  // manifest as it stands at that moment.
  manifest.requiredTransport = "memory_messages";
  manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 4'112, 4'096};
  const std::string inputId = "input-" + taskId;
  // Served before the assignment is returned, so the input URL already answers when a provider
  // receives the job. The same inputId builds that URL.
  downloads.serve(inputId, DownloadArtifact{200, {{"Content-Type", "application/octet-stream"}}, job.inputCiphertext});

  TaskAssignment task = durableAssignment(taskId, kWorkload, "sealed_marketplace");
  task.sealedExecution = SealedExecutionAssignment{sealer.sign(manifest.toJson()),
                                                   server.baseUrl() + DownloadRoutes::path(inputId),
                                                   ResultUploads::url(server, taskId)};
  job.assignment = task.toJson();
  return job;
}

std::string openSealedCPUBenchOutput(const TestSealer& sealer, const SealedCPUBenchJob& job,
                                     const json::Json& completePayload, const std::string& uploaded) {
  return openSealedOutput(sealer, job.taskKey, job.taskId, completePayload, uploaded);
}

}  // namespace tolvane::testing
