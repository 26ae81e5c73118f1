/*
 * Builds the collaborators of the provider engine and takes the engine through sign-in, start and
 * stop. The constructor creates the API client, manifest, lane list and model manager, fills the
 * environment hooks the caller left empty with functions over those objects, and creates the
 * engine last. start takes the session from the keychain, refreshes it when it is close to expiry,
 * publishes its token in a holder shared with the quarantine reporter and then starts the engine;
 * stop disconnects before clearing that token. The executor-key exchange stands apart and opens a
 * connection to the compute service for each call.
 */
#include "app/provider_host.h"
#include "app/speech_permission_manager.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/use_awaitable.hpp>

#include "app/Capability/lane_availability.h"
#include "app/Execution/call_before_deadline.h"
#include "app/Execution/tool_guest_runtime_status.h"
#include "app/Models/generated_offering_policy.h"
#include "app/Networking/trusted_download.h"
#include "app/Models/mlx_weights_downloader.h"
#include "app/Models/model_cache_access.h"
#include "app/Models/model_cache_notice.h"
#include "app/Models/model_manager.h"
#include "app/Models/model_prefetcher.h"
#include "app/Models/served_catalog_refresher.h"
#include "app/Runners/runner_registry.h"
#include "app/Security/quarantine.h"
#include "app/Security/signed_manifest.h"
#include "app/api_client.h"
#include "app/api_error.h"
#include "app/device_state.h"
#include "app/provider_start_check.h"
#include "app/keychain_store.h"
#include "app/bundle_identity.h"
#include "app/Capability/router_link.h"
#include "platform/defaults/defaults.h"
#include "platform/json/strict_json.h"
#include "platform/log/logger.h"
#include "platform/xpc/connection.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
constexpr auto kExecutorKeyCallDeadline = 30s;

// One call on a fresh connection, bounded by the deadline on `clock`; the
// reply's first blob. The caller's coroutine waits, never its thread.
asio::awaitable<std::vector<std::uint8_t>> callComputeService(ComputeServiceConnector connect,
                                                             std::shared_ptr<exec::Clock> clock, std::string method,
                                                             std::vector<std::uint8_t> argument) {
  // Fixed before the connection is opened, so time spent connecting is taken from the call: 4 s to
  // connect leaves 26 s for the reply.
  const auto until = clock->monotonicNow() + kExecutorKeyCallDeadline;
  asio::awaitable<std::shared_ptr<xpc::Connection>> opening = connect();
  const std::shared_ptr<xpc::Connection> connection = co_await std::move(opening);
#if !TOLVANE_TESTING
  // The app never reading sealed plaintext rests on the service's own
  // account; a service under the app's uid (a development install) gets no
  // executor key registered. Test builds keep it to test the sealed path.
  if (connection->userIdentifier() == ::getuid()) {
    // Closed by hand because the common invalidate further down is not reached when this throws.
    connection->invalidate();
    throw std::runtime_error(
        "The compute service runs under this user's own account; sealed work needs the packaged service.");
  }
#endif
  xpc::Message args;
  // The registration request has no argument and goes out with no blob at all, while a proof
  // challenge travels as the single blob.
  if (!argument.empty()) args.blobs.push_back(std::move(argument));
  std::optional<xpc::Message> reply;
  // The exception is held back until the connection has been invalidated, so that success and
  // failure both close it.
  std::exception_ptr failure;
  try {
    reply = co_await callBeforeDeadline(connection, std::move(method), std::move(args), clock, until);
  } catch (...) {
    failure = std::current_exception();
  }
  connection->invalidate();
  if (failure) std::rethrow_exception(failure);
  // No reply, a reply without blobs and an empty first blob all count as an unavailable key. Past
  // this check blobs[0] exists and has content.
  if (!reply || reply->blobs.empty() || reply->blobs[0].empty()) {
    throw SealedExecutorKeyContractError(SealedExecutorKeyContractError::Kind::keyUnavailable);
  }
  co_return std::move(reply->blobs[0]);
}

