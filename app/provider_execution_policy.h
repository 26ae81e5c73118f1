// Which assignments this build may run at all, given their execution mode,
// their requirements and the workloads and models the build offers.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "app/task_assignment.h"

namespace tolvane {

// The catalogue's offering tables that admission depends on: offered workload
// ids, offered model ids per workload, and the framework label of each pinned
// model snapshot (model id -> "MLXLLM", "MLXVLM", ...). The model catalogue
// builds the one instance of the app from its generated tables.
struct OfferingTables {
  std::set<std::string, std::less<>> offeredWorkloadIDs;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> offeredModelIDsByWorkloadID;
  std::map<std::string, std::string, std::less<>> snapshotFrameworks;
};

namespace ProviderExecutionPolicy {

inline constexpr std::string_view kPolicyBlockedReason =
    "policy_blocked: workload is not authorized for the provider's no-network XPC execution boundary";

const std::set<std::string, std::less<>>& sealedMarketplaceWorkloads();
const std::set<std::string, std::less<>>& xpcNoNetworkWorkloads();

// Pure: reads only the assignment, the two workload sets and `offering`.
bool accepts(const TaskAssignment& assignment, const OfferingTables& offering);

}  // namespace ProviderExecutionPolicy

}  // namespace tolvane
