#include "platform/http/public_key_pin.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "test-support/coordinator/test_certificates.h"

namespace tolvane::http {
namespace {

// The pin computed independently: the key bytes are the BIT STRING at the
// end of the SubjectPublicKeyInfo, which for EC is the X9.63 point and for
// RSA the PKCS #1 RSAPublicKey.
std::string pinFromSubjectPublicKeyInfoTail(const std::string& pem, std::size_t keyBytes) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  std::vector<unsigned char> tail(der + size - keyBytes, der + size);
  OPENSSL_free(der);
  unsigned char digest[32];
  unsigned int digestSize = 0;
  EVP_Digest(tail.data(), tail.size(), digest, &digestSize, EVP_sha256(), nullptr);
  unsigned char base64[64];
  const int n = EVP_EncodeBlock(base64, digest, 32);
  return std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(n));
}

TEST(PublicKeyPinTest, HashesTheKeyExternalRepresentation) {
  const testing::TestCertificateAuthority ca;
  const struct {
    const char* name;
    testing::KeyType type;
    std::size_t keyBytes;  // uncompressed P-256 point; PKCS #1 of a 2048-bit key
  } cases[] = {{"P-256", testing::KeyType::ecP256, 65}, {"RSA 2048", testing::KeyType::rsa2048, 270}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto leaf = ca.issueServerCertificate({.keyType = c.type});
    const auto pin = publicKeyPinOfPem(leaf.certificatePem);
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->size(), 44u);
    EXPECT_EQ(pin->back(), '=');
    EXPECT_EQ(*pin, pinFromSubjectPublicKeyInfoTail(leaf.certificatePem, c.keyBytes));
  }
}

TEST(PublicKeyPinTest, NoPinForUnreadableCertificates) {
  EXPECT_EQ(publicKeyPinOfPem(""), std::nullopt);
  EXPECT_EQ(publicKeyPinOfPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
            std::nullopt);
}

}  // namespace
}  // namespace tolvane::http