OfferingTables shippedOffering() {
  OfferingTables tables;
  for (const auto& id : GeneratedOfferingPolicy::offeredWorkloadIDs()) tables.offeredWorkloadIDs.insert(id);
  for (const auto& [workload, models] : GeneratedOfferingPolicy::offeredModelIDsByWorkloadID()) {
    // Indexing creates the entry before the inner loop runs, so a workload with an empty model
    // list still gets a key with an empty set.
    auto& into = tables.offeredModelIDsByWorkloadID[workload];
    for (const auto& model : models) into.insert(model);
  }
  for (const auto& [model, pin] : GeneratedOfferingPolicy::modelCacheSnapshots()) {
    tables.snapshotFrameworks[model] = pin.framework;
  }
  return tables;
}

// A retired model leaves the served lists at once and its files leave the
// caches through the model manager, under its removal lease.
asio::awaitable<ServedCatalogRefresher::Result> refreshServedCatalog(std::shared_ptr<SignedManifest> manifest,
                                                                     std::shared_ptr<ModelManager> models) {
  // The refresher works on a reference to the manifest. Both live in this coroutine's frame, the
  // manifest through its shared pointer, so they last until refresh has finished.
  ServedCatalogRefresher refresher = ServedCatalogRefresher::reconciling(
      *manifest, ServedCatalogStore::shared(),
      [models](std::set<std::string> retired) { return models->reconcileRetired(std::move(retired)); });
  co_return co_await refresher.refresh();
}

const log::Logger& hostLog() {
  static const log::Logger instance(std::string(kAppBundleIdentifier) + ".provider", "ProviderHost");
  return instance;
}

const log::Logger& prefetchLog() {
  static const log::Logger instance(std::string(kAppBundleIdentifier) + ".provider", "Prefetch");
  return instance;
}

// The coordinator's signed prefetch orders: at most one background download
// at a time under the prefetcher's rules (offered, served, not disabled, the
// machine idle, a day's rest after a failure), staging the model's verified
// snapshot exactly as a job would, so the job that follows finds it in place.
std::function<void(const std::string&, bool)> modelPrefetch(asio::any_io_executor executor,
                                                             std::shared_ptr<exec::Clock> clock,
                                                             std::shared_ptr<SignedManifest> manifest) {
  ModelPrefetcher::Options options;
  options.clock = clock;
  options.download = [clock, manifest](MLXCatalogEntry entry) -> asio::awaitable<bool> {
    MLXWeightsDownloader::Environment environment;
    environment.verifiedManifestPayload = MLXWeightsDownloader::manifestReader(*manifest);
    environment.cacheChanged = [] { ModelCacheNotice::shared().post(); };
    // Copied out because entry is moved into the download, and the log lines after it still need
    // the id.
    const std::string id = entry.id;
    try {
      co_await MLXWeightsDownloader::preDownload(exec::TaskContext(clock), std::move(entry), {}, std::move(environment));
    } catch (const std::exception& error) {
      prefetchLog().error("prefetch of {} failed: {}", id, error.what());
      co_return false;
    }
    prefetchLog().info("prefetch of {} staged", id);
    co_return true;
  };
  auto prefetcher = std::make_shared<ModelPrefetcher>(executor, std::move(options));
  return [prefetcher](const std::string& modelId, bool idle) {
    // The lambda captures nothing and takes its inputs as parameters, which the coroutine copies
    // into its frame. modelId is only a reference and may be gone by the time the spawned work
    // runs.
    auto ask = [](std::shared_ptr<ModelPrefetcher> prefetcher, std::string id, bool idle) -> asio::awaitable<void> {
      const ModelPrefetchDecision decision = co_await prefetcher->request(id, idle);
      if (decision != ModelPrefetchDecision::start)
        prefetchLog().info("prefetch of {} not started ({})", id, static_cast<int>(decision));
    };
    // The order is handed to the prefetcher's strand and the caller returns at once. Nobody awaits
    // the result, so the completion handler is the one place where an exception from request can
    // be noticed.
    asio::co_spawn(prefetcher->strand(), ask(prefetcher, modelId, idle), [](std::exception_ptr failure) {
      if (failure) prefetchLog().error("a prefetch order could not be taken");
    });
  };
}

