/*
 * Converts the run identity, payload descriptor, result contract and both envelopes to and from
 * JSON, and compares them. One mapping lambda per record lists its keys and members; encode and
 * decode are handed the same lambda, so both directions use the same names in the same order.
 * Decoding checks presence and type only, while ranges and agreement between records are left to
 * the lifecycle validator.
 */
#include "app/Security/runner_ipc_messages.h"

#include "app/Security/runner_ipc_text.h"
#include "platform/json/record_mapping.h"
#include "app/wire_names.h"

namespace tolvane {

using json::Json;

namespace {
// One table serves both directions. A new action needs a row here and a larger array size, as a
// third row does not compile with size 2. Matching is exact: "Cancel" and "DRAIN" are refused.
constexpr WireNames kActionNames(std::array<std::pair<PortableRunnerIPCControlAction, std::string_view>, 2>{{
    {PortableRunnerIPCControlAction::cancel, "cancel"},
    {PortableRunnerIPCControlAction::drain, "drain"},
}});
}  // namespace

std::string_view toWire(PortableRunnerIPCControlAction action) noexcept { return kActionNames.toWire(action); }
// Gives an empty optional for text without a row, which the control mapping turns into a decoding
// error at "action".
std::optional<PortableRunnerIPCControlAction> controlActionFromWire(std::string_view text) noexcept {
  return kActionNames.fromWire(text);
}

namespace {
// Both parameters are generic, so the same body reads from a const record when encoding and writes
// to a mutable one when decoding. The order of the calls is the key order of the output and also
// decides which of several bad fields is reported, so moving a line changes both.
constexpr auto mapRunIdentity = [](auto& io, auto& r) {
  io.required("request_id", r.requestID);
  io.required("task_id", r.taskID);
  io.required("attempt", r.attempt);
  io.required("run_id", r.runID);
  io.required("idempotency_key", r.idempotencyKey);
  io.required("operation_id", r.operationID);
  io.required("implementation_id", r.implementationID);
  io.required("runner_contract_id", r.runnerContractID);
  io.required("runner_contract_version", r.runnerContractVersion);
};

constexpr auto mapPayloadDescriptor = [](auto& io, auto& r) {
  io.required("transport", r.transport);
  io.required("contract_id", r.contractID);
  io.required("contract_version", r.contractVersion);
  io.required("schema_sha256", r.schemaSHA256);
  io.required("payload_sha256", r.payloadSHA256);
  // Taken as it comes: -1 decodes, and the lifecycle validator later refuses it as
  // payloadTooLarge.
  io.required("payload_bytes", r.payloadBytes);
};

// Uses the same key names as the payload descriptor, but describes the output side, so the
// validator holds it against the attestation's output contract and schema.
constexpr auto mapResultContract = [](auto& io, auto& r) {
  io.required("contract_id", r.contractID);
  io.required("contract_version", r.contractVersion);
  io.required("schema_sha256", r.schemaSHA256);
};

constexpr auto mapStartEnvelope = [](auto& io, auto& r) {
  io.required("schema_version", r.schemaVersion);
  io.required("message_type", r.messageType);
  io.required("offering_effect", r.offeringEffect);
  // A failure inside a nested record is reported with its full path and ahead of later keys: with
  // run_id and deadline_ms both absent, the error names identity.run_id.
  io.required("identity", r.identity);
  io.required("negotiation", r.negotiation);
  io.required("artifact_attestation", r.artifactAttestation);
  io.required("payload", r.payload);
  io.required("result_contract", r.resultContract);
  io.required("issued_at_ms", r.issuedAtMs);
  io.required("deadline_ms", r.deadlineMs);
};

constexpr auto mapControlEnvelope = [](auto& io, auto& r) {
  io.required("schema_version", r.schemaVersion);
  io.required("message_type", r.messageType);
  io.required("identity", r.identity);
  io.required("control_sequence", r.controlSequence);
  // The enum needs the parser passed along, as its wire form is a name and not a number.
  io.required("action", r.action, record_mapping::wireText(controlActionFromWire));
  // An empty reason is accepted; null is refused.
  io.required("reason_code", r.reasonCode);
  io.required("issued_at_ms", r.issuedAtMs);
  io.required("deadline_ms", r.deadlineMs);
};
}  // namespace

Json PortableRunnerIPCRunIdentity::toJson() const { return record_mapping::encode(*this, mapRunIdentity); }

PortableRunnerIPCRunIdentity PortableRunnerIPCRunIdentity::fromJson(const Json& object) {
  // The record type is spelled out because neither the JSON value nor the generic lambda lets it
  // be deduced.
  return record_mapping::decode<PortableRunnerIPCRunIdentity>(object, mapRunIdentity);
}

// Text is compared by Unicode canonical equivalence and not byte by byte, so two spellings of an
// accented letter are equal. A hash or an ordering over the raw bytes would disagree with this
// operator.
bool operator==(const PortableRunnerIPCRunIdentity& a, const PortableRunnerIPCRunIdentity& b) {
  return runner_ipc::recordsEqual(a, b);
}

Json PortableRunnerIPCPayloadDescriptor::toJson() const { return record_mapping::encode(*this, mapPayloadDescriptor); }

PortableRunnerIPCPayloadDescriptor PortableRunnerIPCPayloadDescriptor::fromJson(const Json& object) {
  return record_mapping::decode<PortableRunnerIPCPayloadDescriptor>(object, mapPayloadDescriptor);
}

bool operator==(const PortableRunnerIPCPayloadDescriptor& a, const PortableRunnerIPCPayloadDescriptor& b) {
  return runner_ipc::recordsEqual(a, b);
}

Json PortableRunnerIPCResultContract::toJson() const { return record_mapping::encode(*this, mapResultContract); }

PortableRunnerIPCResultContract PortableRunnerIPCResultContract::fromJson(const Json& object) {
  return record_mapping::decode<PortableRunnerIPCResultContract>(object, mapResultContract);
}

bool operator==(const PortableRunnerIPCResultContract& a, const PortableRunnerIPCResultContract& b) {
  return runner_ipc::recordsEqual(a, b);
}

Json PortableRunnerIPCStartEnvelope::toJson() const { return record_mapping::encode(*this, mapStartEnvelope); }

PortableRunnerIPCStartEnvelope PortableRunnerIPCStartEnvelope::fromJson(const Json& object) {
  return record_mapping::decode<PortableRunnerIPCStartEnvelope>(object, mapStartEnvelope);
}

// A difference in a nested record makes the envelopes unequal, which the round-trip tests rely on.
bool operator==(const PortableRunnerIPCStartEnvelope& a, const PortableRunnerIPCStartEnvelope& b) {
  return runner_ipc::recordsEqual(a, b);
}

Json PortableRunnerIPCControlEnvelope::toJson() const { return record_mapping::encode(*this, mapControlEnvelope); }

PortableRunnerIPCControlEnvelope PortableRunnerIPCControlEnvelope::fromJson(const Json& object) {
  return record_mapping::decode<PortableRunnerIPCControlEnvelope>(object, mapControlEnvelope);
}

bool operator==(const PortableRunnerIPCControlEnvelope& a, const PortableRunnerIPCControlEnvelope& b) {
  return runner_ipc::recordsEqual(a, b);
}

}  // namespace tolvane
