#include "app/Networking/pin_sets.h"

#include <map>

#include "app/Networking/control_plane_environment.h"

#if TOLVANE_TESTING
#include <mutex>
#endif

namespace tolvane {
namespace {

const std::map<std::string, std::set<std::string>>& deploymentPinSets() {
  static const std::map<std::string, std::set<std::string>> table = {
      {std::string(ControlPlaneEnvironment::kDeploymentApiHost), {}},
      {std::string(ControlPlaneEnvironment::kDeploymentRouterHost), {}},
  };
  return table;
}

#if TOLVANE_TESTING
std::mutex testingMutex;
std::map<std::string, std::set<std::string>> testingPinSets;
#endif

}  // namespace

std::set<std::string> pinSetFor(const std::string& lowercaseHost) {
#if TOLVANE_TESTING
  {
    std::lock_guard lock(testingMutex);
    if (auto it = testingPinSets.find(lowercaseHost); it != testingPinSets.end()) return it->second;
  }
#endif
  const auto& table = deploymentPinSets();
  const auto it = table.find(lowercaseHost);
  return it == table.end() ? std::set<std::string>{} : it->second;
}

#if TOLVANE_TESTING
void setPinSetForTesting(const std::string& lowercaseHost, std::set<std::string> pins) {
  std::lock_guard lock(testingMutex);
  if (pins.empty()) {
    testingPinSets.erase(lowercaseHost);
  } else {
    testingPinSets[lowercaseHost] = std::move(pins);
  }
}
#endif

}  // namespace tolvane
