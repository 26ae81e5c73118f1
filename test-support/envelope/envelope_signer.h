#pragma once

#include <string>

#include "platform/crypto/bytes.h"
#include "platform/crypto/ed25519.h"
#include "platform/json/strict_json.h"

namespace tolvane::testing {

// Signs envelopes the way the coordinator does, for tests and the local test
// coordinator: Ed25519 over domain || canonical JSON of {type, payload,
// signed_at, nonce}. Its key is generated in memory; nothing is stored.
class EnvelopeSigner {
 public:
  enum class Domain { taskAssign, modelManifest, sealedExecution };

  explicit EnvelopeSigner(std::string kid, crypto::Ed25519PrivateKey key = crypto::Ed25519PrivateKey::generate());

  const std::string& kid() const { return kid_; }
  const crypto::Ed25519PrivateKey& privateKey() const { return key_; }
  crypto::Bytes publicKeyRaw() const { return key_.publicKey().raw(); }

  // The signer's own copy of the coordinator's domain bytes.
  static crypto::Bytes domainBytes(Domain domain);

  // A fresh random nonce and signed_at = now (wall clock, milliseconds).
  json::Json sign(const std::string& type, const json::Json& payload, Domain domain = Domain::taskAssign) const;
  json::Json sign(const std::string& type, const json::Json& payload, Domain domain, double signedAtMs,
                  const std::string& nonce) const;

  // The exact bytes the signature covers.
  static std::string signedMessage(Domain domain, const std::string& type, const json::Json& payload,
                                   double signedAtMs, const std::string& nonce);

  // Adds this signer's key to the router keys that the default resolver
  // trusts, in this process.
  void trustAsRouterKey() const;
  // "kid:base64" for TOLVANE_TEST_ROUTER_KEYS of a child process.
  std::string routerKeyEnvironmentEntry() const;

  static double nowMs();

 private:
  std::string kid_;
  crypto::Ed25519PrivateKey key_;
};

}  // namespace tolvane::testing
