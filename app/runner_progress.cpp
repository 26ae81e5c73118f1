#include "app/runner_progress.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;

Json WarmingProgress::toJson() const {
  Json out = Json::object();
  out["phase"] = phase;
  out["workload_id"] = workloadId;
  out["model_id"] = modelId;
  out["cache_epoch"] = cacheEpoch;
  out["progress"] = progress;
  return out;
}

WarmingProgress WarmingProgress::fromJson(const Json& o) {
  WarmingProgress out;
  out.phase = json::requireString(o, "phase");
  out.workloadId = json::requireString(o, "workload_id");
  out.modelId = json::requireString(o, "model_id");
  out.cacheEpoch = json::requireString(o, "cache_epoch");
  out.progress = json::requireDouble(o, "progress");
  return out;
}

RunnerProgress RunnerProgress::streamedText(std::string taskId, std::string text) {
  return {std::move(taskId), kStreamedTextFraction, std::nullopt, std::move(text), std::nullopt};
}

RunnerProgress RunnerProgress::warmingStarted(std::string taskId, std::string workloadId, std::string modelId) {
  std::string epoch = "model-v1:" + modelId;
  WarmingProgress warming{"warming", std::move(workloadId), std::move(modelId), std::move(epoch), 0.1};
  return {std::move(taskId), 0.1, "Preparing verified public model files…", std::nullopt, std::move(warming)};
}

Json RunnerProgress::toJson() const {
  Json out = Json::object();
  out["task_id"] = taskId;
  out["fraction"] = fraction;
  record_json::putOptional(out, "message", message);
  record_json::putOptional(out, "partial_text", partialText);
  if (warming) out["warming"] = warming->toJson();
  return out;
}

RunnerProgress RunnerProgress::fromJson(const Json& o) {
  json::asObject(o, "");
  RunnerProgress out;
  out.taskId = json::requireString(o, "task_id");
  out.fraction = json::requireDouble(o, "fraction");
  out.message = json::optionalString(o, "message");
  out.partialText = json::optionalString(o, "partial_text");
  out.warming = record_json::optionalRecord(o, "warming", WarmingProgress::fromJson);
  return out;
}

}  // namespace tolvane
