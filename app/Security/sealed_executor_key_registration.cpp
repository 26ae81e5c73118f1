/*
 * Converts an executor key registration to and from JSON and checks it against the fixed values
 * this build expects. Decoding only maps the members, so a caller that needs a usable registration
 * has to call validate() afterwards. The error type used by the registration and proof checks is
 * built here too.
 */
#include "app/Security/sealed_executor_key_registration.h"

#include "app/bundle_identity.h"
#include "platform/json/record_mapping.h"
#include "platform/json/base64.h"

namespace tolvane {
namespace {
// The switch has no default, and the return after it covers a value outside the enum.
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

// The enum's number becomes the domain error's code, so renumbering Kind changes the reported
// codes.
SealedExecutorKeyContractError::SealedExecutorKeyContractError(Kind kind)
    : DomainError(kDomain, static_cast<int>(kind), kindName(kind)), kind_(kind) {}

namespace {
// One mapping serves both encoding and decoding, so the two cannot drift apart. The order of the
// calls is also the order of the keys in the output, which the registration test checks.
constexpr auto mapRegistration = [](auto& io, auto& r) {
  io.required("executor_profile_id", r.executorProfileID);
  io.required("algorithm", r.algorithm);
  io.required("public_key_x963_b64", r.publicKeyX963B64);
  io.required("service_bundle_id", r.serviceBundleID);
};
}  // namespace

json::Json SealedExecutorKeyRegistration::toJson() const { return record_mapping::encode(*this, mapRegistration); }

SealedExecutorKeyRegistration SealedExecutorKeyRegistration::fromJson(const json::Json& object) {
  return record_mapping::decode<SealedExecutorKeyRegistration>(object, mapRegistration);
}

void SealedExecutorKeyRegistration::validate() const {
  bool valid = executorProfileID == kExecutorProfileID && algorithm == kAlgorithm &&
               serviceBundleID == kComputeServiceBundleIdentifier;
  if (valid) {
    // An uncompressed P-256 point, canonical unpadded base64url.
    auto key = json::base64UrlDecode(publicKeyX963B64);
    // 65 bytes are the 0x04 tag plus two 32-byte coordinates. The key is tested before it is
    // dereferenced, so text that does not decode ends as invalidRegistration.
    valid = key && key->size() == 65 && (*key)[0] == 0x04;
  }
  if (!valid) throw SealedExecutorKeyContractError(SealedExecutorKeyContractError::Kind::invalidRegistration);
}

}  // namespace tolvane
