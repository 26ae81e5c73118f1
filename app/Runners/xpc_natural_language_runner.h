// Runner of workloads "nl_langdetect", "nl_ner" and "nl_sentiment": the
// compute service analyses a list of texts; the runner reads them from the
// inline input, checks the reply's bookkeeping and returns the service's
// document unread. The analysis follows the assignment's workload id, not
// the id the instance was registered under. Sealed: ciphertext only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/Runners/inline_text_runner.h"

namespace tolvane {

class XPCNaturalLanguageRunner : public InlineTextRunner {
 public:
  static constexpr std::string_view kRuntimeIds[] = {"nl_langdetect", "nl_ner", "nl_sentiment"};
  static constexpr std::string_view kIsolatedCapabilityIds[] = {"xpc_nl_langdetect_v1", "xpc_nl_ner_v1",
                                                                "xpc_nl_sentiment_v1"};

  struct Operation {
    std::string_view label;        // in the progress message
    std::string_view method;       // the compute-service method
    std::string_view engine;       // the plain reply's engine tag
    std::string_view meteringKey;  // the plain reply's one metering key
  };
  // The operation of a workload id, compared exactly.
  static std::optional<Operation> operation(std::string_view workloadID);

  using InlineTextRunner::InlineTextRunner;

 protected:
  asio::awaitable<RunnerResult> executePlain(TaskAssignment task, Progress progress) override;
  asio::awaitable<RunnerResult> executeSealed(TaskAssignment task, Progress progress) override;
};

}  // namespace tolvane
