#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/Runners/workload_conditions.h"

namespace tolvane {

// The three workload-id lists of the runner registry, before they are filtered
// to the runners this build has.
struct WorkloadLists {
  static std::vector<std::string> advertised(const WorkloadConditions& c);
  // The kinds the compute service serves with a sealed form: xpc() without
  // the plain-only ones.
  static std::vector<std::string> sealed(const WorkloadConditions& c);
  static std::vector<std::string> xpc(const WorkloadConditions& c);
  // Every id the three lists hold on the best machine this platform can be:
  // all stand-ins installed, every model family served, but no Neural Engine
  // (Linux has none). An id outside it is never served by this build.
  static const std::set<std::string>& servable();
  // The sixteen vision-analysis ids shared by the plain and sealed vision contracts.
  static const std::vector<std::string>& visionAnalysisIds();
};

}  // namespace tolvane
