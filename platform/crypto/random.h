#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/crypto/bytes.h"

namespace tolvane::crypto {

// Fills the buffer from the system's cryptographically secure generator;
// throws CryptoError(randomFailure) if it cannot.
void randomFill(std::span<std::uint8_t> out);

Bytes randomBytes(std::size_t count);

}  // namespace tolvane::crypto
