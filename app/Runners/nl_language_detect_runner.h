// Language identification in the app ("nl_langdetect", `NLLangDetectRunner`):
// CLD2 over each text of the assignment, as the compute service's worker
// reads it. The registry never constructs it (the service-side runner serves
// the workload); it is kept beside that runner and tested directly. Named
// entities and sentiment have no library here, so they have no in-process
// runner either.
#pragma once

#include "app/Runners/kept_task_runner.h"
#include "app/Runners/kind_runner.h"

namespace tolvane {

class NLLangDetectRunner : public WorkloadRunnerOf<job_kinds::workloads::kLanguageDetection, KeptTaskRunner> {
 public:
  // The recogniser that stands in for the platform's, as the service names it.
  static constexpr char kEngine[] = "cld2";

  using WorkloadRunnerOf::WorkloadRunnerOf;

 protected:
  asio::awaitable<RunnerResult> doExecute(Progress progress) override;
  EngineClass fixedEngineClass() const override { return EngineClass::cpu; }
};

}  // namespace tolvane
