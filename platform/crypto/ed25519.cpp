/*
 * Wraps OpenSSL's one-shot Ed25519 signing and verification in two key classes whose shared Impl
 * owns an EVP_PKEY. Keys enter through fromRaw or generate, which fill a new Impl and hand it over
 * as a pointer to const. Every sign or verify call makes its own digest context, so nothing
 * carries over between calls. Setup failures throw CryptoError, while a signature that does not
 * match is an ordinary false.
 */
#include "platform/crypto/ed25519.h"

#include "platform/crypto/openssl_support.h"

namespace tolvane::crypto {

namespace {

using Code = CryptoError::Code;

// length goes in as the buffer's capacity and comes back as the bytes written, so a short export
// is caught as well as a failed call.
Bytes rawKey(EVP_PKEY* key, bool isPrivate, std::size_t size) {
  Bytes out(size);
  std::size_t length = size;
  int ok = isPrivate ? EVP_PKEY_get_raw_private_key(key, out.data(), &length)
                     : EVP_PKEY_get_raw_public_key(key, out.data(), &length);
  if (ok != 1 || length != size) detail::throwOpenSslError(Code::internalError, "cannot export an Ed25519 key");
  return out;
}

}  // namespace

struct Ed25519PublicKey::Impl {
  detail::PkeyPtr key;
};

struct Ed25519PrivateKey::Impl {
  detail::PkeyPtr key;
};

Ed25519PublicKey Ed25519PublicKey::fromRaw(ByteView raw) {
  if (raw.size() != kEd25519PublicKeySize) throw CryptoError(Code::invalidKey, "Ed25519 public key must be 32 bytes");
  auto impl = std::make_shared<Impl>();
  impl->key.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!impl->key) detail::throwOpenSslError(Code::invalidKey, "invalid Ed25519 public key");
  return Ed25519PublicKey(std::move(impl));
}

Bytes Ed25519PublicKey::raw() const { return rawKey(impl_->key.get(), false, kEd25519PublicKeySize); }

bool Ed25519PublicKey::isValidSignature(ByteView signature, ByteView message) const {
  // A wrong length is answered before OpenSSL is called, so a 63-byte signature adds nothing to
  // the error queue.
  if (signature.size() != kEd25519SignatureSize) return false;
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must stay null.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1) {
    detail::throwOpenSslError(Code::internalError, "cannot start Ed25519 verification");
  }
  // An empty view may hold a null pointer, so a real address goes with length 0.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
  int result = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data, message.size());
  // Entries left in the queue could end up in the text of a later, unrelated throwOpenSslError.
  if (result != 1) detail::clearOpenSslErrors();
  return result == 1;
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  auto impl = std::make_shared<Impl>();
  impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!impl->key) detail::throwOpenSslError(Code::internalError, "cannot generate an Ed25519 key");
  return Ed25519PrivateKey(std::move(impl));
}

Ed25519PrivateKey Ed25519PrivateKey::fromRaw(ByteView seed) {
  if (seed.size() != kEd25519PrivateKeySize) {
    throw CryptoError(Code::invalidKey, "Ed25519 private key must be 32 bytes");
  }
  auto impl = std::make_shared<Impl>();
  impl->key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!impl->key) detail::throwOpenSslError(Code::invalidKey, "invalid Ed25519 private key");
  return Ed25519PrivateKey(std::move(impl));
}

Bytes Ed25519PrivateKey::raw() const { return rawKey(impl_->key.get(), true, kEd25519PrivateKeySize); }

// Exports the public half and imports it again, so the result has its own EVP_PKEY and does not
// keep the private key alive.
Ed25519PublicKey Ed25519PrivateKey::publicKey() const {
  return Ed25519PublicKey::fromRaw(rawKey(impl_->key.get(), false, kEd25519PublicKeySize));
}

Bytes Ed25519PrivateKey::sign(ByteView message) const {
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  Bytes signature(kEd25519SignatureSize);
  std::size_t length = signature.size();
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
  // The chain stops at the first failure, so a null context never reaches the init call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length, data, message.size()) != 1 ||
      length != kEd25519SignatureSize) {
    detail::throwOpenSslError(Code::internalError, "Ed25519 signing failed");
  }
  return signature;
}

}  // namespace tolvane::crypto
