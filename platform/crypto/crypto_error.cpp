/*
 * Keeps the failure code beside the message held by runtime_error.
 */
#include "platform/crypto/crypto_error.h"

namespace tolvane::crypto {

CryptoError::CryptoError(Code code, const std::string& message)
    : std::runtime_error(message), code_(code) {}

}  // namespace tolvane::crypto
