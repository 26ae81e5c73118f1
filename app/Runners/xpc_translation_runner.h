// Runner of workload "apple_translate": the compute service translates a
// list of texts on the installed Apertium pairs; the runner reads the texts
// and languages from the inline input, checks the reply and returns the
// service's document unread. Sealed: ciphertext only.
#pragma once

#include <string_view>

#include "app/Execution/translation_contract.h"
#include "app/Runners/xpc_runner_frame.h"

namespace tolvane {

class XPCTranslationRunner : public XPCRunnerFrame {
 public:
  static constexpr char kWorkloadID[] = "apple_translate";
  static constexpr std::size_t kSealedManifestMaxBytes = 65'536;
  static constexpr std::size_t kSealedInputMaxBytes = 2'097'168;  // 2 MiB + 16

  XPCTranslationRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
      : XPCRunnerFrame(std::move(executor), std::move(environment)) {}

  // The request of a plain assignment: texts ("texts", else "text", else
  // "input"; empty ones dropped), source ("source_lang", "source_language",
  // "source"; else empty) and target ("target_lang", "target_language",
  // "target"; else "en"), inside "payload" when that is an object; then
  // validated. Failures are RunnerError::executionFailed "input_rejected: ...".
  static XPCTranslationRequest request(const TaskAssignment& task);

 protected:
  // Only "apple_translate" is held; anything else, or a cancelled id, is notPrepared.
  asio::awaitable<void> doPrepare(TaskAssignment task) override;
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::ane; }

 private:
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress);
};

}  // namespace tolvane
