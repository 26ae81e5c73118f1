#pragma once

#include <optional>
#include <string>
#include <string_view>

struct x509_st;

namespace tolvane::http {

// Standard base64 (with padding) of SHA-256 over the certificate's public
// key in its external representation: the uncompressed X9.63 point for
// elliptic-curve keys, the PKCS #1 RSAPublicKey structure for RSA keys.
// nullopt for other key types or when the key cannot be exported.
std::optional<std::string> publicKeyPin(const x509_st* certificate);
std::optional<std::string> publicKeyPinOfPem(std::string_view certificatePem);

}  // namespace tolvane::http
