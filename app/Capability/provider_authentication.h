#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

struct ProviderAuthentication {
  // The owner-facing text when the router closes the link because this machine
  // must sign in again; nothing for an ordinary disconnect.
  static std::optional<std::string> signInMessage(int closeCode, const std::optional<std::vector<std::uint8_t>>& reason,
                                                  std::optional<int> httpStatus);
};

}  // namespace tolvane
