// Fixture of the provider engine's tests: the engine on one io_context with a
// virtual clock, fake runners in a real runner registry, a link that records
// what the engine hands it, and host probes that present a chosen machine.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/Models/model_cache_access.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_registry.h"
#include "app/Runners/workload_runner.h"
#include "app/device_state.h"
#include "app/Capability/live_telemetry_sampler.h"
#include "platform/exec/event.h"
#include "platform/exec/io_test_support.h"
#include "platform/exec/run_until_complete.h"
#include "platform/exec/virtual_clock.h"
#include "test-support/filesystem/temp_dir.h"

namespace tolvane::testing {

// A runner whose execution the test steers: it answers its next outcome at
// once, or with `hang` waits until released or (when it honours cancellation)
// cancelled. Scripted progress calls come first.
class FakeRunner : public WorkloadRunner {
 public:
  // The engine class is fixed here and answered by fixedEngineClass(); nothing in the task changes
  // it.
  FakeRunner(asio::any_io_executor executor, EngineClass engine) : WorkloadRunner(executor), engine_(engine) {}

  // Taken from the front, one for each execution that gets that far. An outcome may throw to play
  // a failing runner, and an empty queue means the built-in success.
  std::deque<std::function<RunnerResult(const TaskAssignment&)>> outcomes;
  // Not used up: each execution replays the whole script.
  std::vector<std::pair<double, std::optional<std::string>>> progressScript;
  // Read after the progress calls, so those still go out from an execution that then hangs.
  bool hang = false;
  // When false, a cancel is counted but the execution goes on waiting until release().
  bool honourCancel = true;
  // Runs at the start of each execution with the job's context.
  std::function<void(const exec::TaskContext&)> duringExecute;
  int prepares = 0, executes = 0, teardowns = 0, cancels = 0;

  // Wakes the execution that hangs now. One that starts to hang later makes a fresh event and does
  // not see this release.
  void release() { released_.set(); }

 protected:
  asio::awaitable<void> doPrepare(TaskAssignment task) override {
    ++prepares;
    // Kept because doExecute() is not given the task and needs its id for the result.
    task_ = task;
    co_return;
  }
  // Runs in a fixed order: the context hook, the scripted progress, the optional wait, then the
  // outcome. A throw from the hook ends the execution before any progress is reported.
  asio::awaitable<RunnerResult> doExecute(Progress progress) override {
    ++executes;
    if (duringExecute) duringExecute(executionContext());
    for (const auto& [fraction, message] : progressScript) {
      // The callback may be empty, and calling an empty one would throw.
      if (progress) progress(fraction, message);
    }
    if (hang) {
      // A fresh event, so that a release or cancel left over from an earlier execution does not
      // let this one straight through.
      released_ = exec::Event();
      // The wait is on a copy sharing the same state, so replacing the member later does not
      // disturb an execution already waiting.
      exec::Event wait = released_;
      co_await wait.wait();
      // Looked at only after a wait: a runner that does not hang gives its outcome even when it
      // was cancelled.
      if (cancelled_) throw RunnerError::cancelled();
    }
    if (outcomes.empty()) {
      RunnerResult result;
      result.taskId = task_.id;
      result.resultURI = "inline://result/" + task_.id;
      result.engineUsed = "cpu";
      result.durationSeconds = 1.5;
      result.inlineResultJSON = "{\"ok\":true}";
      co_return result;
    }
    auto outcome = outcomes.front();
    // Removed before it is called, so an outcome that throws is used up as well.
    outcomes.pop_front();
    co_return outcome(task_);
  }
  asio::awaitable<void> doTeardown() override {
    ++teardowns;
    co_return;
  }
  asio::awaitable<void> doCancel(std::string) override {
    ++cancels;
    if (honourCancel) {
      // Set before the event, so the woken execution finds the flag and throws. Nothing resets it:
      // the runner counts as cancelled from then on.
      cancelled_ = true;
      released_.set();
    }
    co_return;
  }
  EngineClass fixedEngineClass() const override { return engine_; }

