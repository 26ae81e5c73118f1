// How a provider started in its own process finds a local coordinator: the
// control plane's URL and port, the router's URL and port, the certificate
// authorities and router signing keys to trust, and the account to sign in
// with. Read by `tolvane --headless --dev-coordinator FILE` in test builds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/strict_json.h"
#include "test-support/coordinator/control_plane_routes.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/coordinator/test_router.h"

namespace tolvane::testing {

// Where the provider gets models from when the coordinator serves some: the
// model hub on the control plane's server, and the key ("kid:base64") that
// signs the model manifest, trusted beside the router's.
struct LocalModelSupply {
  std::uint16_t hubPort = 0;
  std::string manifestKey;
};

// Writes the description to `path` (0600, renamed into place); false when it
// cannot be written. Without `namesAccount` the provider finds no account to
// sign in with: it runs on the session a sign-in stored.
// `testOffering` ({workload id: {model id: resource profile}}) is offered by
// the provider's test build beside the shipped offering, for a model this
// build does not offer; a profile is {"minimum_memory_gb", "weights_bytes",
// "kv_bytes_per_token"}, measured for the model's pinned revision.
bool writeCoordinatorDescription(const std::string& path, const TestCoordinator& coordinator,
                                 const TestRouter& router, const ControlPlaneAccount& account,
                                 const std::optional<LocalModelSupply>& models = std::nullopt,
                                 bool namesAccount = true,
                                 const json::Json& testOffering = json::Json::object());

}  // namespace tolvane::testing
