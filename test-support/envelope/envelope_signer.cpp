/*
 * Builds signed JSON envelopes with an Ed25519 key held in memory. signedMessage puts the domain
 * prefix before the encoded body, sign() signs those bytes, and the envelope then repeats each
 * signed field so that a verifier can rebuild the same message. The time and nonce must therefore
 * be identical in both places. The last two methods hand out the public key under the same kid
 * that the envelopes carry.
 */
#include "test-support/envelope/envelope_signer.h"

#include <chrono>
#include <cmath>
#include <cstdint>

#include "app/Security/envelope.h"
#include "app/Security/router_pubkey.h"
#include "platform/crypto/random.h"
#include "platform/json/base64.h"

namespace tolvane::testing {

EnvelopeSigner::EnvelopeSigner(std::string kid, crypto::Ed25519PrivateKey key)
    : kid_(std::move(kid)), key_(std::move(key)) {}

crypto::Bytes EnvelopeSigner::domainBytes(Domain domain) {
  std::string_view bytes;
  switch (domain) {
    // The length is explicit because the bytes end in a NUL, at which a plain C string would stop:
    // 1 + 11 + 1 = 13 here, and likewise 16 and 18 below.
    case Domain::taskAssign: bytes = std::string_view("\x01task-assign\x00", 13); break;
    case Domain::modelManifest: bytes = std::string_view("\x02model-manifest\x00", 16); break;
    case Domain::sealedExecution: bytes = std::string_view("\x03sealed-execution\x00", 18); break;
  }
  return crypto::toBytes(bytes);
}

namespace {

// Whole milliseconds travel as JSON integers, as the coordinator sends them.
json::Json timeValue(double ms) {
  // Below 2^53 each whole double converts exactly. 1700000000000.0 becomes the integer
  // 1700000000000, while 1700000000000.5 stays a double.
  if (std::fabs(ms) < 9007199254740992.0 && std::trunc(ms) == ms) return static_cast<std::int64_t>(ms);
  return ms;
}

}  // namespace

double EnvelopeSigner::nowMs() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string EnvelopeSigner::signedMessage(Domain domain, const std::string& type, const json::Json& payload,
                                          double signedAtMs, const std::string& nonce) {
  json::Json body = json::Json::object();
  body["type"] = type;
  body["payload"] = payload;
  // In the signed body the time and nonce sit beside type and payload, whereas the finished
  // envelope carries them inside "sig". Changing this layout changes the signed bytes.
  body["signed_at"] = timeValue(signedAtMs);
  body["nonce"] = nonce;
  // Kept in a variable because begin() and end() must come from the same object.
  crypto::Bytes domainPrefix = domainBytes(domain);
  std::string message(domainPrefix.begin(), domainPrefix.end());
  Envelope::encode(body, message);
  return message;
}

json::Json EnvelopeSigner::sign(const std::string& type, const json::Json& payload, Domain domain) const {
  // 16 random bytes give 32 hex digits, so the nonce is 34 characters long with its "n-" prefix.
  return sign(type, payload, domain, nowMs(), "n-" + crypto::toHex(crypto::randomBytes(16)));
}

json::Json EnvelopeSigner::sign(const std::string& type, const json::Json& payload, Domain domain, double signedAtMs,
                                const std::string& nonce) const {
  std::string message = signedMessage(domain, type, payload, signedAtMs, nonce);
  crypto::Bytes signature = key_.sign(crypto::asBytes(message));
  json::Json envelope = json::Json::object();
  envelope["type"] = type;
  envelope["payload"] = payload;
  // "alg" and "kid" are not part of the signed message; signed_at goes through timeValue again so
  // that it has the same JSON form as in the signed body.
  envelope["sig"] = {{"alg", "Ed25519"},
                     {"kid", kid_},
                     {"signed_at", timeValue(signedAtMs)},
                     {"nonce", nonce},
                     {"value", json::base64Encode(signature)}};
  return envelope;
}

void EnvelopeSigner::trustAsRouterKey() const { RouterPubkey::addTestKey(kid_, publicKeyRaw()); }

std::string EnvelopeSigner::routerKeyEnvironmentEntry() const { return kid_ + ":" + json::base64Encode(publicKeyRaw()); }

}  // namespace tolvane::testing
