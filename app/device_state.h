// The provider engine: one actor per app that enrols this machine, runs its
// coordinator link, admits, dispatches and ends assigned tasks, keeps the
// availability snapshot and the advertised capability current, and keeps the
// served catalogue and the executor key up to date. All state lives on the
// actor's strand; every wait is a point where other engine work may run, so
// each operation re-checks the lifecycle generation (or its reservation) after
// it. Time comes from the injected clock only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/provider_start_mode.h"
#include "app/Capability/provider_admission_gate.h"
#include "app/Capability/provider_handoff_timing.h"
#include "app/Runners/task_cancellation_registry.h"
#include "app/availability_snapshot.h"
#include "app/capability_profile.h"
#include "app/device_state_environment.h"
#include "app/device_state_handoff.h"
#include "app/job_record.h"
#include "app/live_telemetry.h"
#include "app/provider_link.h"
#include "app/provider_update_policy.h"
#include "app/routine_config.h"
#include "app/task_assignment.h"
#include "platform/exec/actor.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/shared_task.h"
#include "platform/exec/task_context.h"
#include "platform/log/logger.h"
#include "platform/posix/uuid.h"

namespace tolvane {

class DeviceState : public exec::Actor, public std::enable_shared_from_this<DeviceState> {
 public:
  enum class DeviceStatus { disconnected, enrolling, reconnecting, connected, paused };
  static std::string_view rawValue(DeviceStatus status) noexcept;

  static constexpr std::uint64_t kChatJoinMemoryBytes = 17'179'869'184;  // 16 GiB
  static constexpr std::int64_t kMaxFailureReasonCharacters = 2000;
  static constexpr const char* kStatusSessionExpired = "Session expired. Please sign in again.";
  static constexpr const char* kStatusDeviceRemoved =
      "This computer was removed from your account. Sign in again to reconnect it.";
  static constexpr const char* kStatusInvalidRouterURL = "Invalid WS URL";

  // What the view model reads at each poll.
  struct Status {
    std::optional<CapabilityProfile> capability;
    std::optional<LiveTelemetry> telemetry;
    std::vector<TaskAssignment> activeTasks;
    DeviceStatus status = DeviceStatus::disconnected;
    std::optional<std::string> statusError;
    AvailabilitySnapshot availability;
    bool authFailed = false;
    std::optional<ProviderUpdatePolicy> updatePolicy;
    bool isLegacyArch = false;
    std::optional<std::string> deviceId;
    std::int64_t lifecycleGeneration = 0;
    bool keepAwakeHeld = false;
    std::optional<std::string> stagedTaskId;
    bool stagedStartWaiting = false;
    std::size_t dispatchCount = 0;
    std::size_t pendingReservations = 0;
    std::set<std::string> sealedEnabledWorkloads;
    // While offline and trying again: why it went offline and when the next
    // try is (wall time).
    std::optional<std::string> offlineCause;
    std::optional<exec::WallTime> nextAttemptAt;
  };

  static std::shared_ptr<DeviceState> create(asio::any_io_executor executor, DeviceStateEnvironment environment);

  // ---- Start and stop. Never throw; the outcome shows in the status.
  using StartMode = ProviderStartMode;
  asio::awaitable<void> start(std::string token, std::string accountId, std::int64_t revision,
                              ProviderControlPlane controlPlane, exec::CancelToken cancel = {},
                              StartMode mode = StartMode::online);
  asio::awaitable<void> disconnect(bool clearPendingTerminals, std::optional<std::int64_t> revision);
  asio::awaitable<Status> status();
  // The finished-job records since the last call, taken in one step.
  asio::awaitable<std::vector<JobRecord>> drainPendingJobs();

  // ---- Link events, owner settings.
  asio::awaitable<void> heartbeatConnectionChanged(bool connected, std::optional<std::string> error,
                                                   std::int64_t generation);
  asio::awaitable<void> requireSignIn(std::string message, std::int64_t generation);
  asio::awaitable<void> reconnectScheduled(std::optional<std::string> cause, exec::WallTime at, std::int64_t generation);
  asio::awaitable<void> updateToken(std::string token);
  asio::awaitable<void> setPolicy(RoutineConfig policy);
  asio::awaitable<void> setUpdatePolicy(ProviderUpdatePolicy policy);
  asio::awaitable<void> setManualPaused(bool paused);