 private:
  EngineClass engine_;
  TaskAssignment task_;
  exec::Event released_;
  bool cancelled_ = false;
};

// Records every call the engine makes on its link and on the reporters it
// offers tasks with; offers, acknowledges and undoes deliveries as the link does.
class RecordingLink : public ProviderLink {
 public:
  // One finished() call. The task id comes from the reporter's own assignment, so it is known
  // whatever the payload says.
  struct Terminal {
    std::string type;
    json::Json payload;
    std::string taskId;
  };
  // What the engine installed. Tests call these to play the link's part, so they are usable once
  // the engine has set them.
  ProviderLinkCallbacks callbacks;
  std::vector<std::string> started;
  std::vector<RunnerProgress> progress;
  std::vector<Terminal> terminals;
  std::vector<std::string> retired;  // the task of each delivery retired
  // Keeps each update in order, whereas availability below keeps just the latest.
  std::vector<CapabilityProfile> capabilities;
  std::optional<AvailabilitySnapshot> availability;
  std::vector<bool> stops;  // clearPending of each stop
  // Empty until the engine renews the token; the one the link was made with is in parameters.
  std::optional<std::string> token;
  // Says that connect() was called. A stop does not clear it, so look at stops for that.
  bool connected = false;
  ProviderLinkParameters parameters;

  asio::awaitable<void> setCallbacks(ProviderLinkCallbacks value) override {
    callbacks = std::move(value);
    co_return;
  }
  asio::awaitable<void> updateAvailability(AvailabilitySnapshot value) override {
    availability = std::move(value);
    co_return;
  }
  asio::awaitable<void> updateCapability(CapabilityProfile value) override {
    capabilities.push_back(std::move(value));
    co_return;
  }
  asio::awaitable<void> updateToken(std::string value) override {
    token = std::move(value);
    co_return;
  }
  asio::awaitable<void> connect() override {
    connected = true;
    // Stays suspended until stop(), like a link with a live connection, so the engine does not see
    // its link end early.
    exec::Event wait = stopped_;
    co_await wait.wait();
  }
  asio::awaitable<void> stop(bool clearPending) override {
    // Recorded before connect() is woken, so whatever follows from its return finds the stop in
    // the list.
    stops.push_back(clearPending);
    stopped_.set();
    co_return;
  }

  // The reporter of one delivery: what it reports lands in this link's lists.
  std::shared_ptr<TaskReporter> reporterFor(const TaskAssignment& assignment) {
    // The reporter refers back to this link, so the link must outlive the reporters it handed out.
    return std::make_shared<Reporter>(*this, assignment);
  }
  // The offer of `assignment` with a reporter of its own; the engine's
  // admission is kept for the delivery.
  asio::awaitable<bool> offer(TaskAssignment assignment, exec::TaskContext context) {
    // The assignment is passed on as a copy because its key is still needed after the await. A
    // null admission is the engine's refusal.
    auto admission = co_await callbacks.offerTask(assignment, std::move(context), reporterFor(assignment));
    // A refusal leaves the map as it was, so an earlier admission under the same key can still be
    // acknowledged.
    if (admission) admissions_[key(assignment)] = admission;
    co_return admission != nullptr;
  }
  // The acknowledgement of the delivery `assignment` names: nothing when that
  // delivery was not admitted.
  void acknowledge(const TaskAssignment& assignment, ProviderHandoffTiming::Accepted timing) {
    // Looked up with find(), since operator[] would insert a null admission and then call through
    // it.
    if (auto it = admissions_.find(key(assignment)); it != admissions_.end()) it->second->acknowledged(timing);
  }
  // The undo of an admitted delivery of `taskId` with `generation`.
  asio::awaitable<void> withdraw(std::string taskId, std::int64_t generation) {
    for (const auto& [delivery, admission] : admissions_) {
      // The attempt is not among the arguments, so each attempt of this task and generation is
      // withdrawn. The entries stay in the map.
      if (std::get<0>(delivery) == taskId && std::get<2>(delivery) == generation) co_await admission->withdraw();
    }
  }

  // Copies in the order of reporting, so a test can check both how many terminals a task had and
  // their sequence.
  std::vector<Terminal> terminalsOf(const std::string& taskId) const {
    std::vector<Terminal> out;
    for (const auto& t : terminals) {
      if (t.taskId == taskId) out.push_back(t);
    }
    return out;
  }

 private:
  class Reporter : public TaskReporter {
   public:
    // Holds its own copy of the assignment, so a report keeps its task id whatever becomes of the
    // caller's object.
    Reporter(RecordingLink& link, TaskAssignment assignment) : link_(link), assignment_(std::move(assignment)) {}
    asio::awaitable<void> started() override {
      link_.started.push_back(assignment_.id);
      co_return;
    }
    void progress(RunnerProgress frame) override { link_.progress.push_back(std::move(frame)); }
    asio::awaitable<void> finished(std::string type, json::Json payload) override {
      link_.terminals.push_back(Terminal{std::move(type), std::move(payload), assignment_.id});
      co_return;
    }
    // Recorded only: what the link sends after it is the link's to drop.
    void retire() override { link_.retired.push_back(assignment_.id); }

