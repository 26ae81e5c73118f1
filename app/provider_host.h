// The provider without a window: restores the signed-in session, starts the
// provider engine with the built-in runners, the router link and this
// machine's probes, and keeps it online until stopped. The program's headless
// start and the end-to-end test run the same host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>
#include <stdexcept>
#include <string>

#include <boost/url/url.hpp>

#include "app/provider_start_mode.h"
#include "app/Execution/compute_service_link.h"
#include "app/Execution/tool_executor_capability_broker.h"
#include "app/Runners/runner_registry.h"
#include "app/device_state_environment.h"
#include "app/keychain_store.h"
#include "app/session_records.h"
#include "platform/error/domain_error.h"
#include "platform/error/error_domains.h"
#include "platform/exec/asio.h"
#include "platform/exec/clock.h"

namespace tolvane {

class APIClient;
class DeviceState;
class LaneAvailability;
class ModelManager;
class SignedManifest;

// Why the host could not bring the provider online; the text is for the owner.
class ProviderHostError : public DomainError {
 public:
  explicit ProviderHostError(const std::string& description) : DomainError(error_domain::kProviderHost, 0, description) {}
};

struct ProviderHostOptions {
  // The control plane's API origin.
  boost::urls::url apiBase{"https://api.tolvane.net"};
  // How runners and the executor-key exchange reach the compute service;
  // empty: the installed service.
  ComputeServiceConnector connect;
  // Required: create refuses a host without one.
  std::shared_ptr<exec::Clock> clock;
  // Holds the session and the outbox key; default: the user's keychain.
  KeychainStore keychain;
  // Members left empty are filled by the host (runner registry, link, offered
  // workloads, executor key, the tool-executor readiness question) and then
  // by the system defaults.
  DeviceStateEnvironment environment;
  // The app's settings, where the owner's tool-guest places are saved;
  // default: the user's.
  defaults::Defaults* settings = nullptr;
#if TOLVANE_TESTING
  // Test builds only: how the tool-executor service is reached instead of the
  // installed one, for the places saved in `settings`.
  std::function<ToolExecutorCapabilityBroker::Context(ToolGuestStorageSelection&)> toolExecutor;
  // Test builds only: the router to use instead of the one enrolment names (a
  // local test router beside a local control plane), and workloads offered in
  // addition to the shipped offering (the CPU benchmark on a local run).
  std::optional<std::string> routerURL;
  std::set<std::string> extraOfferedWorkloads;
#endif
};

class ProviderHost : public std::enable_shared_from_this<ProviderHost> {
 public:
  // The margin under which a stored session is refreshed before use.
  static constexpr std::chrono::seconds kSessionRefreshMargin{300};
  static constexpr char kNotSignedIn[] =
      "Not signed in. Sign in to Tolvane on this computer first. Without the window: tolvane --headless --sign-in";
  static constexpr char kSessionExpired[] = "Session expired. Please sign in again.";
  static constexpr char kNoDownloadInstalled[] =
      "The program installed no download for task inputs (TrustedDownload::installShared) before starting";

  static std::shared_ptr<ProviderHost> create(asio::any_io_executor executor, ProviderHostOptions options);

  // Signs in with e-mail and password and stores the session in the keychain.
  asio::awaitable<UserSession> signIn(std::string email, std::string password);
  // Restores the stored session (refreshed and stored again when it expires
  // within the margin) and starts the engine with it. Throws
  // ProviderHostError: no stored session, the control plane refused the
  // refresh (the stored session is then removed), the refresh failed, or the
  // program installed no download for task inputs.
  // `enrolOnly` enrols this computer and goes no further (no router link).
  asio::awaitable<void> start(ProviderStartMode mode = ProviderStartMode::online);
  // The control plane as the engine must see it: the client's, with the test
  // build's local router in place of the one the enrolment names. Whoever
  // starts the engine (this host, the desktop's view model) takes it here.
  ProviderControlPlane controlPlane() const;
  // Takes the provider offline; undelivered results stay in the outbox for
  // the next start.
  asio::awaitable<void> stop();

  const std::shared_ptr<DeviceState>& engine() const { return engine_; }
  const std::shared_ptr<APIClient>& client() const { return client_; }
  const KeychainStore& keychain() const { return options_.keychain; }
  const std::shared_ptr<exec::Clock>& clock() const { return clock_; }
  // The coordinator's signed model manifest: the served catalogue is applied
  // from it at every start and hourly, and the chat runner authorises and
  // stages its models with it.
  const std::shared_ptr<SignedManifest>& modelManifest() const { return manifest_; }
  // The app's model caches: the engine's cached-model list and retirement,
  // the models page and the data reset use this one manager.
  const std::shared_ptr<ModelManager>& modelManager() const { return modelManager_; }

 private:
  ProviderHost(asio::any_io_executor executor, ProviderHostOptions options);
  asio::awaitable<UserSession> freshSession(UserSession stored);

  asio::any_io_executor executor_;
  ProviderHostOptions options_;
  std::shared_ptr<exec::Clock> clock_;
  std::shared_ptr<APIClient> client_;
  std::shared_ptr<SignedManifest> manifest_;
  std::shared_ptr<LaneAvailability> lanes_;
  std::shared_ptr<ModelManager> modelManager_;
  std::shared_ptr<DeviceState> engine_;
  struct SessionToken;
  std::shared_ptr<SessionToken> token_;  // read by the quarantine reporter on its own thread
  std::int64_t revision_ = 0;
};

// What the host's workload lists read besides the profile: the served
// catalogue's non-empty families and whether the English word vectors are
// installed. Read at every list call, so a newly applied manifest or a newly
// installed vector file counts.
WorkloadEnvironment hostWorkloadEnvironment();

// The executor-key exchange over `connect`: the service's registration record
// and its signature over a challenge. Each call opens its own connection and
// waits at most 30 s of `clock` for the answer, suspending its caller.
std::function<asio::awaitable<SealedExecutorKeyRegistration>()> executorKeyRegistration(
    ComputeServiceConnector connect, std::shared_ptr<exec::Clock> clock);
std::function<asio::awaitable<std::vector<std::uint8_t>>(std::vector<std::uint8_t>)> executorKeyProofSignature(
    ComputeServiceConnector connect, std::shared_ptr<exec::Clock> clock);

}  // namespace tolvane
