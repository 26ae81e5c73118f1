#pragma once

#include <string>
#include <vector>

#include "app/Runners/workload_conditions.h"

namespace tolvane {

// The three workload-id lists of the runner registry, before they are filtered
// to the runners this build has.
struct WorkloadLists {
  static std::vector<std::string> advertised(const WorkloadConditions& c);
  static std::vector<std::string> sealed(const WorkloadConditions& c);
  static std::vector<std::string> xpc(const WorkloadConditions& c);
  // The sixteen vision-analysis ids shared by the plain and sealed vision contracts.
  static const std::vector<std::string>& visionAnalysisIds();
};

}  // namespace tolvane
