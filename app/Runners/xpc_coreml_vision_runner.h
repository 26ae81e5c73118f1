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

class XPCCoreMLVisionRunner : public SignedTwoRoadRunner {
 public:
  static constexpr char kWorkloadID[] = "coreml_vision";
  static constexpr char kDefaultPrompt[] = "Describe this image in one or two concise, factual sentences.";
  static constexpr std::size_t kMaxImages = 16;
  static constexpr char kPlainEngine[] = "coreml_vision:xpc_no_network";
  static constexpr char kSealedEngine[] = "coreml_vision:sealed_xpc_file_v1";

  XPCCoreMLVisionRunner(asio::any_io_executor executor, SignedModelRunnerEnvironment environment);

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
