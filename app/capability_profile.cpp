#include "app/capability_profile.h"

#include <charconv>

#include "app/record_json.h"

namespace tolvane {

using json::Json;
using record_json::putOptional;

namespace {
Json stringList(const std::vector<std::string>& list) { return Json(list); }
void putOptionalList(Json& out, std::string_view key, const std::optional<std::vector<std::string>>& list) {
  if (list) out[std::string(key)] = stringList(*list);
}
}  // namespace

Json CPUCapabilities::toJson() const {
  Json out = Json::object();
  out["performance_cores"] = performanceCores;
  out["efficiency_cores"] = efficiencyCores;
  out["logical"] = logical;
  return out;
}

CPUCapabilities CPUCapabilities::fromJson(const Json& o) {
  CPUCapabilities out;
  out.performanceCores = json::requireInt<std::int64_t>(o, "performance_cores");
  out.efficiencyCores = json::requireInt<std::int64_t>(o, "efficiency_cores");
  out.logical = json::requireInt<std::int64_t>(o, "logical");
  return out;
}

Json GPUCapabilities::toJson() const {
  Json out = Json::object();
  out["family"] = family;
  out["cores"] = cores;
  out["metal_3"] = metal3;
  out["recommended_max_working_set_gb"] = recommendedMaxWorkingSetGB;
  return out;
}

GPUCapabilities GPUCapabilities::fromJson(const Json& o) {
  GPUCapabilities out;
  out.family = json::requireString(o, "family");
  out.cores = json::requireInt<std::int64_t>(o, "cores");
  out.metal3 = json::requireBool(o, "metal_3");
  out.recommendedMaxWorkingSetGB = json::requireInt<std::int64_t>(o, "recommended_max_working_set_gb");
  return out;
}

Json ANECapabilities::toJson() const {
  Json out = Json::object();
  out["available"] = available;
  out["generation"] = generation;
  out["tops"] = tops;
  return out;
}

ANECapabilities ANECapabilities::fromJson(const Json& o) {
  ANECapabilities out;
  out.available = json::requireBool(o, "available");
  out.generation = json::requireInt<std::int64_t>(o, "generation");
  out.tops = json::requireDouble(o, "tops");
  return out;
}

Json MediaCapabilities::toJson() const {
  Json out = Json::object();
  out["encoders"] = stringList(encoders);
  out["decoders"] = stringList(decoders);
  out["engines"] = engines;
  return out;
}

MediaCapabilities MediaCapabilities::fromJson(const Json& o) {
  MediaCapabilities out;
  out.encoders = record_json::requireStringList(o, "encoders");
  out.decoders = record_json::requireStringList(o, "decoders");
  out.engines = json::requireInt<std::int64_t>(o, "engines");
  return out;
}

Json ClusterCapabilities::toJson() const {
  Json out = Json::object();
  out["id"] = id;
  out["role"] = role;
  out["peers"] = stringList(peers);
  out["interconnect"] = interconnect;
  out["aggregate_memory_gb"] = aggregateMemoryGB;
  out["aggregate_gpu_cores"] = aggregateGPUCores;
  out["peer_bandwidth_gbps"] = peerBandwidthGbps;
  return out;
}

ClusterCapabilities ClusterCapabilities::fromJson(const Json& o) {
  ClusterCapabilities out;
  out.id = json::requireString(o, "id");
  out.role = json::requireString(o, "role");
  out.peers = record_json::requireStringList(o, "peers");
  out.interconnect = json::requireString(o, "interconnect");
  out.aggregateMemoryGB = json::requireInt<std::int64_t>(o, "aggregate_memory_gb");
  out.aggregateGPUCores = json::requireInt<std::int64_t>(o, "aggregate_gpu_cores");
  out.peerBandwidthGbps = json::requireDouble(o, "peer_bandwidth_gbps");
  return out;
}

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
    if (first.empty() || first.front() == '-' || first.front() == '+') return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
  if (ec != std::errc() || end != first.data() + first.size()) return 0;
  return value;
}

Json CapabilityProfile::toJson() const {
  Json out = Json::object();
  out["chip"] = chip;
  out["cpu"] = cpu.toJson();
  out["gpu"] = gpu.toJson();
  out["ane"] = ane.toJson();
  out["media"] = media.toJson();
  if (cluster) out["cluster"] = cluster->toJson();
  out["os"] = os;
  out["runtimes"] = stringList(runtimes);
  out["memory_gb"] = memoryGB;
  putOptionalList(out, "sealed_workloads", sealedWorkloads);
  putOptional(out, "sealed_execution_policy_version", sealedExecutionPolicyVersion);
  putOptionalList(out, "xpc_workloads", xpcWorkloads);
  putOptionalList(out, "isolated_vm_workloads", isolatedVMWorkloads);
  putOptionalList(out, "xcode_versions", xcodeVersions);
  putOptional(out, "free_disk_gb", freeDiskGB);
  putOptionalList(out, "loaded_models", loadedModels);
  putOptionalList(out, "catalog_model_ids", catalogModelIds);
  putOptionalList(out, "staging_mlx_benchmark_cached_models", stagingMLXBenchmarkCachedModels);
  putOptional(out, "verified_model_cache_only_v1", verifiedModelCacheOnlyV1);
  putOptional(out, "mlx_cold_qualification_v1", mlxColdQualificationV1);
  putOptional(out, "staging_v1", stagingV1);
  if (concurrencyV1) out["concurrency_v1"] = concurrencyV1->toJson();
  return out;
}

CapabilityProfile CapabilityProfile::fromJson(const Json& o) {
  json::asObject(o, "");
  CapabilityProfile out;
  out.chip = json::requireString(o, "chip");
  out.cpu = record_json::requireRecord(o, "cpu", CPUCapabilities::fromJson);
  out.gpu = record_json::requireRecord(o, "gpu", GPUCapabilities::fromJson);
  out.ane = record_json::requireRecord(o, "ane", ANECapabilities::fromJson);
  out.media = record_json::requireRecord(o, "media", MediaCapabilities::fromJson);
  out.cluster = record_json::optionalRecord(o, "cluster", ClusterCapabilities::fromJson);
  out.os = json::requireString(o, "os");
  out.runtimes = record_json::requireStringList(o, "runtimes");
  out.memoryGB = json::requireInt<std::int64_t>(o, "memory_gb");
  out.sealedWorkloads = record_json::optionalStringList(o, "sealed_workloads");
  out.sealedExecutionPolicyVersion = json::optionalString(o, "sealed_execution_policy_version");
  out.xpcWorkloads = record_json::optionalStringList(o, "xpc_workloads");
  out.isolatedVMWorkloads = record_json::optionalStringList(o, "isolated_vm_workloads");
  out.xcodeVersions = record_json::optionalStringList(o, "xcode_versions");
  out.freeDiskGB = json::optionalInt<std::int64_t>(o, "free_disk_gb");
  out.loadedModels = record_json::optionalStringList(o, "loaded_models");
  out.catalogModelIds = record_json::optionalStringList(o, "catalog_model_ids");
  out.stagingMLXBenchmarkCachedModels = record_json::optionalStringList(o, "staging_mlx_benchmark_cached_models");
  out.verifiedModelCacheOnlyV1 = json::optionalBool(o, "verified_model_cache_only_v1");
  out.mlxColdQualificationV1 = json::optionalBool(o, "mlx_cold_qualification_v1");
  out.stagingV1 = json::optionalBool(o, "staging_v1");
  out.concurrencyV1 = record_json::optionalRecord(o, "concurrency_v1", ChatBatchPolicy::ConcurrencyAdvert::fromJson);
  return out;
}

}  // namespace tolvane
