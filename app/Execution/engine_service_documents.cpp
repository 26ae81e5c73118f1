/*
 * Writes the engine's service configuration and generation start as JSON. Each record lists its
 * members in a lambda, and the order of that list is the order in the document. Nested records
 * contribute their own toJson() result, while the model identity is written straight into the
 * record that holds it. Nothing is validated here, so values go out as the caller set them.
 */
#include "app/Execution/engine_service_documents.h"

#include <cmath>

#include "platform/json/record_mapping.h"

namespace tolvane::engine_documents {
namespace {

using json::Json;

// A whole number within the 53 bits a double holds exactly is written as an integer.
struct NumberCodec {
  // The range test must precede the cast, since converting a double outside the range of int64_t
  // is undefined. So 2.0 becomes 2, while 0.7 stays a double because trunc gives 0. Infinity fails
  // the range test and NaN the equality, so neither reaches the cast.
  static Json encode(double v) {
    if (std::trunc(v) == v && std::fabs(v) <= 9'007'199'254'740'992.0) return static_cast<std::int64_t>(v);
    return v;
  }
};

// Runs on the caller's io and opens no object of its own, so the four members land beside those of
// the enclosing record.
constexpr auto mapIdentity = [](auto& io, auto& r) {
  io.required("id", r.id);
  io.required("revision", r.revision);
  io.required("artifact_digest", r.artifactDigest);
  io.required("adapter_id", r.adapterId);
};

}  // namespace

Json ModelConfig::toJson() const {
  return record_mapping::encode(*this, [](auto& io, auto& r) {
    // Called first so that the identity leads the object, ahead of the directory.
    mapIdentity(io, r.identity);
    io.required("directory", r.directory);
    // Only an unset optional is left out; an explicit false is still written.
    io.optional("enable_thinking", r.enableThinking);
    io.optional("match_mlx_eos", r.matchMlxEos);
    io.optional("accepts_rgb_images", r.acceptsRgbImages);
  });
}

Json StartModel::toJson() const {
  return record_mapping::encode(*this, [](auto& io, auto& r) {
    mapIdentity(io, r.identity);
    io.required("quantization", r.quantization);
  });
}

Json Message::toJson() const {
  return record_mapping::encode(*this, [](auto& io, auto& r) {
    io.required("role", r.role);
    io.required("content", r.content);
  });
}

Json Sampling::toJson() const {
  return record_mapping::encode(*this, [](auto& io, auto& r) {
    io.required("temperature", r.temperature, NumberCodec{});
    io.required("top_p", r.topP, NumberCodec{});
    // Unlike an optional member, an unset seed stays in the document as null.
    io.nullable("seed", r.seed);
    // An empty list is written as [] and not left out.
    io.required("stop", r.stop);
  });
}

Json Objective::toJson() const {
  return record_mapping::encode(*this, [](auto& io, auto& r) {
    io.required("workload_class", r.workloadClass);
    io.required("context_tokens", r.contextTokens);
    io.required("max_output_tokens", r.maxOutputTokens);
    io.required("batch_size", r.batchSize);
    io.optional("target_ttft_ms", r.targetTtftMs);
    io.optional("min_decode_tokens_per_second", r.minDecodeTokensPerSecond);
  });
}

Json MemoryLimits::toJson() const {
  return record_mapping::encode(*this, [](auto& io, auto& r) {
    io.required("max_runtime_memory_bytes", r.maxRuntimeMemoryBytes);
    io.optional("max_resident_weight_bytes", r.maxResidentWeightBytes);
    io.required("ssd_offload", r.ssdOffload);
  });
}

Json ImageAttachment::toJson() const {
  return record_mapping::encode(*this, [](auto& io, auto& r) {
    io.required("format", r.format);
    io.required("width", r.width);
    io.required("height", r.height);
    // Taken from the record, not computed from the size: a 2 by 1 "rgb8" image has to arrive with
    // 6, three bytes per pixel.
    io.required("byte_length", r.byteLength);
  });
}

Json encode(const ServiceConfig& config) {
  return record_mapping::encode(config, [](auto& io, auto& r) {
    io.required("models", r.models);
    io.required("backend", r.backend);
    io.required("max_context", r.maxContext);
    io.optional("threads", r.threads);
    // Zero is a set value and is written as 0.
    io.optional("text_flush_ms", r.textFlushMs);
    io.required("runtime_revision", r.runtimeRevision);
    io.optional("decode_int8", r.decodeInt8);
  });
}

Json encode(const StartRequest& start) {
  return record_mapping::encode(start, [](auto& io, auto& r) {
    io.required("schema_version", r.schemaVersion);
    io.required("message_type", r.messageType);
    io.required("request_id", r.requestId);
    io.required("task_id", r.taskId);
    io.required("operation", r.operation);
    io.required("runtime_revision", r.runtimeRevision);
    io.required("created_at_unix_ms", r.createdAtUnixMs);
    io.required("deadline_unix_ms", r.deadlineUnixMs);
    io.required("model", r.model);
    io.required("messages", r.messages);
    io.required("sampling", r.sampling);
    io.required("objective", r.objective);
    io.required("memory", r.memory);
    io.required("deployment_mode", r.deploymentMode);
    // The two image members are independent here, and both would be written if both were set, so
    // the caller must fill just the one it means.
    io.optional("image", r.image);
    io.optional("images", r.images);
  });
}

}  // namespace tolvane::engine_documents
