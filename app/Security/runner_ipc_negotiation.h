// The contract negotiated with a portable runner (its capabilities and the
// limits of one run) and the attestation of the runner artifact, both carried
// in the start envelope. The app and the compute service share them.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json/strict_json.h"

namespace tolvane {

// One named capability in a contract. The fixture lists two of them, {"streaming", "1"} and
// {"cancel", "2"}, so name and version are both texts and the version is not a number to do
// arithmetic on.
struct PortableRunnerIPCCapability {
  std::string id;
  std::string version;

  // Returns references into this record, not copies, so the tuple must not outlive the object.
  // recordsEqual walks these tuples, so a member left out here is ignored by that comparison.
  auto fields() const { return std::tie(id, version); }
  json::Json toJson() const;
  static PortableRunnerIPCCapability fromJson(const json::Json& object);
  friend bool operator==(const PortableRunnerIPCCapability& a, const PortableRunnerIPCCapability& b);
};

// Nine plain integers that start at zero. The test fixture fills them by position, so swapping or
// inserting a member still compiles but shifts the values: its last number, 60000, must land in
// maxRuntimeMs.
struct PortableRunnerIPCLimits {
  std::int64_t maxEnvelopeBytes = 0;
  std::int64_t maxPayloadBytes = 0;
  std::int64_t maxResultBytes = 0;
  std::int64_t maxEventBytes = 0;
  std::int64_t maxTotalEventBytes = 0;
  std::int64_t maxEvents = 0;
  std::int64_t maxLogEvents = 0;
  std::int64_t maxLogBytes = 0;
  std::int64_t maxRuntimeMs = 0;

  json::Json toJson() const;
  static PortableRunnerIPCLimits fromJson(const json::Json& object);
  // A memberwise comparison is enough because every member is an integer and there is no text to
  // normalise.
  friend bool operator==(const PortableRunnerIPCLimits&, const PortableRunnerIPCLimits&) = default;
};

struct PortableRunnerIPCNegotiatedContract {
  std::string schemaVersion;
  std::string negotiationID;
  std::string advertisementID;
  std::string runnerID;
  std::string runnerBuildSHA256;
  std::string protocolVersion;
  std::vector<PortableRunnerIPCCapability> capabilities;  // order matters
  PortableRunnerIPCLimits limits;

  // The capability vector and the limits go in as whole fields, and fieldEqual compares them with
  // their own ==. The vector compares element by element, so {streaming, cancel} differs from
  // {cancel, streaming}.
  auto fields() const {
    return std::tie(schemaVersion, negotiationID, advertisementID, runnerID, runnerBuildSHA256, protocolVersion,
                    capabilities, limits);
  }
  json::Json toJson() const;
  static PortableRunnerIPCNegotiatedContract fromJson(const json::Json& object);
  friend bool operator==(const PortableRunnerIPCNegotiatedContract& a, const PortableRunnerIPCNegotiatedContract& b);
};

// Eighteen texts and one time, all filled by position in the fixture. Swapping two neighbouring
// texts still compiles, so the declaration order has to stay in step with such initialisers.
struct PortableRunnerIPCArtifactAttestation {
  std::string schemaVersion;
  std::string manifestSchemaVersion;
  std::string manifestID;
  std::string artifactReleaseID;
  std::string runnerBuildSHA256;
  std::string manifestSignedPayloadSHA256;
  std::string runtimeArtifactSHA256;
  std::string runtimeProfileID;
  std::string runtimeProfileRevisionSHA256;
  std::string inputContractID;
  std::string inputSchemaSHA256;
  std::string outputContractID;
  std::string outputSchemaSHA256;
  std::string operationID;
  std::string implementationID;
  std::string verifierID;
  std::string verificationReceiptID;
  std::string verificationReceiptSHA256;
  std::int64_t verifiedAtMs = 0;

  // Covers all 19 members. A new member must be added here as well, or two records that differ
  // only in it would pass recordsEqual.
  auto fields() const {
    return std::tie(schemaVersion, manifestSchemaVersion, manifestID, artifactReleaseID, runnerBuildSHA256,
                    manifestSignedPayloadSHA256, runtimeArtifactSHA256, runtimeProfileID, runtimeProfileRevisionSHA256,
                    inputContractID, inputSchemaSHA256, outputContractID, outputSchemaSHA256, operationID,
                    implementationID, verifierID, verificationReceiptID, verificationReceiptSHA256, verifiedAtMs);
  }
  json::Json toJson() const;
  static PortableRunnerIPCArtifactAttestation fromJson(const json::Json& object);
  friend bool operator==(const PortableRunnerIPCArtifactAttestation& a, const PortableRunnerIPCArtifactAttestation& b);
};

}  // namespace tolvane
