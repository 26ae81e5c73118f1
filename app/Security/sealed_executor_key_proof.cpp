/*
 * Checks the form of the two values exchanged in an executor-key proof, turning a challenge text
 * into bytes and testing the outer frame of a signature. Neither check involves a key.
 */
#include "app/Security/sealed_executor_key_proof.h"

#include <algorithm>

#include "app/Security/sealed_executor_key_registration.h"
#include "platform/json/base64.h"

namespace tolvane {
namespace {

using Kind = SealedExecutorKeyContractError::Kind;

bool isBase64UrlCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::vector<std::uint8_t> SealedExecutorKeyProof::decodeChallengeBase64URL(std::string_view text) {
  // 43 characters carry 258 bits, enough for 32 bytes with two bits left over. Testing the
  // alphabet first keeps the outcome independent of what the decoder tolerates.
  if (text.size() != kChallengeCharacters || !std::all_of(text.begin(), text.end(), isBase64UrlCharacter)) {
    throw SealedExecutorKeyContractError(Kind::invalidProofChallenge);
  }
  auto bytes = json::base64UrlDecode(text);
  if (!bytes || bytes->size() != kChallengeBytes) throw SealedExecutorKeyContractError(Kind::invalidProofChallenge);
  return std::move(*bytes);
}

void SealedExecutorKeyProof::validateDER(std::span<const std::uint8_t> signature) {
  const std::size_t size = signature.size();
  // The size test comes first, so an empty span is refused before signature[0] is read.
  if (size < 8 || size > 72 || signature[0] != 0x30 || signature[1] != size - 2) {
    throw SealedExecutorKeyContractError(Kind::invalidProofSignature);
  }
}

}  // namespace tolvane
