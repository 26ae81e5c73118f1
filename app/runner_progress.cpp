/*
 * Turns progress records into JSON and back, and builds two kinds of frame whose fraction is fixed
 * in advance. Each mapping serves both directions, and warming progress travels nested inside the
 * runner's record under its own optional key.
 */
#include "app/runner_progress.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;

namespace {
constexpr auto mapWarming = [](auto& io, auto& r) {
  io.required("phase", r.phase);
  io.required("workload_id", r.workloadId);
  io.required("model_id", r.modelId);
  io.required("cache_epoch", r.cacheEpoch);
  io.required("progress", r.progress);
};

constexpr auto mapProgress = [](auto& io, auto& r) {
  io.required("task_id", r.taskId);
  io.required("fraction", r.fraction);
  io.optional("message", r.message);
  io.optional("partial_text", r.partialText);
  io.optional("warming", r.warming);
};
}  // namespace

Json WarmingProgress::toJson() const { return record_mapping::encode(*this, mapWarming); }
WarmingProgress WarmingProgress::fromJson(const Json& o) {
  return record_mapping::decode<WarmingProgress>(o, mapWarming);
}

// The negative fraction marks a text frame, not completion, so it must not be shown as a share of
// work done.
RunnerProgress RunnerProgress::streamedText(std::string taskId, std::string text) {
  return {std::move(taskId), kStreamedTextFraction, std::nullopt, std::move(text), std::nullopt};
}

RunnerProgress RunnerProgress::warmingStarted(std::string taskId, std::string workloadId, std::string modelId) {
  // Built before modelId is moved away on the next line; model "m1" gives "model-v1:m1".
  std::string epoch = "model-v1:" + modelId;
  WarmingProgress warming{"warming", std::move(workloadId), std::move(modelId), std::move(epoch), 0.1};
  return {std::move(taskId), 0.1, "Preparing verified public model files…", std::nullopt, std::move(warming)};
}

Json RunnerProgress::toJson() const { return record_mapping::encode(*this, mapProgress); }
RunnerProgress RunnerProgress::fromJson(const Json& o) {
  return record_mapping::decode<RunnerProgress>(o, mapProgress);
}

}  // namespace tolvane
