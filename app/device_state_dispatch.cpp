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

asio::awaitable<void> DeviceState::dispatchTask(TaskAssignment assignment, ProviderHandoffTiming::Accepted timing,
                                                std::int64_t lifecycle, std::shared_ptr<ProviderLink> reporter,
                                                Uuid owner, exec::CancelToken cancel) {
  if (lifecycle != lifecycleGeneration_) co_return;
  if (auto it = dispatchOwners_.find(assignment.id); it == dispatchOwners_.end() || !(it->second == owner)) co_return;

  const std::string id = assignment.id;
  const std::string workloadId = assignment.type;
  // What this dispatch holds; the clean-up gives back exactly these.
  std::shared_ptr<void> lease;
  std::optional<Uuid> cancelRegistration;
  bool slotsHeld = false;
  bool skipSlots = false;
  bool assertionHeld = false;
  EngineClass engine = EngineClass::cpu;
  std::shared_ptr<WorkloadRunner> runner;

  auto releaseOwnership = [this, &id, &owner] {
    if (auto it = dispatchOwners_.find(id); it != dispatchOwners_.end() && it->second == owner) {
      dispatchOwners_.erase(it);
      dispatchTasks_.erase(id);
      taskFileVaultProbes_.erase(id);
      taskFileVaultProbeOwners_.erase(id);
    }
    startStagedIfReady();
  };
  auto cleanUp = [&] {
    auto registry = env_.runnerRegistry;
    if (slotsHeld) {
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
      spawnOnStrand(releaseSlots(shared_from_this(), registry, workloadId, engine, skipSlots, assertionHeld));
    }
    if (cancelRegistration) {
      auto removeAction = [](std::shared_ptr<TaskCancellationRegistry> registry, std::string id,
                             Uuid token) -> asio::awaitable<void> { co_await registry->remove(id, token); };
      spawnOnStrand(removeAction(runnerCancellation_, id, *cancelRegistration));
    }
    lease.reset();
    releaseOwnership();
  };

  if (activeTasks_.count(id) == 0) {
    releaseOwnership();
    co_return;
  }
  if (reporter) co_await reporter->reportStarted(assignment);

  const std::int64_t dispatchStart = nanosOf(env_.clock->monotonicNow());
  auto collector = std::make_shared<PhaseTimingCollector>();
  for (const auto& [key, value] : timing.phases) collector->record(key, PhaseTelemetry::clamp(value));
  collector->record("dispatch_wait_ms",
                    phaseMilliseconds(static_cast<std::int64_t>(timing.acknowledgedAt), dispatchStart));
  const Instant startedAt = Instant::fromWallTime(env_.clock->wallNow());
  auto since = [this](std::int64_t start) { return phaseMilliseconds(start, nanosOf(env_.clock->monotonicNow())); };

  std::optional<std::string> reason;  // set: the dispatch fails with it
  bool teardownOnFailure = false;
  std::exception_ptr error;
  const exec::Duration budget = WallClockLimit::budget(assignment.maxExecutionSeconds, workloadId);
  std::shared_ptr<DispatchProgress> progress;
  auto evidence = std::make_shared<ModelStageEvidenceCollector>();
  LiveTelemetry startSample;
  RunnerResult result;

  do {
    if (cancel.isCancelled()) {
      reason = "cancelled before dispatch";
      break;
    }
    try {
      lease = env_.beginModelCacheUse ? env_.beginModelCacheUse() : std::make_shared<int>(0);
    } catch (const std::exception&) {
      reason = "engine_busy: model cache cleanup";
      break;
    }
    runner = co_await env_.runnerRegistry->runner(workloadId);
    if (!runner) {
      reason = "No runner for type: " + workloadId;
      break;
    }
    auto cancelAction = [runner, id]() -> asio::awaitable<void> { co_await runner->cancel(id); };
    const Uuid registered = co_await runnerCancellation_->registerCancel(id, cancelAction);
    cancelRegistration = registered;
    engine = co_await runner->engineClass();

    if (assignment.chatJoinKey() && env_.prober.probeMemoryBytes() >= kChatJoinMemoryBytes) {
      skipSlots = true;
    } else {
      const bool engineFree = co_await env_.runnerRegistry->acquire(engine, kSlotWait);
      if (!engineFree) {
        reason = "engine_busy: no " + std::string(tolvane::rawValue(engine)) + " slot free within 20s";
        break;
      }
      const bool runtimeFree = co_await env_.runnerRegistry->acquireRuntime(workloadId, kSlotWait);
      if (!runtimeFree) {
        co_await env_.runnerRegistry->release(engine);
        reason = "engine_busy: " + workloadId + " already running on this device";
        break;
      }
    }
    slotsHeld = true;
    auto counts = co_await env_.runnerRegistry->inFlight();
    env_.telemetrySampler->updateEngineInFlight(std::move(counts));
    if (!(env_.isOnBattery && env_.isOnBattery())) {
      if (env_.keepAwakeAcquire) env_.keepAwakeAcquire("Tolvane is running a task");
      assertionHeld = true;
    }

    std::function<void(RunnerProgress)> send;
    if (reporter) {
      auto executor = strand();
      send = [executor, reporter, assignment](RunnerProgress frame) {
        auto deliver = [](std::shared_ptr<ProviderLink> link, RunnerProgress frame,
                          TaskAssignment assignment) -> asio::awaitable<void> {
          co_await link->reportProgress(std::move(frame), std::move(assignment));
        };
        asio::co_spawn(executor, deliver(reporter, std::move(frame), assignment), asio::detached);
      };
    }
    progress = std::make_shared<DispatchProgress>(assignment, std::move(send));
    startSample = env_.telemetrySampler->sample();
    collector->record("dispatch_setup_ms", since(dispatchStart));
    if (cancel.isCancelled()) {
      error = std::make_exception_ptr(exec::CancellationError());
      teardownOnFailure = true;
      break;
    }

    const std::int64_t authorizationStart = nanosOf(env_.clock->monotonicNow());
    const std::optional<std::string> fileVaultBlock = co_await fileVaultGate(id);
    if (fileVaultBlock) {
      reason = "policy_blocked: " + *fileVaultBlock;
      break;
    }
    if (auto storage = sensitiveStorageBlockReason()) {
      reason = "policy_blocked: " + *storage;
      break;
    }
    collector->record("dispatch_authorization_ms", since(authorizationStart));

    teardownOnFailure = true;
    try {
      cancel.checkCancellation();
      const std::int64_t prepareStart = nanosOf(env_.clock->monotonicNow());
      co_await runner->prepare(assignment);
      collector->record("runner_prepare_ms", since(prepareStart));
      cancel.checkCancellation();

      // What the runner's code reports into while it executes, and only then.
      exec::TaskContext bound = exec::TaskContext(env_.clock, cancel)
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
      auto clock = env_.clock;
      RaceBody body = [runner, assignment, progress, clock, bound](exec::CancelToken token) {
        WorkloadRunner::Progress handler = [progress](double fraction, const std::optional<std::string>& message) {
          progress->onRunnerProgress(fraction, message);
        };
        return WorkloadRunnerExecution::executePrepared(*runner, assignment, std::move(handler), *clock, token,
                                                        bound.withToken(token));
      };
      result = co_await raceWithWallClock(*env_.clock, budget, cancel, std::move(body));

      const std::int64_t teardownStart = nanosOf(env_.clock->monotonicNow());
      co_await runner->teardown();
      cancel.checkCancellation();
      collector->record("runner_teardown_ms", since(teardownStart));

      const std::int64_t uploadStart = nanosOf(env_.clock->monotonicNow());
      result = co_await uploadIfInlineTooLarge(env_, std::move(result), assignment);
      collector->record("output_upload_ms", since(uploadStart));
    } catch (...) {
      error = std::current_exception();
    }
  } while (false);

  if (error) {
    // Failure classification: the teardown runs on its own; the wording
    // depends on whether the model was still warming.
    const bool warming = progress && progress->warming();
    if (isTimeout(error)) {
      reason = warming ? "warming: model download did not finish inside this computer's " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(budget).count()) + "s budget for " + workloadId
                       : "wall-clock cap: lease expired or runner stalled";
    } else if (isCancellation(error)) {
      reason = warming ? "warming: model download was cancelled mid-pull for " + workloadId
                       : "wall-clock cap: lease expired mid-run";
    } else {
      reason = device_state_detail::describeError(error);
    }
  }
  if (reason) {
    if (teardownOnFailure && runner) {
      auto teardown = [](std::shared_ptr<WorkloadRunner> runner) -> asio::awaitable<void> {
        co_await runner->teardown();
      };
      asio::co_spawn(strand(), teardown(runner), asio::detached);
    }
    co_await taskFailed(assignment, *reason, startedAt, reporter);
    cleanUp();
    co_return;
  }

  // ---- Outcome.
  JobRecord job = JobRecord::completed(workloadId, result.engineUsed, startedAt,
                                       Instant::fromWallTime(env_.clock->wallNow()), result.durationSeconds,
                                       assignment.unpaid.value_or(false));
  job.taskId = assignment.id;
  std::vector<ModelStageEvidence> stages = evidence->values();

  // Looked up by the dispatch's own id: a runner that names another task must
  // never end that task's bookkeeping.
  auto active = activeTasks_.find(id);
  if (active == activeTasks_.end() ||
      active->second.effectiveDeliveryGeneration() != assignment.effectiveDeliveryGeneration()) {
    // The delivery was withdrawn or replaced while it ran: nothing is sent.
    pendingJobs_.push_back(std::move(job));
    cleanUp();
    co_return;
  }
  activeTasks_.erase(active);
  activeAdmissions_.erase(id);
  const std::int64_t scratchStart = nanosOf(env_.clock->monotonicNow());
  const TaskScratch::DiscardResult discarded = discardTaskScratch(id);
  collector->record("scratch_cleanup_ms", since(scratchStart));

  const std::int64_t telemetryStart = nanosOf(env_.clock->monotonicNow());
  const LiveTelemetry endSample = env_.telemetrySampler->sample();
  collector->record("completion_telemetry_ms", since(telemetryStart));

  ExecutionEvidence executionEvidence;
  executionEvidence.schemaVersion = "provider-execution-evidence-v1";
  executionEvidence.providerReportedBoundary = "xpc_no_network";
  executionEvidence.workerNetworkAccess = "denied";
  executionEvidence.hostEgressPolicy = "tolvane_plus_pinned_model_download";
  executionEvidence.scratchCleanup = discarded == TaskScratch::DiscardResult::deleted  ? "removed"
                                     : discarded == TaskScratch::DiscardResult::absent ? "absent"
                                                                                        : "retry_scheduled";
  executionEvidence.thermalStart = std::string(toWire(startSample.thermal));
  executionEvidence.thermalEnd = std::string(toWire(endSample.thermal));
  executionEvidence.memoryPressureStart = startSample.memoryPressure;
  executionEvidence.memoryPressureEnd = endSample.memoryPressure;
  executionEvidence.engineClass = std::string(tolvane::rawValue(engine));
  if (stages.size() > kMaxModelStages) stages.resize(kMaxModelStages);
  executionEvidence.modelStages = std::move(stages);

  const std::int64_t availabilityStart = nanosOf(env_.clock->monotonicNow());
  co_await refreshOnStrand();
  collector->record("completion_availability_ms", since(availabilityStart));
  collector->record("dispatch_total_ms", since(dispatchStart));

  result.executionEvidence = std::move(executionEvidence);
  auto phases = collector->values();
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
        JobRecord::failed(workloadId, startedAt, Instant::fromWallTime(env_.clock->wallNow()), friendly));
    pendingJobs_.back().taskId = assignment.id;
    if (reporter && result.taskId == assignment.id) {
      json::Json failure = failurePayload(assignment.id, rejected);
      co_await reporter->persistTerminal("failed", std::move(failure), assignment);
    }
    cleanUp();
    co_return;
  }

  pendingJobs_.push_back(std::move(job));
  if (reporter && result.taskId == assignment.id) {
    co_await reporter->persistTerminal("complete", std::move(*payload), assignment);
  }
  cleanUp();
}

}  // namespace tolvane
