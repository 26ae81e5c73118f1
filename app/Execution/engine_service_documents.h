// The two documents the in-house engine's request service is handed, for the
// compute service's engine bridge and the app's in-process vision-language
// runner alike: its service configuration (the models it serves, backend,
// context) and the start of one generation. Each record is described once; a
// member one caller leaves empty is left out of the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/strict_json.h"

namespace tolvane::engine_documents {

struct ModelIdentity {
  std::string id;
  std::string revision;
  std::string artifactDigest;  // "sha256:<hex>"
  std::string adapterId;
};

struct ModelConfig {
  ModelIdentity identity;
  std::string directory;
  std::optional<bool> enableThinking;
  std::optional<bool> matchMlxEos;
  std::optional<bool> acceptsRgbImages;
  json::Json toJson() const;
};

struct ServiceConfig {
  std::vector<ModelConfig> models;
  std::string backend;
  std::int64_t maxContext = 0;
  std::optional<std::int64_t> threads;
  std::optional<std::int64_t> textFlushMs;
  std::string runtimeRevision;
  // 8-bit inputs to the quantized products.
  std::optional<bool> decodeInt8;
};

struct StartModel {
  ModelIdentity identity;
  std::string quantization;
  json::Json toJson() const;
};

struct Message {
  std::string role;
  std::string content;
  json::Json toJson() const;
};

// A whole temperature or top-p travels as an integer ("temperature":0).
struct Sampling {
  double temperature = 0;
  double topP = 1;
  std::optional<std::int64_t> seed;  // null: the engine draws one
  std::vector<std::string> stop;
  json::Json toJson() const;
};

struct Objective {
  std::string workloadClass = "interactive";
  std::int64_t contextTokens = 0;
  std::int64_t maxOutputTokens = 0;
  std::int64_t batchSize = 1;
  std::optional<std::int64_t> targetTtftMs;
  std::optional<std::int64_t> minDecodeTokensPerSecond;
  json::Json toJson() const;
};

struct MemoryLimits {
  std::int64_t maxRuntimeMemoryBytes = 0;
  std::optional<std::int64_t> maxResidentWeightBytes;
  std::string ssdOffload = "disabled";
  json::Json toJson() const;
};

// One image's pixels in the start's attachment.
struct ImageAttachment {
  std::string format;  // "rgb8"
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t byteLength = 0;
  json::Json toJson() const;
};

struct StartRequest {
  std::int64_t schemaVersion = 1;
  std::string messageType = "start";
  std::string requestId;
  std::string taskId;
  std::string operation;  // "llm.generate", "vlm.generate"
  std::string runtimeRevision;
  std::int64_t createdAtUnixMs = 0;
  std::int64_t deadlineUnixMs = 0;
  StartModel model;
  std::vector<Message> messages;
  Sampling sampling;
  Objective objective;
  MemoryLimits memory;
  std::string deploymentMode = "supported";
  // One image ("image"), or the images back to back in order ("images").
  std::optional<ImageAttachment> image;
  std::optional<std::vector<ImageAttachment>> images;
};

json::Json encode(const ServiceConfig& config);
json::Json encode(const StartRequest& start);

}  // namespace tolvane::engine_documents