// The parameters live in the coroutine's frame, not in a caller's lambda.
asio::awaitable<std::vector<std::string>> readyToolWorkloads(
    std::shared_ptr<ToolGuestStorageSelection> selection,
    std::function<ToolExecutorCapabilityBroker::Context(ToolGuestStorageSelection&)> reach) {
  ToolExecutorCapabilityBroker::Context context;
  // Only a failure to reach the service becomes an empty list. An exception from readyWorkloadIDs
  // below goes on to the caller.
  try {
    context = reach(*selection);
  } catch (const std::exception&) {
    co_return std::vector<std::string>{};
  }
  co_return co_await ToolExecutorCapabilityBroker::readyWorkloadIDs(std::move(context));
}

// The offering counts as unset only when all three tables are empty. A caller who fills just one
// table keeps exactly that offering, with nothing merged in from the shipped one.
bool isEmpty(const OfferingTables& tables) {
  return tables.offeredWorkloadIDs.empty() && tables.offeredModelIDsByWorkloadID.empty() &&
         tables.snapshotFrameworks.empty();
}

}  // namespace

// The current session token, shared between the host and the quarantine reporter. It is empty
// until start sets it and again after stop. get returns a copy made under the lock, so a reader's
// string is unaffected by a later set.
struct ProviderHost::SessionToken {
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return value;
  }
  void set(std::optional<std::string> token) {
    std::lock_guard lock(mutex);
    value = std::move(token);
  }
  std::mutex mutex;
  std::optional<std::string> value;
};

std::function<asio::awaitable<SealedExecutorKeyRegistration>()> executorKeyRegistration(ComputeServiceConnector connect,
                                                                                        std::shared_ptr<exec::Clock> clock) {
  // A coroutine lambda reads its captures through the closure object, not from its own frame. The
  // returned function must therefore stay alive until the awaitable it produced has finished; the
  // same holds for executorKeyProofSignature.
  return [connect, clock]() -> asio::awaitable<SealedExecutorKeyRegistration> {
    const std::vector<std::uint8_t> data =
        co_await callComputeService(connect, clock, "sealedExecutorKeyRegistration:", {});
    SealedExecutorKeyRegistration registration;
    // Contract errors keep their own kind, while any other standard exception, such as one for
    // malformed JSON, becomes invalidRegistration. The service call stands outside the try, so
    // connection and deadline failures pass through unchanged.
    try {
      registration = SealedExecutorKeyRegistration::fromJson(json::parse(std::string(data.begin(), data.end())));
      registration.validate();
    } catch (const SealedExecutorKeyContractError&) {
      throw;
    } catch (const std::exception&) {
      throw SealedExecutorKeyContractError(SealedExecutorKeyContractError::Kind::invalidRegistration);
    }
    co_return registration;
  };
}

std::function<asio::awaitable<std::vector<std::uint8_t>>(std::vector<std::uint8_t>)> executorKeyProofSignature(
    ComputeServiceConnector connect, std::shared_ptr<exec::Clock> clock) {
  return [connect, clock](std::vector<std::uint8_t> challenge) -> asio::awaitable<std::vector<std::uint8_t>> {
    // Checked before a connection is opened: a challenge of 31 or 33 bytes fails here and the
    // service never sees it.
    if (challenge.size() != 32) {
      throw SealedExecutorKeyContractError(SealedExecutorKeyContractError::Kind::invalidProofChallenge);
    }
    co_return co_await callComputeService(connect, clock, "sealedExecutorKeyProof:reply:", std::move(challenge));
  };
}

std::shared_ptr<ProviderHost> ProviderHost::create(asio::any_io_executor executor, ProviderHostOptions options) {
  // The constructor passes the clock to nearly everything it builds, so a missing one is refused
  // before any of that starts.
  if (!options.clock) throw std::invalid_argument("ProviderHost: a clock is required");
  // make_shared cannot call the private constructor, hence the plain new.
  return std::shared_ptr<ProviderHost>(new ProviderHost(std::move(executor), std::move(options)));
}

