#include "app/Execution/compute_service_protocol.h"

#include "platform/xpc/connection.h"

namespace tolvane {

std::vector<std::string> computeServiceMethodTable() {
  return {kComputeServiceSelectors.begin(), kComputeServiceSelectors.end()};
}

std::uint64_t computeServiceMethodTableHash() { return xpc::methodTableHash(computeServiceMethodTable()); }

}  // namespace tolvane
