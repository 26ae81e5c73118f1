// The messages with which a host starts one run of an out-of-process runner
// (the start envelope) and then steers it (control envelopes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/Security/runner_ipc_negotiation.h"
#include "platform/json/strict_json.h"

namespace tolvane {

// The two requests are independent: the validator keeps a flag for each, and a run can have both
// set.
enum class PortableRunnerIPCControlAction { cancel, drain };
std::string_view toWire(PortableRunnerIPCControlAction action) noexcept;
// Matches the wire name exactly, including case; other text, the empty string included, gives an
// empty optional.
std::optional<PortableRunnerIPCControlAction> controlActionFromWire(std::string_view text) noexcept;

// Travels in the start envelope and again in each control envelope, which lets the validator
// refuse a control meant for another run.
struct PortableRunnerIPCRunIdentity {
  std::string requestID;
  std::string taskID;
  // No range is enforced on decoding: -4 is read back as -4. Text, or a number beyond 64 bits such
  // as 1e19, is an error.
  std::int64_t attempt = 0;
  std::string runID;
  std::string idempotencyKey;
  std::string operationID;
  std::string implementationID;
  std::string runnerContractID;
  std::string runnerContractVersion;

  // A tuple of const references to the members, not copies, so it must not outlive the record. A
  // new member has to be added here as well as to the JSON mapping.
  auto fields() const {
    return std::tie(requestID, taskID, attempt, runID, idempotencyKey, operationID, implementationID, runnerContractID,
                    runnerContractVersion);
  }
  json::Json toJson() const;
  static PortableRunnerIPCRunIdentity fromJson(const json::Json& object);
  friend bool operator==(const PortableRunnerIPCRunIdentity& a, const PortableRunnerIPCRunIdentity& b);
};

// Describes the payload by contract, digest and size; the payload itself is not held here.
struct PortableRunnerIPCPayloadDescriptor {
  std::string transport;
  std::string contractID;
  std::string contractVersion;
  std::string schemaSHA256;
  std::string payloadSHA256;
  // Signed, so a negative size can be represented and then refused by the validator.
  std::int64_t payloadBytes = 0;

  auto fields() const { return std::tie(transport, contractID, contractVersion, schemaSHA256, payloadSHA256, payloadBytes); }
  json::Json toJson() const;
  static PortableRunnerIPCPayloadDescriptor fromJson(const json::Json& object);
  friend bool operator==(const PortableRunnerIPCPayloadDescriptor& a, const PortableRunnerIPCPayloadDescriptor& b);
};

// Has to match the output contract and schema of the artifact attestation in the same start
// envelope; the validator's constructor checks this.
struct PortableRunnerIPCResultContract {
  std::string contractID;
  std::string contractVersion;
  std::string schemaSHA256;

  auto fields() const { return std::tie(contractID, contractVersion, schemaSHA256); }
  json::Json toJson() const;
  static PortableRunnerIPCResultContract fromJson(const json::Json& object);
  friend bool operator==(const PortableRunnerIPCResultContract& a, const PortableRunnerIPCResultContract& b);
};

// Several ids appear in more than one nested record. Decoding accepts contradictions between them,
// so a decoded envelope is only known to be consistent once a lifecycle validator has been built
// from it.
struct PortableRunnerIPCStartEnvelope {
  std::string schemaVersion;
  std::string messageType;
  std::string offeringEffect;
  PortableRunnerIPCRunIdentity identity;
  PortableRunnerIPCNegotiatedContract negotiation;
  PortableRunnerIPCArtifactAttestation artifactAttestation;
  PortableRunnerIPCPayloadDescriptor payload;
  PortableRunnerIPCResultContract resultContract;
  std::int64_t issuedAtMs = 0;
  // Has to lie after issuedAtMs by no more than the negotiated runtime. With a limit of 60000,
  // issue + 60000 passes and issue + 60001 does not. The zero defaults fail too, as both times are
  // then equal.
  std::int64_t deadlineMs = 0;

  auto fields() const {
    return std::tie(schemaVersion, messageType, offeringEffect, identity, negotiation, artifactAttestation, payload,
                    resultContract, issuedAtMs, deadlineMs);
  }
  json::Json toJson() const;
  // Reads fields in table order, nested records depth first; the first
  // missing or malformed one fails the whole envelope.
  static PortableRunnerIPCStartEnvelope fromJson(const json::Json& object);
  friend bool operator==(const PortableRunnerIPCStartEnvelope& a, const PortableRunnerIPCStartEnvelope& b);
};

struct PortableRunnerIPCControlEnvelope {
  std::string schemaVersion;
  std::string messageType;
  PortableRunnerIPCRunIdentity identity;
  // Has to rise from control to control, in a numbering separate from that of events.
  std::int64_t controlSequence = 0;
  // The default matters only for records built in code: decoding requires the key, so an absent
  // action fails and never turns into cancel.
  PortableRunnerIPCControlAction action = PortableRunnerIPCControlAction::cancel;
  std::string reasonCode;
  std::int64_t issuedAtMs = 0;
  std::int64_t deadlineMs = 0;

  auto fields() const {
    return std::tie(schemaVersion, messageType, identity, controlSequence, action, reasonCode, issuedAtMs, deadlineMs);
  }
  json::Json toJson() const;
  static PortableRunnerIPCControlEnvelope fromJson(const json::Json& object);
  friend bool operator==(const PortableRunnerIPCControlEnvelope& a, const PortableRunnerIPCControlEnvelope& b);
};

}  // namespace tolvane
