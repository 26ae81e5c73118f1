/*
 * Checks the Ed25519 wrapper against published vectors, then against altered input, fresh keys and
 * wrong sizes. The vectors are hex text, decoded with fromHex on the way in and compared as toHex
 * output on the way out. Later tests reuse them by index, so their order matters.
 */
#include "platform/crypto/ed25519.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto_error.h"

namespace tolvane::crypto {
namespace {

// Apart from name, which labels failures, the fields are lowercase hex without separators. secret
// is the 32-byte seed alone, not the seed joined with the public key.
struct EdVector {
  const char* name;
  const char* secret;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1-3.
const EdVector kEd25519Vectors[] = {
    {"empty_message", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"one_byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
     "0d291612bb0c00"},
    {"two_bytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
     "27beceea1ec40a"},
};

// Signatures can be compared byte for byte because Ed25519 signing has no random input.
TEST(Ed25519Test, Rfc8032VectorsSignAndVerify) {
  for (const auto& v : kEd25519Vectors) {
    SCOPED_TRACE(v.name);
    auto privateKey = Ed25519PrivateKey::fromRaw(fromHex(v.secret));
    EXPECT_EQ(toHex(privateKey.raw()), v.secret);
    EXPECT_EQ(toHex(privateKey.publicKey().raw()), v.publicKey);
    EXPECT_EQ(toHex(privateKey.sign(fromHex(v.message))), v.signature);

    // Verification uses a key imported from the vector, so it does not depend on the public key
    // derived from the seed above.
    auto publicKey = Ed25519PublicKey::fromRaw(fromHex(v.publicKey));
    EXPECT_TRUE(publicKey.isValidSignature(fromHex(v.signature), fromHex(v.message)));
  }
}

TEST(Ed25519Test, TamperedSignatureMessageOrKeyFails) {
  // The two-byte vector is used because badMessage[0] below needs a message that is not empty.
  const auto& v = kEd25519Vectors[2];
  auto publicKey = Ed25519PublicKey::fromRaw(fromHex(v.publicKey));
  const Bytes signature = fromHex(v.signature);
  const Bytes message = fromHex(v.message);

  // A signature is two 32-byte halves, R then S; these offsets are the first and last byte of
  // each.
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
    Bytes bad = signature;
    bad[at] ^= 0x01;
    EXPECT_FALSE(publicKey.isValidSignature(bad, message)) << "flipped signature byte " << at;
  }
  Bytes badMessage = message;
  badMessage[0] ^= 0x01;
  EXPECT_FALSE(publicKey.isValidSignature(signature, badMessage));
  // Too short by one byte, then empty: both must come back as false, not as an exception.
  EXPECT_FALSE(publicKey.isValidSignature(Bytes(signature.begin(), signature.end() - 1), message));
  EXPECT_FALSE(publicKey.isValidSignature({}, message));
  // A valid key that belongs to another vector must reject this signature.
  EXPECT_FALSE(Ed25519PublicKey::fromRaw(fromHex(kEd25519Vectors[1].publicKey)).isValidSignature(signature, message));
}

// Exporting and restoring must keep the signing behaviour, so the restored key is compared by its
// signature and its public half verifies what the original signed.
TEST(Ed25519Test, GeneratedKeysRoundTripThroughRawForm) {
  auto privateKey = Ed25519PrivateKey::generate();
  auto restored = Ed25519PrivateKey::fromRaw(privateKey.raw());
  Bytes message = toBytes("{\"kid\":\"test\"}");
  Bytes signature = privateKey.sign(message);
  EXPECT_EQ(restored.sign(message), signature) << "Ed25519 signatures are deterministic";
  EXPECT_TRUE(Ed25519PublicKey::fromRaw(restored.publicKey().raw()).isValidSignature(signature, message));
  // Two generated keys must differ, which would catch a generator that returns a fixed key.
  EXPECT_NE(Ed25519PrivateKey::generate().raw(), privateKey.raw());
}

TEST(Ed25519Test, RejectsKeysOfWrongSize) {
  EXPECT_THROW(Ed25519PublicKey::fromRaw(Bytes(31, 1)), CryptoError);
  EXPECT_THROW(Ed25519PublicKey::fromRaw(Bytes(33, 1)), CryptoError);
  // 64 bytes is the length of a seed joined with its public key, a form that fromRaw does not
  // take.
  EXPECT_THROW(Ed25519PrivateKey::fromRaw(Bytes(64, 1)), CryptoError);
  EXPECT_THROW(Ed25519PrivateKey::fromRaw({}), CryptoError);
}

}  // namespace
}  // namespace tolvane::crypto
