/*
 * Seals and opens AES-256-GCM messages through OpenSSL with one keyed context per direction. The
 * constructor sets cipher and key; each later call supplies just a nonce, which restarts the
 * context under the same key. sealChunkInto and openChunkInto do the cipher work, and the other
 * forms size the buffer, place or split off the nonce and delegate to them. Callers who choose
 * their own nonces must not seal twice with the same nonce under one key, since GCM then loses
 * both secrecy and integrity.
 */
#include "platform/crypto/aes_gcm.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <climits>

#include "platform/crypto/openssl_support.h"
#include "platform/crypto/random.h"

namespace tolvane::crypto {

namespace {

using Code = CryptoError::Code;

void checkNonce(ByteView nonce) {
  if (nonce.size() != kAesGcmNonceSize) throw CryptoError(Code::invalidInput, "AES-GCM nonce must be 12 bytes");
}

// OpenSSL takes lengths as int, so a larger size would change value in the casts below.
void checkLength(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw CryptoError(Code::invalidInput, "AES-GCM input too large");
}

detail::CipherCtxPtr keyedContext(ByteView key, bool encrypt) {
  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) detail::throwOpenSslError(Code::internalError, "cannot create a cipher context");
  // The null nonce leaves that part for each message. OpenSSL expands the key into the context, so
  // the key view need not outlive this call.
  if (EVP_CipherInit_ex2(ctx.get(), detail::aes256GcmCipher(), key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    detail::throwOpenSslError(Code::internalError, "cannot set the AES-GCM key");
  }
  return ctx;
}

}  // namespace

// A context is set up for one direction, so sealing and opening each have their own and can
// alternate without re-keying.
struct AesGcm::State {
  detail::CipherCtxPtr encrypt;
  detail::CipherCtxPtr decrypt;
};

AesGcm::AesGcm(ByteView key) : state_(std::make_unique<State>()) {
  if (key.size() != kAes256KeySize) throw CryptoError(Code::invalidKey, "AES-256-GCM key must be 32 bytes");
  state_->encrypt = keyedContext(key, true);
  state_->decrypt = keyedContext(key, false);
}

// Defaulted here because unique_ptr needs the complete State to delete it. A moved-from object has
// no state and must not seal or open until it is assigned again.
AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;

void AesGcm::sealChunkInto(ByteView nonce, ByteView plaintext, ByteView aad, std::span<std::uint8_t> out) {
  checkNonce(nonce);
  checkLength(plaintext.size());
  checkLength(aad.size());
  // An exact fit puts the tag right behind the ciphertext: 5 bytes of text need 21, with the tag
  // at offsets 5 to 20.
  if (out.size() != plaintext.size() + kAesGcmTagSize) {
    throw CryptoError(Code::invalidInput, "AES-GCM output buffer has the wrong size");
  }
  EVP_CIPHER_CTX* ctx = state_->encrypt.get();
  int length = 0;
  // GCM fixes this order: nonce, AAD, text, final, tag. A null output pointer marks the data as
  // AAD. The final step writes no bytes in GCM, but the tag can be read only after it.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx, out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    detail::throwOpenSslError(Code::internalError, "AES-GCM encryption failed");
  }
}

Bytes AesGcm::sealChunk(ByteView nonce, ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + kAesGcmTagSize);
  sealChunkInto(nonce, plaintext, aad, out);
  return out;
}

void AesGcm::openChunkInto(ByteView nonce, ByteView ciphertextAndTag, ByteView aad, std::span<std::uint8_t> out) {
  checkNonce(nonce);
  // Must come before the subtraction, which would wrap around for a shorter message.
  if (ciphertextAndTag.size() < kAesGcmTagSize) {
    throw CryptoError(Code::authenticationFailed, "AES-GCM message is shorter than its tag");
  }
  std::size_t textSize = ciphertextAndTag.size() - kAesGcmTagSize;
  checkLength(textSize);
  checkLength(aad.size());
  if (out.size() != textSize) throw CryptoError(Code::invalidInput, "AES-GCM output buffer has the wrong size");
  EVP_CIPHER_CTX* ctx = state_->decrypt.get();
  int length = 0;
  auto tag = ciphertextAndTag.subspan(textSize);
  // Decrypted text reaches out before it is authenticated, and the expected tag has to be set
  // before the final step compares it. The const_cast serves OpenSSL's non-const parameter;
  // setting the tag just reads these bytes.
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (textSize != 0 &&
       EVP_DecryptUpdate(ctx, out.data(), &length, ciphertextAndTag.data(), static_cast<int>(textSize)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    detail::throwOpenSslError(Code::internalError, "AES-GCM decryption failed");
  }
  // The tag comparison happens here, so a failure means a forged or damaged message, not a library
  // fault. The unverified text is wiped, and the error queue is cleared so that a later failure
  // does not report this one.
  if (EVP_DecryptFinal_ex(ctx, out.data() + textSize, &length) != 1) {
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    detail::clearOpenSslErrors();
    throw CryptoError(Code::authenticationFailed, "AES-GCM authentication failed");
  }
}

Bytes AesGcm::openChunk(ByteView nonce, ByteView ciphertextAndTag, ByteView aad) {
  // Repeated from openChunkInto because the buffer size below is computed first and would wrap
  // around.
  if (ciphertextAndTag.size() < kAesGcmTagSize) {
    throw CryptoError(Code::authenticationFailed, "AES-GCM message is shorter than its tag");
  }
  Bytes out(ciphertextAndTag.size() - kAesGcmTagSize);
  openChunkInto(nonce, ciphertextAndTag, aad, out);
  return out;
}

Bytes AesGcm::seal(ByteView plaintext, ByteView aad) {
  std::uint8_t nonce[kAesGcmNonceSize];
  randomFill(nonce);
  return seal(nonce, plaintext, aad);
}

Bytes AesGcm::seal(ByteView nonce, ByteView plaintext, ByteView aad) {
  checkNonce(nonce);
  Bytes out(kAesGcmNonceSize + plaintext.size() + kAesGcmTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  sealChunkInto(nonce, plaintext, aad, std::span<std::uint8_t>(out).subspan(kAesGcmNonceSize));
  return out;
}

Bytes AesGcm::open(ByteView combined, ByteView aad) {
  // The minimum is 12 + 16 = 28 bytes, which is a sealed empty message.
  if (combined.size() < kAesGcmNonceSize + kAesGcmTagSize) {
    throw CryptoError(Code::authenticationFailed, "AES-GCM message is shorter than its nonce and tag");
  }
  return openChunk(combined.first(kAesGcmNonceSize), combined.subspan(kAesGcmNonceSize), aad);
}

// Sets up both contexts for a single message; for many messages under one key, keep an AesGcm
// object.
Bytes aesGcmSeal(ByteView key, ByteView plaintext, ByteView aad) { return AesGcm(key).seal(plaintext, aad); }

Bytes aesGcmOpen(ByteView key, ByteView combined, ByteView aad) { return AesGcm(key).open(combined, aad); }

}  // namespace tolvane::crypto
