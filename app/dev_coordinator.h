// Test and run builds only: a local coordinator as the run's coordinator
// describes it in a file (`--dev-coordinator FILE`), and how the provider is
// pointed at it. Both entries (headless and desktop) use it; release builds do
// not have it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/Models/model_resource_profile.h"
#include "app/provider_host.h"

namespace tolvane {

struct DevCoordinator {
  std::string apiBase;
  std::uint16_t apiPort = 0;
  std::string routerURL;
  std::uint16_t routerPort = 0;
  std::vector<std::string> certificateAuthorities;
  std::string routerKeys;
  // The account to sign in with when no session is stored; a description
  // without one leaves signing in to the owner.
  std::optional<std::string> email;
  std::optional<std::string> password;
  // The model hub, when the coordinator serves models.
  std::optional<std::uint16_t> modelHubPort;
  // Models offered beside the build's offering, each with its resource
  // profile: a published checkpoint the coordinator serves under a pin this
  // build does not offer.
  struct TestOffer {
    std::string workload;
    std::string model;
    ModelResourceProfile profile;
  };
  std::vector<TestOffer> testOffering;

  static constexpr std::size_t kMaxBytes = 64 * 1024;
  // Throws std::runtime_error (unreadable, too large, malformed).
  static DevCoordinator read(const std::string& path);

  // Points this process (and the compute service it starts, through the
  // environment) at the coordinator, and `options` at its control plane and
  // router. Call before any thread exists.
  void use(ProviderHostOptions& options, std::shared_ptr<exec::Clock> clock) const;
};

}  // namespace tolvane
