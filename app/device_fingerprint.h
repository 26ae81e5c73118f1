#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The fingerprint this machine sends when it enrols: HMAC-SHA256 of the
// machine's stable identifier (systemd's /etc/machine-id) under a fixed key
// of this app, as 64 lower-case hex digits. Computed anew on every call;
// nothing is cached.
class DeviceFingerprint {
 public:
  static constexpr char kMachineIdPath[] = "/etc/machine-id";

  // `machineIdPath` is the file that holds the identifier.
  static std::optional<std::string> current(const std::string& machineIdPath = kMachineIdPath);
  // The machine identifier text, or nothing when it cannot be read.
  static std::optional<std::string> readPlatformUUID(const std::string& machineIdPath = kMachineIdPath);
};

// A SHA-256 digest as text: each byte as two lower-case hex digits, 64 chars.
std::string sha256HexDigest(std::string_view bytes);

}  // namespace tolvane
