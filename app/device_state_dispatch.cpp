// One dispatch: from "assignment_started" through the slots, the gates, the
// runner under its wall-clock limit, to the "complete" or "failed" outcome,
// giving back on every way out exactly what it took.
#include <chrono>
#include <exception>

#include "app/Capability/live_telemetry_sampler.h"
#include "app/Models/model_stage_telemetry.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_registry.h"
#include "app/Runners/workload_runner.h"
#include "app/Security/phase_telemetry.h"
#include "app/device_state.h"
#include "app/device_state_errors.h"
#include "app/dispatch_progress.h"
#include "app/token_stream.h"
#include "app/wall_clock_race.h"
#include "platform/exec/cancellation_error.h"

namespace tolvane {
namespace {

constexpr std::size_t kMaxInlineResultBytes = 262'144;
constexpr std::size_t kMaxModelStages = 8;
constexpr std::size_t kMaxTerminalFrameBytes = 1'048'576;
constexpr std::size_t kTerminalFrameOverhead = 128;
constexpr auto kSlotWait = std::chrono::seconds(20);

std::int64_t nanosOf(exec::MonotonicTime time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::int64_t phaseMilliseconds(std::int64_t startNanos, std::int64_t endNanos) {
  if (endNanos < startNanos) return 0;
  return PhaseTelemetry::clamp((endNanos - startNanos) / 1'000'000);
}

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const exec::CancellationError&) {
    return true;
  } catch (const RunnerError& e) {
    return e.kind() == RunnerError::Kind::cancelled;
  } catch (...) {
    return false;
  }
}

bool isTimeout(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const WallClockTimeout&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Uploads a JSON result too large to travel inline when the assignment names
// an upload URL; the upload's error goes to the caller.
static asio::awaitable<RunnerResult> uploadIfInlineTooLarge(const DeviceStateEnvironment& env, RunnerResult result,
                                                            const TaskAssignment& assignment) {
  if (!result.inlineResultJSON || result.inlineResultJSON->size() <= kMaxInlineResultBytes) co_return result;
  if (!assignment.resultPutURL) co_return result;
  std::string bytes = *result.inlineResultJSON;
  std::string uri = co_await env.upload(std::move(bytes), "application/json", *assignment.resultPutURL);
  result.resultURI = std::move(uri);
  result.inlineResultJSON.reset();
  result.phaseTimings.reset();
  co_return result;
}

namespace {

// Milliseconds on the monotonic clock since a phase began.
class PhaseClock {
 public:
  explicit PhaseClock(exec::Clock& clock) : clock_(clock), start_(nanosOf(clock.monotonicNow())) {}
  std::int64_t startNanos() const { return start_; }
  std::int64_t elapsed() const { return phaseMilliseconds(start_, nanosOf(clock_.monotonicNow())); }

 private:
  exec::Clock& clock_;
  std::int64_t start_;
};

// Records the time its scope took under `key` when the scope ends normally;
// a phase left by an error is not evidence of anything.
class ScopedPhase {
 public:
  ScopedPhase(PhaseTimingCollector& collector, exec::Clock& clock, std::string_view key)
      : collector_(collector), clock_(clock), key_(key), exceptions_(std::uncaught_exceptions()) {}
  ~ScopedPhase() {
    if (std::uncaught_exceptions() == exceptions_) collector_.record(key_, clock_.elapsed());
  }
  ScopedPhase(const ScopedPhase&) = delete;
  ScopedPhase& operator=(const ScopedPhase&) = delete;

 private:
  PhaseTimingCollector& collector_;
  PhaseClock clock_;
  std::string_view key_;
  int exceptions_;
};

// A GPU-class runner names the backend that ran in its result
// ("execution":{"backend":"cpu"|"metal"}), or, for a sealed result, in what
// the service reported beside it; a run that fell back to the CPU is
// evidence of the CPU, not of the slot it held.
constexpr std::size_t kBackendProbeMaxBytes = 1 << 20;
EngineClass engineThatRan(EngineClass slot, const RunnerResult& result) {
  if (slot == EngineClass::gpu && result.reportedBackend == "cpu") return EngineClass::cpu;
  if (slot != EngineClass::gpu || !result.inlineResultJSON || result.inlineResultJSON->size() > kBackendProbeMaxBytes)
    return slot;
  try {
    const json::Json document = json::parse(*result.inlineResultJSON);
    const json::Json* execution = document.is_object() && document.contains("execution") ? &document["execution"] : nullptr;
    if (execution && execution->is_object() && execution->value("backend", std::string()) == "cpu") return EngineClass::cpu;
  } catch (const std::exception&) {
  }
  return slot;
}

}  // namespace

// One dispatch's state: what it holds (given back once by `releaseDispatch`)
// and the evidence it gathers for its outcome.
struct DeviceState::Dispatch {
  TaskAssignment assignment;
  ProviderHandoffTiming::Accepted timing;
  std::shared_ptr<TaskReporter> reporter;
  Uuid owner;
  exec::CancelToken cancel;
  std::string id = assignment.id;
  std::string workloadId = assignment.type;

  // Held, and given back on every way out.
  std::shared_ptr<void> lease;
  std::optional<Uuid> cancelRegistration;
  bool slotsHeld = false;
  bool skipSlots = false;
  bool assertionHeld = false;
  EngineClass engine = EngineClass::cpu;
  std::shared_ptr<WorkloadRunner> runner;

  // Evidence and the way it ends.
  std::int64_t startNanos = 0;
  Instant startedAt;
  exec::Duration budget{};
  std::shared_ptr<PhaseTimingCollector> collector = std::make_shared<PhaseTimingCollector>();
  std::shared_ptr<ModelStageEvidenceCollector> evidence = std::make_shared<ModelStageEvidenceCollector>();
  std::shared_ptr<DispatchProgress> progress;
  LiveTelemetry startSample;
  RunnerResult result;
  std::optional<std::string> reason;  // set: the dispatch fails with it
  std::exception_ptr error;           // set: the failure is classified from it
  bool teardownOnFailure = false;
};

// Gives back what a dispatch holds when its coroutine ends, whichever way.
struct DeviceState::DispatchRelease {
  DeviceState& state;
  Dispatch& dispatch;
  ~DispatchRelease() { state.releaseDispatch(dispatch); }
};

asio::awaitable<void> DeviceState::dispatchTask(TaskAssignment assignment, ProviderHandoffTiming::Accepted timing,
                                                std::int64_t lifecycle, std::shared_ptr<TaskReporter> reporter,
                                                Uuid owner, exec::CancelToken cancel) {
  if (lifecycle != lifecycleGeneration_) co_return;
  if (const TaskRecord* record = findTask(assignment.id); !record || record->owner != owner) co_return;
  Dispatch d{std::move(assignment), std::move(timing), std::move(reporter), owner, std::move(cancel)};
  const DispatchRelease release{*this, d};

  const TaskRecord* record = findTask(d.id);
  if (!record || !record->assignment) co_return;
  if (d.reporter) co_await d.reporter->started();

  d.startNanos = nanosOf(env_.clock->monotonicNow());
  for (const auto& [key, value] : d.timing.phases) d.collector->record(key, PhaseTelemetry::clamp(value));
  d.collector->record("dispatch_wait_ms",
                      phaseMilliseconds(static_cast<std::int64_t>(d.timing.acknowledgedAt), d.startNanos));
  d.startedAt = Instant::fromWallTime(env_.clock->wallNow());
  d.budget = WallClockLimit::budget(d.assignment.maxExecutionSeconds, d.workloadId);

  if (co_await acquireDispatch(d) && co_await authorizeDispatch(d)) co_await runDispatch(d);
  if (d.error) d.reason = failureReason(d);
  if (d.reason) {
    co_await failDispatch(d);
    co_return;
  }
  co_await reportDispatch(d);
}

// The model-cache lease, the runner and its cancel registration, the engine
// and runtime slots, the keep-awake assertion and the progress reporter.
asio::awaitable<bool> DeviceState::acquireDispatch(Dispatch& d) {
  if (d.cancel.isCancelled()) {
    d.reason = "cancelled before dispatch";
    co_return false;
  }
  try {
    if (env_.beginModelCacheUse) d.lease = env_.beginModelCacheUse();
  } catch (const std::exception&) {
    d.reason = "engine_busy: model cache cleanup";
    co_return false;
  }
  d.runner = co_await env_.runnerRegistry->runner(d.workloadId);
  if (!d.runner) {
    d.reason = "No runner for type: " + d.workloadId;
    co_return false;
  }
  auto cancelAction = [runner = d.runner, id = d.id]() -> asio::awaitable<void> { co_await runner->cancel(id); };
  d.cancelRegistration = co_await runnerCancellation_->registerCancel(d.id, cancelAction);
  d.engine = co_await d.runner->engineClass();

  if (d.assignment.chatJoinKey() && env_.prober->probeMemoryBytes() >= kChatJoinMemoryBytes) {
    d.skipSlots = true;
  } else {
    if (!co_await env_.runnerRegistry->acquire(d.engine, kSlotWait)) {
      d.reason = "engine_busy: no " + std::string(tolvane::rawValue(d.engine)) + " slot free within 20s";
      co_return false;
    }
    if (!co_await env_.runnerRegistry->acquireRuntime(d.workloadId, kSlotWait)) {
      co_await env_.runnerRegistry->release(d.engine);
      d.reason = "engine_busy: " + d.workloadId + " already running on this device";
      co_return false;
    }
  }
  d.slotsHeld = true;
  auto counts = co_await env_.runnerRegistry->inFlight();
  env_.telemetrySampler->updateEngineInFlight(std::move(counts));
  if (!(env_.isOnBattery && env_.isOnBattery())) {
    if (env_.keepAwakeAcquire) env_.keepAwakeAcquire("Tolvane is running a task");
    d.assertionHeld = true;
  }

  // Frames go to the reporter from wherever the runner makes them: it
  // throttles them there.
  std::function<void(RunnerProgress)> send;
  if (d.reporter) send = [reporter = d.reporter](RunnerProgress frame) { reporter->progress(std::move(frame)); };
  d.progress = std::make_shared<DispatchProgress>(d.assignment, std::move(send));
  d.startSample = env_.telemetrySampler->sample();
  d.collector->record("dispatch_setup_ms", phaseMilliseconds(d.startNanos, nanosOf(env_.clock->monotonicNow())));
  if (d.cancel.isCancelled()) {
    d.error = std::make_exception_ptr(exec::CancellationError());
    d.teardownOnFailure = true;
    co_return false;
  }
  co_return true;
}

// The gates that hold at the moment of the run: the disk encryption re-read
// and the sensitive-storage rule.
asio::awaitable<bool> DeviceState::authorizeDispatch(Dispatch& d) {
  const PhaseClock started(*env_.clock);
  if (const std::optional<std::string> fileVaultBlock = co_await fileVaultGate(d.id)) {
    d.reason = "policy_blocked: " + *fileVaultBlock;
    co_return false;
  }
  if (auto storage = sensitiveStorageBlockReason()) {
    d.reason = "policy_blocked: " + *storage;
    co_return false;
  }
  d.collector->record("dispatch_authorization_ms", started.elapsed());
  co_return true;
}

// The runner: prepared, executed under the wall-clock limit, torn down, and
// its result uploaded when too large to travel inline.
asio::awaitable<void> DeviceState::runDispatch(Dispatch& d) {
  d.teardownOnFailure = true;
  try {
    d.cancel.checkCancellation();
    {
      const ScopedPhase phase(*d.collector, *env_.clock, "runner_prepare_ms");
      co_await d.runner->prepare(d.assignment);
    }
    d.cancel.checkCancellation();

    // What the runner's code reports into while it executes, and only then.
    const auto progress = d.progress;
    const auto collector = d.collector;
    const auto evidence = d.evidence;
    exec::TaskContext bound = exec::TaskContext(env_.clock, d.cancel)
                                  .with(ModelStageProgressTelemetry::Sink{[progress](const ModelStageProgressPulse&) {
                                    progress->onStagePulse();
                                  }})
                                  .with(PhaseTelemetry::Sink{[collector](const std::string& key, std::int64_t value) {
                                    collector->record(key, value);
                                  }})
                                  .with(ModelStageTelemetry::Sink{[evidence](const ModelStageEvidence& stage) {
                                    evidence->record(stage);
                                  }});
    bound = TokenStream::bind(bound, [progress](std::string_view text) { progress->onText(text); });
    RaceBody body = [runner = d.runner, assignment = d.assignment, progress, clock = env_.clock,
                     bound](exec::CancelToken token) {
      WorkloadRunner::Progress handler = [progress](double fraction, const std::optional<std::string>& message) {
        progress->onRunnerProgress(fraction, message);
      };
      return WorkloadRunnerExecution::executePrepared(*runner, assignment, std::move(handler), *clock, token,
                                                      bound.withToken(token));
    };
    d.result = co_await raceWithWallClock(*env_.clock, d.budget, d.cancel, std::move(body));

    {
      const ScopedPhase phase(*d.collector, *env_.clock, "runner_teardown_ms");
      co_await d.runner->teardown();
      d.cancel.checkCancellation();
    }
    const ScopedPhase phase(*d.collector, *env_.clock, "output_upload_ms");
    d.result = co_await uploadIfInlineTooLarge(env_, std::move(d.result), d.assignment);
  } catch (...) {
    d.error = std::current_exception();
  }
}

// The failure's wording: a timeout or cancellation reads differently while
// the model was still warming.
std::string DeviceState::failureReason(const Dispatch& d) {
  const bool warming = d.progress && d.progress->warming();
  if (isTimeout(d.error)) {
    return warming ? "warming: model download did not finish inside this computer's " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d.budget).count()) +
                         "s budget for " + d.workloadId
                   : "wall-clock cap: lease expired or runner stalled";
  }
  if (isCancellation(d.error)) {
    return warming ? "warming: model download was cancelled mid-pull for " + d.workloadId
                   : "wall-clock cap: lease expired mid-run";
  }
  return device_state_detail::describeError(d.error);
}

