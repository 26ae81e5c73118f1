/*
 * Converts the capability profile and its parts to and from JSON, and reads the major number out
 * of the operating system version. Each record has one mapping that pairs JSON keys with members,
 * and both toJson and fromJson pass it to record_mapping, so the two directions cannot drift
 * apart. The keys are the outside format: a member can be renamed freely, but a changed key no
 * longer matches JSON written before.
 */
#include "app/capability_profile.h"

#include <charconv>

#include "app/record_json.h"

namespace tolvane {

using json::Json;

namespace {
// Both parameters are generic because one body serves two directions: toJson is const and hands in
// a const record, while decoding has to fill a mutable one. The logical count is not the sum of
// the other two, since a core may run several threads: 2 performance and 2 efficiency cores can go
// with 6 logical.
constexpr auto mapCPU = [](auto& io, auto& r) {
  io.required("performance_cores", r.performanceCores);
  io.required("efficiency_cores", r.efficiencyCores);
  io.required("logical", r.logical);
};

constexpr auto mapGPU = [](auto& io, auto& r) {
  io.required("family", r.family);
  io.required("cores", r.cores);
  io.required("metal_3", r.metal3);
  io.required("recommended_max_working_set_gb", r.recommendedMaxWorkingSetGB);
};

constexpr auto mapANE = [](auto& io, auto& r) {
  io.required("available", r.available);
  io.required("generation", r.generation);
  io.required("tops", r.tops);
};

constexpr auto mapMedia = [](auto& io, auto& r) {
  io.required("encoders", r.encoders);
  io.required("decoders", r.decoders);
  io.required("engines", r.engines);
};

constexpr auto mapCluster = [](auto& io, auto& r) {
  io.required("id", r.id);
  io.required("role", r.role);
  io.required("peers", r.peers);
  io.required("interconnect", r.interconnect);
  io.required("aggregate_memory_gb", r.aggregateMemoryGB);
  io.required("aggregate_gpu_cores", r.aggregateGPUCores);
  io.required("peer_bandwidth_gbps", r.peerBandwidthGbps);
};

// A new member must be added here, or it is silently left out of both directions. Whether it is
// listed as required or optional decides how records without the key are treated, so older
// profiles matter in that choice.
constexpr auto mapProfile = [](auto& io, auto& r) {
  io.required("chip", r.chip);
  io.required("cpu", r.cpu);
  io.required("gpu", r.gpu);
  io.required("ane", r.ane);
  io.required("media", r.media);
  io.optional("cluster", r.cluster);
  io.required("os", r.os);
  io.required("runtimes", r.runtimes);
  io.required("memory_gb", r.memoryGB);
  io.optional("sealed_workloads", r.sealedWorkloads);
  io.optional("sealed_execution_policy_version", r.sealedExecutionPolicyVersion);
  io.optional("xpc_workloads", r.xpcWorkloads);
  io.optional("isolated_vm_workloads", r.isolatedVMWorkloads);
  io.optional("xcode_versions", r.xcodeVersions);
  io.optional("free_disk_gb", r.freeDiskGB);
  io.optional("loaded_models", r.loadedModels);
  io.optional("catalog_model_ids", r.catalogModelIds);
  io.optional("staging_mlx_benchmark_cached_models", r.stagingMLXBenchmarkCachedModels);
  io.optional("verified_model_cache_only_v1", r.verifiedModelCacheOnlyV1);
  io.optional("mlx_cold_qualification_v1", r.mlxColdQualificationV1);
  io.optional("staging_v1", r.stagingV1);
  io.optional("concurrency_v1", r.concurrencyV1);
};
}  // namespace

Json CPUCapabilities::toJson() const { return record_mapping::encode(*this, mapCPU); }
CPUCapabilities CPUCapabilities::fromJson(const Json& o) { return record_mapping::decode<CPUCapabilities>(o, mapCPU); }

Json GPUCapabilities::toJson() const { return record_mapping::encode(*this, mapGPU); }
GPUCapabilities GPUCapabilities::fromJson(const Json& o) { return record_mapping::decode<GPUCapabilities>(o, mapGPU); }

Json ANECapabilities::toJson() const { return record_mapping::encode(*this, mapANE); }
ANECapabilities ANECapabilities::fromJson(const Json& o) { return record_mapping::decode<ANECapabilities>(o, mapANE); }

Json MediaCapabilities::toJson() const { return record_mapping::encode(*this, mapMedia); }
MediaCapabilities MediaCapabilities::fromJson(const Json& o) {
  return record_mapping::decode<MediaCapabilities>(o, mapMedia);
}

Json ClusterCapabilities::toJson() const { return record_mapping::encode(*this, mapCluster); }
ClusterCapabilities ClusterCapabilities::fromJson(const Json& o) {
  return record_mapping::decode<ClusterCapabilities>(o, mapCluster);
}

// Takes the first non-empty piece between dots as a whole number: "22.4.0" gives 22 and ".14.5"
// gives 14. Text that is no number gives 0, the same as "0.0.0", so a caller cannot tell an
// unknown system from a version 0.
std::int64_t CapabilityProfile::osMajor() const {
  std::string_view rest = os;
  std::string_view first;
  while (!rest.empty()) {
    auto dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (!piece.empty()) {
      first = piece;
      break;
    }
  }
  if (first.empty()) return 0;
  // from_chars takes "-" but not "+": strip a leading plus (but only one sign).
  if (first.front() == '+') {
    first.remove_prefix(1);
    // Without this check "+-5" would lose its plus and be read as -5. A lone "+" leaves nothing,
    // and front() must not be called on an empty view.
    if (first.empty() || first.front() == '-' || first.front() == '+') return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
  // from_chars stops quietly at the first character that does not fit, so the end position is
  // compared too: "12abc" gives 0, not 12. A number too large for 64 bits sets ec and also gives
  // 0.
  if (ec != std::errc() || end != first.data() + first.size()) return 0;
  return value;
}

Json CapabilityProfile::toJson() const { return record_mapping::encode(*this, mapProfile); }
CapabilityProfile CapabilityProfile::fromJson(const Json& o) {
  return record_mapping::decode<CapabilityProfile>(o, mapProfile);
}

}  // namespace tolvane
