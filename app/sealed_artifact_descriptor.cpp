#include "app/sealed_artifact_descriptor.h"

namespace tolvane {

json::Json SealedArtifactDescriptor::toJson() const {
  json::Json out = json::Json::object();
  out["algorithm"] = algorithm;
  out["artifact_id_b64"] = artifactIDB64;
  out["nonce_prefix_b64"] = noncePrefixB64;
  out["ciphertext_sha256"] = ciphertextSHA256;
  out["ciphertext_bytes"] = ciphertextBytes;
  out["chunk_bytes"] = chunkBytes;
  return out;
}

SealedArtifactDescriptor SealedArtifactDescriptor::fromJson(const json::Json& o) {
  SealedArtifactDescriptor out;
  out.algorithm = json::requireString(o, "algorithm");
  out.artifactIDB64 = json::requireString(o, "artifact_id_b64");
  out.noncePrefixB64 = json::requireString(o, "nonce_prefix_b64");
  out.ciphertextSHA256 = json::requireString(o, "ciphertext_sha256");
  out.ciphertextBytes = json::requireInt<std::int64_t>(o, "ciphertext_bytes");
  out.chunkBytes = json::requireInt<std::int64_t>(o, "chunk_bytes");
  return out;
}

}  // namespace tolvane
