#pragma once

#include <array>
#include <exception>

namespace tolvane {

// One retry after a broken connection to a service: only the first failed
// attempt is retried, and only when the error (or one nested up to three
// levels under it) is a transport failure.
struct XPCReconnectPolicy {
  static constexpr std::array<int, 3> transportErrorCodes = {4097, 4099, 4101};
  static bool shouldRetry(const std::exception& error, int afterFailedAttempt);
};

}  // namespace tolvane
