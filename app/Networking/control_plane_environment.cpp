/*
 * Answers which hosts and ports belong to the control plane. Each query takes a fresh snapshot
 * through current(), which returns the compiled-in values unless a test build has an override set.
 * Snapshots are copies, so an override changed later affects the next query and not strings
 * already handed out.
 */
#include "app/Networking/control_plane_environment.h"

#if TOLVANE_TESTING
#include <memory>
#include <mutex>
#endif

namespace tolvane {
namespace {

constexpr std::string_view kApiHost = ControlPlaneEnvironment::kDeploymentApiHost;
constexpr std::string_view kRouterHost = ControlPlaneEnvironment::kDeploymentRouterHost;
constexpr std::uint16_t kPort = ControlPlaneEnvironment::kDeploymentPort;

#if TOLVANE_TESTING
std::mutex& overrideMutex() {
  static std::mutex m;
  return m;
}
std::optional<ControlPlaneEnvironment::TestingOverride>& overrideValue() {
  static std::optional<ControlPlaneEnvironment::TestingOverride> v;
  return v;
}
#endif

struct Hosts {
  std::string api;
  std::string router;
  std::uint16_t port;
  std::uint16_t routerPort = 0;
};

Hosts current() {
#if TOLVANE_TESTING
  // The lock has to cover the copying of the strings, as setTestingOverride() may replace them
  // from another thread.
  std::lock_guard lock(overrideMutex());
  if (const auto& o = overrideValue()) return {o->apiHost, o->routerHost, o->port, o->routerPort};
#endif
  return {std::string(kApiHost), std::string(kRouterHost), kPort};
}

}  // namespace

std::string ControlPlaneEnvironment::apiHost() { return current().api; }

std::string ControlPlaneEnvironment::routerHost() { return current().router; }

std::set<std::string> ControlPlaneEnvironment::controlPlaneHosts() {
  Hosts h = current();
  return {std::move(h.api), std::move(h.router)};
}

bool ControlPlaneEnvironment::isControlPlaneHost(std::string_view lowercaseHost) {
  const Hosts h = current();
  return lowercaseHost == h.api || lowercaseHost == h.router;
}

bool ControlPlaneEnvironment::isAllowedPort(std::uint16_t port) {
  const Hosts h = current();
  // The deployment port stays allowed under an override: with port 40123 and routerPort 0, both
  // 443 and 40123 pass. The zero test keeps an unset router port from allowing port 0.
  return port == kPort || port == h.port || (h.routerPort != 0 && port == h.routerPort);
}

#if TOLVANE_TESTING
void ControlPlaneEnvironment::setTestingOverride(std::optional<TestingOverride> value) {
  std::lock_guard lock(overrideMutex());
  overrideValue() = std::move(value);
}
#endif

}  // namespace tolvane
