/*
 * Translates the client's records to and from JSON. Each mapping lambda pairs wire names with
 * fields once and says which are required, and the fromJson and toJson methods merely hand that
 * mapping to record_mapping. Missing or mistyped required members therefore fail in decoding.
 * Sign-in is the exception: its envelope accepts missing members, and toLoginResponse() decides
 * afterwards whether the reply is a session.
 */
#include "app/api_client_records.h"

#include "app/api_error.h"
#include "app/record_json.h"
#include "platform/json/base64.h"

namespace tolvane {

using json::Json;

namespace {
// Nothing is required here, so that a reply without session fields, such as a request for a second
// factor, gets as far as toLoginResponse() and is not lost as a decoding error.
constexpr auto mapEnvelope = [](auto& io, auto& r) {
  io.optional("mfa_required", r.mfaRequired);
  io.optional("token", r.token);
  io.optional("refresh_token", r.refreshToken);
  io.optional("user_id", r.userId);
  io.optional("email", r.email);
  io.optional("full_name", r.fullName);
  io.optional("email_verified_at", r.emailVerifiedAt);
  io.optional("expires_in", r.expiresIn);
};

// Used for writing; the order of these calls is the order of the keys in the body.
constexpr auto mapVerifyEmail = [](auto& io, auto& r) {
  io.required("email", r.email);
  io.required("code", r.code);
};

constexpr auto mapVerifyEmailReply = [](auto& io, auto& r) {
  io.required("token", r.token);
  io.required("email_verified_at", r.emailVerifiedAt);
};

// "ok" is required, so an empty object fails to decode and is not mistaken for a refusal.
constexpr auto mapSimpleOK = [](auto& io, auto& r) {
  io.required("ok", r.ok);
  io.optional("already_verified", r.alreadyVerified);
};

constexpr auto mapKeyEnrollReply = [](auto& io, auto& r) {
  io.required("key_id", r.keyId);
  io.required("enrollment_state", r.enrollmentState);
  io.required("sealed_execution_available", r.sealedExecutionAvailable);
};

constexpr auto mapChallengeReply = [](auto& io, auto& r) {
  io.required("challenge_id", r.challengeId);
  io.required("challenge_b64", r.challengeB64);
  io.required("expires_at", r.expiresAt);
  io.required("sealed_execution_available", r.sealedExecutionAvailable);
};

// A request as well, so the key order here is the order sent.
constexpr auto mapProofRequest = [](auto& io, auto& r) {
  io.required("device_id", r.deviceId);
  io.required("challenge_id", r.challengeId);
  io.required("signature_der_b64", r.signatureDerB64);
};

constexpr auto mapProofReply = [](auto& io, auto& r) {
  io.required("key_id", r.keyId);
  io.required("enrollment_state", r.enrollmentState);
  io.required("last_proof_at", r.lastProofAt);
  io.required("sealed_execution_available", r.sealedExecutionAvailable);
  io.required("sealed_workloads", r.sealedWorkloads);
};
}  // namespace

LoginEnvelope LoginEnvelope::fromJson(const Json& o) { return record_mapping::decode<LoginEnvelope>(o, mapEnvelope); }

LoginResponse LoginEnvelope::toLoginResponse() const {
  // Tested before the session fields, so a demand for a second factor wins even when the reply
  // also holds a complete session. Comparing the optional with true treats absent and false alike.
  if (mfaRequired == true) throw APIError::mfaRequired();
  // The refresh token and the verification time are not demanded, as a session can lack them. Only
  // presence is tested, so an empty string passes.
  if (!token || !userId || !email || !fullName || !expiresIn)
    throw APIError::httpError(200, "Unexpected sign-in response from the server.");
  LoginResponse out;
  out.token = *token;
  // Copied as an optional; callers must allow for a session without a refresh token.
  out.refreshToken = refreshToken;
  out.userId = *userId;
  out.email = *email;
  out.fullName = *fullName;
  out.emailVerifiedAt = emailVerifiedAt;
  out.expiresIn = *expiresIn;
  return out;
}

Json VerifyEmailRequest::toJson() const { return record_mapping::encode(*this, mapVerifyEmail); }

VerifyEmailResponse VerifyEmailResponse::fromJson(const Json& o) {
  return record_mapping::decode<VerifyEmailResponse>(o, mapVerifyEmailReply);
}

SimpleOK SimpleOK::fromJson(const Json& o) { return record_mapping::decode<SimpleOK>(o, mapSimpleOK); }

SealedExecutorKeyEnrollResponse SealedExecutorKeyEnrollResponse::fromJson(const Json& o) {
  return record_mapping::decode<SealedExecutorKeyEnrollResponse>(o, mapKeyEnrollReply);
}

SealedExecutorKeyChallengeResponse SealedExecutorKeyChallengeResponse::fromJson(const Json& o) {
  return record_mapping::decode<SealedExecutorKeyChallengeResponse>(o, mapChallengeReply);
}

SealedExecutorKeyProofRequest SealedExecutorKeyProofRequest::make(std::string deviceId, std::string challengeId,
                                                                  std::span<const std::uint8_t> signatureDer) {
  // Encodes the signature in the URL alphabet without padding: the bytes fb ff bf fb become
  // "-_-_-w", not "+/+/+w==".
  return {std::move(deviceId), std::move(challengeId), json::base64UrlEncode(signatureDer)};
}

Json SealedExecutorKeyProofRequest::toJson() const { return record_mapping::encode(*this, mapProofRequest); }

SealedExecutorKeyProofResponse SealedExecutorKeyProofResponse::fromJson(const Json& o) {
  return record_mapping::decode<SealedExecutorKeyProofResponse>(o, mapProofReply);
}

}  // namespace tolvane
