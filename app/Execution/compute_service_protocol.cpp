#include "app/Execution/compute_service_protocol.h"

#include <initializer_list>

#include "platform/xpc/connection.h"
#include "platform/xpc/frame.h"

namespace tolvane {
namespace {

constexpr std::size_t countInTable(std::string_view selector) {
  std::size_t count = 0;
  for (const std::string_view known : kComputeServiceSelectors) count += known == selector ? 1 : 0;
  return count;
}

// Every method of every kind has exactly one place in the table, and the
// table holds nothing else but the six methods that are not jobs.
constexpr bool tableMatchesTheKinds() {
  std::size_t jobMethods = 0;
  for (const job_kinds::JobKind* kind : job_kinds::kAll) {
    for (const std::string_view selector : {kind->plain, kind->plainAlso, kind->sealed}) {
      if (selector.empty()) continue;
      if (countInTable(selector) != 1) return false;
      ++jobMethods;
    }
  }
  for (const std::string_view control :
       {job_kinds::kSealedExecutorKeyRegistration, job_kinds::kSealedExecutorKeyProof, job_kinds::kLegacyExecute,
        job_kinds::kExecutionProgress, job_kinds::kExecutionText, job_kinds::kCancel})
    if (countInTable(control) != 1) return false;
  return jobMethods + 6 == kComputeServiceSelectors.size();
}
static_assert(tableMatchesTheKinds(), "each job kind's methods appear once in the method table, and nothing else");

}  // namespace

std::vector<std::string> computeServiceMethodTable() {
  return {kComputeServiceSelectors.begin(), kComputeServiceSelectors.end()};
}

std::uint64_t computeServiceMethodTableHash() { return xpc::methodTableHash(computeServiceMethodTable()); }

std::size_t computeServiceArgumentLimit(std::string_view method) {
  // Room for a wrong challenge to reach the handler, which names the fault.
  if (method == job_kinds::kSealedExecutorKeyProof) return 4096;
  if (method == job_kinds::kSealedExecutorKeyRegistration || method == job_kinds::kExecutionProgress ||
      method == job_kinds::kExecutionText || method == job_kinds::kCancel)
    return 0;
  for (const std::string_view known : kComputeServiceSelectors)
    if (known == method) return xpc::kMaxMessageBytes;
  return 0;
}

}  // namespace tolvane
