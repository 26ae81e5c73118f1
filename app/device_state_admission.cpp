// Admission of assigned tasks, the chat join, the acknowledgement that
// launches a dispatch, and the staged start of a second ordinary task.
#include <chrono>

#include "app/Security/phase_telemetry.h"
#include "app/device_state.h"
#include "app/provider_failure_code.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

constexpr const char* kRefusalUpdateRequired = "policy_blocked: update required";
constexpr const char* kRefusalPaused = "policy_blocked: device paused";
constexpr const char* kRefusalBusy = "engine_busy: sealed compute service already has an active task";
constexpr const char* kRefusalWithdrawn = "policy_blocked: assignment withdrawn during admission";

std::int64_t admissionMilliseconds(exec::MonotonicTime start, exec::MonotonicTime end) {
  if (end < start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return PhaseTelemetry::clamp(ms);
}

}  // namespace

json::Json DeviceState::failurePayload(const std::string& taskId, const std::string& reason) {
  json::Json payload = json::Json::object();
  payload["task_id"] = taskId;
  payload["reason"] = unicode::truncateGraphemes(reason, static_cast<std::size_t>(kMaxFailureReasonCharacters));
  payload["failure_code"] = std::string(toWire(classify(reason)));
  return payload;
}

asio::awaitable<bool> DeviceState::taskAssigned(TaskAssignment assignment, std::int64_t lifecycle,
                                                exec::TaskContext context) {
  const bool taken = co_await isolated(admit(std::move(assignment), lifecycle, std::move(context)));
  co_return taken;
}

asio::awaitable<void> DeviceState::reportRefusal(const std::shared_ptr<ProviderLink>& link,
                                                 const TaskAssignment& assignment, const std::string& reason) {
  if (!link) co_return;
  json::Json payload = failurePayload(assignment.id, reason);
  co_await link->persistTerminal("failed", std::move(payload), assignment);
}

std::optional<DeviceState::ChatJoin> DeviceState::chatJoinFor(const TaskAssignment& assignment,
                                                              std::uint64_t memoryBytes, bool somethingStaged,
                                                              const std::map<std::string, TaskAssignment>& activeTasks,
                                                              const std::set<std::string>& dispatchedIds) {
  auto key = assignment.chatJoinKey();
  if (!key) return std::nullopt;
  if (memoryBytes < kChatJoinMemoryBytes) return std::nullopt;
  if (somethingStaged) return std::nullopt;
  std::set<std::string> others;
  for (const auto& [id, task] : activeTasks) others.insert(id);
  others.insert(dispatchedIds.begin(), dispatchedIds.end());
  others.erase(assignment.id);
  for (const auto& id : others) {
    auto it = activeTasks.find(id);
    if (it == activeTasks.end() || it->second.chatJoinKey() != key) return std::nullopt;
  }
  const int capacity = memoryBytes < 25'769'803'776ull ? 2 : memoryBytes < 51'539'607'552ull ? 4 : 8;
  const int room = capacity - static_cast<int>(others.size());
  if (room < 1) return std::nullopt;
  return ChatJoin{*key, room};
}

std::optional<DeviceState::ChatJoin> DeviceState::chatJoin(const TaskAssignment& assignment) const {
  std::set<std::string> dispatched;
  for (const auto& [id, task] : dispatchTasks_) dispatched.insert(id);
  return chatJoinFor(assignment, env_.prober.probeMemoryBytes(), stagedTaskId_.has_value(), activeTasks_,
                     dispatched);
}

bool DeviceState::othersActive(const std::string& taskId) const {
  for (const auto& [id, task] : activeTasks_) {
    if (id != taskId) return true;
  }
  for (const auto& [id, task] : dispatchTasks_) {
    if (id != taskId) return true;
  }
  return false;
}

void DeviceState::cleanUpRefusal(const ProviderAdmissionGate::Reservation& reservation) {
  admissionGate_.end(reservation);
  const std::string& id = reservation.taskID;
  if (auto owner = taskFileVaultProbeOwners_.find(id);
      owner != taskFileVaultProbeOwners_.end() && owner->second == reservation) {
    if (auto probe = taskFileVaultProbes_.find(id); probe != taskFileVaultProbes_.end()) {
      probe->second.cancel();
      taskFileVaultProbes_.erase(probe);
    }
    taskFileVaultProbeOwners_.erase(owner);
  }
  if (auto admitted = activeAdmissions_.find(id); admitted != activeAdmissions_.end() && admitted->second == reservation) {
    activeAdmissions_.erase(admitted);
    activeTasks_.erase(id);
  }
}

