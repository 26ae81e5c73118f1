#include "app/Security/runner_ipc_messages.h"

#include "app/Security/runner_ipc_text.h"
#include "app/record_json.h"
#include "app/wire_names.h"

namespace tolvane {

using json::Json;

namespace {
constexpr WireNames kActionNames(std::array<std::pair<PortableRunnerIPCControlAction, std::string_view>, 2>{{
    {PortableRunnerIPCControlAction::cancel, "cancel"},
    {PortableRunnerIPCControlAction::drain, "drain"},
}});
}  // namespace

std::string_view toWire(PortableRunnerIPCControlAction action) noexcept { return kActionNames.toWire(action); }
std::optional<PortableRunnerIPCControlAction> controlActionFromWire(std::string_view text) noexcept {
  return kActionNames.fromWire(text);
}

Json PortableRunnerIPCRunIdentity::toJson() const {
  Json out = Json::object();
  out["request_id"] = requestID;
  out["task_id"] = taskID;
  out["attempt"] = attempt;
  out["run_id"] = runID;
  out["idempotency_key"] = idempotencyKey;
  out["operation_id"] = operationID;
  out["implementation_id"] = implementationID;
  out["runner_contract_id"] = runnerContractID;
  out["runner_contract_version"] = runnerContractVersion;
  return out;
}

PortableRunnerIPCRunIdentity PortableRunnerIPCRunIdentity::fromJson(const Json& o) {
  PortableRunnerIPCRunIdentity out;
  out.requestID = json::requireString(o, "request_id");
  out.taskID = json::requireString(o, "task_id");
  out.attempt = json::requireInt<std::int64_t>(o, "attempt");
  out.runID = json::requireString(o, "run_id");
  out.idempotencyKey = json::requireString(o, "idempotency_key");
  out.operationID = json::requireString(o, "operation_id");
  out.implementationID = json::requireString(o, "implementation_id");
  out.runnerContractID = json::requireString(o, "runner_contract_id");
  out.runnerContractVersion = json::requireString(o, "runner_contract_version");
  return out;
}

bool operator==(const PortableRunnerIPCRunIdentity& a, const PortableRunnerIPCRunIdentity& b) {
  return runner_ipc::recordsEqual(a, b);
}

Json PortableRunnerIPCPayloadDescriptor::toJson() const {
  Json out = Json::object();
  out["transport"] = transport;
  out["contract_id"] = contractID;
  out["contract_version"] = contractVersion;
  out["schema_sha256"] = schemaSHA256;
  out["payload_sha256"] = payloadSHA256;
  out["payload_bytes"] = payloadBytes;
  return out;
}

PortableRunnerIPCPayloadDescriptor PortableRunnerIPCPayloadDescriptor::fromJson(const Json& o) {
  PortableRunnerIPCPayloadDescriptor out;
  out.transport = json::requireString(o, "transport");
  out.contractID = json::requireString(o, "contract_id");
  out.contractVersion = json::requireString(o, "contract_version");
  out.schemaSHA256 = json::requireString(o, "schema_sha256");
  out.payloadSHA256 = json::requireString(o, "payload_sha256");
  out.payloadBytes = json::requireInt<std::int64_t>(o, "payload_bytes");
  return out;
}

bool operator==(const PortableRunnerIPCPayloadDescriptor& a, const PortableRunnerIPCPayloadDescriptor& b) {
  return runner_ipc::recordsEqual(a, b);
}

Json PortableRunnerIPCResultContract::toJson() const {
  Json out = Json::object();
  out["contract_id"] = contractID;
  out["contract_version"] = contractVersion;
  out["schema_sha256"] = schemaSHA256;
  return out;
}

PortableRunnerIPCResultContract PortableRunnerIPCResultContract::fromJson(const Json& o) {
  PortableRunnerIPCResultContract out;
  out.contractID = json::requireString(o, "contract_id");
  out.contractVersion = json::requireString(o, "contract_version");
  out.schemaSHA256 = json::requireString(o, "schema_sha256");
  return out;
}

bool operator==(const PortableRunnerIPCResultContract& a, const PortableRunnerIPCResultContract& b) {
  return runner_ipc::recordsEqual(a, b);
}

Json PortableRunnerIPCStartEnvelope::toJson() const {
  Json out = Json::object();
  out["schema_version"] = schemaVersion;
  out["message_type"] = messageType;
  out["offering_effect"] = offeringEffect;
  out["identity"] = identity.toJson();
  out["negotiation"] = negotiation.toJson();
  out["artifact_attestation"] = artifactAttestation.toJson();
  out["payload"] = payload.toJson();
  out["result_contract"] = resultContract.toJson();
  out["issued_at_ms"] = issuedAtMs;
  out["deadline_ms"] = deadlineMs;
  return out;
}

PortableRunnerIPCStartEnvelope PortableRunnerIPCStartEnvelope::fromJson(const Json& o) {
  json::asObject(o, "");
  PortableRunnerIPCStartEnvelope out;
  out.schemaVersion = json::requireString(o, "schema_version");
  out.messageType = json::requireString(o, "message_type");
  out.offeringEffect = json::requireString(o, "offering_effect");
  out.identity = record_json::requireRecord(o, "identity", PortableRunnerIPCRunIdentity::fromJson);
  out.negotiation = record_json::requireRecord(o, "negotiation", PortableRunnerIPCNegotiatedContract::fromJson);
  out.artifactAttestation =
      record_json::requireRecord(o, "artifact_attestation", PortableRunnerIPCArtifactAttestation::fromJson);
  out.payload = record_json::requireRecord(o, "payload", PortableRunnerIPCPayloadDescriptor::fromJson);
  out.resultContract = record_json::requireRecord(o, "result_contract", PortableRunnerIPCResultContract::fromJson);
  out.issuedAtMs = json::requireInt<std::int64_t>(o, "issued_at_ms");
  out.deadlineMs = json::requireInt<std::int64_t>(o, "deadline_ms");
  return out;
}

bool operator==(const PortableRunnerIPCStartEnvelope& a, const PortableRunnerIPCStartEnvelope& b) {
  return runner_ipc::recordsEqual(a, b);
}

Json PortableRunnerIPCControlEnvelope::toJson() const {
  Json out = Json::object();
  out["schema_version"] = schemaVersion;
  out["message_type"] = messageType;
  out["identity"] = identity.toJson();
  out["control_sequence"] = controlSequence;
  out["action"] = toWire(action);
  out["reason_code"] = reasonCode;
  out["issued_at_ms"] = issuedAtMs;
  out["deadline_ms"] = deadlineMs;
  return out;
}

PortableRunnerIPCControlEnvelope PortableRunnerIPCControlEnvelope::fromJson(const Json& o) {
  json::asObject(o, "");
  PortableRunnerIPCControlEnvelope out;
  out.schemaVersion = json::requireString(o, "schema_version");
  out.messageType = json::requireString(o, "message_type");
  out.identity = record_json::requireRecord(o, "identity", PortableRunnerIPCRunIdentity::fromJson);
  out.controlSequence = json::requireInt<std::int64_t>(o, "control_sequence");
  out.action = record_json::requireEnum<PortableRunnerIPCControlAction>(o, "action", controlActionFromWire);
  out.reasonCode = json::requireString(o, "reason_code");
  out.issuedAtMs = json::requireInt<std::int64_t>(o, "issued_at_ms");
  out.deadlineMs = json::requireInt<std::int64_t>(o, "deadline_ms");
  return out;
}

bool operator==(const PortableRunnerIPCControlEnvelope& a, const PortableRunnerIPCControlEnvelope& b) {
  return runner_ipc::recordsEqual(a, b);
}

}  // namespace tolvane
