#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tolvane {

// The host names that count as the coordinator's control plane. Both are
// deployment settings compiled into the build; the set never changes at run
// time in a release build.
class ControlPlaneEnvironment {
 public:
  // The deployment's values, compiled in.
  static constexpr std::string_view kDeploymentApiHost = "api.tolvane.net";
  static constexpr std::string_view kDeploymentRouterHost = "router.tolvane.net";
  static constexpr std::uint16_t kDeploymentPort = 443;

  // The control-plane API host (also the artifact bridge's host).
  static std::string apiHost();
  // The host of the coordinator's WebSocket router.
  static std::string routerHost();
  // Exactly the two hosts above, lower-case, without port or trailing dot.
  static std::set<std::string> controlPlaneHosts();
  static bool isControlPlaneHost(std::string_view lowercaseHost);
  // The one TCP port control-plane URLs may name (an absent port means it too).
  static bool isAllowedPort(std::uint16_t port);

#if TOLVANE_TESTING
  // Test builds only: point the control plane at a local server, e.g.
  // {"127.0.0.1", "localhost", 40123}. Pass nullopt to restore the
  // deployment values.
  struct TestingOverride {
    std::string apiHost;
    std::string routerHost;
    std::uint16_t port = 443;
    // The router's port when it listens apart from the API (a test router
    // beside a test control plane); 0 when both share `port`.
    std::uint16_t routerPort = 0;
  };
  static void setTestingOverride(std::optional<TestingOverride> value);
#endif
};

}  // namespace tolvane
