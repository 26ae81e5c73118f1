#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tolvane {

// The checks both sides of the executor-key proof apply to what crosses
// between them: the control plane's challenge and the service's signature.
// Failures throw SealedExecutorKeyContractError.
struct SealedExecutorKeyProof {
  static constexpr std::size_t kChallengeBytes = 32;
  static constexpr std::size_t kChallengeCharacters = 43;

  // Exactly 43 characters of the base64url alphabet (no padding) that decode
  // to exactly 32 bytes; otherwise invalidProofChallenge.
  static std::vector<std::uint8_t> decodeChallengeBase64URL(std::string_view text);
  // A DER ECDSA signature in outline: 8 to 72 bytes, a SEQUENCE (0x30) whose
  // length byte is the rest of the bytes; otherwise invalidProofSignature.
  // The integers inside are not parsed.
  static void validateDER(std::span<const std::uint8_t> signature);
};

}  // namespace tolvane
