// The provider engine with the real router link against the local test
// coordinator (control plane and router on 127.0.0.1), the runners a test
// chooses in the runner registry, injected host probes and the virtual clock.
#pragma once

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/Capability/live_telemetry_sampler.h"
#include "app/Networking/control_plane_environment.h"
#include "app/Networking/artifact_upload.h"
#include "app/Security/quarantine.h"
#include "app/api_client.h"
#include "app/device_state.h"
#include "app/device_state_test_support.h"
#include "app/keychain_store.h"
#include "app/Capability/router_link.h"
#include "platform/exec/virtual_clock.h"
#include "platform/files/scoped_env.h"
#include "platform/http/tls_settings.h"
#include "platform/keychain/file_keychain.h"
#include "test-support/coordinator/control_plane_routes.h"
#include "test-support/coordinator/test_coordinator.h"
#include "test-support/coordinator/test_router.h"

namespace tolvane::testing {

using namespace std::chrono_literals;
using Tamper = TestRouter::Tamper;

// The engine, its link and the registry run on io_, served by the one thread SetUp starts, while
// the test body stays on its own thread and reaches the engine through run(). Two clocks are at
// work: virtual time moves only when a test advances clock_, and the waits for frames and states
// use real time. SetUp builds the engine but starts nothing; the connection is made in
// startProvider.
class ProviderEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::addTestingTrustAnchor(router_.caCertificatePem());
    http::addTestingTrustAnchor(coordinator_.caCertificatePem());
    ControlPlaneEnvironment::setTestingOverride(
        ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "127.0.0.1", coordinator_.port(), router_.port()});
    router_.signer().trustAsRouterKey();
    coordinator_.respondWith("POST", std::string(Quarantine::kReportPath), {204, {}, {}});
    // Any path under the prefix is taken. Only the size of the body is kept, and the result_uri in
    // the reply is what a test then expects in the complete frame.
    coordinator_.routePrefix("PUT", "/v1/artifacts/", [this](ServerExchange& exchange) -> asio::awaitable<void> {
      std::string body = co_await exchange.readBody();
      uploadedBytes_ = body.size();
      std::string reply = R"({"ok":true,"result_uri":"tolvane://results/uploaded"})";
      co_await exchange.respond(200, {}, std::move(reply));
    });
    // io_.run() does not return while work_ holds its guard, so the thread stays up even when
    // nothing is queued.
    thread_ = std::thread([this] { io_.run(); });

    registry_ = std::make_shared<RunnerRegistry>(io_.get_executor(), clock_, runnerEntries());

    RouterLinkConfig base;
    base.clock = clock_;
    base.keychain = KeychainStore(std::make_shared<keychain::FileKeychain>(dir_ / "keychain"));
    base.quarantine = quarantine_;
    // Far above the 100s that advanceUntilFrames can add with ten steps of 10s, so moving time to
    // fire a timer does not also use up the limit for an open, send or close.
    base.limits.openTimeout = 600s;
    base.limits.sendTimeout = 600s;
    base.limits.closeTimeout = 600s;

    DeviceStateEnvironment env;
    env.clock = clock_;
    env.runnerRegistry = registry_;
    env.telemetrySampler = std::make_shared<LiveTelemetrySampler>(LiveTelemetrySampler::HostProbes{}, clock_);
    env.makeLink = RouterLink::factory(io_.get_executor(), base);
    CapabilityProber::HostProbes probes;
    // 33,554,432 kB is 32 GiB (33,554,432 / 1024 / 1024), a fixed amount that does not vary with
    // the machine running the test.
    probes.meminfo = [] { return std::optional<std::string>("MemTotal: 33554432 kB\n"); };
    env.prober = CapabilityProber(probes);
    env.offering = offering();
    env.fileVault = [](bool) { return FileVaultState::on; };
    env.posture = [] { return PostureReport{}; };
    env.storageEligible = [] { return true; };
    env.isOnBattery = [] { return false; };
    env.runConditions = [](const RoutineConfig&, const std::optional<LiveTelemetry>&) { return RunConditionVerdict{}; };
    env.scratchRoot = [this] { return std::optional<std::filesystem::path>(dir_ / "scratch"); };
    env.upload = [](std::string bytes, std::string contentType, std::string target) {
      return ArtifactUpload::upload(std::move(bytes), std::move(contentType), std::move(target));
    };
    // Reads the member at each call, so a test can still change resolvable_ after the engine is
    // made; catalogChanged_ below works the same way.
    env.resolvableModelIds = [this] { return resolvable_; };
    env.refreshServedCatalog = [this]() -> asio::awaitable<ServedCatalogRefresher::Result> {
      ServedCatalogRefresher::Result result;
      result.changed = catalogChanged_;
      co_return result;
    };
    // The last point at which env can be changed, since it is moved into the engine next.
    adjust(env);
    engine_ = DeviceState::create(io_.get_executor(), std::move(env));
  }

  // The order matters. disconnect needs the io thread, so it comes first; then the engine is
  // released, the guard dropped and the loop stopped. The join has to come before the members are
  // destroyed, because a std::thread that is still joinable in its destructor terminates the
  // process.
  void TearDown() override {
    if (engine_) run(engine_->disconnect(true, std::nullopt));
    engine_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
    ControlPlaneEnvironment::setTestingOverride(std::nullopt);
  }

  // The registry's runners: by default a fake CPU benchmark runner.
  virtual std::vector<RunnerEntry> runnerEntries() {
    std::vector<RunnerEntry> entries;
    // runner_ stays null until the registry calls this factory, so tests touch it after
    // startProvider. Registry and fixture share the one object, which is how a test scripts the
    // run.
    entries.push_back(RunnerEntry{"cpu_bench", [this](asio::any_io_executor executor) {
                                    runner_ = std::make_shared<FakeRunner>(executor, EngineClass::cpu);
                                    return std::static_pointer_cast<WorkloadRunner>(runner_);
                                  }});
    return entries;
  }
  virtual OfferingTables offering() { return testOffering(); }
  // A test's own probes in the engine's environment, before the engine is made.
  virtual void adjust(DeviceStateEnvironment&) {}

  // Runs a coroutine on io_ and blocks the caller for its result; an exception thrown inside comes
  // out of get(). It must not be called from the io thread, which would then wait for work only it
  // can do. After 30s it throws, though the coroutine may still be running.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("engine call did not finish");
    return future.get();
  }

  // Polls in real time on the caller's thread, so the predicate may itself call run() or advance
  // the clock. The check after the loop catches a state reached during the last sleep.
  static bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (ready()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return ready();
  }

  // Signs in on the test control plane, enrols through it, and connects to the router.
  void startProvider(std::int64_t revision = 1) {
    auto client = std::make_shared<APIClient>(boost::urls::url(coordinator_.baseUrl()), clock_);
    const LoginResponse login = run(client->login("owner@example.com", "correct horse"));
    ProviderControlPlane plane = ProviderControlPlane::over(client);
    // Copied out before plane.enroll is replaced, because the new function calls the old one.
    auto enroll = plane.enroll;
    const std::string routerURL = router_.url();
    // The test control plane names the deployment router; this one listens here.
    plane.enroll = [enroll, routerURL](std::string token, CapabilityProfile capability) -> asio::awaitable<EnrollResponse> {
      EnrollResponse answer = co_await enroll(std::move(token), std::move(capability));
      answer.wsURL = routerURL;
      co_return answer;
    };
    // On a second start the old connection is still listed with its heartbeats. Asking for more
    // connections than this makes the wait below look at the new one.
    const std::size_t connections = router_.connections().size();
    run(engine_->start(login.token, "acct-1", revision, plane));
    ASSERT_TRUE(router_.waitUntil([connections](const auto& all) {
      return all.size() > connections && !all.back().framesOfType("heartbeat").empty();
    }));
    ASSERT_TRUE(eventually([&] { return status().status == DeviceState::DeviceStatus::connected; }));
  }

  DeviceState::Status status() { return run(engine_->status()); }

  std::size_t frames(std::string_view type) { return router_.framesOfType(type).size(); }
  // Counts over all connections, dropped ones included, and is satisfied by count or more. A
  // caller that wants a further frame therefore adds to the number it read before.
  bool waitFrames(std::string_view type, std::size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return router_.waitUntil(
        [&](const auto& all) {
          std::size_t n = 0;
          for (const auto& c : all) n += c.framesOfType(type).size();
          return n >= count;
        },
        timeout);
  }
  // The link arms its timers on its own thread after the frame before went
  // out; virtual time moved before that would not reach them, so time moves
  // in steps (ten at most) until the frames arrive.
  bool advanceUntilFrames(std::string_view type, std::size_t count, exec::Duration step) {
    for (int i = 0; i < 10; ++i) {
      clock_->advance(step);
      if (waitFrames(type, count, 2s)) return true;
    }
    return false;
  }
  std::vector<json::Json> framesFor(std::string_view type, const std::string& taskId) {
    std::vector<json::Json> out;
    for (const auto& frame : router_.framesOfType(type)) {
      if (frame["payload"].value("task_id", std::string()) == taskId) out.push_back(frame);
    }
    return out;
  }

  json::Json durable(const std::string& id) {
    TaskAssignment a = makeAssignment(id);
    a.deliveryGeneration = 3;
    a.terminalDeliveryVersion = 1;
    // 1.0e13 ms is 10,000,000,000 s after the epoch, in the year 2286, so the seconds a test adds
    // to the clock do not bring the lease to its end.
    a.leaseExpiresAt = UnixMilliseconds(std::chrono::duration<double, std::milli>(1.0e13));
    return a.toJson();
  }

  // Members are built in this order and destroyed in reverse. dir_ comes before dataHome_, which
  // uses its path, and coordinator_, clock_ and io_ come before quarantine_, whose initialiser
  // needs all three.
  TempDir dir_{"provider-e2e"};
  files::testing::ScopedEnv dataHome_{"XDG_DATA_HOME", (dir_ / "data").string()};
  TestRouter router_;
  TestCoordinator coordinator_;
  ControlPlaneRoutes controlPlane_{coordinator_};
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>(std::chrono::system_clock::now());
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<Quarantine> quarantine_ = std::make_shared<Quarantine>(
      boost::urls::url(coordinator_.baseUrl()), io_.get_executor(), clock_, [] { return std::optional<std::string>(); });
  std::shared_ptr<RunnerRegistry> registry_;
  std::shared_ptr<FakeRunner> runner_;
  std::shared_ptr<DeviceState> engine_;
  std::vector<std::string> resolvable_;
  bool catalogChanged_ = false;
  // Atomic because the upload route's coroutine writes it and the test thread reads it.
  std::atomic<std::size_t> uploadedBytes_ = 0;
};

}  // namespace tolvane::testing
