#include "app/runner_result.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;
using record_json::putOptional;

Json ExecutionEvidence::toJson() const {
  Json out = Json::object();
  out["schema_version"] = schemaVersion;
  out["provider_reported_boundary"] = providerReportedBoundary;
  out["worker_network_access"] = workerNetworkAccess;
  out["host_egress_policy"] = hostEgressPolicy;
  out["scratch_cleanup"] = scratchCleanup;
  out["thermal_start"] = thermalStart;
  out["thermal_end"] = thermalEnd;
  out["memory_pressure_start"] = memoryPressureStart;
  out["memory_pressure_end"] = memoryPressureEnd;
  out["engine_class"] = engineClass;
  out["model_stages"] = record_json::encodeList(modelStages);
  return out;
}

ExecutionEvidence ExecutionEvidence::fromJson(const Json& o) {
  ExecutionEvidence out;
  out.schemaVersion = json::requireString(o, "schema_version");
  out.providerReportedBoundary = json::requireString(o, "provider_reported_boundary");
  out.workerNetworkAccess = json::requireString(o, "worker_network_access");
  out.hostEgressPolicy = json::requireString(o, "host_egress_policy");
  out.scratchCleanup = json::requireString(o, "scratch_cleanup");
  out.thermalStart = json::requireString(o, "thermal_start");
  out.thermalEnd = json::requireString(o, "thermal_end");
  out.memoryPressureStart = json::requireString(o, "memory_pressure_start");
  out.memoryPressureEnd = json::requireString(o, "memory_pressure_end");
  out.engineClass = json::requireString(o, "engine_class");
  out.modelStages = record_json::requireRecordList(o, "model_stages", ModelStageEvidence::fromJson);
  return out;
}

Json SealedOutput::toJson() const {
  Json out = Json::object();
  out["descriptor"] = descriptor.toJson();
  out["content_type"] = contentType;
  return out;
}

SealedOutput SealedOutput::fromJson(const Json& o) {
  SealedOutput out;
  out.descriptor = record_json::requireRecord(o, "descriptor", SealedArtifactDescriptor::fromJson);
  out.contentType = json::requireString(o, "content_type");
  return out;
}

Json RunnerResult::toJson() const {
  Json out = Json::object();
  out["task_id"] = taskId;
  out["result_uri"] = resultURI;
  out["duration_seconds"] = durationSeconds;
  out["engine_used"] = engineUsed;
  putOptional(out, "inline_result_json", inlineResultJSON);
  if (metering) out["metering"] = Json(*metering);
  if (sealedOutput) out["sealed_output"] = sealedOutput->toJson();
  if (executionEvidence) out["execution_evidence"] = executionEvidence->toJson();
  if (phaseTimings) out["phase_timings"] = Json(*phaseTimings);
  return out;
}

RunnerResult RunnerResult::fromJson(const Json& o) {
  json::asObject(o, "");
  RunnerResult out;
  out.taskId = json::requireString(o, "task_id");
  out.resultURI = json::requireString(o, "result_uri");
  out.durationSeconds = json::requireDouble(o, "duration_seconds");
  out.engineUsed = json::requireString(o, "engine_used");
  out.inlineResultJSON = json::optionalString(o, "inline_result_json");
  out.metering = record_json::optionalDoubleMap(o, "metering");
  out.sealedOutput = record_json::optionalRecord(o, "sealed_output", SealedOutput::fromJson);
  out.executionEvidence = record_json::optionalRecord(o, "execution_evidence", ExecutionEvidence::fromJson);
  out.phaseTimings = record_json::optionalIntMap(o, "phase_timings");
  return out;
}

}  // namespace tolvane
