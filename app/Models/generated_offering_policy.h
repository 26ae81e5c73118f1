// What this build offers to the marketplace: the workload ids it may
// advertise and the model ids it may run for each. Constant tables compiled
// into the build; they never change at run time.
#pragma once

#include <map>
#include <set>
#include <string>

namespace tolvane::GeneratedOfferingPolicy {

using IdSet = std::set<std::string, std::less<>>;

// The ten offered workload ids.
const IdSet& offeredWorkloadIDs();
// Auxiliary workload ids reviewed for offering; empty in this build.
const IdSet& reviewedAuxiliaryRuntimeIDs();
// The 33 offered model ids: the union of the sets below.
const IdSet& offeredModelIDs();
// Offered workload id -> offered model ids; its keys are offeredWorkloadIDs().
const std::map<std::string, IdSet, std::less<>>& offeredModelIDsByWorkloadID();

}  // namespace tolvane::GeneratedOfferingPolicy
