// Test fixture of the control-plane client: the local coordinator stands in
// for the control plane, API host 127.0.0.1 on its port.
#pragma once

#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "app/Networking/control_plane_environment.h"
#include "app/api_client.h"
#include "platform/http/tls_settings.h"
#include "test-support/coordinator/run_sync.h"
#include "test-support/coordinator/test_coordinator.h"

namespace tolvane::testing {

// The APIError a call ends with, or nullopt when it succeeds.
template <class T>
std::optional<APIError> apiErrorOf(boost::asio::awaitable<T> task) {
  try {
    runSync(std::move(task));
  } catch (const APIError& e) {
    return e;
  }
  return std::nullopt;
}

class APIClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    http::addTestingTrustAnchor(server_.caCertificatePem());
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", server_.port()});
  }
  void TearDown() override { ControlPlaneEnvironment::setTestingOverride(std::nullopt); }

  APIClient client() const { return APIClient(boost::urls::url(server_.baseUrl()), exec::systemClock()); }
  LoggedRequest onlyRequest() const {
    auto log = server_.requests();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? LoggedRequest{} : log.back();
  }

  TestCoordinator server_;
};

}  // namespace tolvane::testing
