/*
 * Converts a sealed artifact's description to and from JSON and checks it against the limits of
 * the chunked format. One field mapping serves encoding, decoding and the key set, so the three
 * cannot drift apart. Decoding does not apply the format's limits; a caller that needs them calls
 * validate() afterwards.
 */
#include "app/sealed_artifact_descriptor.h"

#include "app/lower_hex.h"
#include "platform/json/record_mapping.h"
#include "app/sealed_execution_manifest_contract_error.h"
#include "platform/json/base64.h"

namespace tolvane {

namespace {
// Generic in both parameters because the same lines run with an encoder, a decoder or a key
// collector. A key renamed here changes the wire format in both directions.
constexpr auto mapDescriptor = [](auto& io, auto& r) {
  io.required("algorithm", r.algorithm);
  io.required("artifact_id_b64", r.artifactIDB64);
  io.required("nonce_prefix_b64", r.noncePrefixB64);
  io.required("ciphertext_sha256", r.ciphertextSHA256);
  io.required("ciphertext_bytes", r.ciphertextBytes);
  io.required("chunk_bytes", r.chunkBytes);
};
}  // namespace

json::Json SealedArtifactDescriptor::toJson() const { return record_mapping::encode(*this, mapDescriptor); }
SealedArtifactDescriptor SealedArtifactDescriptor::fromJson(const json::Json& o) {
  return record_mapping::decode<SealedArtifactDescriptor>(o, mapDescriptor);
}
const record_mapping::KeySet& SealedArtifactDescriptor::keys() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const record_mapping::KeySet keys = record_mapping::keysOf<SealedArtifactDescriptor>(mapDescriptor);
  return keys;
}

namespace {

// Compares the decoded length, not the text length: 16 bytes take 22 base64url characters without
// padding. Text that does not decode gives false.
bool decodesTo(const std::string& text, std::size_t bytes) {
  if (text.empty()) return false;
  auto decoded = json::base64UrlDecode(text);
  return decoded && decoded->size() == bytes;
}

}  // namespace

void SealedArtifactDescriptor::validate() const {
  // Both ends of each range are allowed: ciphertext up to 20 GiB, chunks from 4 KiB to 16 MiB.
  const bool valid = algorithm == kAlgorithm && decodesTo(artifactIDB64, 16) && decodesTo(noncePrefixB64, 8) &&
                     isLowerHex(ciphertextSHA256, 64) && ciphertextBytes >= 16 &&
                     ciphertextBytes <= 21'474'836'480LL && chunkBytes >= 4096 && chunkBytes <= 16'777'216;
  if (!valid) throw SealedExecutionManifestContractError(SealedExecutionManifestContractError::Kind::invalidArtifact);
}

}  // namespace tolvane
