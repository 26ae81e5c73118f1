/*
 * Walks an error and the errors nested under it to decide whether a failed attempt gets another
 * try.
 */
#include "app/Execution/xpc_reconnect_policy.h"

#include <algorithm>

#include "platform/xpc/ipc_error.h"

namespace tolvane {

bool XPCReconnectPolicy::shouldRetry(const std::exception& error, int afterFailedAttempt) {
  if (afterFailedAttempt != 1) return false;
  const auto* level = dynamic_cast<const xpc::IpcError*>(&error);
  // Depth 0 is the error itself and depth 3 its third nested one. Any other exception type casts
  // to null and skips the loop.
  for (int depth = 0; level != nullptr && depth <= 3; ++depth) {
    const bool transport =
        level->domain() == xpc::kCocoaErrorDomain &&
        std::find(transportErrorCodes.begin(), transportErrorCodes.end(), level->code()) != transportErrorCodes.end();
    if (transport) return true;
    level = level->underlying().get();
  }
  return false;
}

}  // namespace tolvane
