/*
 * Plays the coordinator's part for tests: it wraps a task key for the executor's public key,
 * encrypts inputs chunk by chunk, opens outputs and signs manifests. A test usually calls
 * encryptInput first, hands the resulting descriptor to manifest, which seals the task key itself,
 * and passes the manifest's JSON to sign. The same task key and task ID have to go through all
 * these steps, because artifact keys are derived from both.
 */
#include "test-support/sealer/test_sealer.h"

#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/hkdf.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/json/base64.h"

namespace tolvane::testing {

using Role = SealedArtifactCryptography::Role;

TestSealer::TestSealer(crypto::P256PublicKey executorKey, std::string recipientKeyID)
    : executorKey_(std::move(executorKey)), recipientKeyID_(std::move(recipientKeyID)), signer_("router-test-sealed") {}

TestSealer::TestSealer(crypto::P256PublicKey executorKey, std::string recipientKeyID, EnvelopeSigner signer)
    : executorKey_(std::move(executorKey)), recipientKeyID_(std::move(recipientKeyID)), signer_(std::move(signer)) {}

// Key agreement with a fresh ephemeral key: the executor reaches the same shared secret from its
// private key and the ephemeral public key in the envelope. The ephemeral private key is not kept,
// so this object cannot reopen what it sealed.
SealedTaskKeyEnvelope TestSealer::sealTaskKey(crypto::ByteView taskDEK, const SealedTaskKeyAADFields& aad) const {
  const crypto::P256PrivateKey ephemeral = crypto::P256PrivateKey::generate();
  const crypto::Bytes shared = ephemeral.sharedSecret(executorKey_);
  const crypto::Bytes salt = crypto::randomBytes(32);
  const crypto::Bytes iv = crypto::randomBytes(12);
  const crypto::Bytes aadBytes = aad.additionalAuthenticatedData();
  // The additional data goes into the key derivation and also into the cipher call below. A
  // changed field therefore gives another key as well as a failed tag.
  crypto::AesGcm cipher(crypto::hkdfSha256(shared, salt, aadBytes, 32));
  SealedTaskKeyEnvelope envelope;
  envelope.algorithm = SealedTaskKeyEnvelope::kAlgorithm;
  // Taken from the additional data and not from recipientKeyID_, so the envelope names the same
  // recipient that the ciphertext is bound to.
  envelope.recipientKeyID = aad.recipientKeyID;
  envelope.ephemeralPublicKeyX963B64 = json::base64UrlEncode(ephemeral.publicKey().x963());
  envelope.hkdfSaltB64 = json::base64UrlEncode(salt);
  envelope.ivB64 = json::base64UrlEncode(iv);
  envelope.ciphertextB64 = json::base64UrlEncode(cipher.sealChunk(iv, taskDEK, aadBytes));
  return envelope;
}

// Seals the plaintext as a row of chunks, each followed by its own tag, and fills the descriptor a
// reader needs to undo it. chunkBytes must be positive: with zero, the offset would not advance
// over a non-empty plaintext.
crypto::Bytes encryptChunked(crypto::ByteView plaintext, crypto::ByteView taskDEK, const std::string& taskID,
                             Role role, std::optional<std::int64_t> attempt, std::int64_t chunkBytes,
                             SealedArtifactDescriptor& descriptor) {
  // Drawn anew per call. The artifact ID gives each artifact its own key under one task key, and
  // the prefix with the chunk index makes up the nonces.
  const crypto::Bytes artifactID = crypto::randomBytes(16);
  const crypto::Bytes prefix = crypto::randomBytes(8);
  const std::string context = SealedArtifactCryptography::artifactContext(taskID, role, attempt);
  crypto::AesGcm cipher(SealedArtifactCryptography::artifactKey(taskDEK, artifactID, context));
  crypto::Bytes out;
  const auto chunk = static_cast<std::size_t>(chunkBytes);
  std::size_t offset = 0;
  std::uint64_t index = 0;
  // The test comes at the end so that an empty plaintext still produces one chunk, sealed as index
  // 0 and last.
  do {
    const std::size_t n = std::min(chunk, plaintext.size() - offset);
    // With 150 bytes and chunks of 64, the sizes are 64, 64 and 22, and only the third is last.
    // 128 bytes give two chunks, with no empty one after them.
    const bool last = offset + n == plaintext.size();
    const crypto::Bytes sealed =
        cipher.sealChunk(SealedArtifactCryptography::chunkNonce(prefix, index), plaintext.subspan(offset, n),
                         SealedArtifactCryptography::chunkAssociatedData(context, index, last));
    out.insert(out.end(), sealed.begin(), sealed.end());
    offset += n;
    ++index;
  } while (offset < plaintext.size());
  descriptor.algorithm = SealedArtifactDescriptor::kAlgorithm;
  descriptor.artifactIDB64 = json::base64UrlEncode(artifactID);
  descriptor.noncePrefixB64 = json::base64UrlEncode(prefix);
  // Hash and length cover the ciphertext with its tags, not the plaintext: the 150 bytes above
  // become 198, with 16 more for each of three chunks.
  descriptor.ciphertextSHA256 = crypto::sha256Hex(out);
  descriptor.ciphertextBytes = static_cast<std::int64_t>(out.size());
  descriptor.chunkBytes = chunkBytes;
  return out;
}

SealedArtifactCryptography::Ciphertext TestSealer::encryptInput(crypto::ByteView plaintext, crypto::ByteView taskDEK,
                                                                const std::string& taskID,
                                                                std::int64_t chunkBytes) const {
  SealedArtifactCryptography::Ciphertext result;
  result.bytes = encryptChunked(plaintext, taskDEK, taskID, Role::input, std::nullopt, chunkBytes, result.descriptor);
  return result;
}

crypto::Bytes TestSealer::decryptOutput(crypto::ByteView ciphertext, const SealedArtifactDescriptor& descriptor,
                                        crypto::ByteView taskDEK, const std::string& taskID,
                                        std::int64_t attempt) const {
  const std::string context = SealedArtifactCryptography::artifactContext(taskID, Role::output, attempt);
  const crypto::Bytes artifactID = SealedTaskKeyEnvelope::decodeBase64URL(descriptor.artifactIDB64, 16);
  const crypto::Bytes prefix = SealedTaskKeyEnvelope::decodeBase64URL(descriptor.noncePrefixB64, 8);
  crypto::AesGcm cipher(SealedArtifactCryptography::artifactKey(taskDEK, artifactID, context));
  // A sealed chunk is its plaintext size plus the 16-byte tag, so chunkBytes of 65,536 means steps
  // of 65,552 here.
  const std::size_t piece = static_cast<std::size_t>(descriptor.chunkBytes) + 16;
  crypto::Bytes out;
  std::size_t offset = 0;
  for (std::uint64_t index = 0; offset < ciphertext.size(); ++index) {
    const std::size_t n = std::min(piece, ciphertext.size() - offset);
    // Worked out from the position, as when sealing. If ciphertext is cut after an earlier whole
    // chunk, that chunk now counts as last, and its associated data no longer matches what it was
    // sealed with.
    const bool last = offset + n == ciphertext.size();
    const crypto::Bytes plain = cipher.openChunk(SealedArtifactCryptography::chunkNonce(prefix, index),
                                                 ciphertext.subspan(offset, n),
                                                 SealedArtifactCryptography::chunkAssociatedData(context, index, last));
    out.insert(out.end(), plain.begin(), plain.end());
    offset += n;
  }
  return out;
}

SealedExecutionManifest TestSealer::manifest(const std::string& taskID, const std::string& workloadID,
                                             crypto::ByteView taskDEK, const SealedArtifactDescriptor& input,
                                             double nowMs) const {
  SealedExecutionManifest m;
  m.version = SealedExecutionManifest::kVersion;
  m.taskID = taskID;
  m.attempt = 1;
  m.workloadID = workloadID;
  if (SealedExecutionManifest::isModelWorkload(workloadID)) m.modelID = "model-1";
  m.executionMode = "sealed_marketplace";
  m.executionPolicyVersion = "marketplace-execution-policy-v25";
  m.executorProfileID = "xpc_compute_service_p256_v1";
  m.requiredTransport = "sealed_file";
  // Issued one second before nowMs, so that a clock reading nowMs already finds the manifest in
  // its window. For nowMs = 1,000,000 the window runs from 999,000 to 1,600,000.
  m.issuedAt = exec::UnixMilliseconds(std::chrono::duration<double, std::milli>(nowMs - 1000));
  m.expiresAt = exec::UnixMilliseconds(std::chrono::duration<double, std::milli>(nowMs + 600'000));
  m.networkPolicy = "none";
  m.input = input;
  m.output = SealedOutputDescriptor{SealedArtifactDescriptor::kAlgorithm, 1 << 24, 65536};
  // Binds the task key to the values the manifest has at this point. A test that later edits one
  // of these fields and still wants the key to open must call sealTaskKey again with the new
  // values.
  SealedTaskKeyAADFields aad{m.taskID, m.attempt, m.workloadID, m.executionPolicyVersion, m.executorProfileID,
                             recipientKeyID_};
  m.taskKey = sealTaskKey(taskDEK, aad);
  return m;
}

// The type can vary, but the signing domain stays sealedExecution.
std::string TestSealer::sign(const json::Json& payload, const std::string& type) const {
  return json::dump(signer_.sign(type, payload, EnvelopeSigner::Domain::sealedExecution));
}

}  // namespace tolvane::testing
