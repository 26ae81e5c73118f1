// Test fixture: the test coordinator on 127.0.0.1 stands in for the control
// plane and serves the signed manifest; clients run on their own io thread
// with a virtual clock that starts at the real wall time (the route signs
// with the real clock).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/Networking/control_plane_environment.h"
#include "app/Security/signed_manifest.h"
#include "platform/exec/virtual_clock.h"
#include "platform/http/tls_settings.h"
#include "test-support/coordinator/manifest_routes.h"

namespace tolvane::testing {

class ManifestServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    http::addTestingTrustAnchor(server_.caCertificatePem());
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "localhost", server_.port()});
    routes_.signer().trustAsRouterKey();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
    ControlPlaneEnvironment::setTestingOverride(std::nullopt);
  }

  // A client of the fixture's server (or of `apiBase`), refreshing after 80 s
  // and backing off without jitter.
  std::unique_ptr<SignedManifest> makeManifest(std::string apiBase = {}) {
    SignedManifest::Config config;
    config.executor = io_.get_executor();
    config.apiBase = apiBase.empty() ? server_.baseUrl() : std::move(apiBase);
    config.clock = clock_;
    config.refreshDelay = std::chrono::seconds(80);
    config.retryJitter = [] { return 1.0; };
    return std::make_unique<SignedManifest>(std::move(config));
  }

  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }
  template <class T>
  T await(boost::asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }

  // Declared first, destroyed last: sleepers of the clock hold timers of it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::shared_ptr<exec::VirtualClock> clock_ =
      std::make_shared<exec::VirtualClock>(std::chrono::system_clock::now());
  TestCoordinator server_;
  ManifestRoutes routes_{server_};
  std::thread thread_;
};

}  // namespace tolvane::testing
