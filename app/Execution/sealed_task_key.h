#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/crypto/bytes.h"
#include "platform/crypto/p256.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/json/record_mapping.h"
#include "platform/json/strict_json.h"

namespace tolvane {

class SealedTaskKeyEnvelopeContractError : public DomainError {
 public:
  enum class Kind { invalidShape = 0, invalidEnvelope = 1, invalidAAD = 2 };
  static constexpr const auto& kDomain = error_domain::kSealedTaskKeyEnvelopeContract;
  explicit SealedTaskKeyEnvelopeContractError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class SealedTaskKeyUnwrapperError : public DomainError {
 public:
  enum class Kind { invalidEnvelope = 0, keyExchangeUnavailable = 1 };
  static constexpr const auto& kDomain = error_domain::kSealedTaskKeyUnwrapper;
  explicit SealedTaskKeyUnwrapperError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The per-task data key sealed to the executor key: P-256 ECDH with an
// ephemeral key, HKDF-SHA256, AES-256-GCM. A decoded envelope is always valid.
struct SealedTaskKeyEnvelope {
  static constexpr char kAlgorithm[] = "p256-ecdh-hkdf-sha256-aes-256-gcm-v1";

  std::string algorithm;
  std::string recipientKeyID;
  std::string ephemeralPublicKeyX963B64;
  std::string hkdfSaltB64;
  std::string ivB64;
  std::string ciphertextB64;

  // Exact key set (invalidShape), then validate().
  static SealedTaskKeyEnvelope fromJson(const json::Json& object);
  static const record_mapping::KeySet& keys();
  json::Json toJson() const;
  void validate() const;
  // Strict unpadded canonical base64url of exactly `bytes` bytes; throws invalidEnvelope.
  static crypto::Bytes decodeBase64URL(const std::string& text, std::size_t bytes);

  friend bool operator==(const SealedTaskKeyEnvelope&, const SealedTaskKeyEnvelope&) = default;
};

// What binds a sealed task key to one attempt of one task.
struct SealedTaskKeyAADFields {
  std::string taskID;
  std::int64_t attempt = 0;
  std::string workloadID;
  std::string executionPolicyVersion;
  std::string executorProfileID;
  std::string recipientKeyID;

  crypto::Bytes additionalAuthenticatedData() const;
};

struct SealedTaskKeyUnwrapper {
  // Returns the 32-byte task data key; the caller zeroes it when done.
  static crypto::Bytes unwrap(const SealedTaskKeyEnvelope& envelope, const SealedTaskKeyAADFields& aadFields,
                              const crypto::P256PrivateKey& recipientPrivateKey);
};

}  // namespace tolvane
