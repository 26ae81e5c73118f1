// Public description of one sealed (encrypted) artifact, produced by the
// compute service and carried unchanged inside a runner result.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/record_mapping.h"
#include "platform/json/strict_json.h"

namespace tolvane {

struct SealedArtifactDescriptor {
  std::string algorithm;
  std::string artifactIDB64;
  std::string noncePrefixB64;
  std::string ciphertextSHA256;
  std::int64_t ciphertextBytes = 0;
  std::int64_t chunkBytes = 0;

  json::Json toJson() const;
  static SealedArtifactDescriptor fromJson(const json::Json& object);
  // The exact keys of the encoded descriptor.
  static const record_mapping::KeySet& keys();

  static constexpr char kAlgorithm[] = "aes-256-gcm-chunked-v1";
  // Throws SealedExecutionManifestContractError(invalidArtifact) unless every
  // field holds a value the chunked format allows.
  void validate() const;

  friend bool operator==(const SealedArtifactDescriptor&, const SealedArtifactDescriptor&) = default;
};

}  // namespace tolvane
