#pragma once

#include <cstddef>

#include "platform/crypto/bytes.h"

namespace tolvane::crypto {

// A P-256 ECDSA signature in raw form is r || s, each 32 bytes big-endian.
inline constexpr std::size_t kP256RawSignatureSize = 64;

// DER (SEQUENCE of two INTEGERs) to raw r || s. Throws
// CryptoError(invalidInput) unless the input is strict DER with r and s that
// fit in 32 bytes.
Bytes ecdsaDerToRaw(ByteView der);

// Raw r || s to DER. Throws CryptoError(invalidInput) unless 64 bytes.
Bytes ecdsaRawToDer(ByteView raw);

}  // namespace tolvane::crypto
