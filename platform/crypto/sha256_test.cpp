/*
 * Checks the SHA-256 code against fixed digests along three routes: one-shot hashing, a streaming
 * hasher fed in pieces, and hashing through a file descriptor. The routes share one vector table,
 * so a failure on a single route points at that route rather than at the expected values. A
 * separate test covers the hasher's states: finished, refused, reset and used again.
 */
#include "platform/crypto/sha256.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/crypto/crypto_error.h"

namespace tolvane::crypto {
namespace {

struct ShaVector {
  std::string message;
  const char* digest;
};

// FIPS 180-2 examples plus the empty message.
const ShaVector kSha256Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, OneShotMatchesVectors) {
  for (const auto& v : kSha256Vectors) {
    SCOPED_TRACE(v.message.substr(0, 10));
    EXPECT_EQ(toHex(Sha256::hash(v.message)), v.digest);
    EXPECT_EQ(sha256Hex(v.message), v.digest);
  }
}

TEST(Sha256Test, StreamingInUnevenPiecesMatchesVectors) {
  Sha256 hasher;
  for (const auto& v : kSha256Vectors) {
    SCOPED_TRACE(v.message.substr(0, 10));
    // One hasher serves all the vectors, so from the second on this also shows that reset() makes
    // a finished hasher usable. The empty message goes straight to finish() without an update.
    hasher.reset();
    std::string_view rest = v.message;
    std::size_t piece = 1;
    while (!rest.empty()) {
      std::size_t take = std::min(piece, rest.size());
      hasher.update(rest.substr(0, take));
      rest.remove_prefix(take);
      // Sizes run 1, 4, 13, 40, 121 and so on, so pieces straddle the 64-byte block boundaries.
      // The 56-byte message arrives as 1, 4, 13 and 38 bytes.
      piece = piece * 3 + 1;
    }
    EXPECT_EQ(toHex(hasher.finish()), v.digest);
  }
}

TEST(Sha256Test, UseAfterFinishIsRefusedUntilReset) {
  Sha256 hasher;
  hasher.update("abc");
  hasher.finish();
  EXPECT_THROW(hasher.update("more"), CryptoError);
  EXPECT_THROW(hasher.finish(), CryptoError);
  hasher.reset();
  EXPECT_EQ(toHex(hasher.update("abc").finish()), kSha256Vectors[1].digest);
}

// Larger than one read, and the descriptor's offset is where the caller left
// it (a loader maps that same descriptor afterwards).
TEST(Sha256Test, ADescriptorIsHashedWholeWithoutMovingItsOffset) {
  for (const auto& v : kSha256Vectors) {
    SCOPED_TRACE(v.message.substr(0, 10));
    FILE* file = ::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = ::fileno(file);
    ASSERT_EQ(::write(fd, v.message.data(), v.message.size()), static_cast<ssize_t>(v.message.size()));
    // Starting from offset 1, a hash that used the current offset would miss the first byte. For
    // the empty message this is past the end, which lseek allows.
    ASSERT_EQ(::lseek(fd, 1, SEEK_SET), 1);
    EXPECT_EQ(sha256HexOfDescriptor(fd), v.digest);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1);
    ::fclose(file);
  }
  EXPECT_THROW(sha256HexOfDescriptor(-1), std::system_error);
}

}  // namespace
}  // namespace tolvane::crypto
