#include "app/Capability/provider_authentication.h"

namespace tolvane {

std::optional<std::string> ProviderAuthentication::signInMessage(int closeCode,
                                                                  const std::optional<std::vector<std::uint8_t>>& reason,
                                                                  std::optional<int> httpStatus) {
  if (closeCode == 1008 && reason) {
    const std::string text(reason->begin(), reason->end());
    // Bytes equal to one of these texts are valid UTF-8; anything else falls through to the status rule.
    if (text == "device_removed" || text == "device removed from account") {
      return "This computer was removed from your account. Sign in again to reconnect it.";
    }
  }
  if (httpStatus && (*httpStatus == 401 || *httpStatus == 403)) return "Sign in again to reconnect this computer.";
  return std::nullopt;
}

}  // namespace tolvane
