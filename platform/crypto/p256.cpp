/*
 * Implements P-256 keys, ECDSA with SHA-256 and ECDH on top of OpenSSL's provider interface.
 * Imported keys of both kinds pass through buildKey, which turns an encoded point and an optional
 * scalar into an EVP_PKEY; generated keys come straight from OpenSSL. Raw signatures are handled
 * by converting to or from DER, so the DER methods do the cryptographic work. Contexts belong to a
 * single call, and the key behind impl_ is not replaced after construction.
 */
#include "platform/crypto/p256.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "platform/crypto/ecdsa_signature.h"
#include "platform/crypto/openssl_support.h"

namespace tolvane::crypto {

namespace {

using Code = CryptoError::Code;

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Built on first use and kept for the life of the process, so callers must not free it. A failed
// creation throws and is tried again on the next call.
const EC_GROUP* curve() {
  static const EC_GROUP* group = [] {
    EC_GROUP* created = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (created == nullptr) detail::throwOpenSslError(Code::internalError, "P-256 is unavailable");
    return created;
  }();
  return group;
}

// Builds an EC key from the public point and, when given, the private scalar.
detail::PkeyPtr buildKey(ByteView publicPoint, const BIGNUM* scalar, int selection) {
  // The builder refers to the caller's point and scalar until OSSL_PARAM_BLD_to_param copies them,
  // so both must stay alive up to that call.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                       publicPoint.size()) != 1 ||
      (scalar != nullptr && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1)) {
    detail::throwOpenSslError(Code::internalError, "cannot describe a P-256 key");
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder.get()));
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    detail::throwOpenSslError(Code::invalidKey, "invalid P-256 key");
  }
  return detail::PkeyPtr(key);
}

// Works for public and private keys alike, since both hold the point. The size and the 0x04 tag
// are checked so that a compressed encoding, 33 bytes, cannot leave here.
Bytes publicPoint(EVP_PKEY* key) {
  Bytes out(kP256PublicKeySize);
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length) != 1 ||
      length != kP256PublicKeySize || out[0] != 0x04) {
    detail::throwOpenSslError(Code::internalError, "cannot export a P-256 public key");
  }
  return out;
}

}  // namespace

struct P256PublicKey::Impl {
  detail::PkeyPtr key;
};

struct P256PrivateKey::Impl {
  detail::PkeyPtr key;
};

P256PublicKey P256PublicKey::fromX963(ByteView x963) {
  // The size test comes first, so x963[0] is not read from an empty view.
  if (x963.size() != kP256PublicKeySize || x963[0] != 0x04) {
    throw CryptoError(Code::invalidKey, "P-256 public key must be 65 bytes in uncompressed X9.63 form");
  }
  auto impl = std::make_shared<Impl>();
  impl->key = buildKey(x963, nullptr, EVP_PKEY_PUBLIC_KEY);
  // Validates the point itself. An off-curve point ends in invalidKey whether the import above or
  // this check turns it away.
  detail::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, impl->key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    detail::throwOpenSslError(Code::invalidKey, "P-256 public key is not a point on the curve");
  }
  return P256PublicKey(std::move(impl));
}

Bytes P256PublicKey::x963() const { return publicPoint(impl_->key.get()); }

bool P256PublicKey::isValidDerSignature(ByteView der, ByteView message) const {
  // Returns before a possibly null pointer reaches OpenSSL.
  if (der.empty()) return false;
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, impl_->key.get(), nullptr) != 1) {
    detail::throwOpenSslError(Code::internalError, "cannot start ECDSA verification");
  }
  // An empty message may have a null data pointer, so a real address is passed with length 0.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
  int result = EVP_DigestVerify(ctx.get(), der.data(), der.size(), data, message.size());
  // Malformed DER and a plain mismatch both end here as false; clearing the queue keeps their
  // entries out of later error messages.
  if (result != 1) detail::clearOpenSslErrors();
  return result == 1;
}

bool P256PublicKey::isValidRawSignature(ByteView raw, ByteView message) const {
  // The length is settled before conversion, so ecdsaRawToDer gets only input of the raw size.
  if (raw.size() != kP256RawSignatureSize) return false;
  return isValidDerSignature(ecdsaRawToDer(raw), message);
}