asio::awaitable<void> DeviceState::failDispatch(Dispatch& d) {
  // The teardown of a runner that got as far as preparing runs on its own.
  if (d.teardownOnFailure && d.runner) {
    auto teardown = [](std::shared_ptr<WorkloadRunner> runner) -> asio::awaitable<void> { co_await runner->teardown(); };
    asio::co_spawn(strand(), teardown(d.runner), asio::detached);
  }
  co_await taskFailed(d.assignment, *d.reason, d.startedAt, d.reporter);
}

// The "complete" outcome with its timing and execution evidence, or a
// "failed" one when the result cannot be encoded.
asio::awaitable<void> DeviceState::reportDispatch(Dispatch& d) {
  JobRecord job = JobRecord::completed(d.workloadId, d.result.engineUsed, d.startedAt,
                                       Instant::fromWallTime(env_.clock->wallNow()), d.result.durationSeconds,
                                       d.assignment.unpaid.value_or(false));
  job.taskId = d.assignment.id;
  std::vector<ModelStageEvidence> stages = d.evidence->values();

  // Looked up by the dispatch's own id: a runner that names another task must
  // never end that task's bookkeeping.
  TaskRecord* record = activeDelivery(d.id, d.assignment.effectiveDeliveryGeneration());
  if (!record) {
    // The delivery was withdrawn or replaced while it ran: nothing is sent.
    pendingJobs_.push_back(std::move(job));
    co_return;
  }
  record->assignment.reset();
  record->admission.reset();
  settle(d.id);
  TaskScratch::DiscardResult discarded;
  {
    const ScopedPhase phase(*d.collector, *env_.clock, "scratch_cleanup_ms");
    discarded = discardTaskScratch(d.id);
  }
  LiveTelemetry endSample;
  {
    const ScopedPhase phase(*d.collector, *env_.clock, "completion_telemetry_ms");
    endSample = env_.telemetrySampler->sample();
  }

  ExecutionEvidence executionEvidence;
  executionEvidence.schemaVersion = "provider-execution-evidence-v1";
  executionEvidence.providerReportedBoundary = "xpc_no_network";
  executionEvidence.workerNetworkAccess = "denied";
  executionEvidence.hostEgressPolicy = "tolvane_plus_pinned_model_download";
  executionEvidence.scratchCleanup = discarded == TaskScratch::DiscardResult::deleted  ? "removed"
                                     : discarded == TaskScratch::DiscardResult::absent ? "absent"
                                                                                        : "retry_scheduled";
  executionEvidence.thermalStart = std::string(toWire(d.startSample.thermal));
  executionEvidence.thermalEnd = std::string(toWire(endSample.thermal));
  executionEvidence.memoryPressureStart = d.startSample.memoryPressure;
  executionEvidence.memoryPressureEnd = endSample.memoryPressure;
  executionEvidence.engineClass = std::string(tolvane::rawValue(engineThatRan(d.engine, d.result)));
  if (stages.size() > kMaxModelStages) stages.resize(kMaxModelStages);
  executionEvidence.modelStages = std::move(stages);

  {
    const ScopedPhase phase(*d.collector, *env_.clock, "completion_availability_ms");
    co_await refreshOnStrand();
  }
  d.collector->record("dispatch_total_ms", phaseMilliseconds(d.startNanos, nanosOf(env_.clock->monotonicNow())));

  RunnerResult& result = d.result;
  result.executionEvidence = std::move(executionEvidence);
  auto phases = d.collector->values();
  if (phases.empty()) {
    result.phaseTimings.reset();
  } else {
    result.phaseTimings = std::move(phases);
  }

  // A result that cannot be encoded (a NaN in its metering, text that is not
  // UTF-8) must not vanish while the history says completed: it is reported
  // and recorded as failed instead.
  std::optional<json::Json> payload;
  std::string encodingError;
  try {
    json::Json encoded = result.toJson();
    const std::string bytes = json::dump(encoded);
    if (!encoded.is_object()) throw std::runtime_error("the result is not a JSON object");
    // The link stores no terminal frame above 1 MiB; the frame's own keys need a little room.
    if (bytes.size() + kTerminalFrameOverhead > kMaxTerminalFrameBytes) {
      throw std::runtime_error("the result is larger than " + std::to_string(kMaxTerminalFrameBytes) + " bytes");
    }
    payload = std::move(encoded);
  } catch (const std::exception& e) {
    encodingError = e.what();
  }
  if (!payload) {
    const std::string rejected = "result_rejected: " + encodingError;
    const std::string friendly = env_.presentFailure ? env_.presentFailure(rejected) : rejected;
    pendingJobs_.push_back(
        JobRecord::failed(d.workloadId, d.startedAt, Instant::fromWallTime(env_.clock->wallNow()), friendly));
    pendingJobs_.back().taskId = d.assignment.id;
    if (d.reporter && result.taskId == d.assignment.id) {
      json::Json failure = failurePayload(d.assignment.id, rejected);
      co_await d.reporter->finished("failed", std::move(failure));
    }
    co_return;
  }

  pendingJobs_.push_back(std::move(job));
  if (d.reporter && result.taskId == d.assignment.id) {
    co_await d.reporter->finished("complete", std::move(*payload));
  }
}

