/*
 * Checks a signed envelope and returns either its type and payload or the first error met. The
 * shape of the envelope and its sig comes first, then the clock window, the replay lookup, the
 * key, the rebuilt message and last the signature. That order decides which error an envelope with
 * several faults gets, so moving a step changes results. The state shared between calls is the
 * caller's nonce cache, which is read before the key lookup and written only once the signature
 * has passed.
 */
#include <cmath>

#include "app/Security/ecmascript_number.h"
#include "app/Security/envelope.h"
#include "app/Security/router_pubkey.h"
#include "platform/exec/unix_milliseconds.h"
#include "platform/json/base64.h"

namespace tolvane {

namespace {

using Json = json::Json;

// Returns a pointer into the given object, so it must not outlive that object. Null means the name
// is absent; a member holding JSON null still gives a pointer, which the sig check tests
// separately.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// An absent member and one of another type both give null, so callers cannot tell them apart; an
// empty string counts as present.
const std::string* stringMember(const Json& object, const char* name) {
  const Json* value = member(object, name);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Booleans count as 1 and 0, while a string of digits gives nothing.
std::optional<double> numberValue(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// domain || canonical JSON of {"nonce", "payload", "signed_at", "type"},
// written member by member in their (fixed, ASCII) canonical order.
std::string signedMessage(crypto::ByteView domain, const std::string& type, const Json& payload, double signedAt,
                          const std::string& nonce) {
  // The domain bytes lead the message, so a signature made for one domain does not fit another.
  // signed_at is written from the double, so a value of true on the wire is signed as 1.
  std::string message(domain.begin(), domain.end());
  message += "{\"nonce\":";
  Envelope::encodeString(nonce, message);
  message += ",\"payload\":";
  Envelope::encode(payload, message);
  message += ",\"signed_at\":";
  if (!envelope_detail::appendEcmaScriptNumber(signedAt, message)) {
    throw Envelope::CanonicalJSONError(Envelope::CanonicalJSONError::Kind::nonFiniteNumber);
  }
  message += ",\"type\":";
  Envelope::encodeString(type, message);
  message += '}';
  return message;
}

}  // namespace

Envelope::VerifyResult Envelope::verify(const Json& envelope, exec::WallTime now,
                                        std::chrono::milliseconds skewTolerance, NonceCache& nonceCache,
                                        crypto::ByteView domain, const KeyResolver& keyResolver) {
  if (!envelope.is_object()) return VerifyError::malformed();
  const std::string* type = stringMember(envelope, "type");
  if (type == nullptr) return VerifyError::malformed();
  const Json* payload = member(envelope, "payload");
  if (payload == nullptr || !payload->is_object()) return VerifyError::malformed();

  const Json* sig = member(envelope, "sig");
  // Absent and null both mean unsigned and report an invalid signature; a sig of another
  // non-object type is malformed.
  if (sig == nullptr || sig->is_null()) return VerifyError::signatureInvalid();
  if (!sig->is_object()) return VerifyError::malformed();

  const std::string* alg = stringMember(*sig, "alg");
  // The question mark stands for an alg that is missing or not a string.
  if (alg == nullptr) return VerifyError::unsupportedAlgorithm("?");
  if (*alg != "Ed25519") return VerifyError::unsupportedAlgorithm(*alg);

  const std::string* kid = stringMember(*sig, "kid");
  if (kid == nullptr) return VerifyError::malformed();
  const Json* signedAtValue = member(*sig, "signed_at");
  std::optional<double> signedAt = signedAtValue != nullptr ? numberValue(*signedAtValue) : std::nullopt;
  if (!signedAt) return VerifyError::malformed();
  const std::string* nonce = stringMember(*sig, "nonce");
  if (nonce == nullptr) return VerifyError::malformed();
  const std::string* value = stringMember(*sig, "value");
  if (value == nullptr) return VerifyError::malformed();
  // Only the encoding is judged here. A value that decodes to the wrong length goes on and fails
  // at the signature step.
  auto signature = json::base64Decode(*value);
  if (!signature) return VerifyError::malformed();

  // Compared as the wire's milliseconds: signed_at may be any finite number.
  const double nowMs = exec::unixMilliseconds(now);
  const double skewToleranceMs = exec::milliseconds(skewTolerance);
  // The negated comparison also refuses NaN, for which <= is false. The edge is included: with a
  // tolerance of 300,000 ms, a difference of 300,000 passes and 300,001 does not.
  if (!(std::fabs(nowMs - *signedAt) <= skewToleranceMs)) return VerifyError::skewedTimestamp(*signedAt);

  // Only a lookup; recording the nonce here would let an envelope with a bad signature use up the
  // nonce of a genuine one.
  if (nonceCache.contains(*nonce)) return VerifyError::nonceReplay();

  std::optional<crypto::Ed25519PublicKey> key;
  try {
    // An empty resolver falls back to RouterPubkey, and a lookup that throws ends as an unknown
    // kid.
    key = keyResolver ? keyResolver(*kid) : RouterPubkey::resolve(*kid);
  } catch (...) {
    key.reset();
  }
  if (!key) return VerifyError::unknownKid(*kid);

  std::string message;
  // Encoding throws on content with no canonical form, such as a NaN in the payload, and that
  // becomes a malformed result.
  try {
    message = signedMessage(domain, *type, *payload, *signedAt, *nonce);
  } catch (...) {
    return VerifyError::malformed();
  }

  bool valid = false;
  try {
    valid = key->isValidSignature(*signature, crypto::asBytes(message));
  } catch (...) {
    valid = false;
  }
  if (!valid) return VerifyError::signatureInvalid();

  // Within the window, so signed_at plus the tolerance is a representable time.
  nonceCache.insert(*nonce, now, exec::wallTimeFromUnixMilliseconds(*signedAt + skewToleranceMs));
  return Verified{*type, *payload};
}

Envelope::VerifyResult Envelope::verify(const Json& envelope, exec::WallTime now,
                                        std::chrono::milliseconds skewTolerance, NonceCache& nonceCache,
                                        const KeyResolver& keyResolver) {
  return verify(envelope, now, skewTolerance, nonceCache, domainTaskAssign(), keyResolver);
}

}  // namespace tolvane
