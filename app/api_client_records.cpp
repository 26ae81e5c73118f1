#include "app/api_client_records.h"

#include "app/api_error.h"
#include "app/record_json.h"
#include "platform/json/base64.h"

namespace tolvane {

using json::Json;

LoginEnvelope LoginEnvelope::fromJson(const Json& o) {
  json::asObject(o, "");
  LoginEnvelope out;
  out.mfaRequired = json::optionalBool(o, "mfa_required");
  out.token = json::optionalString(o, "token");
  out.refreshToken = json::optionalString(o, "refresh_token");
  out.userId = json::optionalString(o, "user_id");
  out.email = json::optionalString(o, "email");
  out.fullName = json::optionalString(o, "full_name");
  out.emailVerifiedAt = json::optionalDouble(o, "email_verified_at");
  out.expiresIn = json::optionalInt<std::int64_t>(o, "expires_in");
  return out;
}

LoginResponse LoginEnvelope::toLoginResponse() const {
  if (mfaRequired == true) throw APIError::mfaRequired();
  if (!token || !userId || !email || !fullName || !expiresIn)
    throw APIError::httpError(200, "Unexpected sign-in response from the server.");
  LoginResponse out;
  out.token = *token;
  out.refreshToken = refreshToken;
  out.userId = *userId;
  out.email = *email;
  out.fullName = *fullName;
  out.emailVerifiedAt = emailVerifiedAt;
  out.expiresIn = *expiresIn;
  return out;
}

Json VerifyEmailRequest::toJson() const {
  Json out = Json::object();
  out["email"] = email;
  out["code"] = code;
  return out;
}

VerifyEmailResponse VerifyEmailResponse::fromJson(const Json& o) {
  json::asObject(o, "");
  return {json::requireString(o, "token"), json::requireDouble(o, "email_verified_at")};
}

SimpleOK SimpleOK::fromJson(const Json& o) {
  json::asObject(o, "");
  return {json::requireBool(o, "ok"), json::optionalBool(o, "already_verified")};
}

SealedExecutorKeyEnrollResponse SealedExecutorKeyEnrollResponse::fromJson(const Json& o) {
  json::asObject(o, "");
  return {json::requireString(o, "key_id"), json::requireString(o, "enrollment_state"),
          json::requireBool(o, "sealed_execution_available")};
}

SealedExecutorKeyChallengeResponse SealedExecutorKeyChallengeResponse::fromJson(const Json& o) {
  json::asObject(o, "");
  return {json::requireString(o, "challenge_id"), json::requireString(o, "challenge_b64"),
          json::requireDouble(o, "expires_at"), json::requireBool(o, "sealed_execution_available")};
}

SealedExecutorKeyProofRequest SealedExecutorKeyProofRequest::make(std::string deviceId, std::string challengeId,
                                                                  std::span<const std::uint8_t> signatureDer) {
  return {std::move(deviceId), std::move(challengeId), json::base64UrlEncode(signatureDer)};
}

Json SealedExecutorKeyProofRequest::toJson() const {
  Json out = Json::object();
  out["device_id"] = deviceId;
  out["challenge_id"] = challengeId;
  out["signature_der_b64"] = signatureDerB64;
  return out;
}

SealedExecutorKeyProofResponse SealedExecutorKeyProofResponse::fromJson(const Json& o) {
  json::asObject(o, "");
  SealedExecutorKeyProofResponse out;
  out.keyId = json::requireString(o, "key_id");
  out.enrollmentState = json::requireString(o, "enrollment_state");
  out.lastProofAt = json::requireDouble(o, "last_proof_at");
  out.sealedExecutionAvailable = json::requireBool(o, "sealed_execution_available");
  out.sealedWorkloads = record_json::requireStringList(o, "sealed_workloads");
  return out;
}

}  // namespace tolvane
