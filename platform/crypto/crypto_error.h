#pragma once

#include <stdexcept>
#include <string>

namespace tolvane::crypto {

// Thrown for malformed keys and inputs, failed authentication and library
// failures. An invalid signature is not an error: verify functions return false.
class CryptoError : public std::runtime_error {
 public:
  enum class Code {
    invalidKey,            // key bytes of the wrong size or not a valid key
    invalidInput,          // wrong nonce size, malformed encoding, length out of range
    authenticationFailed,  // AES-GCM tag mismatch
    randomFailure,         // the system random source failed
    internalError,         // the crypto library reported an unexpected failure
  };

  CryptoError(Code code, const std::string& message);

  Code code() const noexcept { return code_; }

 private:
  Code code_;
};

}  // namespace tolvane::crypto
