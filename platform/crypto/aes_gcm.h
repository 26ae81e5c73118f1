#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/crypto/bytes.h"

namespace tolvane::crypto {

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// AES-256-GCM under one key. The key schedule is set up once, so sealing or
// opening many chunks (each with its own nonce) costs no re-keying. One object
// is not safe for concurrent use; make one per thread.
//
// "Chunk" calls take the nonce explicitly and produce or consume
// ciphertext || tag. "Combined" calls produce or consume
// nonce || ciphertext || tag, the stored form of a single sealed message.
// Opening fails with CryptoError(authenticationFailed) and releases no
// plaintext when the tag, the nonce, the ciphertext or the AAD differ.
class AesGcm {
 public:
  // Throws CryptoError(invalidKey) unless the key is 32 bytes.
  explicit AesGcm(ByteView key);
  ~AesGcm();
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // out.size() must be plaintext.size() + kAesGcmTagSize.
  void sealChunkInto(ByteView nonce, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out);
  Bytes sealChunk(ByteView nonce, ByteView plaintext, ByteView aad = {});

  // out.size() must be ciphertextAndTag.size() - kAesGcmTagSize. On failure
  // out is zeroed.
  void openChunkInto(ByteView nonce, ByteView ciphertextAndTag, ByteView aad, std::span<std::uint8_t> out);
  Bytes openChunk(ByteView nonce, ByteView ciphertextAndTag, ByteView aad = {});

  // nonce || ciphertext || tag with a fresh random nonce.
  Bytes seal(ByteView plaintext, ByteView aad = {});
  // nonce || ciphertext || tag with the given nonce (for tests and for
  // formats that derive the nonce).
  Bytes seal(ByteView nonce, ByteView plaintext, ByteView aad);
  Bytes open(ByteView combined, ByteView aad = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One-shot combined-form helpers.
Bytes aesGcmSeal(ByteView key, ByteView plaintext, ByteView aad = {});
Bytes aesGcmOpen(ByteView key, ByteView combined, ByteView aad = {});

}  // namespace tolvane::crypto
