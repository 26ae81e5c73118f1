/*
 * Turns a finished stage into one evidence record and a running stage into repeated pulses, both
 * sent to sinks found in the task context. With no sink bound, nothing is sent and no error is
 * raised. The collector offers a sink that fills its own list under a mutex, while the pulse loop
 * works on copies and ends with its token.
 */
#include "app/Models/model_stage_telemetry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tolvane {

namespace {

// 24 hours: 24 × 60 × 60 × 1000 ms.
constexpr std::int64_t kMaximumStageMilliseconds = 86'400'000;

}  // namespace

void ModelStageTelemetry::emit(const exec::TaskContext& context, const ModelSnapshotDescriptor& descriptor,
                               const std::string& source, exec::MonotonicTime startedAt) {
  const double seconds = std::chrono::duration<double>(context.clock().monotonicNow() - startedAt).count();
  // 1.5 s gives 1500; a start later than now gives 0, and two days are cut to 86,400,000.
  const auto milliseconds = std::min<std::int64_t>(
      static_cast<std::int64_t>(std::llround(std::max(seconds, 0.0) * 1000.0)), kMaximumStageMilliseconds);
  const Sink* sink = context.get<Sink>();
  if (sink == nullptr || !sink->record) return;
  sink->record({descriptor.framework, descriptor.repo, descriptor.revision, descriptor.treeSHA256, source, milliseconds,
                descriptor.totalBytes, static_cast<std::int64_t>(descriptor.files.size())});
}

void ModelStageEvidenceCollector::record(const ModelStageEvidence& evidence) {
  std::lock_guard guard(mutex_);
  if (values_.size() < 8) values_.push_back(evidence);
}

std::vector<ModelStageEvidence> ModelStageEvidenceCollector::values() const {
  std::lock_guard guard(mutex_);
  return values_;
}

// The callback holds a bare `this`, so the collector must outlive the sink and its copies.
ModelStageTelemetry::Sink ModelStageEvidenceCollector::sink() {
  return {[this](const ModelStageEvidence& evidence) { record(evidence); }};
}

std::shared_ptr<exec::CancelToken> ModelStageProgressTelemetry::start(const exec::TaskContext& context,
                                                                      asio::any_io_executor executor,
                                                                      const ModelSnapshotDescriptor& descriptor,
                                                                      exec::Duration interval) {
  const Sink* bound = context.get<Sink>();
  if (bound == nullptr || !bound->pulse) return nullptr;
  const ModelStageProgressPulse pulse{descriptor.framework, descriptor.repo, descriptor.revision, descriptor.treeSHA256};
  bound->pulse(pulse);
  auto stop = std::make_shared<exec::CancelToken>(context.token().child());
  // An interval of zero or less would leave the loop no pause between pulses.
  const auto every = std::max(interval, exec::Duration(1));
  // The values go in as parameters, not captures: the coroutine frame keeps its parameters, while
  // the lambda object is gone after this statement.
  asio::co_spawn(
      executor,
      [](Sink sink, ModelStageProgressPulse p, exec::TaskContext ctx, exec::Duration step) -> asio::awaitable<void> {
        while (!ctx.isCancelled()) {
          // Checked again after the sleep, so a cancel meanwhile sends no late pulse.
          if (co_await ctx.sleep(step) != exec::SleepResult::elapsed || ctx.isCancelled()) co_return;
          sink.pulse(p);
        }
      }(*bound, pulse, context.withToken(*stop), every),
      asio::detached);
  return stop;
}

}  // namespace tolvane
