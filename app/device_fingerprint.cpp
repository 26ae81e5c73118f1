#include "app/device_fingerprint.h"

#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#if TOLVANE_TESTING
#include <mutex>
#endif

namespace tolvane {
namespace {

#if TOLVANE_TESTING
std::mutex pathMutex;
std::string machineIdPathOverride;
#endif

std::string machineIdPath() {
#if TOLVANE_TESTING
  std::lock_guard lock(pathMutex);
  if (!machineIdPathOverride.empty()) return machineIdPathOverride;
#endif
  return "/etc/machine-id";
}

}  // namespace

std::string sha256HexDigest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::optional<std::string> DeviceFingerprint::readPlatformUUID() {
  std::ifstream in(machineIdPath(), std::ios::binary);
  if (!in) return std::nullopt;
  // The file is one line; its terminating newline is not part of the id.
  std::string id;
  std::getline(in, id);
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> DeviceFingerprint::current() {
  const auto id = readPlatformUUID();
  if (!id) return std::nullopt;
  return sha256HexDigest(*id);
}

#if TOLVANE_TESTING
void DeviceFingerprint::setMachineIdPathForTesting(std::string path) {
  std::lock_guard lock(pathMutex);
  machineIdPathOverride = std::move(path);
}
#endif

}  // namespace tolvane
