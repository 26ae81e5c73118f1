/*
 * Declares the request and reply records for sign-in, email verification and the enrolment of a
 * sealed-executor key. Requests offer toJson() and replies offer fromJson(), while a member held
 * in std::optional is one the reply may omit. A key is proven in two steps: the challenge reply
 * supplies an id and bytes to sign, and SealedExecutorKeyProofRequest::make() turns the signature
 * into the answer.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/session_records.h"
#include "platform/json/strict_json.h"

namespace tolvane {

// The sign-in reply; every field optional, so any JSON object decodes.
struct LoginEnvelope {
  // Absent counts as false; only an explicit true stops the sign-in.
  std::optional<bool> mfaRequired;
  std::optional<std::string> token;
  std::optional<std::string> refreshToken;
  std::optional<std::string> userId;
  std::optional<std::string> email;
  std::optional<std::string> fullName;
  std::optional<exec::UnixMilliseconds> emailVerifiedAt;
  std::optional<std::int64_t> expiresIn;

  static LoginEnvelope fromJson(const json::Json& object);
  // The session reply, or mfaRequired / httpError(200, ...) when it is not one.
  LoginResponse toLoginResponse() const;
};

struct VerifyEmailRequest {
  std::string email;
  std::string code;
  json::Json toJson() const;
};

struct VerifyEmailResponse {
  std::string token;
  exec::UnixMilliseconds emailVerifiedAt{};
  static VerifyEmailResponse fromJson(const json::Json& object);
};

struct SimpleOK {
  // Starts as false, so a record that was never decoded does not read as an acknowledgement.
  bool ok = false;
  std::optional<bool> alreadyVerified;
  static SimpleOK fromJson(const json::Json& object);
};

struct SealedExecutorKeyEnrollResponse {
  std::string keyId;
  std::string enrollmentState;
  bool sealedExecutionAvailable = false;
  static SealedExecutorKeyEnrollResponse fromJson(const json::Json& object);
};

struct SealedExecutorKeyChallengeResponse {
  std::string challengeId;
  // Kept as the base64url text received; decode it first, because the signature covers the bytes
  // and not the text.
  std::string challengeB64;
  exec::UnixMilliseconds expiresAt{};
  bool sealedExecutionAvailable = false;
  static SealedExecutorKeyChallengeResponse fromJson(const json::Json& object);
};

struct SealedExecutorKeyProofRequest {
  std::string deviceId;
  // Must be the id that came with the signed challenge, so the coordinator can match the two.
  std::string challengeId;
  std::string signatureDerB64;  // base64url without padding

  // The proof for a DER-encoded ECDSA signature.
  static SealedExecutorKeyProofRequest make(std::string deviceId, std::string challengeId,
                                            std::span<const std::uint8_t> signatureDer);
  json::Json toJson() const;
};

struct SealedExecutorKeyProofResponse {
  std::string keyId;
  std::string enrollmentState;
  double lastProofAt = 0;
  bool sealedExecutionAvailable = false;
  std::vector<std::string> sealedWorkloads;
  static SealedExecutorKeyProofResponse fromJson(const json::Json& object);
};

}  // namespace tolvane