  // ---- Admission, acknowledgement, cancellation.
  // `context` is the calling task's: its token withdraws the admission, its
  // phase sink receives the admission timings. `reporter` is the delivery's:
  // a refusal is reported through it, an admitted task's record keeps it.
  asio::awaitable<bool> taskAssigned(TaskAssignment assignment, std::int64_t lifecycle,
                                     exec::TaskContext context = exec::TaskContext(),
                                     std::shared_ptr<TaskReporter> reporter = nullptr);
  // The link's offer of one delivery: a re-delivery of the same generation
  // joins the task's running admission and takes the task over, the first
  // starts it. The delivery's claim when the task is admitted and the
  // delivery still owns it; none when refused, superseded or ignored.
  asio::awaitable<std::optional<DeliveryHandoff::Claim>> taskOffered(TaskAssignment assignment, std::int64_t lifecycle,
                                                                     exec::TaskContext context,
                                                                     std::shared_ptr<TaskReporter> reporter);
  // The claim's delivery was acknowledged: the task starts unless it started
  // already or a newer delivery owns it.
  asio::awaitable<void> deliveryAcknowledged(std::string taskId, DeliveryHandoff::Claim claim,
                                             ProviderHandoffTiming::Accepted timing, std::int64_t lifecycle);
  // The claim's acknowledgement never went out: true when the task was
  // withdrawn, false when it stays (a newer delivery owns it, or it runs).
  asio::awaitable<bool> deliveryWithdrawn(std::string taskId, DeliveryHandoff::Claim claim);
  asio::awaitable<void> taskCancelled(std::string taskId, std::optional<std::int64_t> lifecycle,
                                      std::optional<std::int64_t> deliveryGeneration);
  asio::awaitable<void> notificationReceived(std::string title, std::string body);

  // ---- Availability, capability, upkeep.
  asio::awaitable<void> refreshAvailability();
  asio::awaitable<void> republishCapability();
  // Republishes 5 s after the last model-cache change.
  asio::awaitable<void> modelCacheDidChange();
  asio::awaitable<void> refreshServedCatalog();
  asio::awaitable<void> reapScratchIfDue(bool force);

  // What the engine was built with (its composition root's hooks).
  const DeviceStateEnvironment& environment() const { return env_; }

  // ---- Pure rules, exposed for their tables.
  // The chat join of an assignment for the given state: (key, room) or nothing.
  struct ChatJoin {
    std::string key;
    int room = 0;
  };
  static std::optional<ChatJoin> chatJoinFor(const TaskAssignment& assignment, std::uint64_t memoryBytes,
                                             bool somethingStaged,
                                             const std::map<std::string, TaskAssignment>& activeTasks,
                                             const std::set<std::string>& dispatchedIds);
  static std::optional<std::string> fileVaultBlockReasonText(FileVaultState state);
  // The failure payload {"task_id", "reason" (first 2,000 characters), "failure_code"}.
  static json::Json failurePayload(const std::string& taskId, const std::string& reason);

  DeviceState(asio::any_io_executor executor, DeviceStateEnvironment environment);

 private:
  struct StagedStart {
    TaskAssignment assignment;
    ProviderHandoffTiming::Accepted timing;
    std::int64_t lifecycle = 0;
  };
  // Everything held for one task, from its admission to the end of its
  // dispatch. A record leaves the map (`settle`) once it holds nothing.
  struct TaskRecord {
    std::optional<TaskAssignment> assignment;                        // admitted and not yet ended
    std::shared_ptr<TaskReporter> reporter;                          // the admitted delivery's reports
    std::optional<ProviderAdmissionGate::Reservation> admission;     // the reservation that admitted it
    std::optional<exec::CancelToken> dispatch;                       // its dispatch is running
    std::optional<Uuid> owner;                                       // the dispatch that may end it
    std::optional<exec::SharedTask<FileVaultState>> fileVaultProbe;  // the re-read the dispatch's gate consumes
    std::optional<ProviderAdmissionGate::Reservation> probeOwner;    // the admission that started that re-read
    std::optional<DeliveryHandoff> handoff;                          // its deliveries from the offer on
    // Admitted or still dispatching: the task keeps the provider busy.
    bool busy() const { return assignment.has_value() || dispatch.has_value(); }
    bool empty() const {
      return !assignment && !admission && !dispatch && !owner && !fileVaultProbe && !probeOwner && !handoff;
    }
  };
  // Per-task records: reads and the one erase path.
  TaskRecord* findTask(const std::string& id);
  void settle(const std::string& id);
  bool hasActiveTask() const;
  std::size_t activeTaskCount() const;
  std::vector<std::string> activeTaskIds() const;
  // The running assignment of `id` when it is still the delivery `generation` names.
  TaskRecord* activeDelivery(const std::string& id, std::int64_t generation);
  // Starts the FileVault re-read for `id`, in place of one already running.
  void startFileVaultProbe(TaskRecord& record);

