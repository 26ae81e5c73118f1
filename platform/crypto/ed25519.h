#pragma once

#include <cstddef>
#include <memory>

#include "platform/crypto/bytes.h"

namespace tolvane::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 32;  // the seed
inline constexpr std::size_t kEd25519SignatureSize = 64;

// An Ed25519 public key. Copies share one immutable key; verifying from
// several threads at once is safe.
class Ed25519PublicKey {
 public:
  // Throws CryptoError(invalidKey) unless 32 bytes.
  static Ed25519PublicKey fromRaw(ByteView raw);

  Bytes raw() const;
  // False for a wrong signature, including one of the wrong length.
  bool isValidSignature(ByteView signature, ByteView message) const;

  struct Impl;

 private:
  explicit Ed25519PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend class Ed25519PrivateKey;
};

// An Ed25519 private key (32-byte seed). The service only verifies; signing
// exists for test signers.
class Ed25519PrivateKey {
 public:
  static Ed25519PrivateKey generate();
  // Throws CryptoError(invalidKey) unless 32 bytes.
  static Ed25519PrivateKey fromRaw(ByteView seed);

  Bytes raw() const;
  Ed25519PublicKey publicKey() const;
  Bytes sign(ByteView message) const;

  struct Impl;

 private:
  explicit Ed25519PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tolvane::crypto
