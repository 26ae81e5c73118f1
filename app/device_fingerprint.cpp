#include "app/device_fingerprint.h"

#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tolvane {
namespace {

// Fixed for the life of the product: changing it changes every fingerprint.
constexpr std::string_view kFingerprintKey = "io.tolvane.provider device fingerprint v1";

std::string lowerHex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::string sha256HexDigest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return lowerHex(digest, size);
}

std::optional<std::string> DeviceFingerprint::readPlatformUUID(const std::string& machineIdPath) {
  std::ifstream in(machineIdPath, std::ios::binary);
  if (!in) return std::nullopt;
  // The file is one line; its terminating newline is not part of the id.
  std::string id;
  std::getline(in, id);
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> DeviceFingerprint::current(const std::string& machineIdPath) {
  const auto id = readPlatformUUID(machineIdPath);
  if (!id) return std::nullopt;
  // The machine id is confidential and shared by every program on the host;
  // a keyed hash under our own key gives a stable identifier that cannot be
  // matched against the id itself or what other applications derive from it.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), kFingerprintKey.data(), static_cast<int>(kFingerprintKey.size()),
           reinterpret_cast<const unsigned char*>(id->data()), id->size(), digest, &size) == nullptr) {
    return std::nullopt;
  }
  return lowerHex(digest, size);
}

}  // namespace tolvane