// Gives back the slots (and with them the keep-awake assertion), the cancel
// registration and the lease, then the task's ownership, and lets a staged
// task start.
void DeviceState::releaseDispatch(Dispatch& d) {
  if (d.slotsHeld) {
    auto releaseSlots = [](std::shared_ptr<DeviceState> self, std::shared_ptr<RunnerRegistry> registry,
                           std::string workloadId, EngineClass engine, bool skip,
                           bool assertion) -> asio::awaitable<void> {
      if (!skip) {
        co_await registry->releaseRuntime(workloadId);
        co_await registry->release(engine);
      }
      auto counts = co_await registry->inFlight();
      self->env_.telemetrySampler->updateEngineInFlight(std::move(counts));
      if (assertion && self->env_.keepAwakeRelease) self->env_.keepAwakeRelease();
      co_await self->refreshOnStrand();
    };
    spawnOnStrand(
        releaseSlots(shared_from_this(), env_.runnerRegistry, d.workloadId, d.engine, d.skipSlots, d.assertionHeld));
  }
  if (d.cancelRegistration) {
    auto removeAction = [](std::shared_ptr<TaskCancellationRegistry> registry, std::string id,
                           Uuid token) -> asio::awaitable<void> { co_await registry->remove(id, token); };
    spawnOnStrand(removeAction(runnerCancellation_, d.id, *d.cancelRegistration));
  }
  d.lease.reset();
  if (TaskRecord* record = findTask(d.id); record && record->owner == d.owner) {
    record->owner.reset();
    record->dispatch.reset();
    record->fileVaultProbe.reset();
    record->probeOwner.reset();
    settle(d.id);
  }
  startStagedIfReady();
}

}  // namespace tolvane
