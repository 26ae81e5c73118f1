/*
 * Translates assignment records to and from the coordinator's JSON, and derives a chat batch key
 * and a version-dependent terminal payload from a decoded assignment. Each record has one generic
 * mapping that lists its keys; toJson and fromJson both run it, so a key added there is read and
 * written alike. The order of the entries is also the order of the keys in the encoded object.
 */
#include "app/task_assignment.h"

#include "app/chat_batch_policy.h"
#include "app/record_json.h"
#include "app/wire_names.h"

namespace tolvane {

using json::Json;

namespace {
// Both directions read this table, so a new priority needs a row here and a larger array size.
// Spelling is exact.
constexpr WireNames kPriorityNames(std::array<std::pair<TaskPriority, std::string_view>, 3>{{
    {TaskPriority::batch, "batch"},
    {TaskPriority::standard, "standard"},
    {TaskPriority::priority, "priority"},
}});
}  // namespace

std::string_view toWire(TaskPriority priority) noexcept { return kPriorityNames.toWire(priority); }
// Text outside the table, such as "urgent" or "Batch", gives nothing, which makes decoding an
// assignment fail at "priority".
std::optional<TaskPriority> taskPriorityFromWire(std::string_view text) noexcept { return kPriorityNames.fromWire(text); }

namespace {
// "mode" is the one key a split must have: {"max_chunks":1} alone fails the whole assignment,
// although the split itself is optional.
constexpr auto mapSplit = [](auto& io, auto& r) {
  io.required("mode", r.mode);
  io.optional("target_chunk_seconds", r.targetChunkSeconds);
  io.optional("min_chunk_seconds", r.minChunkSeconds);
  io.optional("overlap_seconds", r.overlapSeconds);
  io.optional("max_chunks", r.maxChunks);
};

constexpr auto mapRequirements = [](auto& io, auto& r) {
  io.required("runtime", r.runtime);
  io.optional("prefers_ane", r.prefersANE);
  io.optional("min_reliability", r.minReliability);
  io.optional("min_vram_gb", r.minVRAMGB);
  io.optional("split", r.split);
  io.optional("model_id", r.modelId);
  io.optional("staging_mlx_benchmark_device_id", r.stagingMLXBenchmarkDeviceID);
  io.optional("verified_model_cache_only", r.verifiedModelCacheOnly);
  io.optional("mlx_cold_qualification_token", r.mlxColdQualificationToken);
};

constexpr auto mapSealedExecution = [](auto& io, auto& r) {
  io.required("signed_manifest_json", r.signedManifestJSON);
  io.required("input_uri", r.inputURI);
  io.required("output_put_url", r.outputPutURL);
};

// An explicit null reads as absent for an optional key and is an error for a required one.
constexpr auto mapAssignment = [](auto& io, auto& r) {
  io.required("id", r.id);
  io.required("type", r.type);
  io.required("requirements", r.requirements);
  io.required("priority", r.priority, record_mapping::wireText(taskPriorityFromWire));
  io.optional("input_uri", r.inputURI);
  io.optional("inline_input_json", r.inlineInputJSON);
  io.optional("result_put_url", r.resultPutURL);
  io.optional("result_put_prefix_url", r.resultPutPrefixURL);
  io.optional("execution_mode", r.executionMode);
  io.optional("sealed_execution", r.sealedExecution);
  io.required("lease_expires_at", r.leaseExpiresAt);
  io.optional("delivery_generation", r.deliveryGeneration);
  io.optional("terminal_delivery_version", r.terminalDeliveryVersion);
  io.optional("max_execution_seconds", r.maxExecutionSeconds);
  io.required("attempt", r.attempt);
  io.optional("unpaid", r.unpaid);
  io.optional("resident_idle_seconds", r.residentIdleSeconds);
  io.optional("batch_group", r.batchGroup);
};
}  // namespace

Json MediaSplitParams::toJson() const { return record_mapping::encode(*this, mapSplit); }
MediaSplitParams MediaSplitParams::fromJson(const Json& o) {
  return record_mapping::decode<MediaSplitParams>(o, mapSplit);
}

Json TaskRequirements::toJson() const { return record_mapping::encode(*this, mapRequirements); }
TaskRequirements TaskRequirements::fromJson(const Json& o) {
  return record_mapping::decode<TaskRequirements>(o, mapRequirements);
}

Json SealedExecutionAssignment::toJson() const { return record_mapping::encode(*this, mapSealedExecution); }
SealedExecutionAssignment SealedExecutionAssignment::fromJson(const Json& o) {
  return record_mapping::decode<SealedExecutionAssignment>(o, mapSealedExecution);
}

Json TaskAssignment::toJson() const { return record_mapping::encode(*this, mapAssignment); }
TaskAssignment TaskAssignment::fromJson(const Json& o) {
  return record_mapping::decode<TaskAssignment>(o, mapAssignment);
}

std::optional<std::string> TaskAssignment::chatJoinKey() const {
  // Comparing the optional with true lets both an absent flag and an explicit false through.
  if (requirements.verifiedModelCacheOnly == true) return std::nullopt;
  if (executionMode == "marketplace_standard_verified_cache_only") return std::nullopt;
  if (sealedExecution) return std::nullopt;
  // The type decides here; requirements.runtime is not consulted and may differ.
  if (type != "mlx_llm") return std::nullopt;
  if (!requirements.modelId || requirements.modelId->empty()) return std::nullopt;
  // "|" separates the two halves of the key, so a model named "a|b" would blur where the model
  // ends.
  if (requirements.modelId->find('|') != std::string::npos) return std::nullopt;
  if (!batchGroup || !ChatBatchPolicy::isValidGroup(*batchGroup)) return std::nullopt;
  // Both optionals are known to hold a value here, because the checks above returned otherwise.
  return *requirements.modelId + "|" + *batchGroup;
}

Json TaskAssignment::terminalDeliveryPayload(Json payload) const {
  if (terminalDeliveryVersion == 1) {
    // Replaces a generation already in the payload: 99 becomes 7 when deliveryGeneration is 7, or
    // 2 when it is absent and attempt is 2.
    payload["delivery_generation"] = effectiveDeliveryGeneration();
  } else if (payload.is_object()) {
    // Only an object has a key to erase; a payload of another kind is returned unchanged.
    payload.erase("delivery_generation");
  }
  return payload;
}

}  // namespace tolvane
