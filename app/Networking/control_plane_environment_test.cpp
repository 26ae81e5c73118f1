/*
 * Pins down the host set, the exact matching of hosts and ports, and the effect of the testing
 * override. The override is process-wide state, so the tests that set one clear it at their end,
 * and the first two tests count on the deployment values being in force.
 */
#include "app/Networking/control_plane_environment.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace control_plane_environment_test {

TEST(ControlPlaneEnvironmentTest, HoldsExactlyTheApiAndRouterHostsInLowerCase) {
  const auto hosts = ControlPlaneEnvironment::controlPlaneHosts();
  // The set would shrink to one entry if both hosts were equal, so the size also proves them
  // distinct.
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_TRUE(hosts.contains(ControlPlaneEnvironment::apiHost()));
  EXPECT_TRUE(hosts.contains(ControlPlaneEnvironment::routerHost()));
  EXPECT_NE(ControlPlaneEnvironment::apiHost(), ControlPlaneEnvironment::routerHost());
  for (const auto& h : hosts) {
    for (char c : h) {
      // Callers lower-case a URL's host before comparing, so an upper-case letter here could never
      // match.
      EXPECT_FALSE(c >= 'A' && c <= 'Z') << h;
      EXPECT_NE(c, ':') << h;
    }
    EXPECT_NE(h.back(), '.') << h;
  }
}

TEST(ControlPlaneEnvironmentTest, MembershipIsExactNotSuffix) {
  const std::string api = ControlPlaneEnvironment::apiHost();
  EXPECT_TRUE(ControlPlaneEnvironment::isControlPlaneHost(api));
  // A prefixed label and a trailing dot must both fail, since the comparison covers the whole
  // string.
  EXPECT_FALSE(ControlPlaneEnvironment::isControlPlaneHost("evil." + api));
  EXPECT_FALSE(ControlPlaneEnvironment::isControlPlaneHost(api + "."));
  EXPECT_TRUE(ControlPlaneEnvironment::isAllowedPort(443));
  EXPECT_FALSE(ControlPlaneEnvironment::isAllowedPort(8443));
}

TEST(ControlPlaneEnvironmentTest, TestingOverrideReplacesAndRestoresTheHosts) {
  ControlPlaneEnvironment::setTestingOverride(
      ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", 40123});
  EXPECT_EQ(ControlPlaneEnvironment::controlPlaneHosts(),
            (std::set<std::string>{"127.0.0.1", "localhost"}));
  EXPECT_TRUE(ControlPlaneEnvironment::isAllowedPort(40123));
  ControlPlaneEnvironment::setTestingOverride(std::nullopt);
  EXPECT_FALSE(ControlPlaneEnvironment::isControlPlaneHost("127.0.0.1"));
  // Clearing the override has to withdraw its port as well as its hosts.
  EXPECT_FALSE(ControlPlaneEnvironment::isAllowedPort(40123));
}

TEST(ControlPlaneEnvironmentTest, ATestRouterMayListenOnItsOwnPort) {
  ControlPlaneEnvironment::setTestingOverride(
      ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "127.0.0.1", 40123, 40124});
  EXPECT_TRUE(ControlPlaneEnvironment::isAllowedPort(40123));
  EXPECT_TRUE(ControlPlaneEnvironment::isAllowedPort(40124));
  EXPECT_FALSE(ControlPlaneEnvironment::isAllowedPort(40125));
  ControlPlaneEnvironment::setTestingOverride(ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "127.0.0.1", 40123});
  // With no router port given, the field holds 0, which must not make port 0 allowed.
  EXPECT_FALSE(ControlPlaneEnvironment::isAllowedPort(0));
  ControlPlaneEnvironment::setTestingOverride(std::nullopt);
}

}  // namespace control_plane_environment_test
}  // namespace tolvane
