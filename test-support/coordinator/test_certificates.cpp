/*
 * Creates throwaway X.509 authorities and server certificates in memory with OpenSSL and hands
 * them out as PEM text. A root signs itself; it or an intermediate derived from it then signs
 * further certificates with the key kept in its State. Each certificate is built in full first and
 * signed last, because the signature covers the extensions. The PEM chain grows with each
 * intermediate and leaves out the root, which a client has to obtain separately as its trust
 * anchor.
 */
#include "test-support/coordinator/test_certificates.h"

#include <atomic>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tolvane::testing {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Key types other than ecP256 get a 2048-bit RSA key. The result is checked before it is wrapped,
// so callers never hold a null key.
PKey makeKey(KeyType type) {
  EVP_PKEY* key = type == KeyType::ecP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
  check(key != nullptr, "key generation");
  return PKey(key, EVP_PKEY_free);
}

std::string toPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into memory owned by the BIO and is not null-terminated, so the string is copied
  // by length before the BIO is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string toPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher and no passphrase are given, so the key is written as unencrypted PEM.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates from which values such as "hash" and "keyid:always" are
  // computed; a self-signed certificate is passed as its own issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original is still owned here and must be freed.
  X509_EXTENSION_free(ext);
}

// Gives each certificate in the process its own serial, starting at 1001, since an issuer must not
// reuse one. The atomic keeps this true when tests run on several threads.
long nextSerial() {
  static std::atomic<long> serial{1000};
  return ++serial;
}

// Signs `subjectKey` as `commonName`; a null issuer makes it self-signed.
Cert makeCertificate(const std::string& commonName, EVP_PKEY* subjectKey, X509* issuerCert,
                     EVP_PKEY* issuerKey, bool authority, bool expired) {
  Cert cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), nextSerial());
  if (expired) {
    // An expired certificate was valid from two days ago until one day ago, so its dates are well
    // ordered but past. Otherwise validity starts an hour back, which tolerates small clock
    // differences, and lasts 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2L * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), -1L * 86400);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400);
  }
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                             0);
  // For a self-signed certificate the issuer name is copied from its own subject, so the subject
  // must be filled in before this point.
  X509* issuer = issuerCert != nullptr ? issuerCert : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  // Needs the public key set above. It also comes before the authority identifier, which is taken
  // from the issuer's subject key identifier; for a self-signed certificate that is the one just
  // added here.
  addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    // No path length limit is set, so an intermediate can issue further intermediates.
    addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  }
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  // X509_sign returns the signature size, or 0 on failure. Changing the certificate afterwards
  // would invalidate the signature.
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signing");
}

}  // namespace

struct TestCertificateAuthority::State {
  PKey key{nullptr, EVP_PKEY_free};
  Cert cert{nullptr, X509_free};
  std::string pem;
  std::string chainPem;  // this authority's certificate followed by its issuers' (not the root)
};

TestCertificateAuthority::TestCertificateAuthority(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

// Creates a root. Its chainPem stays empty, which is what keeps the root out of the chains that
// servers present.
TestCertificateAuthority::TestCertificateAuthority(std::string commonName, KeyType keyType)
    : state_(std::make_unique<State>()) {
  state_->key = makeKey(keyType);
  state_->cert = makeCertificate(commonName, state_->key.get(), nullptr, nullptr, true, false);
  sign(state_->cert.get(), state_->key.get());
  state_->pem = toPem(state_->cert.get());
}

// Destruction and moves are defaulted here, where State is complete. A moved-from authority has a
// null state_ and can only be assigned to or destroyed.
TestCertificateAuthority::~TestCertificateAuthority() = default;
TestCertificateAuthority::TestCertificateAuthority(TestCertificateAuthority&&) noexcept = default;
TestCertificateAuthority& TestCertificateAuthority::operator=(TestCertificateAuthority&&) noexcept =
    default;

const std::string& TestCertificateAuthority::certificatePem() const { return state_->pem; }

CertifiedKey TestCertificateAuthority::issueServerCertificate(
    const ServerCertificateOptions& options) const {
  PKey key = makeKey(options.keyType);
  const std::string commonName =
      options.dnsNames.empty() ? "Tolvane Test Server" : options.dnsNames.front();
  Cert cert = makeCertificate(commonName, key.get(), state_->cert.get(), state_->key.get(), false,
                              options.expired);
  std::string san;
  for (const auto& dns : options.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : options.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) addExtension(cert.get(), state_->cert.get(), NID_subject_alt_name, san);
  sign(cert.get(), state_->key.get());
  // The server presents its certificate followed by any intermediates.
  return {toPem(cert.get()) + state_->chainPem, toPem(key.get())};
}

TestCertificateAuthority TestCertificateAuthority::issueIntermediate(std::string commonName) const {
  auto state = std::make_unique<State>();
  state->key = makeKey(KeyType::ecP256);
  state->cert = makeCertificate(commonName, state->key.get(), state_->cert.get(),
                                state_->key.get(), true, false);
  // The parent's key signs here, while the new key is kept for what the intermediate will issue.
  sign(state->cert.get(), state_->key.get());
  state->pem = toPem(state->cert.get());
  // The nearest issuer comes first: if the root issues A and A issues B, B's chain is B then A,
  // and a server certificate from B is presented as itself, B, A.
  state->chainPem = state->pem + state_->chainPem;
  return TestCertificateAuthority(std::move(state));
}

}  // namespace tolvane::testing
