/*
 * Decides from a connection's close code, close reason and HTTP status whether to ask the user to
 * sign in again, and returns nothing otherwise. A recognised removal reason wins over the status.
 */
#include "app/Execution/provider_authentication.h"

namespace tolvane {
namespace {

// Strict UTF-8 check; undecodable close reasons fall through to the status rule.
bool isUtf8(const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t c = bytes[i];
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    // Keeps the payload bits of the lead byte: for C3 A9 the mask is 0x1F, leaving 3, and the next
    // byte completes 0xE9.
    std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values above the Unicode range; C0 80 decodes to 0,
    // below the two-byte minimum of 0x80.
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::string> ProviderAuthentication::signInMessage(int closeCode,
                                                                  const std::optional<std::vector<std::uint8_t>>& reason,
                                                                  std::optional<int> httpStatus) {
  if (closeCode == 1008 && reason && isUtf8(*reason)) {
    const std::string text(reason->begin(), reason->end());
    if (text == "device_removed" || text == "device removed from account") {
      return "This Mac was removed from your account. Sign in again to reconnect it.";
    }
  }
  // Also reached when a 1008 close carries some other reason.
  if (httpStatus && (*httpStatus == 401 || *httpStatus == 403)) return "Sign in again to reconnect this Mac.";
  return std::nullopt;
}

}  // namespace tolvane
