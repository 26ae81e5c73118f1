/*
 * Exercises both proof checks with inputs on each side of their limits. Table rows run through
 * failureOf, which turns a contract error into its kind, so one comparison covers both acceptance
 * and the exact reason for refusal. A last test feeds signatures from a real key through the same
 * check.
 */
#include "app/Security/sealed_executor_key_proof.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/Security/sealed_executor_key_registration.h"
#include "platform/crypto/p256.h"

namespace tolvane {
namespace sealed_executor_key_proof_test {

using Kind = SealedExecutorKeyContractError::Kind;
using Bytes = std::vector<std::uint8_t>;

// Returns the kind of a contract error, or nothing when the action finishes. Other exception types
// are not caught, so they fail the test instead of passing for a refusal.
template <class F>
std::optional<Kind> failureOf(F&& action) {
  try {
    action();
  } catch (const SealedExecutorKeyContractError& error) {
    return error.kind();
  }
  return std::nullopt;
}

TEST(SealedExecutorKeyProofTest, ChallengeIs43Base64UrlCharactersOf32Bytes) {
  // 32 bytes 0x00..0x1f, and 32 bytes of 0xff (which uses "-" and "_").
  const std::string counting = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  Bytes expected(32);
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(SealedExecutorKeyProof::decodeChallengeBase64URL(counting), expected);
  // 256 one-bits fill 42 groups of six, each written "_". The last four bits are padded to 111100,
  // which is 60, written "8".
  EXPECT_EQ(SealedExecutorKeyProof::decodeChallengeBase64URL("__________________________________________8"),
            Bytes(32, 0xff));

  const std::string refused[] = {
      counting + "=",             // 44 characters with padding
      counting.substr(0, 42),     // 42 characters
      counting + "A",             // 44 characters
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+",  // standard alphabet "+"
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh/",  // standard alphabet "/"
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdH h",  // a space
      "",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(failureOf([&] { SealedExecutorKeyProof::decodeChallengeBase64URL(text); }),
              Kind::invalidProofChallenge)
        << text;
  }
}

TEST(SealedExecutorKeyProofTest, DerOutlineBoundaries) {
  // Builds a signature of a given size whose first two bytes are chosen separately. The size
  // guards keep the writes in range for sizes 0 and 1.
  auto blob = [](std::size_t size, std::uint8_t tag, int lengthByte) {
    Bytes bytes(size, 0x02);
    if (size > 0) bytes[0] = tag;
    if (size > 1) bytes[1] = static_cast<std::uint8_t>(lengthByte);
    return bytes;
  };
  struct Row {
    const char* name;
    Bytes signature;
    bool valid;
  };
  // The 7-byte and 73-byte rows carry a matching length byte (5 and 71), so only their size can
  // cause the refusal. The last two rows do the reverse, with a valid size and a length byte off
  // by one.
  const Row rows[] = {
      {"8 bytes", blob(8, 0x30, 6), true},
      {"72 bytes", blob(72, 0x30, 70), true},
      {"7 bytes", blob(7, 0x30, 5), false},
      {"73 bytes", blob(73, 0x30, 71), false},
      {"empty", Bytes{}, false},
      {"one byte", Bytes{0x30}, false},
      {"not a sequence", blob(8, 0x31, 6), false},
      {"length byte one short", blob(8, 0x30, 5), false},
      {"length byte one over", blob(8, 0x30, 7), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failureOf([&] { SealedExecutorKeyProof::validateDER(row.signature); }),
              row.valid ? std::nullopt : std::optional(Kind::invalidProofSignature))
        << row.name;
  }
}

TEST(SealedExecutorKeyProofTest, RealP256SignaturesPass) {
  const auto key = crypto::P256PrivateKey::generate();
  const Bytes message(32, 7);
  // A P-256 integer takes at most 33 bytes in DER, so the largest signature is 2 + 2 * (2 + 33) =
  // 72 bytes, exactly the upper limit.
  for (int i = 0; i < 20; ++i) EXPECT_NO_THROW(SealedExecutorKeyProof::validateDER(key.signDer(message)));
}

}  // namespace sealed_executor_key_proof_test
}  // namespace tolvane
