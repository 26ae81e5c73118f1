/*
 * Maps the negotiated contract, with its capabilities and limits, and the artifact attestation to
 * and from JSON. As with the envelopes that embed them, one lambda per record drives both encoding
 * and decoding, so keys cannot drift apart between the two. The values are not judged here; the
 * lifecycle validator later applies the limits and compares the attestation with the rest of the
 * start envelope.
 */
#include "app/Security/runner_ipc_negotiation.h"

#include "app/Security/runner_ipc_text.h"
#include "platform/json/record_mapping.h"

namespace tolvane {

using json::Json;

namespace {
// Both keys are needed in each list entry. An entry without a version fails the whole contract,
// with a path such as negotiation.capabilities[1].version.
constexpr auto mapCapability = [](auto& io, auto& r) {
  io.required("id", r.id);
  io.required("version", r.version);
};

// Every limit has to be present, so there is no notion of an unlimited value by omission. Zero and
// negative numbers decode unchanged, for instance max_events 0 or max_log_events -2.
constexpr auto mapLimits = [](auto& io, auto& r) {
  io.required("max_envelope_bytes", r.maxEnvelopeBytes);
  io.required("max_payload_bytes", r.maxPayloadBytes);
  io.required("max_result_bytes", r.maxResultBytes);
  io.required("max_event_bytes", r.maxEventBytes);
  // A budget for the whole run next to the limit for one event: with 4096 per event and 16384 in
  // total, four full events use it up.
  io.required("max_total_event_bytes", r.maxTotalEventBytes);
  io.required("max_events", r.maxEvents);
  // Log events also count towards max_events. With 8 and 3, a run that has sent 3 log lines has
  // room for 5 other events.
  io.required("max_log_events", r.maxLogEvents);
  io.required("max_log_bytes", r.maxLogBytes);
  io.required("max_runtime_ms", r.maxRuntimeMs);
};

constexpr auto mapNegotiatedContract = [](auto& io, auto& r) {
  io.required("schema_version", r.schemaVersion);
  io.required("negotiation_id", r.negotiationID);
  io.required("advertisement_id", r.advertisementID);
  io.required("runner_id", r.runnerID);
  // The attestation repeats this digest under the same key, and the validator refuses a start
  // envelope in which the two differ.
  io.required("runner_build_sha256", r.runnerBuildSHA256);
  io.required("protocol_version", r.protocolVersion);
  // The array order is kept and matters for equality. Null or an absent key is an error, an empty
  // array is not.
  io.required("capabilities", r.capabilities);
  io.required("limits", r.limits);
};

// Ties a runner build to the contracts, operation and implementation it was verified for. The
// validator compares those values with the other records of the start envelope, so they have to be
// carried over unchanged.
constexpr auto mapArtifactAttestation = [](auto& io, auto& r) {
  io.required("schema_version", r.schemaVersion);
  io.required("manifest_schema_version", r.manifestSchemaVersion);
  io.required("manifest_id", r.manifestID);
  io.required("artifact_release_id", r.artifactReleaseID);
  io.required("runner_build_sha256", r.runnerBuildSHA256);
  io.required("manifest_signed_payload_sha256", r.manifestSignedPayloadSHA256);
  io.required("runtime_artifact_sha256", r.runtimeArtifactSHA256);
  io.required("runtime_profile_id", r.runtimeProfileID);
  io.required("runtime_profile_revision_sha256", r.runtimeProfileRevisionSHA256);
  // The input pair is held against the payload descriptor, the output pair below against the
  // result contract.
  io.required("input_contract_id", r.inputContractID);
  io.required("input_schema_sha256", r.inputSchemaSHA256);
  io.required("output_contract_id", r.outputContractID);
  io.required("output_schema_sha256", r.outputSchemaSHA256);
  // Compared with the run identity by canonical equivalence, so two encodings of the same accented
  // id agree.
  io.required("operation_id", r.operationID);
  io.required("implementation_id", r.implementationID);
  io.required("verifier_id", r.verifierID);
  io.required("verification_receipt_id", r.verificationReceiptID);
  io.required("verification_receipt_sha256", r.verificationReceiptSHA256);
  // Has to be a whole number: 1.5 is refused and not rounded.
  io.required("verified_at_ms", r.verifiedAtMs);
};
}  // namespace

Json PortableRunnerIPCCapability::toJson() const { return record_mapping::encode(*this, mapCapability); }

PortableRunnerIPCCapability PortableRunnerIPCCapability::fromJson(const Json& object) {
  return record_mapping::decode<PortableRunnerIPCCapability>(object, mapCapability);
}

bool operator==(const PortableRunnerIPCCapability& a, const PortableRunnerIPCCapability& b) {
  return runner_ipc::recordsEqual(a, b);
}

Json PortableRunnerIPCLimits::toJson() const { return record_mapping::encode(*this, mapLimits); }

// Fails at the first limit that is absent or malformed, in the order of the mapping, and gives no
// partly filled record.
PortableRunnerIPCLimits PortableRunnerIPCLimits::fromJson(const Json& object) {
  return record_mapping::decode<PortableRunnerIPCLimits>(object, mapLimits);
}

Json PortableRunnerIPCNegotiatedContract::toJson() const {
  return record_mapping::encode(*this, mapNegotiatedContract);
}

PortableRunnerIPCNegotiatedContract PortableRunnerIPCNegotiatedContract::fromJson(const Json& object) {
  return record_mapping::decode<PortableRunnerIPCNegotiatedContract>(object, mapNegotiatedContract);
}

// Includes the limits and the order of capabilities, so raising max_events by 1 or swapping two
// entries makes contracts unequal.
bool operator==(const PortableRunnerIPCNegotiatedContract& a, const PortableRunnerIPCNegotiatedContract& b) {
  return runner_ipc::recordsEqual(a, b);
}

Json PortableRunnerIPCArtifactAttestation::toJson() const {
  return record_mapping::encode(*this, mapArtifactAttestation);
}

PortableRunnerIPCArtifactAttestation PortableRunnerIPCArtifactAttestation::fromJson(const Json& object) {
  return record_mapping::decode<PortableRunnerIPCArtifactAttestation>(object, mapArtifactAttestation);
}

// Compares content only; equality says nothing about whether the attestation fits a given start
// envelope.
bool operator==(const PortableRunnerIPCArtifactAttestation& a, const PortableRunnerIPCArtifactAttestation& b) {
  return runner_ipc::recordsEqual(a, b);
}

}  // namespace tolvane