asio::awaitable<bool> DeviceState::admit(TaskAssignment assignment, std::int64_t lifecycle,
                                         exec::TaskContext context) {
  const exec::CancelToken cancel = context.token();
  if (lifecycle != lifecycleGeneration_) co_return false;
  const std::shared_ptr<ProviderLink> link = heartbeat_;

  if (!ProviderExecutionPolicy::accepts(assignment, env_.offering)) {
    co_await reportRefusal(link, assignment, std::string(ProviderExecutionPolicy::kPolicyBlockedReason));
    co_return false;
  }
  if (updatePolicy_ && updatePolicy_->requiresUpdate()) {
    co_await reportRefusal(link, assignment, kRefusalUpdateRequired);
    co_return false;
  }
  if (status_ == DeviceStatus::paused) {
    co_await reportRefusal(link, assignment, kRefusalPaused);
    co_return false;
  }

  const bool busy = !activeTasks_.empty() || !dispatchTasks_.empty();
  const auto join = chatJoin(assignment);
  const bool stageable = busy && !join && !stagedTaskId_ && !assignment.sealedExecution;
  const auto reserved = admissionGate_.begin(assignment.id, busy && !stageable,
                                             join ? std::optional<std::string>(join->key) : std::nullopt,
                                             join ? join->room : 0);
  if (!reserved) {
    co_await reportRefusal(link, assignment, kRefusalBusy);
    co_return false;
  }
  const ProviderAdmissionGate::Reservation reservation = *reserved;
  const std::string id = assignment.id;

  // The FileVault re-read that the dispatch's gate consumes.
  if (auto probe = taskFileVaultProbes_.find(id); probe != taskFileVaultProbes_.end()) probe->second.cancel();
  taskFileVaultProbeOwners_.insert_or_assign(id, reservation);
  auto fileVault = env_.fileVault;
  taskFileVaultProbes_.insert_or_assign(
      id, exec::SharedTask<FileVaultState>::spawn(strand(), [fileVault](exec::CancelToken) -> asio::awaitable<FileVaultState> {
        co_return fileVault ? fileVault(true) : FileVaultState::unknown;
      }));

  const exec::MonotonicTime policyStart = env_.clock->monotonicNow();
  const std::optional<std::string> blocked = co_await policyBlockReason(assignment);
  PhaseTelemetry::record(context, "admission_policy_ms",
                         admissionMilliseconds(policyStart, env_.clock->monotonicNow()));
  if (blocked) {
    co_await reportRefusal(link, assignment, "policy_blocked: " + *blocked);
    cleanUpRefusal(reservation);
    co_return false;
  }

  auto stillPending = [this, &reservation] {
    for (const auto& pending : admissionGate_.pending()) {
      if (pending == reservation) return true;
    }
    return false;
  };
  if (lifecycle != lifecycleGeneration_ || !stillPending() || cancel.isCancelled() ||
      status_ == DeviceStatus::paused || (updatePolicy_ && updatePolicy_->requiresUpdate())) {
    co_await reportRefusal(link, assignment, kRefusalWithdrawn);
    cleanUpRefusal(reservation);
    co_return false;
  }

  if (status_ == DeviceStatus::disconnected || status_ == DeviceStatus::enrolling ||
      status_ == DeviceStatus::reconnecting) {
    status_ = DeviceStatus::connected;
    statusError_.reset();
  }
  if (stageable && othersActive(id)) stagedTaskId_ = id;
  activeTasks_.insert_or_assign(id, assignment);
  activeAdmissions_.insert_or_assign(id, reservation);

  const exec::MonotonicTime availabilityStart = env_.clock->monotonicNow();
  co_await refreshOnStrand();
  PhaseTelemetry::record(context, "admission_availability_ms",
                         admissionMilliseconds(availabilityStart, env_.clock->monotonicNow()));

  auto admitted = activeAdmissions_.find(id);
  if (lifecycle == lifecycleGeneration_ && stillPending() && !cancel.isCancelled() &&
      admitted != activeAdmissions_.end() && admitted->second == reservation) {
    admissionGate_.end(reservation);
    co_return true;
  }
  if (admitted != activeAdmissions_.end() && admitted->second == reservation) {
    activeAdmissions_.erase(admitted);
    activeTasks_.erase(id);
  }
  if (stagedTaskId_ == id) stagedTaskId_.reset();
  co_await refreshOnStrand();
  cleanUpRefusal(reservation);
  co_return false;
}

