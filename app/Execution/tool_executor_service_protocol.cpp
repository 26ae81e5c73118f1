/*
 * Computes the service's method-table hash from a single selector, so both ends must share that
 * string.
 */
#include "app/Execution/tool_executor_service_protocol.h"

#include <string>

#include "platform/xpc/connection.h"

namespace tolvane {

std::uint64_t toolExecutorServiceMethodTableHash() {
  return xpc::methodTableHash({std::string(kToolExecutorGuestRuntimeStatusSelector)});
}

}  // namespace tolvane