// The order of the steps matters: later hooks capture objects made earlier, and the engine takes
// the finished environment at the end. A hook already set by the caller is left as it is.
ProviderHost::ProviderHost(asio::any_io_executor executor, ProviderHostOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      token_(std::make_shared<SessionToken>()) {
  clock_ = options_.clock;
  // Must come before the runner registry and the key hooks below, which copy the connector as it
  // stands at that moment.
  if (!options_.connect) options_.connect = defaultComputeServiceConnector();
  client_ = std::make_shared<APIClient>(options_.apiBase, clock_);
  SignedManifest::Config manifestConfig;
  manifestConfig.executor = executor_;
  manifestConfig.apiBase = std::string(options_.apiBase.buffer());
  manifestConfig.clock = clock_;
  manifest_ = std::make_shared<SignedManifest>(std::move(manifestConfig));

  // The token is read when a report is sent; the engine's start sets it.
  auto token = token_;
  const auto quarantine =
      std::make_shared<Quarantine>(options_.apiBase, executor_, clock_, [token] { return token->get(); });

  // The settings are borrowed, not owned. The enrolment hook below keeps their address, so a store
  // passed in the options must outlive the engine.
  defaults::Defaults& settings = options_.settings ? *options_.settings : defaults::Defaults::standard();
  // One disable list for the registry's lists and the engine's republish.
  lanes_ = std::make_shared<LaneAvailability>(settings, clock_);
  // The app's model caches under the process-wide gate that jobs lease.
  ModelManager::Options managerOptions = ModelManager::defaultOptions();
  managerOptions.gate = ModelCacheAccess::shared().shared_from_this();
  managerOptions.cacheChanged = [] { ModelCacheNotice::shared().post(); };
  modelManager_ = std::make_shared<ModelManager>(executor_, std::move(managerOptions));

  // The environment is moved out of options_, so from here on it must be read from env and later
  // from the engine. The clock is overwritten even if the caller set one, which keeps the host and
  // the engine on the same time.
  DeviceStateEnvironment env = std::move(options_.environment);
  env.clock = clock_;
  if (!env.runnerRegistry) {
    env.runnerRegistry = std::make_shared<RunnerRegistry>(
        executor_, clock_, RunnerRegistry::builtInRunners(options_.connect, manifest_, quarantine),
        [lanes = lanes_] {
          // Built anew on each call of this function, so changes in the served catalogue show up.
          // The lane check is added here because hostWorkloadEnvironment has no access to the
          // host's disable list.
          WorkloadEnvironment environment = hostWorkloadEnvironment();
          environment.laneDisabled = [lanes](const std::string& id) { return lanes->isDisabled(id); };
          return environment;
        });
  }
  if (!env.laneGeneration) {
    env.laneGeneration = [lanes = lanes_] {
      // Expiry runs first, so the number returned belongs to the list after elapsed entries were
      // dealt with.
      lanes->expireElapsed();
      return static_cast<std::int64_t>(lanes->generation());
    };
  }
  if (!env.refreshServedCatalog) {
    env.refreshServedCatalog = [manifest = manifest_, models = modelManager_] {
      return refreshServedCatalog(manifest, models);
    };
  }
  if (!env.cachedModels) env.cachedModels = [models = modelManager_] { return models->cachedModels(); };
  // Without a window the owner reads the log: the coordinator's notices and
  // an enrolment that waits for the owner go there.
  if (!env.notify) {
    env.notify = [](const std::string& title, const std::string& body) {
      hostLog().notice("notification from the coordinator: {}: {}", title, body);
    };
  }
  if (!env.noteEnrollmentState) {
    env.noteEnrollmentState = [](const std::optional<std::string>& state) {
      // A missing state and "active" are passed over in silence; every other state is logged.
      if (state && *state != "active") hostLog().notice("enrolment state: {}", *state);
    };
  }
  if (!env.setHasEnrolled) {
    // The desktop's hardware gate reads the same flag.
    env.setHasEnrolled = [store = &settings](bool enrolled) {
      // A standard exception from the settings store ends in the log and does not travel back into
      // the engine.
      try {
        store->set("hasEnrolledOnThisMac", defaults::Value(enrolled));
      } catch (const std::exception& error) {
        hostLog().error("the enrolment flag was not stored: {}", error.what());
      }
    };
  }
  if (!env.makeLink) {
    RouterLinkConfig base;
    base.clock = clock_;
    base.keychain = options_.keychain;
    // The link receives the same quarantine object that is given to the built-in runners above.
    base.quarantine = quarantine;
    env.makeLink = RouterLink::factory(executor_, std::move(base));
  }
  // This test has to come before the extra test workloads are added. One extra id would make the
  // offering non-empty, and the shipped tables would then be left out.
  if (isEmpty(env.offering)) env.offering = shippedOffering();
#if TOLVANE_TESTING
  for (const auto& id : options_.extraOfferedWorkloads) env.offering.offeredWorkloadIDs.insert(id);
#endif
  if (!env.prefetch) env.prefetch = modelPrefetch(executor_, clock_, manifest_);
  if (!env.readyToolWorkloads) {
    // Tool workloads are advertised only as the tool-executor service reports
    // them ready for the places the owner saved. Reaching it is decided per
    // question: a missing service program is an empty answer, never an error.
    auto selection = std::make_shared<ToolGuestStorageSelection>(settings);
    std::function<ToolExecutorCapabilityBroker::Context(ToolGuestStorageSelection&)> reach =
        [clock = clock_](ToolGuestStorageSelection& places) { return ToolExecutorCapabilityBroker::installed(places, clock); };
#if TOLVANE_TESTING
    if (options_.toolExecutor) reach = options_.toolExecutor;
#endif
    // Both pointers are passed by value into a named coroutine, so its frame holds its own copies
    // and the hook itself need not outlive the answer.
    env.readyToolWorkloads = [selection, reach] { return readyToolWorkloads(selection, reach); };
  }
  if (env.toolGuestWorkloads.empty()) {
    for (const auto id : ToolGuestRuntimeStatus::supportedWorkloadIDs) env.toolGuestWorkloads.emplace(id);
  }
  if (!env.keyRegistration) env.keyRegistration = executorKeyRegistration(options_.connect, clock_);
  if (!env.keyProofSignature) env.keyProofSignature = executorKeyProofSignature(options_.connect, clock_);
  // The host's hooks are in place by now, and withSystemDefaults then works on what is still
  // empty. env is consumed here and must not be used afterwards.
  engine_ = DeviceState::create(executor_, std::move(env).withSystemDefaults(executor_));
  // A hook that is still unset is logged by name, and construction goes on.
  for (const std::string& hook : engine_->environment().unsetHooks()) {
    hostLog().error("the provider engine has no {}", hook);
  }
}

asio::awaitable<UserSession> ProviderHost::signIn(std::string email, std::string password) {
  const LoginResponse reply = co_await client_->login(std::move(email), std::move(password));
  // A new login has no earlier refresh token to pass on, hence nullopt; freshSession passes the
  // stored one instead.
  UserSession session = UserSession::fromLogin(reply, std::nullopt, Instant::fromWallTime(clock_->wallNow()));
  const std::string encoded = json::dump(session.toJson());
  options_.keychain.saveChecked(crypto::asBytes(encoded), std::string(UserSession::kKeychainAccount));
  co_return session;
}

// Returns a session with more than the margin left, or refreshes it, or throws ProviderHostError.
// It takes the stored session by value, since it is used again after the network call.
asio::awaitable<UserSession> ProviderHost::freshSession(UserSession stored) {
  const Instant now = Instant::fromWallTime(clock_->wallNow());
  // The comparison is strict. With the 300 s margin, a session that expires in 301 s is returned
  // unchanged, and one that expires in exactly 300 s is refreshed.
  if (now.advancedBy(kSessionRefreshMargin).secondsSinceReferenceDate < stored.expiresAt.secondsSinceReferenceDate) {
    co_return stored;
  }
  std::optional<LoginResponse> reply;
  std::string failure;
  bool expired = false;
  try {
    reply = co_await client_->refresh(stored.token, stored.refreshToken);
  } catch (const APIError& error) {
    // Only an HTTP 401 means the session itself was refused. A 500 or a broken connection leaves
    // the stored session in the keychain, so a later start can try it again.
    expired = error.kind() == APIError::Kind::httpError && error.status() == 401;
    failure = error.what();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (expired) {
    // Removed before the throw, so the next start does not offer the refused session again.
    options_.keychain.remove(std::string(UserSession::kKeychainAccount));
    throw ProviderHostError(kSessionExpired);
  }
  // reply is empty here only if one of the handlers above ran, so failure holds that exception's
  // text.
  if (!reply) throw ProviderHostError("The session could not be refreshed: " + failure);
  UserSession session = UserSession::fromLogin(*reply, stored.refreshToken, Instant::fromWallTime(clock_->wallNow()));
  // A lost write only means signing in again after the next restart.
  const std::string encoded = json::dump(session.toJson());
  options_.keychain.save(crypto::asBytes(encoded), std::string(UserSession::kKeychainAccount));
  co_return session;
}

ProviderControlPlane ProviderHost::controlPlane() const {
  ProviderControlPlane plane = ProviderControlPlane::over(client_);
#if TOLVANE_TESTING
  if (options_.routerURL) {
    // Copied before plane.enroll is replaced, so the wrapper calls the client's function and not
    // itself. Only the router address in the answer is changed.
    auto enroll = plane.enroll;
    plane.enroll = [enroll, url = *options_.routerURL](std::string token,
                                                       CapabilityProfile capability) -> asio::awaitable<EnrollResponse> {
      EnrollResponse answer = co_await enroll(std::move(token), std::move(capability));
      answer.wsURL = url;
      co_return answer;
    };
  }
#endif
  return plane;
}

// Each step must succeed before the next: the download check, a stored session, a session with
// enough time left, and only then the engine. A throw from an earlier step leaves the engine
// untouched.
asio::awaitable<void> ProviderHost::start(ProviderStartMode mode) {
  // Checked before anything goes online: without it the first task that
  // downloads an input would fail, long after the start looked fine.
  requireProviderStartReady();
  std::optional<UserSession> stored = options_.keychain.loadSession();
  if (!stored) throw ProviderHostError(kNotSignedIn);
  const UserSession session = co_await freshSession(std::move(*stored));
  // Set before the engine starts, so a quarantine report sent during the start already finds the
  // token.
  token_->set(session.token);
  // start and stop draw from the same counter, so each order to the engine carries a higher number
  // than the one before: start 1, stop 2, start 3.
  co_await engine_->start(session.token, session.userId, ++revision_, controlPlane(), {}, mode);
}

asio::awaitable<void> ProviderHost::stop() {
  co_await engine_->disconnect(false, ++revision_);
  // Cleared only after the disconnect has finished, so a report sent while going offline can still
  // read the token.
  token_->set(std::nullopt);
}

WorkloadEnvironment hostWorkloadEnvironment() {
  // The families under the names the workload lists test.
  using Family = ServedCatalogStore::Family;
  // A family missing from this table never appears in servedFamilies, even when models are served
  // for it, so a new family needs a row here.
  static constexpr std::pair<Family, const char*> kNames[] = {
      {Family::mlxLLM, "llm"},         {Family::mlxFinetune, "finetune"}, {Family::mlxEmbed, "embed"},
      {Family::mlxRerank, "rerank"},   {Family::coreMLVision, "vision"},  {Family::mlxImage, "image"},
      {Family::sdMLXImage, "sd"},      {Family::mlxVideo, "video"},       {Family::mlxImageGen, "imagegen"},
      {Family::mlxBgRemove, "bgremove"},      {Family::mlxWhisper, "whisper"},   {Family::mlxWhisperSubtitle, "whisper_subtitle"},
  };
  WorkloadEnvironment environment;
  const ServedCatalogStore& store = ServedCatalogStore::shared();
  for (const auto& [family, name] : kNames) {
    // The name is added only when the family has at least one verified entry. An empty mlxEmbed
    // list, for example, leaves "embed" out.
    if (!store.verified(family).empty()) environment.servedFamilies.insert(name);
  }
  environment.englishWordEmbedding = RunnerRegistry::englishWordEmbeddingInstalled();
  environment.translationAvailable = RunnerRegistry::translationPairsInstalled();
  environment.textRecognition = RunnerRegistry::textRecognitionInstalled();
  // Speech transcription is offered only where its recogniser is installed.
  environment.speechTranscriptionEnabled = SpeechPermissionManager::shared().authorized();
  // The speech family has no row in the table above and is reported through this flag of its own.
  environment.kokoroServed = !store.verified(Family::mlxSpeech).empty();
  return environment;
}

}  // namespace tolvane
