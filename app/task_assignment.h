// One job the coordinator assigns to this machine, as it arrives in a signed
// "assign" frame and travels through admission, dispatch and delivery.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/exec/time_point.h"
#include "platform/json/strict_json.h"

namespace tolvane {

using exec::UnixMilliseconds;

enum class TaskPriority { batch, standard, priority };
std::string_view toWire(TaskPriority priority) noexcept;
std::optional<TaskPriority> taskPriorityFromWire(std::string_view text) noexcept;

struct MediaSplitParams {
  std::string mode;
  std::optional<double> targetChunkSeconds;
  std::optional<double> minChunkSeconds;
  std::optional<double> overlapSeconds;
  std::optional<std::int64_t> maxChunks;

  json::Json toJson() const;
  static MediaSplitParams fromJson(const json::Json& object);
};

struct TaskRequirements {
  std::string runtime;
  std::optional<bool> prefersANE;
  std::optional<double> minReliability;
  std::optional<std::int64_t> minVRAMGB;
  std::optional<MediaSplitParams> split;
  std::optional<std::string> modelId;
  std::optional<std::string> stagingMLXBenchmarkDeviceID;
  std::optional<bool> verifiedModelCacheOnly;
  std::optional<std::string> mlxColdQualificationToken;

  json::Json toJson() const;
  static TaskRequirements fromJson(const json::Json& object);
};

struct SealedExecutionAssignment {
  std::string signedManifestJSON;
  std::string inputURI;
  std::string outputPutURL;

  json::Json toJson() const;
  static SealedExecutionAssignment fromJson(const json::Json& object);
};

struct TaskAssignment {
  std::string id;
  std::string type;
  TaskRequirements requirements;
  TaskPriority priority = TaskPriority::standard;
  std::optional<std::string> inputURI;
  std::optional<std::string> inlineInputJSON;
  std::optional<std::string> resultPutURL;
  std::optional<std::string> resultPutPrefixURL;
  std::optional<std::string> executionMode;
  std::optional<SealedExecutionAssignment> sealedExecution;
  UnixMilliseconds leaseExpiresAt{};
  std::optional<std::int64_t> deliveryGeneration;
  std::optional<std::int64_t> terminalDeliveryVersion;
  std::optional<double> maxExecutionSeconds;
  std::int64_t attempt = 0;
  std::optional<bool> unpaid;
  std::optional<std::int64_t> residentIdleSeconds;
  std::optional<std::string> batchGroup;

  json::Json toJson() const;
  // Throws json::JsonError naming the first bad key; nothing is half-built.
  static TaskAssignment fromJson(const json::Json& object);

  // `deliveryGeneration` when present, else `attempt`.
  std::int64_t effectiveDeliveryGeneration() const noexcept { return deliveryGeneration.value_or(attempt); }

  // Key under which concurrent chat assignments of one model and batch group
  // may share a batch ("<model>|<group>"); none when the assignment runs alone.
  std::optional<std::string> chatJoinKey() const;

  // Adjusts a terminal frame's payload to this assignment's delivery protocol:
  // version 1 carries "delivery_generation", any other version never does.
  json::Json terminalDeliveryPayload(json::Json payload) const;
};

}  // namespace tolvane