   private:
    RecordingLink& link_;
    const TaskAssignment assignment_;
  };
  using Delivery = std::tuple<std::string, std::int64_t, std::int64_t>;  // id, attempt, generation
  // Uses the effective generation and not a raw field, so a re-delivery with a new generation gets
  // an entry of its own beside the old one.
  static Delivery key(const TaskAssignment& a) { return {a.id, a.attempt, a.effectiveDeliveryGeneration()}; }

  std::map<Delivery, std::shared_ptr<TaskAdmission>> admissions_;
  exec::Event stopped_;
};

// A minimal first attempt whose runtime equals its type. The lease end is a constant and not taken
// from the clock, so it is the same however far a test has advanced time.
inline TaskAssignment makeAssignment(const std::string& id, const std::string& type = "cpu_bench") {
  TaskAssignment a;
  a.id = id;
  a.type = type;
  a.requirements.runtime = type;
  a.executionMode = "marketplace_standard";
  a.attempt = 1;
  a.leaseExpiresAt = UnixMilliseconds(std::chrono::duration<double, std::milli>(1.9e12));
  return a;
}

inline TaskAssignment makeChat(const std::string& id, const std::string& group = "public") {
  TaskAssignment a = makeAssignment(id, "mlx_llm");
  // Must be one of the model ids testOffering() lists for mlx_llm.
  a.requirements.modelId = "chat-model";
  a.batchGroup = group;
  return a;
}

// nl_langdetect is offered although build() registers no runner for it, so tests have a workload
// that is offered but cannot be run here.
inline OfferingTables testOffering() {
  OfferingTables tables;
  for (const char* id : {"cpu_bench", "nl_ner", "mlx_llm", "vision_ocr", "audio_classify", "nl_langdetect"}) {
    tables.offeredWorkloadIDs.insert(id);
  }
  tables.offeredModelIDsByWorkloadID["mlx_llm"] = {"chat-model"};
  return tables;
}

// Owns everything the engine touches. build() wires an engine to hooks that read the knobs and
// write the observations below; startConnected() then enrols it, gets a RecordingLink and reports
// it connected. Nothing runs by itself: work moves when a test calls run(), advance() or drain(),
// and time moves only through advance().
class DeviceStateFixture : public ::testing::Test {
 public:
  static constexpr std::uint64_t kGiB = 1ull << 30;
  static constexpr const char* kRouterURL = "wss://router.tolvane.net/v1/providers/ws";

  void SetUp() override { build(); }
  void TearDown() override {
    // Stopped before it is released, so the link's connect() returns and the last drain can finish
    // the remaining work while the fixture still exists. No revision is passed, because the
    // fixture does not know which one the test used last.
    if (engine) run(engine->disconnect(true, std::nullopt));
    engine.reset();
    exec::testing::drain(io);
  }

