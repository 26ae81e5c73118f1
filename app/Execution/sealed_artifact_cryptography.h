#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/sealed_artifact_descriptor.h"
#include "platform/crypto/bytes.h"

namespace tolvane {

class SealedArtifactCryptographyError : public std::runtime_error {
 public:
  enum class Kind { invalidTaskKey = 0, invalidCiphertext = 1, outputTooLarge = 2, randomUnavailable = 3 };
  explicit SealedArtifactCryptographyError(Kind kind);
  Kind kind() const { return kind_; }
  int caseNumber() const { return static_cast<int>(kind_); }

 private:
  Kind kind_;
};

// "aes-256-gcm-chunked-v1": per-artifact HKDF key, nonce prefix || chunk
// index, associated data binding task, role, attempt and chunk index. The last
// chunk's associated data also carries a final mark, so a truncated artifact
// does not open.
struct SealedArtifactCryptography {
  enum class Role { input, output };

  struct Ciphertext {
    crypto::Bytes bytes;
    SealedArtifactDescriptor descriptor;
  };

  static Ciphertext encryptSingleChunk(crypto::ByteView plaintext, std::int64_t maximumCiphertextBytes,
                                       std::int64_t chunkBytes, crypto::ByteView taskDEK, const std::string& taskID,
                                       Role role, std::optional<std::int64_t> attempt);
  static crypto::Bytes decryptSingleChunk(crypto::ByteView ciphertext, const SealedArtifactDescriptor& descriptor,
                                          crypto::ByteView taskDEK, const std::string& taskID, Role role,
                                          std::optional<std::int64_t> attempt);

  // Shared by the file form and the coordinator's side in tests.
  static std::string artifactContext(const std::string& taskID, Role role, std::optional<std::int64_t> attempt);
  static crypto::Bytes chunkAssociatedData(const std::string& context, std::uint64_t index, bool last);
  static crypto::Bytes chunkNonce(crypto::ByteView noncePrefix, std::uint64_t index);
  static crypto::Bytes artifactKey(crypto::ByteView taskDEK, crypto::ByteView artifactID, const std::string& context);
  // Throws invalidTaskKey unless the key, task id, role and attempt fit together.
  static void checkContext(crypto::ByteView taskDEK, const std::string& taskID, Role role,
                           std::optional<std::int64_t> attempt);
};

struct SealedArtifactFileCryptography {
  struct CiphertextFile {
    std::filesystem::path url;
    SealedArtifactDescriptor descriptor;
  };

  // Reads the plaintext from `plaintextFd` (from offset 0) into a private
  // "tv-sealed-cipher-<uuid>" file in `directory`.
  static CiphertextFile encrypt(int plaintextFd, std::int64_t maximumCiphertextBytes, std::int64_t chunkBytes,
                                crypto::ByteView taskDEK, const std::string& taskID,
                                SealedArtifactCryptography::Role role, std::optional<std::int64_t> attempt,
                                const std::filesystem::path& directory);
  // Decrypts exactly the descriptor's byte count into a private
  // "tv-sealed-plain-<uuid>" file, which is named (and `directory` created)
  // only once the file's size, digest and every chunk's tag have passed and
  // the file ends there. `afterDigest`, when set, runs after the digest check
  // and before the result is kept (a file changed there must still be refused).
  static std::filesystem::path decrypt(int ciphertextFd, const SealedArtifactDescriptor& descriptor,
                                       crypto::ByteView taskDEK, const std::string& taskID,
                                       SealedArtifactCryptography::Role role, std::optional<std::int64_t> attempt,
                                       const std::filesystem::path& directory,
                                       const std::function<void(int ciphertextFd)>& afterDigest = {});
};

}  // namespace tolvane
