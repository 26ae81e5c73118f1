// How each job's model snapshots were obtained, reported from deep inside the
// stager into sinks the job's task context carries; and the staging pulse
// that tells the coordinator a long stage is still alive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/Security/model_snapshot_descriptor.h"
#include "platform/exec/task_context.h"
#include "app/model_stage_evidence.h"

namespace tolvane {

struct ModelStageProgressPulse {
  std::string framework;
  std::string repository;
  std::string revision;
  std::string treeSHA256;
  friend bool operator==(const ModelStageProgressPulse&, const ModelStageProgressPulse&) = default;
};

namespace ModelStageTelemetry {
struct Sink {
  std::function<void(const ModelStageEvidence&)> record;
};
// Hands one record to the bound sink; nothing without one.
inline void record(const exec::TaskContext& context, const ModelStageEvidence& evidence) {
  if (const Sink* sink = context.get<Sink>(); sink != nullptr && sink->record) sink->record(evidence);
}
// Reports one record when a sink is bound; the duration runs from `startedAt`.
void emit(const exec::TaskContext& context, const ModelSnapshotDescriptor& descriptor, const std::string& source,
          exec::MonotonicTime startedAt);
}  // namespace ModelStageTelemetry

// The first eight records of one job. Safe from any thread.
class ModelStageEvidenceCollector {
 public:
  void record(const ModelStageEvidence& evidence);
  std::vector<ModelStageEvidence> values() const;
  ModelStageTelemetry::Sink sink();

 private:
  mutable std::mutex mutex_;
  std::vector<ModelStageEvidence> values_;
};

// A model file a source sent that was refused for its size or digest (the
// stage then tries the next source, and stages nothing unverified): the job
// binds the sink that records it in the quarantine log.
struct ModelStageRefusal {
  std::string host;     // the source that sent it
  std::string message;  // which file and why
};
namespace ModelStageRefusalTelemetry {
struct Sink {
  std::function<void(const ModelStageRefusal&)> record;
};
inline void record(const exec::TaskContext& context, const ModelStageRefusal& refusal) {
  if (const Sink* sink = context.get<Sink>(); sink != nullptr && sink->record) sink->record(refusal);
}
}  // namespace ModelStageRefusalTelemetry

namespace ModelStageProgressTelemetry {
struct Sink {
  std::function<void(const ModelStageProgressPulse&)> pulse;
};
// Hands one pulse to the bound sink; nothing without one.
inline void pulse(const exec::TaskContext& context, const ModelStageProgressPulse& value) {
  if (const Sink* sink = context.get<Sink>(); sink != nullptr && sink->pulse) sink->pulse(value);
}
// Without a bound sink: nothing (null). Otherwise one pulse at once and then
// one per interval on the context's clock until the returned token is
// cancelled; the pulses run on `executor`.
std::shared_ptr<exec::CancelToken> start(const exec::TaskContext& context, asio::any_io_executor executor,
                                         const ModelSnapshotDescriptor& descriptor, exec::Duration interval);
}  // namespace ModelStageProgressTelemetry

}  // namespace tolvane
