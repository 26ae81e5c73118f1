#include "app/headless_provider.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "app/Diagnostics/diagnostics_reporter.h"
#include "app/device_state.h"
#include "app/provider_host.h"

#if TOLVANE_TESTING
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/Networking/control_plane_environment.h"
#include "app/Security/model_artifact_hosts.h"
#include "app/keychain_store.h"
#include "platform/http/tls_settings.h"
#include "platform/json/strict_json.h"
#endif

namespace tolvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartDeadline = 120s;
constexpr auto kStopDeadline = 30s;
constexpr auto kOnlineWait = 20s;

template <class T>
std::optional<T> waitFor(std::future<T>& future, std::chrono::seconds deadline) {
  if (future.wait_for(deadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

#if TOLVANE_TESTING
// A local coordinator as the run's coordinator describes it.
struct DevCoordinator {
  std::string apiBase;
  std::uint16_t apiPort = 0;
  std::string routerURL;
  std::uint16_t routerPort = 0;
  std::vector<std::string> certificateAuthorities;
  std::string routerKeys;
  std::string email;
  std::string password;
  // The model hub, when the coordinator serves models.
  std::optional<std::uint16_t> modelHubPort;
};

constexpr std::size_t kMaxDevConfigBytes = 64 * 1024;

DevCoordinator readDevCoordinator(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string text;
  text.resize(kMaxDevConfigBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxDevConfigBytes) throw std::runtime_error(path + " is larger than 64 KiB");
  const json::Json object = json::parse(text);
  DevCoordinator dev;
  dev.apiBase = object.at("api_base").get<std::string>();
  dev.apiPort = object.at("api_port").get<std::uint16_t>();
  dev.routerURL = object.at("router_url").get<std::string>();
  dev.routerPort = object.at("router_port").get<std::uint16_t>();
  dev.certificateAuthorities = object.at("certificate_authorities").get<std::vector<std::string>>();
  dev.routerKeys = object.at("router_keys").get<std::string>();
  dev.email = object.at("email").get<std::string>();
  dev.password = object.at("password").get<std::string>();
  if (object.contains("model_hub_port")) dev.modelHubPort = object.at("model_hub_port").get<std::uint16_t>();
  return dev;
}

// Points this process (and the compute service it starts, through the
// environment) at the local coordinator. Runs before any thread exists.
void useDevCoordinator(const DevCoordinator& dev, ProviderHostOptions& options) {
  ControlPlaneEnvironment::setTestingOverride(
      ControlPlaneEnvironment::TestingOverride{"127.0.0.1", "127.0.0.1", dev.apiPort, dev.routerPort});
  for (const auto& pem : dev.certificateAuthorities) http::addTestingTrustAnchor(pem);
  ::setenv("TOLVANE_TEST_ROUTER_KEYS", dev.routerKeys.c_str(), 1);
  ::setenv("TOLVANE_DEV_HOST_ALLOWLIST", "127.0.0.1", 0);
  // Model files come from the coordinator's hub under names that never resolve.
  if (dev.modelHubPort) ModelArtifactHosts::setTestingOverride(ModelArtifactHosts::forLocalHub(*dev.modelHubPort));
  options.apiBase = boost::urls::url(dev.apiBase);
  options.routerURL = dev.routerURL;
  // The local run's job; the shipped offering does not list it.
  options.extraOfferedWorkloads = {"cpu_bench"};
  // A development machine's disk is seldom encrypted, and the run follows a
  // build that keeps it busy; the storage rule still applies to the folders
  // the run gives (memory-backed ones pass in test builds).
  options.environment.fileVault = [](bool) { return FileVaultState::on; };
  options.environment.runConditions = [](const RoutineConfig&, const std::optional<LiveTelemetry>&) {
    return RunConditionVerdict{};
  };
}
#endif

int usage() {
#if TOLVANE_TESTING
  std::fputs("usage: tolvane --headless [--dev-coordinator FILE]\n", stderr);
#else
  std::fputs("usage: tolvane --headless\n", stderr);
#endif
  return 1;
}

}  // namespace

int runHeadlessProvider(int argc, char** argv) {
  ProviderHostOptions options;
#if TOLVANE_TESTING
  std::optional<DevCoordinator> dev;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--headless") continue;
#if TOLVANE_TESTING
    if (arg == "--dev-coordinator" && i + 1 < argc) {
      try {
        dev = readDevCoordinator(argv[++i]);
        useDevCoordinator(*dev, options);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "tolvane: the local coordinator's description is unusable: %s\n", error.what());
        return 1;
      }
      std::puts("tolvane: development mode: local coordinator; disk encryption and an idle machine assumed");
      continue;
    }
#endif
    return usage();
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::promise<int> stopRequested;
  signals.async_wait([&stopRequested](const boost::system::error_code& error, int signal) {
    if (!error) stopRequested.set_value(signal);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  auto finish = [&](int status) {
    signals.cancel();
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    return status;
  };

  DiagnosticsReporter::startForProgram(options.apiBase, io.get_executor());
  std::shared_ptr<ProviderHost> host = ProviderHost::create(io.get_executor(), std::move(options));
  try {
#if TOLVANE_TESTING
    if (dev && !host->keychain().loadSession()) {
      auto signIn = asio::co_spawn(io, host->signIn(dev->email, dev->password), asio::use_future);
      if (!waitFor(signIn, kStartDeadline)) throw std::runtime_error("the sign-in did not finish");
    }
#endif
    auto start = asio::co_spawn(io, host->start(), asio::use_future);
    if (start.wait_for(kStartDeadline) != std::future_status::ready) throw std::runtime_error("the start did not finish");
    start.get();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tolvane: %s\n", error.what());
    return finish(1);
  }

  std::future<int> stop = stopRequested.get_future();
  const auto online = host->clock()->monotonicNow() + kOnlineWait;
  DeviceState::Status status;
  while (stop.wait_for(200ms) != std::future_status::ready) {
    auto read = asio::co_spawn(io, host->engine()->status(), asio::use_future);
    status = read.get();
    if (status.status == DeviceState::DeviceStatus::connected || host->clock()->monotonicNow() > online) break;
  }
  std::printf("tolvane: provider %s%s%s\n", std::string(DeviceState::rawValue(status.status)).c_str(),
              status.deviceId ? (" as device " + *status.deviceId).c_str() : "",
              status.statusError ? ("; " + *status.statusError).c_str() : "");
  std::fflush(stdout);

  const int received = stop.get();
  std::printf("tolvane: %s received, going offline\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  auto offline = asio::co_spawn(io, host->stop(), asio::use_future);
  if (offline.wait_for(kStopDeadline) != std::future_status::ready) {
    std::fputs("tolvane: the provider did not go offline in time\n", stderr);
    return finish(1);
  }
  offline.get();
  std::puts("tolvane: offline");
  return finish(0);
}

}  // namespace tolvane
