/*
 * Builds the pin table once, on first use, with an entry but no pins for each deployment host.
 */
#include "app/Networking/pin_sets.h"

#include "app/Networking/control_plane_environment.h"

namespace tolvane {

const PinSets& deploymentPinSets() {
  static const PinSets table = {
      {std::string(ControlPlaneEnvironment::kDeploymentApiHost), {}},
      {std::string(ControlPlaneEnvironment::kDeploymentRouterHost), {}},
  };
  return table;
}

}  // namespace tolvane