  // (Re)creates the engine; change the knobs first.
  void build() {
    // A replaced engine is stopped, so its loops end with it.
    if (engine) run(engine->disconnect(true, std::nullopt));
    // Runners of the previous engine are forgotten, so a lookup cannot reach one the new registry
    // does not use.
    runners.clear();
    std::vector<RunnerEntry> entries;
    for (const auto& [id, engineClass] : std::map<std::string, EngineClass>{
             {"cpu_bench", EngineClass::cpu}, {"nl_ner", EngineClass::cpu}, {"audio_classify", EngineClass::cpu},
             {"vision_ocr", EngineClass::gpu}}) {
      // The names are copied by init-capture because the loop's bindings are gone when the factory
      // is called.
      entries.push_back(RunnerEntry{id, [this, id = id, engineClass = engineClass](asio::any_io_executor executor) {
                                      auto runner = std::make_shared<FakeRunner>(executor, engineClass);
                                      // The newest runner of an id replaces the one before, so
                                      // tests steer the one made last.
                                      runners[id] = runner;
                                      return std::static_pointer_cast<WorkloadRunner>(runner);
                                    }});
    }
    // A chat runner made fresh per call; the last one made is kept.
    entries.push_back(RunnerEntry{"mlx_llm", [this](asio::any_io_executor executor) {
                                    auto runner = std::make_shared<FakeRunner>(executor, EngineClass::gpu);
                                    runners["mlx_llm"] = runner;
                                    return std::static_pointer_cast<WorkloadRunner>(runner);
                                  }});
    // On the same virtual clock as the engine, so one advance() moves both.
    registry = std::make_shared<RunnerRegistry>(io.get_executor(), clock, std::move(entries));

    // Hooks that capture this read their knob at each call, so a test may change it while the
    // engine runs. keyAvailable is the exception: it is read here once and needs a new build().
    DeviceStateEnvironment env;
    env.clock = clock;
    env.runnerRegistry = registry;
    LiveTelemetrySampler::HostProbes telemetryProbes;
    // This probe and the next two answer with nothing, as on a host where those readings are
    // missing.
    telemetryProbes.procStat = [] { return std::optional<std::string>(); };
    telemetryProbes.meminfo = [] { return std::optional<std::string>(); };
    telemetryProbes.memoryPressure = [] { return std::optional<std::string>(); };
    telemetryProbes.thermalZones = [this] {
      std::vector<LiveTelemetrySampler::ThermalZone> zones;
      // Without this zone the list is empty, so temperature plays no part unless a test sets hot.
      if (hot) zones.push_back({130, 50, 95, 120});
      return zones;
    };
    telemetryProbes.powerSupplies = [] { return std::optional<std::vector<LiveTelemetrySampler::PowerSupply>>(); };
    // Zero idle time: the owner counts as active at this moment.
    telemetryProbes.userIdle = [] { return std::optional(std::chrono::duration<double>::zero()); };
    env.telemetrySampler =
        std::make_shared<LiveTelemetrySampler>(telemetryProbes, clock);
    env.makeLink = [this](ProviderLinkParameters parameters) -> std::shared_ptr<ProviderLink> {
      // Thrown before anything is recorded, so a failed creation leaves links unchanged.
      if (linkCreationFails) throw std::runtime_error("outbox could not be opened");
      auto link = std::make_shared<RecordingLink>();
      link->parameters = std::move(parameters);
      links.push_back(link);
      return link;
    };
    CapabilityProber::HostProbes hostProbes;
    // Written the way the kernel lays out cpuinfo, as the prober parses the text; the model name
    // is what the tests later see as the chip.
    hostProbes.cpuinfo = [] { return std::optional<std::string>("processor\t: 0\nmodel name\t: Test CPU\n"); };
    hostProbes.onlineProcessors = [] { return std::optional<long>(8); };
    hostProbes.meminfo = [this] {
      // The probe speaks in kB: 32 GiB is 34359738368 bytes, so the line reads MemTotal: 33554432
      // kB.
      return std::optional<std::string>("MemTotal: " + std::to_string(memoryBytes / 1024) + " kB\n");
    };
    hostProbes.osRelease = [] { return std::optional<std::string>("VERSION_ID=\"12\"\n"); };
    hostProbes.freeDiskBytes = [this] { return std::optional<std::uint64_t>(freeDiskBytes); };
    env.prober = CapabilityProber(hostProbes);
    env.offering = testOffering();
    env.fileVault = [this](bool force) {
      // Forced and cached reads are counted apart, so a test can tell which kind a step of the
      // engine asked for.
      ++(force ? forcedFileVaultReads : cachedFileVaultReads);
      return fileVault;
    };
    env.posture = [] { return PostureReport{}; };
    env.storageEligible = [this] { return storageEligible; };
    env.isOnBattery = [this] { return onBattery; };
    // Ignores the routine and the telemetry: the verdict is whatever the test has set.
    env.runConditions = [this](const RoutineConfig&, const std::optional<LiveTelemetry>&) { return runVerdict; };
    // Acquire, release and releaseAll go into one list, which keeps their order relative to each
    // other.
    env.keepAwakeAcquire = [this](const std::string& reason) { keepAwake.push_back("acquire:" + reason); };
    env.keepAwakeRelease = [this] { keepAwake.push_back("release"); };
    env.keepAwakeReleaseAll = [this] { keepAwake.push_back("releaseAll"); };
    env.scratchRoot = [this] { return std::optional<std::filesystem::path>(scratch.path()); };
    env.upload = [this](std::string bytes, std::string contentType, std::string target) -> asio::awaitable<std::string> {
      uploads.push_back({bytes.size(), contentType, target});
      // Comes after the recording, so a failed upload is counted too.
      if (uploadFails) throw std::runtime_error("The upload failed with HTTP 500.");
      co_return "https://bridge.example/result/1";
    };
    env.presentFailure = [](const std::string& reason) { return "friendly: " + reason; };
    env.notify = [this](const std::string& title, const std::string& body) { notifications.push_back(title + "|" + body); };
    env.resolvableModelIds = [this] { return resolvable; };
    env.cachedModels = [this]() -> asio::awaitable<std::vector<std::string>> {
      ++cachedModelReads;
      co_return cached;
    };
    // Otherwise both key hooks stay unset, which is how the engine is presented with a host that
    // has no key.
    if (keyAvailable) {
      env.keyRegistration = [this]() -> asio::awaitable<SealedExecutorKeyRegistration> {
        ++keyRegistrations;
        co_return SealedExecutorKeyRegistration{};
      };
      // Ignores the message it should sign and answers fixed bytes; proveKey records their encoded
      // form.
      env.keyProofSignature = [](std::vector<std::uint8_t>) -> asio::awaitable<std::vector<std::uint8_t>> {
        co_return std::vector<std::uint8_t>{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01};
      };
    }
    env.laneGeneration = [this] { return laneGeneration; };
    // The real gate, private to the fixture: jobs lease it as in the product.
    env.beginModelCacheUse = [gate = cacheGate] { return std::shared_ptr<void>(gate->beginUse()); };
    env.observeModelCache = [this](std::function<void()> observer) {
      modelCacheObserver = std::move(observer);
      // A handle with no effect: letting it go does not clear modelCacheObserver, so the fixture
      // keeps the callback.
      return std::make_shared<int>(0);
    };
    env.refreshServedCatalog = [this]() -> asio::awaitable<ServedCatalogRefresher::Result> {
      ++catalogRefreshes;
      co_return catalogResult;
    };
    engine = DeviceState::create(io.get_executor(), std::move(env));
  }

