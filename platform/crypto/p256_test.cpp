/*
 * Tests P-256 import and export, key agreement and signatures in both encodings. Fixed
 * expectations come from the curve's generator and order, since scalar 1 must map to the generator
 * itself. The other tests use freshly generated keys and compare two routes to the same result.
 */
#include "platform/crypto/p256.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto_error.h"
#include "platform/crypto/ecdsa_signature.h"

namespace tolvane::crypto {
namespace {

// The curve's base point G as 0x04, X and Y in hex.
constexpr const char* kGenerator =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c2964fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ec"
    "ecbb6406837bf51f5";
// The group order n, the first value too large to be a private scalar.
constexpr const char* kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";

// Big-endian, so the 1 belongs in the last byte.
Bytes scalarOne() {
  Bytes one(32, 0);
  one.back() = 1;
  return one;
}

TEST(P256PrivateKeyTest, RawScalarGivesKnownPublicKey) {
  auto key = P256PrivateKey::fromRaw(scalarOne());
  EXPECT_EQ(toHex(key.publicKey().x963()), kGenerator);
  // The 31 leading zero bytes must survive the export.
  EXPECT_EQ(key.raw(), scalarOne());
}

TEST(P256PrivateKeyTest, GeneratedKeyRoundTripsThroughRawForm) {
  auto key = P256PrivateKey::generate();
  auto restored = P256PrivateKey::fromRaw(key.raw());
  EXPECT_EQ(restored.publicKey().x963(), key.publicKey().x963());
  EXPECT_EQ(key.publicKey().x963().size(), kP256PublicKeySize);
  // The restored key signs and the original's public half verifies, which ties the two together.
  EXPECT_TRUE(key.publicKey().isValidRawSignature(restored.signRaw(toBytes("m")), toBytes("m")));
}

TEST(P256PrivateKeyTest, RejectsScalarsOutOfRange) {
  Bytes orderMinusOne = fromHex(kOrder);
  // The last byte is 0x51 and becomes 0x50, so nothing is borrowed from the byte before. n-1 is
  // the largest scalar accepted.
  orderMinusOne.back() -= 1;
  EXPECT_NO_THROW(P256PrivateKey::fromRaw(orderMinusOne));
  // Zero, n and 2^256-1 are out of range; 31 and 33 bytes have the wrong length.
  for (const Bytes& bad : {Bytes(32, 0), fromHex(kOrder), Bytes(32, 0xff), Bytes(31, 1), Bytes(33, 1)}) {
    SCOPED_TRACE(toHex(bad));
    // Caught by hand because the error code is checked as well as the type.
    try {
      P256PrivateKey::fromRaw(bad);
      ADD_FAILURE() << "accepted";
    } catch (const CryptoError& e) {
      EXPECT_EQ(e.code(), CryptoError::Code::invalidKey);
    }
  }
}

TEST(P256PublicKeyTest, RejectsMalformedX963) {
  Bytes offCurve = fromHex(kGenerator);
  // Changes Y by one and keeps X, so length and tag still pass and only the curve test can refuse
  // it.
  offCurve.back() ^= 0x01;
  Bytes compressed = fromHex(kGenerator);
  // Keeps all 65 bytes but carries a compressed-form tag, so the tag test must refuse it.
  compressed[0] = 0x02;
  Bytes generator = fromHex(kGenerator);
  const Bytes cases[] = {offCurve, compressed, Bytes(generator.begin(), generator.begin() + 33), Bytes(65, 0), {}};
  for (const auto& bad : cases) {
    SCOPED_TRACE(toHex(bad));
    EXPECT_THROW(P256PublicKey::fromX963(bad), CryptoError);
  }
  EXPECT_EQ(toHex(P256PublicKey::fromX963(fromHex(kGenerator)).x963()), kGenerator);
}

TEST(P256KeyAgreementTest, BothSidesDeriveTheSameSecret) {
  auto alice = P256PrivateKey::generate();
  auto bob = P256PrivateKey::generate();
  // One side gets its peer through export and import, the other directly; both must lead to the
  // same secret.
  Bytes fromAlice = alice.sharedSecret(P256PublicKey::fromX963(bob.publicKey().x963()));
  Bytes fromBob = bob.sharedSecret(alice.publicKey());
  EXPECT_EQ(fromAlice.size(), kP256SharedSecretSize);
  EXPECT_EQ(fromAlice, fromBob);
  EXPECT_NE(fromAlice, P256PrivateKey::generate().sharedSecret(bob.publicKey()));
}

TEST(P256KeyAgreementTest, SecretIsXCoordinateOfScalarTimesPeer) {
  // 1 * Q = Q, so the secret is the X coordinate of the peer's public key.
  auto peer = P256PrivateKey::generate().publicKey();
  Bytes x963 = peer.x963();
  // Skips the 0x04 tag and takes bytes 1 to 32, which are X.
  EXPECT_EQ(P256PrivateKey::fromRaw(scalarOne()).sharedSecret(peer), Bytes(x963.begin() + 1, x963.begin() + 33));
}

TEST(P256SignatureTest, DerAndRawFormsVerifyAndConvert) {
  auto key = P256PrivateKey::generate();
  auto publicKey = P256PublicKey::fromX963(key.publicKey().x963());
  Bytes message = toBytes("executor attestation");

  Bytes der = key.signDer(message);
  EXPECT_TRUE(publicKey.isValidDerSignature(der, message));
  Bytes raw = ecdsaDerToRaw(der);
  ASSERT_EQ(raw.size(), kP256RawSignatureSize);
  EXPECT_TRUE(publicKey.isValidRawSignature(raw, message));
  // DER has a single encoding for a given r and s, so converting back must reproduce the same
  // bytes.
  EXPECT_EQ(ecdsaRawToDer(raw), der);

  // A second ECDSA signature normally differs from the first, so it is checked by verifying and
  // not by comparing bytes.
  Bytes raw2 = key.signRaw(message);
  EXPECT_TRUE(publicKey.isValidRawSignature(raw2, message));
  EXPECT_TRUE(publicKey.isValidDerSignature(ecdsaRawToDer(raw2), message));
}

TEST(P256SignatureTest, TamperingFailsVerification) {
  auto key = P256PrivateKey::generate();
  auto publicKey = key.publicKey();
  Bytes message = toBytes("payload");
  Bytes raw = key.signRaw(message);

  // The first and last byte of r, then of s.
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
    Bytes bad = raw;
    bad[at] ^= 0x01;
    EXPECT_FALSE(publicKey.isValidRawSignature(bad, message)) << "flipped byte " << at;
  }
  EXPECT_FALSE(publicKey.isValidRawSignature(raw, toBytes("payloae")));
  EXPECT_FALSE(P256PrivateKey::generate().publicKey().isValidRawSignature(raw, message));
  EXPECT_FALSE(publicKey.isValidRawSignature(Bytes(raw.begin(), raw.end() - 1), message));
  // Right length, but r and s are both zero, which ECDSA does not allow; the answer must be false.
  EXPECT_FALSE(publicKey.isValidRawSignature(Bytes(64, 0), message));
  EXPECT_FALSE(publicKey.isValidDerSignature({}, message));
  // Bytes that do not parse as DER must also give false without throwing.
  EXPECT_FALSE(publicKey.isValidDerSignature(toBytes("not der"), message));
}

}  // namespace
}  // namespace tolvane::crypto
