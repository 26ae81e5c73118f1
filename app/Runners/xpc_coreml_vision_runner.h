// Runner of workload "coreml_vision": one to sixteen images captioned by a
// pinned vision-language model of the built-in catalogue in the no-network
// compute service. The app authorises the model against the signed model
// manifest and the catalogue pin, stages the verified snapshot into the
// shared model store, gathers the images into one bounded input file and
// hands it to the service. A sealed assignment's images and caption pass
// through the app as ciphertext only.
//
// Preparation, cancel and teardown are the shared SignedModelRunner's.
#pragma once

#include <string>

#include "app/Runners/signed_model_runner.h"

namespace tolvane {

namespace xpc {
struct Message;
}  // namespace xpc

class XPCCoreMLVisionRunner : public SignedModelLane<job_kinds::workloads::kCaption, MLXModelKind::vlm,
                                                     ServedCatalogStore::Family::coreMLVision, SignedTwoRoadRunner> {
 public:
  static constexpr const char* kPlainEngine = kEngineUsed;
  static constexpr const char* kSealedEngine = kSealedEngineUsed;
  static constexpr char kDefaultPrompt[] = "Describe this image in one or two concise, factual sentences.";
  static constexpr std::size_t kMaxImages = 16;

  using SignedModelLane::SignedModelLane;

  // The prompt sent: the payload's "prompt" as given when its trimmed form is
  // not empty, else the default.
  static std::string promptOf(const json::Json& payload);
  // "max_tokens" (a number, else 128) held within 16...512; "temperature"
  // (a number, else 0.4) within 0...2.
  static std::int64_t maxTokensOf(const json::Json& payload);
  static double temperatureOf(const json::Json& payload);

 protected:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;

 private:
  std::optional<MLXCatalogEntry> entryFor(const std::optional<std::string>& requested,
                                          const std::optional<std::string>& hint) const;
};

}  // namespace tolvane
