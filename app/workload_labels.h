#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tolvane {

// Display texts of the workload ids: what the machine is doing, what it did,
// and a one-sentence description.
struct WorkloadLabels {
  struct Label {
    std::string title;
    std::string verb;
    std::string description;
  };

  static const std::map<std::string, Label>& table();
  // Ids shown as coming soon and kept disabled in the types-of-work settings.
  static const std::set<std::string>& notLive();
  static std::string verb(const std::string& workloadId);
  static std::string description(const std::string& workloadId);
  // Ids of the table that the offering policy offers, sorted ascending.
  static std::vector<std::string> offeredTypes();
  // The workload ids the owner may offer (the generated offering policy).
  static const std::set<std::string>& offeredWorkloadIDs();
};

}  // namespace tolvane