asio::awaitable<std::optional<std::string>> DeviceState::policyBlockReason(const TaskAssignment& assignment) {
  const FileVaultState fileVault = env_.fileVault ? env_.fileVault(false) : FileVaultState::unknown;
  if (auto reason = fileVaultBlockReason(fileVault)) co_return reason;
  if (auto reason = sensitiveStorageBlockReason()) co_return reason;
  if (policy_.disabledRuntimes.count(assignment.type) != 0) co_return "runtime disabled by user: " + assignment.type;
  const auto& modelId = assignment.requirements.modelId;
  if (modelId && !modelId->empty() && policy_.disabledModelIDs.count(*modelId) != 0) {
    co_return "model disabled by user: " + *modelId;
  }
  if (auto reason = RoutineConfig::refusalReason(policy_.priorityFilter, assignment.priority)) {
    co_return std::string(*reason);
  }
  if (telemetry_ && (telemetry_->thermal == ThermalState::serious || telemetry_->thermal == ThermalState::critical)) {
    co_return "thermal pressure: " + std::string(toWire(telemetry_->thermal));
  }
  if (env_.runConditions) {
    const RunConditionVerdict verdict = env_.runConditions(policy_, telemetry_);
    if (!verdict.allowed) co_return verdict.reason.value_or("routine policy");
  }
  co_return std::nullopt;
}

asio::awaitable<void> DeviceState::taskAcknowledged(TaskAssignment assignment, ProviderHandoffTiming::Accepted timing,
                                                    std::int64_t lifecycle) {
  co_await isolated(acknowledged(std::move(assignment), std::move(timing), lifecycle));
}

asio::awaitable<void> DeviceState::acknowledged(TaskAssignment assignment, ProviderHandoffTiming::Accepted timing,
                                                std::int64_t lifecycle) {
  if (lifecycle != lifecycleGeneration_) co_return;
  auto active = activeTasks_.find(assignment.id);
  if (active == activeTasks_.end() || dispatchTasks_.count(assignment.id) != 0) co_return;
  if (active->second.attempt != assignment.attempt ||
      active->second.deliveryGeneration != assignment.deliveryGeneration) {
    co_return;
  }
  if (stagedTaskId_ == assignment.id) {
    if (othersActive(assignment.id)) {
      stagedStart_ = StagedStart{std::move(assignment), std::move(timing), lifecycle};
      co_return;
    }
    stagedTaskId_.reset();
  }
  launchDispatch(assignment, timing, lifecycle);
}

void DeviceState::launchDispatch(const TaskAssignment& assignment, const ProviderHandoffTiming::Accepted& timing,
                                 std::int64_t lifecycle) {
  const Uuid owner = Uuid::random();
  dispatchOwners_.insert_or_assign(assignment.id, owner);
  exec::CancelToken token;
  dispatchTasks_.insert_or_assign(assignment.id, token);
  auto run = [](std::shared_ptr<DeviceState> self, TaskAssignment assignment, ProviderHandoffTiming::Accepted timing,
                std::int64_t lifecycle, std::shared_ptr<ProviderLink> reporter, Uuid owner,
                exec::CancelToken token) -> asio::awaitable<void> {
    co_await self->dispatchTask(std::move(assignment), std::move(timing), lifecycle, std::move(reporter), owner,
                                std::move(token));
  };
  spawnOnStrand(run(shared_from_this(), assignment, timing, lifecycle, heartbeat_, owner, token));
}

void DeviceState::startStagedIfReady() {
  if (!stagedStart_) return;
  if (othersActive(stagedStart_->assignment.id)) return;
  StagedStart staged = std::move(*stagedStart_);
  stagedStart_.reset();
  stagedTaskId_.reset();
  if (staged.lifecycle != lifecycleGeneration_ || activeTasks_.count(staged.assignment.id) == 0) return;
  std::optional<std::string> reason;
  if (status_ == DeviceStatus::paused) {
    reason = "device paused";
  } else if (updatePolicy_ && updatePolicy_->requiresUpdate()) {
    reason = "update required";
  }
  if (reason) {
    auto fail = [](std::shared_ptr<DeviceState> self, TaskAssignment assignment, std::string reason, Instant at,
                   std::shared_ptr<ProviderLink> link) -> asio::awaitable<void> {
      co_await self->taskFailed(std::move(assignment), std::move(reason), at, std::move(link));
    };
    spawnOnStrand(fail(shared_from_this(), staged.assignment, "staged_unstarted: " + *reason,
                       Instant::fromWallTime(env_.clock->wallNow()), heartbeat_));
    return;
  }
  const std::string& id = staged.assignment.id;
  if (auto probe = taskFileVaultProbes_.find(id); probe != taskFileVaultProbes_.end()) probe->second.cancel();
  auto fileVault = env_.fileVault;
  taskFileVaultProbes_.insert_or_assign(
      id, exec::SharedTask<FileVaultState>::spawn(strand(), [fileVault](exec::CancelToken) -> asio::awaitable<FileVaultState> {
        co_return fileVault ? fileVault(true) : FileVaultState::unknown;
      }));
  launchDispatch(staged.assignment, staged.timing, staged.lifecycle);
}

}  // namespace tolvane
