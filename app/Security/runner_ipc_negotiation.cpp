#include "app/Security/runner_ipc_negotiation.h"

#include "app/Security/runner_ipc_text.h"
#include "app/record_json.h"

namespace tolvane {

using json::Json;

Json PortableRunnerIPCCapability::toJson() const { return Json{{"id", id}, {"version", version}}; }

PortableRunnerIPCCapability PortableRunnerIPCCapability::fromJson(const Json& o) {
  PortableRunnerIPCCapability out;
  out.id = json::requireString(o, "id");
  out.version = json::requireString(o, "version");
  return out;
}

bool operator==(const PortableRunnerIPCCapability& a, const PortableRunnerIPCCapability& b) {
  return runner_ipc::recordsEqual(a, b);
}

Json PortableRunnerIPCLimits::toJson() const {
  Json out = Json::object();
  out["max_envelope_bytes"] = maxEnvelopeBytes;
  out["max_payload_bytes"] = maxPayloadBytes;
  out["max_result_bytes"] = maxResultBytes;
  out["max_event_bytes"] = maxEventBytes;
  out["max_total_event_bytes"] = maxTotalEventBytes;
  out["max_events"] = maxEvents;
  out["max_log_events"] = maxLogEvents;
  out["max_log_bytes"] = maxLogBytes;
  out["max_runtime_ms"] = maxRuntimeMs;
  return out;
}

PortableRunnerIPCLimits PortableRunnerIPCLimits::fromJson(const Json& o) {
  PortableRunnerIPCLimits out;
  out.maxEnvelopeBytes = json::requireInt<std::int64_t>(o, "max_envelope_bytes");
  out.maxPayloadBytes = json::requireInt<std::int64_t>(o, "max_payload_bytes");
  out.maxResultBytes = json::requireInt<std::int64_t>(o, "max_result_bytes");
  out.maxEventBytes = json::requireInt<std::int64_t>(o, "max_event_bytes");
  out.maxTotalEventBytes = json::requireInt<std::int64_t>(o, "max_total_event_bytes");
  out.maxEvents = json::requireInt<std::int64_t>(o, "max_events");
  out.maxLogEvents = json::requireInt<std::int64_t>(o, "max_log_events");
  out.maxLogBytes = json::requireInt<std::int64_t>(o, "max_log_bytes");
  out.maxRuntimeMs = json::requireInt<std::int64_t>(o, "max_runtime_ms");
  return out;
}

Json PortableRunnerIPCNegotiatedContract::toJson() const {
  Json out = Json::object();
  out["schema_version"] = schemaVersion;
  out["negotiation_id"] = negotiationID;
  out["advertisement_id"] = advertisementID;
  out["runner_id"] = runnerID;
  out["runner_build_sha256"] = runnerBuildSHA256;
  out["protocol_version"] = protocolVersion;
  out["capabilities"] = record_json::encodeList(capabilities);
  out["limits"] = limits.toJson();
  return out;
}

PortableRunnerIPCNegotiatedContract PortableRunnerIPCNegotiatedContract::fromJson(const Json& o) {
  json::asObject(o, "");
  PortableRunnerIPCNegotiatedContract out;
  out.schemaVersion = json::requireString(o, "schema_version");
  out.negotiationID = json::requireString(o, "negotiation_id");
  out.advertisementID = json::requireString(o, "advertisement_id");
  out.runnerID = json::requireString(o, "runner_id");
  out.runnerBuildSHA256 = json::requireString(o, "runner_build_sha256");
  out.protocolVersion = json::requireString(o, "protocol_version");
  out.capabilities = record_json::requireRecordList(o, "capabilities", PortableRunnerIPCCapability::fromJson);
  out.limits = record_json::requireRecord(o, "limits", PortableRunnerIPCLimits::fromJson);
  return out;
}

bool operator==(const PortableRunnerIPCNegotiatedContract& a, const PortableRunnerIPCNegotiatedContract& b) {
  return runner_ipc::recordsEqual(a, b);
}

Json PortableRunnerIPCArtifactAttestation::toJson() const {
  Json out = Json::object();
  out["schema_version"] = schemaVersion;
  out["manifest_schema_version"] = manifestSchemaVersion;
  out["manifest_id"] = manifestID;
  out["artifact_release_id"] = artifactReleaseID;
  out["runner_build_sha256"] = runnerBuildSHA256;
  out["manifest_signed_payload_sha256"] = manifestSignedPayloadSHA256;
  out["runtime_artifact_sha256"] = runtimeArtifactSHA256;
  out["runtime_profile_id"] = runtimeProfileID;
  out["runtime_profile_revision_sha256"] = runtimeProfileRevisionSHA256;
  out["input_contract_id"] = inputContractID;
  out["input_schema_sha256"] = inputSchemaSHA256;
  out["output_contract_id"] = outputContractID;
  out["output_schema_sha256"] = outputSchemaSHA256;
  out["operation_id"] = operationID;
  out["implementation_id"] = implementationID;
  out["verifier_id"] = verifierID;
  out["verification_receipt_id"] = verificationReceiptID;
  out["verification_receipt_sha256"] = verificationReceiptSHA256;
  out["verified_at_ms"] = verifiedAtMs;
  return out;
}

PortableRunnerIPCArtifactAttestation PortableRunnerIPCArtifactAttestation::fromJson(const Json& o) {
  json::asObject(o, "");
  PortableRunnerIPCArtifactAttestation out;
  out.schemaVersion = json::requireString(o, "schema_version");
  out.manifestSchemaVersion = json::requireString(o, "manifest_schema_version");
  out.manifestID = json::requireString(o, "manifest_id");
  out.artifactReleaseID = json::requireString(o, "artifact_release_id");
  out.runnerBuildSHA256 = json::requireString(o, "runner_build_sha256");
  out.manifestSignedPayloadSHA256 = json::requireString(o, "manifest_signed_payload_sha256");
  out.runtimeArtifactSHA256 = json::requireString(o, "runtime_artifact_sha256");
  out.runtimeProfileID = json::requireString(o, "runtime_profile_id");
  out.runtimeProfileRevisionSHA256 = json::requireString(o, "runtime_profile_revision_sha256");
  out.inputContractID = json::requireString(o, "input_contract_id");
  out.inputSchemaSHA256 = json::requireString(o, "input_schema_sha256");
  out.outputContractID = json::requireString(o, "output_contract_id");
  out.outputSchemaSHA256 = json::requireString(o, "output_schema_sha256");
  out.operationID = json::requireString(o, "operation_id");
  out.implementationID = json::requireString(o, "implementation_id");
  out.verifierID = json::requireString(o, "verifier_id");
  out.verificationReceiptID = json::requireString(o, "verification_receipt_id");
  out.verificationReceiptSHA256 = json::requireString(o, "verification_receipt_sha256");
  out.verifiedAtMs = json::requireInt<std::int64_t>(o, "verified_at_ms");
  return out;
}

bool operator==(const PortableRunnerIPCArtifactAttestation& a, const PortableRunnerIPCArtifactAttestation& b) {
  return runner_ipc::recordsEqual(a, b);
}

}  // namespace tolvane
