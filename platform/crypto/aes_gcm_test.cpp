/*
 * Compares the cipher with known vectors, then checks how it fails. Changed bytes, other AAD,
 * another key, short input and wrong sizes must throw, and a failed open must leave a zeroed
 * buffer. The vectors run through both the chunk and the combined forms, and the tampering test
 * reuses the last of them. Keys and nonces are fixed except in the last test, where sealing draws
 * its own nonces.
 */
#include "platform/crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto_error.h"

namespace tolvane::crypto {
namespace {

// Every field but the name is hex text. The tag is the last 16 bytes of ciphertextAndTag, so the
// empty case consists of a tag alone.
struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* ciphertextAndTag;
};

// AES-256 cases of the GCM test vectors (zero key; the cafebabe key with and
// without AAD).
const GcmVector kVectors[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one_block", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"four_blocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    {"partial_block_with_aad", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcmTest, KnownVectorsSealAndOpen) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    AesGcm gcm(fromHex(v.key));
    Bytes nonce = fromHex(v.nonce);
    Bytes plaintext = fromHex(v.plaintext);
    Bytes aad = fromHex(v.aad);
    EXPECT_EQ(toHex(gcm.sealChunk(nonce, plaintext, aad)), v.ciphertextAndTag);
    EXPECT_EQ(gcm.openChunk(nonce, fromHex(v.ciphertextAndTag), aad), plaintext);

    // The combined form is the chunk form with the nonce in front, hence the joined hex below. It
    // is opened through the free function, whose own object shares no state with gcm.
    Bytes combined = gcm.seal(nonce, plaintext, aad);
    EXPECT_EQ(toHex(combined), std::string(v.nonce) + v.ciphertextAndTag);
    EXPECT_EQ(aesGcmOpen(fromHex(v.key), combined, aad), plaintext);
  }
}

TEST(AesGcmTest, AnyChangeFailsAuthentication) {
  // The one vector with AAD, which the AAD checks further down depend on.
  const auto& v = kVectors[3];
  AesGcm gcm(fromHex(v.key));
  const Bytes combined = gcm.seal(fromHex(v.nonce), fromHex(v.plaintext), fromHex(v.aad));
  const Bytes aad = fromHex(v.aad);

  struct Case {
    const char* name;
    std::size_t flipAt;  // byte of the combined form to flip
  };
  // With 60 bytes of text the combined form has 88: nonce at 0 to 11, ciphertext at 12 to 71, tag
  // at 72 to 87. Each case flips one bit in one of these parts.
  const Case cases[] = {{"nonce", 0}, {"ciphertext", 20}, {"tag", combined.size() - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes tampered = combined;
    tampered[c.flipAt] ^= 0x01;
    try {
      gcm.open(tampered, aad);
      ADD_FAILURE() << "tampered message opened";
    } catch (const CryptoError& e) {
      EXPECT_EQ(e.code(), CryptoError::Code::authenticationFailed);
    }
  }

  Bytes otherAad = aad;
  otherAad.back() ^= 0x80;
  EXPECT_THROW(gcm.open(combined, otherAad), CryptoError);
  // Leaving the AAD out must fail just as changing it does.
  EXPECT_THROW(gcm.open(combined, {}), CryptoError);
  EXPECT_THROW(AesGcm(Bytes(32, 7)).open(combined, aad), CryptoError);
  // 27 bytes is one short of the 28 that nonce and tag take.
  EXPECT_THROW(gcm.open(Bytes(27, 0), aad), CryptoError) << "shorter than nonce and tag";
}

TEST(AesGcmTest, FailedOpenLeavesNoPlaintextInBuffer) {
  AesGcm gcm(Bytes(32, 1));
  Bytes nonce(12, 2);
  Bytes sealed = gcm.sealChunk(nonce, toBytes("secret payload"));
  // The last byte belongs to the tag, so decryption runs through and writes the text to out before
  // the final step refuses it.
  sealed.back() ^= 1;
  // The 0xAA fill shows that the zeros expected below come from the wipe and were not there from
  // the start.
  Bytes out(sealed.size() - kAesGcmTagSize, 0xAA);
  EXPECT_THROW(gcm.openChunkInto(nonce, sealed, {}, out), CryptoError);
  EXPECT_EQ(out, Bytes(out.size(), 0));
}

TEST(AesGcmTest, RejectsBadKeyAndNonceSizes) {
  // 16 bytes would be a proper AES-128 key, but this class takes AES-256 keys alone; 31 and 33 sit
  // on either side of the limit.
  for (std::size_t size : {0u, 16u, 31u, 33u}) {
    try {
      AesGcm gcm{Bytes(size, 0)};
      ADD_FAILURE() << "accepted key of " << size << " bytes";
    } catch (const CryptoError& e) {
      EXPECT_EQ(e.code(), CryptoError::Code::invalidKey);
    }
  }
  AesGcm gcm(Bytes(32, 0));
  EXPECT_THROW(gcm.sealChunk(Bytes(16, 0), toBytes("x")), CryptoError);
  // 32 bytes pass openChunk's length check, so it is the 8-byte nonce that gets refused.
  EXPECT_THROW(gcm.openChunk(Bytes(8, 0), Bytes(32, 0)), CryptoError);
}

TEST(AesGcmTest, ChunksWithDistinctNoncesReuseOneKey) {
  AesGcm sealer(Bytes(32, 9));
  AesGcm opener(Bytes(32, 9));
  // The counter in the last nonce byte keeps the nonces distinct. Lengths 1000 to 1003 are not
  // multiples of the 16-byte block, so each chunk ends in a partial block.
  for (std::uint8_t counter = 0; counter < 4; ++counter) {
    Bytes nonce(12, 0);
    nonce.back() = counter;
    Bytes chunk(1000 + counter, counter);
    Bytes sealed = sealer.sealChunk(nonce, chunk, toBytes("file-id"));
    EXPECT_EQ(opener.openChunk(nonce, sealed, toBytes("file-id")), chunk);
  }
}

TEST(AesGcmTest, RandomNonceSealRoundTripsAndDiffers) {
  Bytes key(32, 3);
  Bytes first = aesGcmSeal(key, toBytes("hello"));
  Bytes second = aesGcmSeal(key, toBytes("hello"));
  EXPECT_EQ(first.size(), kAesGcmNonceSize + 5 + kAesGcmTagSize);
  // Key and text are equal, so the results differ through their random nonces; a repeat among
  // 12-byte values is too unlikely to matter.
  EXPECT_NE(first, second);
  EXPECT_EQ(aesGcmOpen(key, first), toBytes("hello"));
  EXPECT_EQ(aesGcmOpen(key, second), toBytes("hello"));
}

}  // namespace
}  // namespace tolvane::crypto