  // Implementations; run on the strand.
  asio::awaitable<void> startOnStrand(StartMode mode, std::string token, std::string accountId, std::int64_t revision,
                                      ProviderControlPlane controlPlane, exec::CancelToken cancel);
  // Enrols and starts the link for generation `g`; a failure the coordinator
  // may recover from is tried again after the link's reconnect back-off
  // (`attempt` counts the tries before this one).
  asio::awaitable<void> enrolOnStrand(std::int64_t g, std::string accountId, ProviderControlPlane controlPlane,
                                      exec::CancelToken cancel, int attempt);
  void scheduleEnrolmentRetry(std::int64_t g, std::string accountId, ProviderControlPlane controlPlane,
                              exec::CancelToken cancel, int attempt);
  static bool enrolmentMayBeRetried(const std::exception_ptr& failure);
  asio::awaitable<void> disconnectOnStrand(bool clearPendingTerminals, std::optional<std::int64_t> revision);
  asio::awaitable<void> connectionChangedOnStrand(bool connected, std::optional<std::string> error,
                                                  std::int64_t generation);
  asio::awaitable<void> requireSignInOnStrand(std::string message, std::int64_t generation);
  asio::awaitable<bool> admit(TaskAssignment assignment, std::int64_t lifecycle, exec::TaskContext context,
                              std::shared_ptr<TaskReporter> reporter);
  asio::awaitable<void> acknowledged(TaskAssignment assignment, ProviderHandoffTiming::Accepted timing,
                                     std::int64_t lifecycle);
  asio::awaitable<std::optional<DeliveryHandoff::Claim>> offerOnStrand(TaskAssignment assignment, std::int64_t lifecycle,
                                                                       exec::TaskContext context,
                                                                       std::shared_ptr<TaskReporter> reporter);
  static asio::awaitable<bool> admitDelivery(std::weak_ptr<DeviceState> weak, TaskAssignment assignment,
                                             std::int64_t lifecycle, exec::TaskContext context,
                                             std::shared_ptr<TaskReporter> reporter, exec::CancelToken token);
  asio::awaitable<void> acknowledgedClaim(std::string taskId, DeliveryHandoff::Claim claim,
                                          ProviderHandoffTiming::Accepted timing, std::int64_t lifecycle);
  asio::awaitable<bool> withdrawClaim(std::string taskId, DeliveryHandoff::Claim claim);
  asio::awaitable<void> cancelOnStrand(std::string taskId, std::optional<std::int64_t> lifecycle,
                                       std::optional<std::int64_t> deliveryGeneration);
  asio::awaitable<void> refreshOnStrand();
  asio::awaitable<void> republishOnStrand();
  asio::awaitable<void> refreshCatalogOnStrand();
  asio::awaitable<void> reapOnStrand(bool force);

  // Admission helpers.
  asio::awaitable<std::optional<std::string>> policyBlockReason(const TaskAssignment& assignment);
  std::optional<ChatJoin> chatJoin(const TaskAssignment& assignment) const;
  static asio::awaitable<void> reportRefusal(const std::shared_ptr<TaskReporter>& reporter,
                                             const TaskAssignment& assignment, const std::string& reason);
  void cleanUpRefusal(const ProviderAdmissionGate::Reservation& reservation);
  bool othersActive(const std::string& taskId) const;
  void launchDispatch(const TaskAssignment& assignment, const ProviderHandoffTiming::Accepted& timing,
                      std::int64_t lifecycle);
  void startStagedIfReady();

