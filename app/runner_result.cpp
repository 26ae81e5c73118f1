/*
 * Converts an assignment's result and its attached records to and from JSON, and builds the kind
 * of result whose output travels inside the record itself. Each record has one mapping that both
 * encodes and decodes, so a key changed there changes both directions together. Optional parts
 * that are not set leave no key.
 */
#include "app/runner_result.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;
namespace {
// All keys are required once evidence is present: a result may omit execution_evidence, but
// evidence lacking one of these keys does not decode.
constexpr auto mapEvidence = [](auto& io, auto& r) {
  io.required("schema_version", r.schemaVersion);
  io.required("provider_reported_boundary", r.providerReportedBoundary);
  io.required("worker_network_access", r.workerNetworkAccess);
  io.required("host_egress_policy", r.hostEgressPolicy);
  io.required("scratch_cleanup", r.scratchCleanup);
  io.required("thermal_start", r.thermalStart);
  io.required("thermal_end", r.thermalEnd);
  io.required("memory_pressure_start", r.memoryPressureStart);
  io.required("memory_pressure_end", r.memoryPressureEnd);
  io.required("engine_class", r.engineClass);
  io.required("model_stages", r.modelStages);
};

constexpr auto mapSealedOutput = [](auto& io, auto& r) {
  io.required("descriptor", r.descriptor);
  io.required("content_type", r.contentType);
};

// The strings are the wire names and stand apart from the member names, so renaming a member
// leaves the format alone, while changing a required string makes records already written fail to
// decode.
constexpr auto mapResult = [](auto& io, auto& r) {
  io.required("task_id", r.taskId);
  io.required("result_uri", r.resultURI);
  io.required("duration_seconds", r.durationSeconds);
  io.required("engine_used", r.engineUsed);
  io.optional("inline_result_json", r.inlineResultJSON);
  io.optional("metering", r.metering);
  io.optional("sealed_output", r.sealedOutput);
  io.optional("execution_evidence", r.executionEvidence);
  io.optional("phase_timings", r.phaseTimings);
};
}  // namespace

Json ExecutionEvidence::toJson() const { return record_mapping::encode(*this, mapEvidence); }
ExecutionEvidence ExecutionEvidence::fromJson(const Json& o) {
  return record_mapping::decode<ExecutionEvidence>(o, mapEvidence);
}

Json SealedOutput::toJson() const { return record_mapping::encode(*this, mapSealedOutput); }
SealedOutput SealedOutput::fromJson(const Json& o) { return record_mapping::decode<SealedOutput>(o, mapSealedOutput); }

Json RunnerResult::toJson() const { return record_mapping::encode(*this, mapResult); }
RunnerResult RunnerResult::fromJson(const Json& o) { return record_mapping::decode<RunnerResult>(o, mapResult); }

RunnerResult RunnerResult::inlineResult(const std::string& taskId, double durationSeconds, std::string engineUsed,
                                        std::string resultJSON, std::optional<std::map<std::string, double>> metering) {
  RunnerResult result;
  result.taskId = taskId;
  result.resultURI = "inline://result/" + taskId;
  result.durationSeconds = durationSeconds;
  result.engineUsed = std::move(engineUsed);
  result.inlineResultJSON = std::move(resultJSON);
  result.metering = std::move(metering);
  return result;
}

}  // namespace tolvane
