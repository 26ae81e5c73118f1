#include "app/Execution/compute_service_protocol.h"

#include "platform/xpc/connection.h"
#include "platform/xpc/frame.h"

namespace tolvane {

std::vector<std::string> computeServiceMethodTable() {
  return {kComputeServiceSelectors.begin(), kComputeServiceSelectors.end()};
}

std::uint64_t computeServiceMethodTableHash() { return xpc::methodTableHash(computeServiceMethodTable()); }

std::size_t computeServiceArgumentLimit(std::string_view method) {
  // Room for a wrong challenge to reach the handler, which names the fault.
  if (method == "sealedExecutorKeyProof:reply:") return 4096;
  if (method == "sealedExecutorKeyRegistration:" || method == "executionProgress:reply:" ||
      method == "executionText:after:reply:" || method == "cancel:")
    return 0;
  for (const std::string_view known : kComputeServiceSelectors)
    if (known == method) return xpc::kMaxMessageBytes;
  return 0;
}

}  // namespace tolvane