P256PrivateKey P256PrivateKey::generate() {
  auto impl = std::make_shared<Impl>();
  impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!impl->key) detail::throwOpenSslError(Code::internalError, "cannot generate a P-256 key");
  return P256PrivateKey(std::move(impl));
}

P256PrivateKey P256PrivateKey::fromRaw(ByteView scalar) {
  if (scalar.size() != kP256PrivateKeySize) throw CryptoError(Code::invalidKey, "P-256 private key must be 32 bytes");
  // BN_secure_new lets the scalar live in OpenSSL's secure heap when one is set up, and BnPtr
  // wipes it on release.
  detail::BnPtr d(BN_secure_new());
  if (!d || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr) {
    detail::throwOpenSslError(Code::internalError, "cannot read a P-256 private key");
  }
  // order is borrowed from the shared group and must not be freed.
  const BIGNUM* order = EC_GROUP_get0_order(curve());
  // The scalar must lie in [1, n-1]: 0 would give the point at infinity, and n or more would
  // repeat a smaller scalar's key.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) {
    throw CryptoError(Code::invalidKey, "P-256 private key is out of range");
  }
  detail::EcPointPtr point(EC_POINT_new(curve()));
  // Computes d * G. The scalar goes in the generator's slot, and the null point and factor leave
  // out the second term.
  if (!point || EC_POINT_mul(curve(), point.get(), d.get(), nullptr, nullptr, nullptr) != 1) {
    detail::throwOpenSslError(Code::internalError, "cannot derive a P-256 public key");
  }
  Bytes encoded(kP256PublicKeySize);
  if (EC_POINT_point2oct(curve(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                         nullptr) != kP256PublicKeySize) {
    detail::throwOpenSslError(Code::internalError, "cannot encode a P-256 public key");
  }
  auto impl = std::make_shared<Impl>();
  // The pair is imported with a point computed from the scalar, so the two halves agree.
  impl->key = buildKey(encoded, d.get(), EVP_PKEY_KEYPAIR);
  return P256PrivateKey(std::move(impl));
}

Bytes P256PrivateKey::raw() const {
  // Must start as null so that OpenSSL allocates the number; d then owns it and wipes it.
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &value) != 1) {
    detail::throwOpenSslError(Code::internalError, "cannot export a P-256 private key");
  }
  detail::BnPtr d(value);
  Bytes out(kP256PrivateKeySize);
  // Pads on the left to a fixed 32 bytes, so scalar 1 comes out as 31 zero bytes and 0x01. An
  // unpadded export would drop the leading zeros and fromRaw would refuse it.
  if (BN_bn2binpad(d.get(), out.data(), static_cast<int>(out.size())) < 0) {
    detail::throwOpenSslError(Code::internalError, "cannot export a P-256 private key");
  }
  return out;
}

// Goes through fromX963, so the derived key is checked like one from outside.
P256PublicKey P256PrivateKey::publicKey() const { return P256PublicKey::fromX963(publicPoint(impl_->key.get())); }

Bytes P256PrivateKey::signDer(ByteView message) const {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
  std::size_t length = 0;
  // With a null buffer, EVP_DigestSign only reports an upper bound for the size.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, impl_->key.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data, message.size()) != 1) {
    detail::throwOpenSslError(Code::internalError, "cannot start ECDSA signing");
  }
  Bytes der(length);
  if (EVP_DigestSign(ctx.get(), der.data(), &length, data, message.size()) != 1) {
    detail::throwOpenSslError(Code::internalError, "ECDSA signing failed");
  }
  // DER length varies with r and s: at most 72 bytes, one less when one of them needs no sign
  // byte. Without the trim, unused bytes would follow the signature.
  der.resize(length);
  return der;
}

Bytes P256PrivateKey::signRaw(ByteView message) const { return ecdsaDerToRaw(signDer(message)); }

// Returns the bare X coordinate, with no hash or key derivation applied. Reading peer.impl_ relies
// on the friend declaration in P256PublicKey.
Bytes P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  Bytes secret(kP256SharedSecretSize);
  std::size_t length = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.impl_->key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != kP256SharedSecretSize) {
    detail::throwOpenSslError(Code::internalError, "P-256 key agreement failed");
  }
  return secret;
}

}  // namespace tolvane::crypto
