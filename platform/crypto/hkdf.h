#pragma once

#include <cstddef>

#include "platform/crypto/bytes.h"

namespace tolvane::crypto {

// HKDF with SHA-256 (extract then expand). An empty salt means the all-zero
// salt. Throws CryptoError(invalidInput) for an empty key or a length of 0 or
// more than 255 * 32 bytes.
Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

}  // namespace tolvane::crypto
