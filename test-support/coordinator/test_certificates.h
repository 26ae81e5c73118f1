#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tolvane::testing {

// A certificate and its private key, both PEM.
struct CertifiedKey {
  std::string certificatePem;
  std::string privateKeyPem;
};

enum class KeyType { ecP256, rsa2048 };

struct ServerCertificateOptions {
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};
  KeyType keyType = KeyType::ecP256;
  bool expired = false;
};

// A throw-away certificate authority made at run time for local TLS servers.
class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(std::string commonName = "Tolvane Test CA",
                                    KeyType keyType = KeyType::ecP256);
  ~TestCertificateAuthority();
  TestCertificateAuthority(TestCertificateAuthority&&) noexcept;
  TestCertificateAuthority& operator=(TestCertificateAuthority&&) noexcept;

  const std::string& certificatePem() const;
  // A server (leaf) certificate signed by this authority.
  CertifiedKey issueServerCertificate(const ServerCertificateOptions& options = {}) const;
  // A subordinate authority signed by this one.
  TestCertificateAuthority issueIntermediate(std::string commonName) const;

 private:
  struct State;
  explicit TestCertificateAuthority(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tolvane::testing
