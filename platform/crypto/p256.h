#pragma once

#include <cstddef>
#include <memory>

#include "platform/crypto/bytes.h"

namespace tolvane::crypto {

// X9.63 uncompressed public key: 0x04 || X || Y.
inline constexpr std::size_t kP256PublicKeySize = 65;
// The private scalar, 32 bytes big-endian.
inline constexpr std::size_t kP256PrivateKeySize = 32;
inline constexpr std::size_t kP256SharedSecretSize = 32;

// A P-256 public key. Copies share one immutable key; verifying from several
// threads at once is safe. Messages are hashed with SHA-256.
class P256PublicKey {
 public:
  // Throws CryptoError(invalidKey) unless 65 bytes 0x04 || X || Y of a point
  // on the curve.
  static P256PublicKey fromX963(ByteView x963);

  Bytes x963() const;

  // False for a wrong or malformed signature.
  bool isValidDerSignature(ByteView der, ByteView message) const;
  bool isValidRawSignature(ByteView raw, ByteView message) const;

  struct Impl;

 private:
  explicit P256PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  friend class P256PrivateKey;
};

// A P-256 private key for ECDSA (SHA-256) and ECDH.
class P256PrivateKey {
 public:
  static P256PrivateKey generate();
  // Throws CryptoError(invalidKey) unless 32 bytes holding a scalar in
  // [1, n-1].
  static P256PrivateKey fromRaw(ByteView scalar);

  Bytes raw() const;
  P256PublicKey publicKey() const;

  Bytes signDer(ByteView message) const;
  Bytes signRaw(ByteView message) const;

  // ECDH: the X coordinate of the shared point, 32 bytes.
  Bytes sharedSecret(const P256PublicKey& peer) const;

  struct Impl;

 private:
  explicit P256PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace tolvane::crypto
