// A sealed assignment the way the coordinator hands one out, for the host's
// end-to-end tests: the plaintext input encrypted in 4 MiB chunks under a
// fresh task key and served by the local coordinator, the manifest (output
// in 4 MiB chunks up to the job's cap) signed by the sealer, and the result
// uploaded to the coordinator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/task_assignment.h"
#include "platform/crypto/bytes.h"
#include "platform/crypto/random.h"
#include "test-support/coordinator/cpu_bench_jobs.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/envelope/envelope_signer.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {

struct SealedJobSpec {
  std::string taskId;
  std::string workload;
  // The manifest's output cap.
  std::int64_t outputMaximum = 0;
  // The ciphertext's name at the coordinator's download routes.
  std::string inputArtifact;
  // Named in the manifest and in the task's requirements.
  std::optional<std::string> modelID;
  // Replaces the manifest's default transport.
  std::optional<std::string> requiredTransport;
};

struct SealedJob {
  TaskAssignment task;
  // Opens the uploaded output.
  crypto::Bytes taskKey;
};

inline SealedJob sealedJob(const TestSealer& sealer, crypto::ByteView plaintext, const SealedJobSpec& spec,
                           const TestCoordinator& coordinator, DownloadRoutes& downloads) {
  SealedJob job{{}, crypto::randomBytes(32)};
  const auto input = sealer.encryptInput(plaintext, job.taskKey, spec.taskId, 4'194'304);
  SealedExecutionManifest manifest =
      sealer.manifest(spec.taskId, spec.workload, job.taskKey, input.descriptor, EnvelopeSigner::nowMs());
  if (spec.modelID) manifest.modelID = *spec.modelID;
  if (spec.requiredTransport) manifest.requiredTransport = *spec.requiredTransport;
  manifest.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, spec.outputMaximum, 4'194'304};
  downloads.serve(spec.inputArtifact, DownloadArtifact{200,
                                                       {{"Content-Type", "application/octet-stream"}},
                                                       std::string(input.bytes.begin(), input.bytes.end())});
  job.task = durableAssignment(spec.taskId, spec.workload, "sealed_marketplace");
  if (spec.modelID) job.task.requirements.modelId = *spec.modelID;
  job.task.sealedExecution = SealedExecutionAssignment{sealer.sign(manifest.toJson()),
                                                       coordinator.baseUrl() + DownloadRoutes::path(spec.inputArtifact),
                                                       ResultUploads::url(coordinator, spec.taskId)};
  return job;
}

}  // namespace tolvane::testing
