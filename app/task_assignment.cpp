#include "app/task_assignment.h"

#include "app/chat_batch_policy.h"
#include "app/record_json.h"
#include "app/wire_names.h"

namespace tolvane {

using json::Json;
using record_json::putOptional;

namespace {
constexpr WireNames kPriorityNames(std::array<std::pair<TaskPriority, std::string_view>, 3>{{
    {TaskPriority::batch, "batch"},
    {TaskPriority::standard, "standard"},
    {TaskPriority::priority, "priority"},
}});
}  // namespace

std::string_view toWire(TaskPriority priority) noexcept { return kPriorityNames.toWire(priority); }
std::optional<TaskPriority> taskPriorityFromWire(std::string_view text) noexcept { return kPriorityNames.fromWire(text); }

Json MediaSplitParams::toJson() const {
  Json out = Json::object();
  out["mode"] = mode;
  putOptional(out, "target_chunk_seconds", targetChunkSeconds);
  putOptional(out, "min_chunk_seconds", minChunkSeconds);
  putOptional(out, "overlap_seconds", overlapSeconds);
  putOptional(out, "max_chunks", maxChunks);
  return out;
}

MediaSplitParams MediaSplitParams::fromJson(const Json& o) {
  MediaSplitParams out;
  out.mode = json::requireString(o, "mode");
  out.targetChunkSeconds = json::optionalDouble(o, "target_chunk_seconds");
  out.minChunkSeconds = json::optionalDouble(o, "min_chunk_seconds");
  out.overlapSeconds = json::optionalDouble(o, "overlap_seconds");
  out.maxChunks = json::optionalInt<std::int64_t>(o, "max_chunks");
  return out;
}

Json TaskRequirements::toJson() const {
  Json out = Json::object();
  out["runtime"] = runtime;
  putOptional(out, "prefers_ane", prefersANE);
  putOptional(out, "min_reliability", minReliability);
  putOptional(out, "min_vram_gb", minVRAMGB);
  if (split) out["split"] = split->toJson();
  putOptional(out, "model_id", modelId);
  putOptional(out, "staging_mlx_benchmark_device_id", stagingMLXBenchmarkDeviceID);
  putOptional(out, "verified_model_cache_only", verifiedModelCacheOnly);
  putOptional(out, "mlx_cold_qualification_token", mlxColdQualificationToken);
  return out;
}

TaskRequirements TaskRequirements::fromJson(const Json& o) {
  TaskRequirements out;
  out.runtime = json::requireString(o, "runtime");
  out.prefersANE = json::optionalBool(o, "prefers_ane");
  out.minReliability = json::optionalDouble(o, "min_reliability");
  out.minVRAMGB = json::optionalInt<std::int64_t>(o, "min_vram_gb");
  out.split = record_json::optionalRecord(o, "split", MediaSplitParams::fromJson);
  out.modelId = json::optionalString(o, "model_id");
  out.stagingMLXBenchmarkDeviceID = json::optionalString(o, "staging_mlx_benchmark_device_id");
  out.verifiedModelCacheOnly = json::optionalBool(o, "verified_model_cache_only");
  out.mlxColdQualificationToken = json::optionalString(o, "mlx_cold_qualification_token");
  return out;
}

Json SealedExecutionAssignment::toJson() const {
  Json out = Json::object();
  out["signed_manifest_json"] = signedManifestJSON;
  out["input_uri"] = inputURI;
  out["output_put_url"] = outputPutURL;
  return out;
}

SealedExecutionAssignment SealedExecutionAssignment::fromJson(const Json& o) {
  SealedExecutionAssignment out;
  out.signedManifestJSON = json::requireString(o, "signed_manifest_json");
  out.inputURI = json::requireString(o, "input_uri");
  out.outputPutURL = json::requireString(o, "output_put_url");
  return out;
}

Json TaskAssignment::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["type"] = type;
  out["requirements"] = requirements.toJson();
  out["priority"] = toWire(priority);
  putOptional(out, "input_uri", inputURI);
  putOptional(out, "inline_input_json", inlineInputJSON);
  putOptional(out, "result_put_url", resultPutURL);
  putOptional(out, "result_put_prefix_url", resultPutPrefixURL);
  putOptional(out, "execution_mode", executionMode);
  if (sealedExecution) out["sealed_execution"] = sealedExecution->toJson();
  out["lease_expires_at"] = leaseExpiresAt;
  putOptional(out, "delivery_generation", deliveryGeneration);
  putOptional(out, "terminal_delivery_version", terminalDeliveryVersion);
  putOptional(out, "max_execution_seconds", maxExecutionSeconds);
  out["attempt"] = attempt;
  putOptional(out, "unpaid", unpaid);
  putOptional(out, "resident_idle_seconds", residentIdleSeconds);
  putOptional(out, "batch_group", batchGroup);
  return out;
}

TaskAssignment TaskAssignment::fromJson(const Json& o) {
  json::asObject(o, "");
  TaskAssignment out;
  out.id = json::requireString(o, "id");
  out.type = json::requireString(o, "type");
  out.requirements = record_json::requireRecord(o, "requirements", TaskRequirements::fromJson);
  out.priority = record_json::requireEnum<TaskPriority>(o, "priority", taskPriorityFromWire);
  out.inputURI = json::optionalString(o, "input_uri");
  out.inlineInputJSON = json::optionalString(o, "inline_input_json");
  out.resultPutURL = json::optionalString(o, "result_put_url");
  out.resultPutPrefixURL = json::optionalString(o, "result_put_prefix_url");
  out.executionMode = json::optionalString(o, "execution_mode");
  out.sealedExecution = record_json::optionalRecord(o, "sealed_execution", SealedExecutionAssignment::fromJson);
  out.leaseExpiresAt = json::requireDouble(o, "lease_expires_at");
  out.deliveryGeneration = json::optionalInt<std::int64_t>(o, "delivery_generation");
  out.terminalDeliveryVersion = json::optionalInt<std::int64_t>(o, "terminal_delivery_version");
  out.maxExecutionSeconds = json::optionalDouble(o, "max_execution_seconds");
  out.attempt = json::requireInt<std::int64_t>(o, "attempt");
  out.unpaid = json::optionalBool(o, "unpaid");
  out.residentIdleSeconds = json::optionalInt<std::int64_t>(o, "resident_idle_seconds");
  out.batchGroup = json::optionalString(o, "batch_group");
  return out;
}

std::optional<std::string> TaskAssignment::chatJoinKey() const {
  if (requirements.verifiedModelCacheOnly == true) return std::nullopt;
  if (executionMode == "marketplace_standard_verified_cache_only") return std::nullopt;
  if (sealedExecution) return std::nullopt;
  if (type != "mlx_llm") return std::nullopt;
  if (!requirements.modelId || requirements.modelId->empty()) return std::nullopt;
  if (requirements.modelId->find('|') != std::string::npos) return std::nullopt;
  if (!batchGroup || !ChatBatchPolicy::isValidGroup(*batchGroup)) return std::nullopt;
  return *requirements.modelId + "|" + *batchGroup;
}

Json TaskAssignment::terminalDeliveryPayload(Json payload) const {
  if (terminalDeliveryVersion == 1) {
    payload["delivery_generation"] = effectiveDeliveryGeneration();
  } else if (payload.is_object()) {
    payload.erase("delivery_generation");
  }
  return payload;
}

}  // namespace tolvane
