// The machine's description of itself as a provider, sent in the capability
// frame and embedded in the enrolment request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat_batch_policy.h"
#include "platform/json/strict_json.h"

namespace tolvane {

// The tests fill this by position, so {16, 0, 32} means 16 performance cores, no efficiency cores
// and 32 logical; swapping two fields would still compile.
struct CPUCapabilities {
  std::int64_t performanceCores = 0;
  std::int64_t efficiencyCores = 0;
  std::int64_t logical = 0;

  json::Json toJson() const;
  static CPUCapabilities fromJson(const json::Json& object);
};

struct GPUCapabilities {
  std::string family = "unknown";
  std::int64_t cores = 0;
  // Written as "metal_3"; input that spells it "metal3" instead is refused at gpu.metal_3.
  bool metal3 = false;
  std::int64_t recommendedMaxWorkingSetGB = 0;

  json::Json toJson() const;
  static GPUCapabilities fromJson(const json::Json& object);
};

struct ANECapabilities {
  bool available = false;
  std::int64_t generation = 0;
  // Must be finite: encoding a profile with NaN here ends in a JsonError.
  double tops = 0;

  json::Json toJson() const;
  static ANECapabilities fromJson(const json::Json& object);
};

struct MediaCapabilities {
  std::vector<std::string> encoders;
  std::vector<std::string> decoders;
  std::int64_t engines = 0;

  json::Json toJson() const;
  static MediaCapabilities fromJson(const json::Json& object);
};

// A cluster object that is present needs more than its id: {"id":"c"} fails at cluster.role.
struct ClusterCapabilities {
  std::string id;
  std::string role;
  std::vector<std::string> peers;
  std::string interconnect;
  std::int64_t aggregateMemoryGB = 0;
  std::int64_t aggregateGPUCores = 0;
  double peerBandwidthGbps = 0;

  json::Json toJson() const;
  static ClusterCapabilities fromJson(const json::Json& object);
};

struct CapabilityProfile {
  std::string chip;
  CPUCapabilities cpu;
  GPUCapabilities gpu;
  ANECapabilities ane;
  MediaCapabilities media;
  std::int64_t memoryGB = 0;
  std::vector<std::string> runtimes;
  // For the optional fields, empty and unset differ: an empty list is written as [], while an
  // unset value leaves its key out.
  std::optional<std::vector<std::string>> sealedWorkloads;
  std::optional<std::string> sealedExecutionPolicyVersion;
  std::optional<std::vector<std::string>> xpcWorkloads;
  std::optional<std::vector<std::string>> isolatedVMWorkloads;
  std::string os;
  std::optional<ClusterCapabilities> cluster;
  std::optional<std::vector<std::string>> xcodeVersions;
  std::optional<std::int64_t> freeDiskGB;
  std::optional<std::vector<std::string>> loadedModels;
  std::optional<std::vector<std::string>> catalogModelIds;
  std::optional<std::vector<std::string>> stagingMLXBenchmarkCachedModels;
  std::optional<bool> verifiedModelCacheOnlyV1;
  std::optional<bool> mlxColdQualificationV1;
  std::optional<bool> stagingV1;
  // ConcurrencyAdvert::offer returns an optional that can be assigned here directly, so a machine
  // without an offer writes no concurrency_v1 key.
  std::optional<ChatBatchPolicy::ConcurrencyAdvert> concurrencyV1;

  static constexpr std::string_view kSealedExecutionPolicyVersion = "marketplace-execution-policy-v25";

  // Operating-system major version from `os`: the first non-empty piece
  // between dots as a signed decimal integer, 0 when there is none or it does
  // not parse.
  std::int64_t osMajor() const;

  // Key order is not declaration order: cluster is written before os, and memory_gb after
  // runtimes.
  json::Json toJson() const;
  // Throws at the first bad field and names its path, such as runtimes[1]; a null free_disk_gb
  // reads as unset.
  static CapabilityProfile fromJson(const json::Json& object);
};

}  // namespace tolvane
