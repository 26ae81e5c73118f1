// The CPU benchmark as the coordinator hands it out: a plain assignment, and
// a sealed one whose encrypted input the artifact bridge serves and whose
// encrypted output comes back through the bridge, opened with the task key.
// Shared by the end-to-end test and the local run's coordinator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/task_assignment.h"
#include "platform/crypto/bytes.h"
#include "platform/json/strict_json.h"
#include "test-support/coordinator/download_routes.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/sealer/test_sealer.h"

namespace tolvane::testing {

// Results the provider uploads: PUT "/v1/artifacts/result-<task id>".
class ResultUploads {
 public:
  explicit ResultUploads(TestCoordinator& server);
  static std::string url(const TestCoordinator& server, const std::string& taskId);
  std::optional<std::string> body(const std::string& taskId) const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::string, std::string> bodies;
  };
  std::shared_ptr<State> state_;
};

struct SealedCPUBenchJob {
  std::string taskId;
  json::Json assignment;
  crypto::Bytes taskKey;
  std::string inputPlaintext;
  std::string inputCiphertext;
};

// A durable marketplace assignment of `workload` in `mode`: delivery
// generation 1, the lease far ahead.
TaskAssignment durableAssignment(const std::string& taskId, const std::string& workload, const std::string& mode);

// The plaintext of a sealed job's uploaded output, as the coordinator opens
// it with the task key and the descriptor of the job's "complete" payload.
// Throws when the payload names no sealed output or the bytes do not open.
std::string openSealedOutput(const TestSealer& sealer, const crypto::Bytes& taskKey, const std::string& taskId,
                             const json::Json& completePayload, const std::string& uploaded);

// A durable marketplace assignment of the plain benchmark (delivery generation 1).
json::Json plainCPUBenchAssignment(const std::string& taskId);

// A sealed benchmark for `sealer`'s executor key; its ciphertext input is
// served by `downloads`, its output goes to `uploads`.
SealedCPUBenchJob sealedCPUBenchAssignment(const std::string& taskId, const TestSealer& sealer,
                                           DownloadRoutes& downloads, const TestCoordinator& server);

// openSealedOutput for the benchmark.
std::string openSealedCPUBenchOutput(const TestSealer& sealer, const SealedCPUBenchJob& job,
                                     const json::Json& completePayload, const std::string& uploaded);

}  // namespace tolvane::testing
