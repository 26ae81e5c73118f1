// Runner of workload "mlx_vlm": a prompt over one to sixteen images or PDF
// documents, answered by a vision-language model of the pinned catalogue in
// the no-network compute service. The app authorises the model against the
// signed model manifest, stages its verified snapshot into the shared store,
// gathers the images into one bounded input file and hands that file to the
// service on a fresh connection. A sealed assignment's prompt, images and
// answer pass through the app as ciphertext files only.
#pragma once

#include <optional>
#include <string>

#include "app/Runners/signed_model_runner.h"

namespace tolvane {

struct CapabilityProfile;
namespace xpc {
class Connection;
struct Message;
}  // namespace xpc

class XPCMLXVLMRunner : public SignedModelLane<job_kinds::workloads::kMLXVLM, MLXModelKind::vlm,
                                               ServedCatalogStore::Family::mlxVLM, SignedTwoRoadRunner> {
 public:
  using SignedModelLane::SignedModelLane;

  // Whether a machine with this profile may advertise "mlx_vlm" against the
  // served catalogue's verified vision-language models.
  static bool canRun(const CapabilityProfile& profile);

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;

 private:
  // Throws AdmissionError when this machine lacks the entry's memory or
  // cores; more than 9 cores pass unless the full profile is required.
  void requireModelHardware(const MLXCatalogEntry& entry, bool requireFullProfile) const;
  std::optional<MLXCatalogEntry> entryFor(const std::optional<std::string>& requested,
                                          const std::optional<std::string>& hint) const;
};

}  // namespace tolvane