  // A fresh engine on a machine with nothing wrong, started and connected.
  void restartHealthy(std::int64_t revision) {
    // Resets these three knobs and no others; battery, heat, memory and disk stay as the test left
    // them.
    fileVault = FileVaultState::on;
    storageEligible = true;
    runVerdict = RunConditionVerdict{};
    build();
    // Cleared after build() has stopped the old engine, since that stop is still recorded on the
    // old link.
    links.clear();
    startConnected(revision);
  }

  // Runs an operation of the engine to its end (time does not move), then
  // everything it set going.
  template <class T>
  T run(asio::awaitable<T> operation) {
    // A void operation has no result to hold across the drain, so it needs its own branch.
    if constexpr (std::is_void_v<T>) {
      exec::runUntilComplete(io, std::move(operation));
      exec::testing::drain(io);
    } else {
      // Taken before the drain: the result shows the state at the operation's end, and what the
      // drain changes shows in the next call. A status read this way may precede work it has set
      // going.
      T result = exec::runUntilComplete(io, std::move(operation));
      exec::testing::drain(io);
      return result;
    }
  }

  void advance(exec::Duration duration) {
    // Lets pending work set its timers first. A timer set after the jump would count from the new
    // time and come late by the whole step.
    exec::testing::drain(io);
    clock->advance(duration);
    // Runs what the jump made due, so its effects are there when the call returns.
    exec::testing::drain(io);
  }

  EnrollResponse enrollAnswer() const {
    EnrollResponse answer;
    answer.deviceId = "device-1";
    // Read at each enrolment, so a test can change the address between two starts.
    answer.wsURL = routerURL;
    return answer;
  }

  ProviderControlPlane controlPlane() {
    ProviderControlPlane plane;
    plane.enroll = [this](std::string token, CapabilityProfile capability) -> asio::awaitable<EnrollResponse> {
      // Recorded before the error is thrown, so failed tries count as well; the retry tests rely
      // on this.
      enrolTokens.push_back(token);
      enrolledCapability = capability;
      // The error stays set, so each further try fails the same way until the test clears it.
      if (enrolError) std::rethrow_exception(enrolError);
      co_return enrollAnswer();
    };
    plane.registerKey = [](std::string, std::string, SealedExecutorKeyRegistration)
        -> asio::awaitable<SealedExecutorKeyEnrollResponse> {
      SealedExecutorKeyEnrollResponse answer;
      answer.keyId = "key-1";
      answer.enrollmentState = "pending";
      co_return answer;
    };
    plane.challengeKey = [](std::string, std::string, std::string) -> asio::awaitable<SealedExecutorKeyChallengeResponse> {
      SealedExecutorKeyChallengeResponse answer;
      answer.challengeId = "challenge-1";
      answer.challengeB64 = std::string(43, 'A');
      co_return answer;
    };
    plane.proveKey = [this](std::string, std::string keyId,
                            SealedExecutorKeyProofRequest proof) -> asio::awaitable<SealedExecutorKeyProofResponse> {
      // Keeps the signature in the form the engine sends it, ahead of the answer the test chose.
      proofs.push_back(proof.signatureDerB64);
      co_return proofAnswer;
    };
    return plane;
  }

