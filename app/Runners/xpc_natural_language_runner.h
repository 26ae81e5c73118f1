// Runner of workloads "nl_langdetect", "nl_ner" and "nl_sentiment": the
// compute service analyses a list of texts; the runner reads them from the
// inline input, checks the reply's bookkeeping and returns the service's
// document unread. The analysis follows the assignment's workload id, not
// the id the instance was registered under. Sealed: ciphertext only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/Runners/xpc_runner_frame.h"

namespace tolvane {

class XPCNaturalLanguageRunner : public XPCRunnerFrame {
 public:
  static constexpr std::string_view kRuntimeIds[] = {"nl_langdetect", "nl_ner", "nl_sentiment"};
  static constexpr std::string_view kIsolatedCapabilityIds[] = {"xpc_nl_langdetect_v1", "xpc_nl_ner_v1",
                                                                "xpc_nl_sentiment_v1"};
  static constexpr std::size_t kSealedManifestMaxBytes = 65'536;
  static constexpr std::size_t kSealedInputMaxBytes = 1'048'592;  // 1 MiB + 16

  struct Operation {
    std::string_view label;        // in the progress message
    std::string_view method;       // the compute-service method
    std::string_view engine;       // the plain reply's engine tag
    std::string_view meteringKey;  // the plain reply's one metering key
  };
  // The operation of a workload id, compared exactly.
  static std::optional<Operation> operation(std::string_view workloadID);

  XPCNaturalLanguageRunner(asio::any_io_executor executor, XPCRunnerEnvironment environment)
      : XPCRunnerFrame(std::move(executor), std::move(environment)) {}

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::ane; }

 private:
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress);
};

}  // namespace tolvane