  // Dispatch: acquire -> authorize -> run -> report (or fail), then release.
  struct Dispatch;
  struct DispatchRelease;
  asio::awaitable<void> dispatchTask(TaskAssignment assignment, ProviderHandoffTiming::Accepted timing,
                                     std::int64_t lifecycle, std::shared_ptr<TaskReporter> reporter, Uuid owner,
                                     exec::CancelToken cancel);
  asio::awaitable<bool> acquireDispatch(Dispatch& d);
  asio::awaitable<bool> authorizeDispatch(Dispatch& d);
  asio::awaitable<void> runDispatch(Dispatch& d);
  static std::string failureReason(const Dispatch& d);
  asio::awaitable<void> failDispatch(Dispatch& d);
  asio::awaitable<void> reportDispatch(Dispatch& d);
  void releaseDispatch(Dispatch& d);
  asio::awaitable<void> taskFailed(TaskAssignment assignment, std::string reason, Instant startedAt,
                                   std::shared_ptr<TaskReporter> reporter);
  TaskScratch::DiscardResult discardTaskScratch(const std::string& taskId);
  // Takes a task out of admission, the staged slot and (when not dispatched)
  // the engine; a dispatched task is only told to stop.
  asio::awaitable<void> withdrawTask(const std::string& taskId);
  asio::awaitable<void> republishIfLaneChanged();

  // Availability.
  asio::awaitable<std::optional<std::string>> fileVaultGate(const std::string& taskId);
  std::optional<std::string> fileVaultBlockReason(FileVaultState state);
  std::optional<std::string> sensitiveStorageBlockReason() const;
  void updateKeepAwake(const AvailabilitySnapshot& snapshot);

  // Capability.
  asio::awaitable<CapabilityProfile> buildCapability(bool withSealed);
  std::vector<std::string> catalogModelIds() const;
  void startServedCatalogRefresh();
  // Once per engine: every model-cache change republishes, debounced.
  void observeModelCacheChanges();
  asio::awaitable<void> registerSealedExecutorKeyIfAvailable(std::string token, std::string deviceId,
                                                             ProviderControlPlane controlPlane);
  void startSealedExecutorKeyProofRefresh(ProviderControlPlane controlPlane);
  void installLinkCallbacks(ProviderLinkCallbacks& callbacks, std::int64_t generation);
  void startTelemetryTick();

  // Starts `work` as a separate task on the strand.
  template <class Work>
  void spawnOnStrand(Work work) {
    asio::co_spawn(strand(), std::move(work), asio::detached);
  }

  const DeviceStateEnvironment env_;
  const std::shared_ptr<TaskCancellationRegistry> runnerCancellation_;
  const log::Logger log_;
  const log::Logger catalogLog_;
  const log::Logger sealedKeyLog_;
  const log::Logger scratchLog_;

  std::optional<CapabilityProfile> capability_;
  std::map<std::string, TaskRecord> tasks_;
  std::optional<std::string> stagedTaskId_;
  std::optional<StagedStart> stagedStart_;
  std::optional<LiveTelemetry> telemetry_;
  ProviderAdmissionGate admissionGate_;
  std::optional<std::string> deviceId_;
  bool isLegacyArch_ = false;
  FileVaultState fileVaultState_ = FileVaultState::unknown;
  std::optional<ProviderUpdatePolicy> updatePolicy_;
  DeviceStatus status_ = DeviceStatus::disconnected;
  std::optional<std::string> statusError_;
  bool authFailed_ = false;
  std::int64_t lifecycleGeneration_ = 0;
  std::int64_t connectionRevision_ = 0;
  // The token of the current start, kept current by `updateToken` for its retries.
  std::string startToken_;
  std::optional<std::string> offlineCause_;
  std::optional<exec::WallTime> nextAttemptAt_;
  StartMode startMode_ = StartMode::online;
  std::optional<exec::SharedTask<bool>> heartbeatStopTask_;
  AvailabilitySnapshot availability_;
  RoutineConfig policy_;
  bool manuallyPaused_ = false;
  std::shared_ptr<ProviderLink> heartbeat_;
  std::optional<exec::CancelToken> heartbeatTask_;
  std::optional<exec::CancelToken> telemetryTask_;
  std::vector<JobRecord> pendingJobs_;
  std::int64_t advertisedLaneGeneration_ = 0;
  std::optional<exec::CancelToken> modelCacheRepublishTask_;
  std::shared_ptr<void> modelCacheObserver_;
  std::optional<exec::CancelToken> servedCatalogTask_;
  std::optional<exec::CancelToken> sealedKeyProofRefreshTask_;
  std::optional<std::string> sealedKeyProofToken_;
  std::set<std::string> sealedEnabledWorkloads_;
  exec::WallTime lastScratchReapAt_{};
  bool keepAwakeHeld_ = false;
};

}  // namespace tolvane
