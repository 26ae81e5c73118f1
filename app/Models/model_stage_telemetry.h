// How model staging deep inside a runner reports to the job it serves: each
// staged snapshot as one ModelStageEvidence, and a pulse at intervals while a
// snapshot is being staged. The sinks are bound in the job's task context by
// the provider engine; without a sink, reports are dropped.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/model_stage_evidence.h"
#include "platform/exec/task_context.h"

namespace tolvane {

struct ModelStageProgressPulse {
  std::string framework;
  std::string repository;
  std::string revision;
  std::string treeSHA256;
  friend bool operator==(const ModelStageProgressPulse&, const ModelStageProgressPulse&) = default;
};

struct ModelStageTelemetry {
  struct Sink {
    std::function<void(const ModelStageEvidence&)> record;
  };
  static void record(const exec::TaskContext& context, const ModelStageEvidence& evidence) {
    if (const Sink* sink = context.get<Sink>(); sink != nullptr && sink->record) sink->record(evidence);
  }
};

struct ModelStageProgressTelemetry {
  struct Sink {
    std::function<void(const ModelStageProgressPulse&)> pulse;
  };
  static void pulse(const exec::TaskContext& context, const ModelStageProgressPulse& pulse) {
    if (const Sink* sink = context.get<Sink>(); sink != nullptr && sink->pulse) sink->pulse(pulse);
  }
};

// The model-stage records of one job, in the order recorded. Safe from any thread.
class ModelStageEvidenceCollector {
 public:
  void record(ModelStageEvidence evidence) {
    std::lock_guard lock(mutex_);
    stages_.push_back(std::move(evidence));
  }
  std::vector<ModelStageEvidence> values() const {
    std::lock_guard lock(mutex_);
    return stages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ModelStageEvidence> stages_;
};

}  // namespace tolvane
