/*
 * Computes a pin that depends on a certificate's public key alone, so a renewed certificate with
 * the same key keeps its pin. PEM text is parsed into a certificate, its key is exported as bytes
 * in one fixed form per key type, and those bytes are hashed and base64-encoded. Where OpenSSL
 * fails at a step, the result is nullopt.
 */
#include "platform/http/public_key_pin.h"

#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/crypto/sha256.h"
#include "platform/json/base64.h"

namespace tolvane::http {
namespace {

std::optional<std::vector<unsigned char>> externalRepresentation(EVP_PKEY* key) {
  const int type = EVP_PKEY_get_base_id(key);
  if (type == EVP_PKEY_EC) {
    // Certificates may carry compressed points; the pin is over the uncompressed form.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> copy(EVP_PKEY_dup(key), EVP_PKEY_free);
    // The format is set on a duplicate because the key still belongs to the certificate.
    if (!copy || EVP_PKEY_set_utf8_string_param(
                     copy.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                     OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
      return std::nullopt;
    }
    std::size_t size = 0;
    // A null buffer asks for the size alone; a P-256 point takes 1 + 32 + 32 = 65 bytes.
    if (EVP_PKEY_get_octet_string_param(copy.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr,
                                        0, &size) != 1) {
      return std::nullopt;
    }
    std::vector<unsigned char> out(size);
    if (EVP_PKEY_get_octet_string_param(copy.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        out.data(), out.size(), &size) != 1) {
      return std::nullopt;
    }
    out.resize(size);
    return out;
  }
  if (type == EVP_PKEY_RSA) {
    // i2d_PublicKey writes RSA keys as PKCS #1 RSAPublicKey.
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output, which has to be released with OPENSSL_free.
    const int size = i2d_PublicKey(key, &der);
    if (size <= 0) return std::nullopt;
    std::vector<unsigned char> out(der, der + size);
    OPENSSL_free(der);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> publicKeyPin(const x509_st* certificate) {
  // Borrowed from the certificate, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) return std::nullopt;
  const auto bytes = externalRepresentation(key);
  if (!bytes || bytes->empty()) return std::nullopt;
  // The 32 digest bytes give 44 characters, the last one '='.
  return json::base64Encode(crypto::Sha256::hash(*bytes));
}

std::optional<std::string> publicKeyPinOfPem(std::string_view certificatePem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())), BIO_free);
  if (!bio) return std::nullopt;
  // Reads the first certificate in the text; later ones are ignored.
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return std::nullopt;
  return publicKeyPin(cert.get());
}

}  // namespace tolvane::http
