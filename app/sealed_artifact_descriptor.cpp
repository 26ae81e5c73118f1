#include "app/sealed_artifact_descriptor.h"

#include "app/lower_hex.h"
#include "app/sealed_execution_manifest_contract_error.h"
#include "platform/json/base64.h"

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


SealedExecutionManifestContractError::SealedExecutionManifestContractError(Kind kind)
    : std::runtime_error(kind == Kind::invalidManifest   ? "invalidManifest"
                         : kind == Kind::invalidArtifact ? "invalidArtifact"
                                                         : "invalidOutput"),
      kind_(kind) {}

bool isSealedIdentifier(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

bool decodesTo(const std::string& text, std::size_t bytes) {
  if (text.empty()) return false;
  auto decoded = json::base64UrlDecode(text);
  return decoded && decoded->size() == bytes;
}

}  // namespace

void SealedArtifactDescriptor::validate() const {
  const bool valid = algorithm == kAlgorithm && decodesTo(artifactIDB64, 16) && decodesTo(noncePrefixB64, 8) &&
                     isLowerHex(ciphertextSHA256, 64) && ciphertextBytes >= 16 &&
                     ciphertextBytes <= 21'474'836'480LL && chunkBytes >= 4096 && chunkBytes <= 16'777'216;
  if (!valid) throw SealedExecutionManifestContractError(SealedExecutionManifestContractError::Kind::invalidArtifact);
}

}  // namespace tolvane
