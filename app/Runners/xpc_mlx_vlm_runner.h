// Runner of workload "mlx_vlm": a prompt over one to sixteen images or PDF
// documents, answered by a vision-language model of the pinned catalogue in
// the no-network compute service. The app authorises the model against the
// signed model manifest, stages its verified snapshot into the shared store,
// gathers the images into one bounded input file and hands that file to the
// service on a fresh connection. A sealed assignment's prompt, images and
// answer pass through the app as ciphertext files only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/Runners/mlx_runner_environment.h"
#include "app/Runners/workload_runner.h"
#include "platform/exec/cancel_token.h"

namespace tolvane {

struct CapabilityProfile;
namespace xpc {
class Connection;
struct Message;
}  // namespace xpc

// What the runner reads of the app around it; empty members take the app's own.
struct MLXVLMRunnerEnvironment : MLXRunnerEnvironment {
  // The vision-language models the served catalogue lists as verified.
  std::function<std::set<std::string>()> servedVLMIDs;
  // Where the bounded input file is written; empty: the system's temporary directory.
  std::filesystem::path temporaryDirectory;
  // Only a snapshot already verified in the shared store may run (the
  // command-line self-test); never seeded from the hub cache nor fetched.
  bool verifiedCacheOnly = false;
};

class XPCMLXVLMRunner : public MLXServiceRunner {
 public:
  static constexpr char kWorkloadID[] = "mlx_vlm";

  XPCMLXVLMRunner(asio::any_io_executor executor, MLXVLMRunnerEnvironment environment);

  // Whether a machine with this profile may advertise "mlx_vlm" against the
  // served catalogue's verified vision-language models.
  static bool canRun(const CapabilityProfile& profile);

 protected:
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;

 private:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, bool verifiedCacheOnlyRequested,
                                             bool coldQualification, Progress progress);
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress);
  // One request on a fresh connection with one file handed over; forgotten
  // and invalidated whatever the outcome.
  asio::awaitable<xpc::Message> call(std::string method, std::string requestJSON, int fd);
  void requireModelHardware(const MLXCatalogEntry& entry, bool requireFullProfile) const;
  std::optional<MLXCatalogEntry> entryFor(const std::optional<std::string>& requested,
                                          const std::optional<std::string>& hint) const;
  HostCompute host() const;
  const TrustedDownload& downloader() const;

  MLXVLMRunnerEnvironment env_;
};

}  // namespace tolvane