  // Starts the engine with revision `revision` and reports the link connected.
  void startConnected(std::int64_t revision = 1) {
    run(engine->start("token-1", "account-1", revision, controlPlane()));
    // A fatal assertion leaves this helper but not the calling test, which goes on unless it
    // checks for the failure itself.
    ASSERT_FALSE(links.empty());
    link()->callbacks.onConnectionChanged(true, std::nullopt);
    exec::testing::drain(io);
  }

  // The newest link, or null before the first one. Keep the pointer when a later start may replace
  // it.
  std::shared_ptr<RecordingLink> link() const { return links.empty() ? nullptr : links.back(); }
  // Goes through run(), so reading the status also lets waiting work proceed.
  DeviceState::Status status() { return run(engine->status()); }
  std::int64_t generation() { return status().lifecycleGeneration; }

  // The link's admission question; the engine's answer.
  bool assign(const TaskAssignment& assignment) {
    // A new context for each offer, on the virtual clock, so its timing follows advance().
    return run(link()->offer(assignment, exec::TaskContext(clock)));
  }
  // Admission followed by the acknowledgement, as the link does it.
  bool assignAndAck(const TaskAssignment& assignment) {
    // A refused task is not acknowledged, just as the link would leave it.
    if (!assign(assignment)) return false;
    ProviderHandoffTiming::Accepted timing;
    // The monotonic clock's raw tick count; it stays the same until a test advances time.
    timing.acknowledgedAt = static_cast<std::uint64_t>(clock->monotonicNow().time_since_epoch().count());
    link()->acknowledge(assignment, timing);
    // Lets the acknowledged job run as far as it can. With a runner that does not hang, it may be
    // finished when this returns.
    exec::testing::drain(io);
    return true;
  }

  // Declared first and so destroyed last: the members below hold its executor or work queued on
  // it.
  asio::io_context io;
  std::shared_ptr<exec::VirtualClock> clock = std::make_shared<exec::VirtualClock>();
  std::shared_ptr<RunnerRegistry> registry;
  std::map<std::string, std::shared_ptr<FakeRunner>> runners;
  // In order of creation, links of replaced engines included, until restartHealthy() clears them.
  std::vector<std::shared_ptr<RecordingLink>> links;
  std::shared_ptr<DeviceState> engine;
  TempDir scratch;

  // Knobs.
  std::string routerURL = kRouterURL;
  std::uint64_t memoryBytes = 32 * kGiB;
  std::uint64_t freeDiskBytes = 100 * kGiB;
  FileVaultState fileVault = FileVaultState::on;
  bool storageEligible = true;
  bool onBattery = false;
  bool hot = false;
  bool linkCreationFails = false;
  bool uploadFails = false;
  RunConditionVerdict runVerdict;
  std::exception_ptr enrolError;
  std::vector<std::string> resolvable;
  std::vector<std::string> cached;
  std::int64_t laneGeneration = 0;
  ServedCatalogRefresher::Result catalogResult;
  // Made once for the fixture and not by build(), so engines built one after another share the
  // same gate.
  std::shared_ptr<ModelCacheAccess> cacheGate = ModelCacheAccess::make();
  // What the engine installed to hear model-cache changes.
  std::function<void()> modelCacheObserver;
  bool keyAvailable = false;
  SealedExecutorKeyProofResponse proofAnswer;

  // Observations.
  int forcedFileVaultReads = 0;
  int cachedFileVaultReads = 0;
  int catalogRefreshes = 0;
  int cachedModelReads = 0;
  int keyRegistrations = 0;
  std::vector<std::string> proofs;
  std::vector<std::string> keepAwake;
  std::vector<std::string> notifications;
  std::vector<std::string> enrolTokens;
  // The profile sent with the latest enrolment, whether or not that enrolment succeeded.
  std::optional<CapabilityProfile> enrolledCapability;
  struct Upload {
    // Only the size is kept, not the content.
    std::size_t bytes;
    std::string contentType;
    std::string target;
  };
  std::vector<Upload> uploads;
};

}  // namespace tolvane::testing
