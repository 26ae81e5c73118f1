// Runner of workload "cpu_bench": the compute service runs its fixed matrix
// benchmark. Plain: the service's result JSON comes back inline. Sealed: the
// small encrypted input travels inline over the link and the encrypted result
// is uploaded unread; the app never holds the plaintext.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/Execution/compute_service_link.h"
#include "app/Runners/service_job_runner.h"
#include "app/Runners/xpc_runner_connection.h"
#include "platform/exec/cancel_token.h"

namespace tolvane {

class TrustedDownload;
namespace xpc {
class Connection;
}

class XPCCPUBenchRunner : public ServiceJobRunner {
 public:
  static constexpr char kWorkloadID[] = "cpu_bench";
  static constexpr std::size_t kSealedInputMinBytes = 16;
  static constexpr std::size_t kSealedInputMaxBytes = 65'552;

  // `download` null: TrustedDownload::shared().
  XPCCPUBenchRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                    std::shared_ptr<const TrustedDownload> download = nullptr);

 protected:
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::cpu; }

 private:
  asio::awaitable<RunnerResult> executePlain(const TaskAssignment& task, const Progress& progress);
  asio::awaitable<RunnerResult> executeSealed(const TaskAssignment& task, const Progress& progress);
  // One request on a fresh connection; the connection is invalidated and
  // forgotten whatever the outcome. Errors of the service come as received.
  asio::awaitable<std::string> call(std::string method, std::string requestJSON);
  const TrustedDownload& download() const;

  ComputeServiceConnector connect_;
  std::shared_ptr<const TrustedDownload> download_;
};

}  // namespace tolvane
