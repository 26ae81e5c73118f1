/*
 * Derives key material with OpenSSL's HKDF from an input key, a salt and an info string. The
 * algorithm object is fetched once and shared, while each call has its own context and parameter
 * list.
 */
#include "platform/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "platform/crypto/openssl_support.h"
#include "platform/crypto/sha256.h"

namespace tolvane::crypto {

namespace {

struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

// If the fetch throws, the static stays uninitialised and the next call tries again. The object is
// kept for the life of the process.
EVP_KDF* hkdfAlgorithm() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (fetched == nullptr) detail::throwOpenSslError(CryptoError::Code::internalError, "HKDF is unavailable");
    return fetched;
  }();
  return kdf;
}

// OSSL_PARAM takes non-const pointers even for inputs; the derivation only reads through them.
void* mutableData(ByteView view) { return const_cast<std::uint8_t*>(view.data()); }

}  // namespace

Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
  if (inputKey.empty()) throw CryptoError(CryptoError::Code::invalidInput, "HKDF needs a non-empty input key");
  // HKDF numbers its output blocks with one byte, so the limit is 255 * 32 = 8160 bytes.
  if (length == 0 || length > 255 * kSha256Size) {
    throw CryptoError(CryptoError::Code::invalidInput, "HKDF output length out of range");
  }
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdfAlgorithm()));
  if (!ctx) detail::throwOpenSslError(CryptoError::Code::internalError, "cannot create an HKDF context");

  // Room for digest, key, salt, info and the end marker; a further parameter needs a larger array.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutableData(inputKey), inputKey.size());
  // Empty salt and info are left out, so no possibly null pointer is passed on.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutableData(salt), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutableData(info), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();

  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    detail::throwOpenSslError(CryptoError::Code::internalError, "HKDF derivation failed");
  }
  return out;
}

}  // namespace tolvane::crypto
