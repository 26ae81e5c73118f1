/*
 * Turns OpenSSL failures into CryptoError and holds the digest and cipher objects that are fetched
 * once and then shared by callers.
 */
#include "platform/crypto/openssl_support.h"

#include <openssl/err.h>

namespace tolvane::crypto::detail {

void throwOpenSslError(CryptoError::Code code, const std::string& what) {
  std::string message = what;
  // The error is read before the queue is cleared below; with an empty queue the message is what
  // alone.
  unsigned long err = ERR_peek_last_error();
  if (err != 0) {
    char buffer[256];
    ERR_error_string_n(err, buffer, sizeof buffer);
    message += " (";
    message += buffer;
    message += ")";
  }
  ERR_clear_error();
  throw CryptoError(code, message);
}

void clearOpenSslErrors() { ERR_clear_error(); }

const EVP_MD* sha256Digest() {
  // A throw inside the initialiser leaves the static unset, so a later call fetches again.
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) throwOpenSslError(CryptoError::Code::internalError, "SHA-256 is unavailable");
    return fetched;
  }();
  return md;
}

const EVP_CIPHER* aes256GcmCipher() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (fetched == nullptr) throwOpenSslError(CryptoError::Code::internalError, "AES-256-GCM is unavailable");
    return fetched;
  }();
  return cipher;
}

}  // namespace tolvane::crypto::detail
