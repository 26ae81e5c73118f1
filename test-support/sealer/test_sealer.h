#pragma once

#include <optional>
#include <string>

#include "app/Execution/sealed_artifact_cryptography.h"
#include "app/Execution/sealed_execution_manifest.h"
#include "platform/crypto/p256.h"
#include "test-support/envelope/envelope_signer.h"

namespace tolvane::testing {

// Seals task keys, inputs and manifests the way the coordinator does, for one
// executor public key; also opens outputs the way the coordinator would.
class TestSealer {
 public:
  TestSealer(crypto::P256PublicKey executorKey, std::string recipientKeyID = "executor-key-1");
  // Signs with `signer`, for a service that already trusts its key.
  TestSealer(crypto::P256PublicKey executorKey, std::string recipientKeyID, EnvelopeSigner signer);

  const EnvelopeSigner& signer() const { return signer_; }
  const std::string& recipientKeyID() const { return recipientKeyID_; }

  SealedTaskKeyEnvelope sealTaskKey(crypto::ByteView taskDEK, const SealedTaskKeyAADFields& aad) const;
  // Encrypts an input artifact in chunks of `chunkBytes`.
  SealedArtifactCryptography::Ciphertext encryptInput(crypto::ByteView plaintext, crypto::ByteView taskDEK,
                                                      const std::string& taskID, std::int64_t chunkBytes) const;
  crypto::Bytes decryptOutput(crypto::ByteView ciphertext, const SealedArtifactDescriptor& descriptor,
                              crypto::ByteView taskDEK, const std::string& taskID, std::int64_t attempt) const;

  // A valid manifest for the task (ids, policy, a 10-minute window from now),
  // with its task key sealed to the executor key; tests edit it before signing.
  SealedExecutionManifest manifest(const std::string& taskID, const std::string& workloadID, crypto::ByteView taskDEK,
                                   const SealedArtifactDescriptor& input, double nowMs) const;
  // The serialized signed envelope of a payload (type "sealed-execution" unless given).
  std::string sign(const json::Json& payload, const std::string& type = "sealed-execution") const;

 private:
  crypto::P256PublicKey executorKey_;
  std::string recipientKeyID_;
  EnvelopeSigner signer_;
};

// Chunked encryption/decryption of whole artifacts held in memory, for tests.
crypto::Bytes encryptChunked(crypto::ByteView plaintext, crypto::ByteView taskDEK, const std::string& taskID,
                             SealedArtifactCryptography::Role role, std::optional<std::int64_t> attempt,
                             std::int64_t chunkBytes, SealedArtifactDescriptor& descriptor);

}  // namespace tolvane::testing
