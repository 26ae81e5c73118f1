#include "app/Security/sealed_executor_key_registration.h"

#include "app/bundle_identity.h"
#include "platform/json/base64.h"

namespace tolvane {
namespace {

const char* kindName(SealedExecutorKeyContractError::Kind kind) {
  switch (kind) {
    case SealedExecutorKeyContractError::Kind::invalidRegistration: return "invalidRegistration";
    case SealedExecutorKeyContractError::Kind::invalidProofChallenge: return "invalidProofChallenge";
    case SealedExecutorKeyContractError::Kind::invalidProofSignature: return "invalidProofSignature";
    case SealedExecutorKeyContractError::Kind::keyUnavailable: return "keyUnavailable";
  }
  return "keyUnavailable";
}

}  // namespace

SealedExecutorKeyContractError::SealedExecutorKeyContractError(Kind kind)
    : std::runtime_error(kindName(kind)), kind_(kind) {}

json::Json SealedExecutorKeyRegistration::toJson() const {
  json::Json out = json::Json::object();
  out["executor_profile_id"] = executorProfileID;
  out["algorithm"] = algorithm;
  out["public_key_x963_b64"] = publicKeyX963B64;
  out["service_bundle_id"] = serviceBundleID;
  return out;
}

SealedExecutorKeyRegistration SealedExecutorKeyRegistration::fromJson(const json::Json& object) {
  SealedExecutorKeyRegistration out;
  out.executorProfileID = json::requireString(object, "executor_profile_id");
  out.algorithm = json::requireString(object, "algorithm");
  out.publicKeyX963B64 = json::requireString(object, "public_key_x963_b64");
  out.serviceBundleID = json::requireString(object, "service_bundle_id");
  return out;
}

void SealedExecutorKeyRegistration::validate() const {
  bool valid = executorProfileID == kExecutorProfileID && algorithm == kAlgorithm &&
               serviceBundleID == kComputeServiceBundleIdentifier;
  if (valid) {
    // An uncompressed P-256 point, canonical unpadded base64url.
    auto key = json::base64UrlDecode(publicKeyX963B64);
    valid = key && key->size() == 65 && (*key)[0] == 0x04;
  }
  if (!valid) throw SealedExecutorKeyContractError(SealedExecutorKeyContractError::Kind::invalidRegistration);
}

}  // namespace tolvane
