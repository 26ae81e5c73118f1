// Admission of assigned tasks, the chat join, the acknowledgement that
// launches a dispatch, and the staged start of a second ordinary task.
#include <algorithm>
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
                                                exec::TaskContext context, std::shared_ptr<TaskReporter> reporter) {
  const bool taken =
      co_await isolated(admit(std::move(assignment), lifecycle, std::move(context), std::move(reporter)));
  co_return taken;
}

asio::awaitable<void> DeviceState::reportRefusal(const std::shared_ptr<TaskReporter>& reporter,
                                                 const TaskAssignment& assignment, const std::string& reason) {
  if (!reporter) co_return;
  json::Json payload = failurePayload(assignment.id, reason);
  co_await reporter->finished("failed", std::move(payload));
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
  std::map<std::string, TaskAssignment> active;
  for (const auto& [id, record] : tasks_) {
    if (record.dispatch) dispatched.insert(id);
    if (record.assignment) active.emplace(id, *record.assignment);
  }
  return chatJoinFor(assignment, env_.prober->probeMemoryBytes(), stagedTaskId_.has_value(), active, dispatched);
}

bool DeviceState::othersActive(const std::string& taskId) const {
  return std::any_of(tasks_.begin(), tasks_.end(), [&](const auto& entry) {
    return entry.first != taskId && entry.second.busy();
  });
}

void DeviceState::cleanUpRefusal(const ProviderAdmissionGate::Reservation& reservation) {
  admissionGate_.end(reservation);
  const std::string id = reservation.taskID;
  TaskRecord* record = findTask(id);
  if (!record) return;
  if (record->probeOwner == reservation) {
    if (record->fileVaultProbe) record->fileVaultProbe->cancel();
    record->fileVaultProbe.reset();
    record->probeOwner.reset();
  }
  if (record->admission == reservation) {
    record->admission.reset();
    record->assignment.reset();
  }
  settle(id);
}

asio::awaitable<bool> DeviceState::admit(TaskAssignment assignment, std::int64_t lifecycle,
                                         exec::TaskContext context, std::shared_ptr<TaskReporter> reporter) {
  const exec::CancelToken cancel = context.token();
  if (lifecycle != lifecycleGeneration_) co_return false;

  if (!ProviderExecutionPolicy::accepts(assignment, env_.offering)) {
    co_await reportRefusal(reporter, assignment, std::string(ProviderExecutionPolicy::kPolicyBlockedReason));
    co_return false;
  }
  if (updatePolicy_ && updatePolicy_->requiresUpdate()) {
    co_await reportRefusal(reporter, assignment, kRefusalUpdateRequired);
    co_return false;
  }
  if (status_ == DeviceStatus::paused) {
    co_await reportRefusal(reporter, assignment, kRefusalPaused);
    co_return false;
  }

  const bool busy =
      std::any_of(tasks_.begin(), tasks_.end(), [](const auto& entry) { return entry.second.busy(); });
  const auto join = chatJoin(assignment);
  const bool stageable = busy && !join && !stagedTaskId_ && !assignment.sealedExecution;
  const auto reserved = admissionGate_.begin(assignment.id, busy && !stageable,
                                             join ? std::optional<std::string>(join->key) : std::nullopt,
                                             join ? join->room : 0);
  if (!reserved) {
    co_await reportRefusal(reporter, assignment, kRefusalBusy);
    co_return false;
  }
  const ProviderAdmissionGate::Reservation reservation = *reserved;
  const std::string id = assignment.id;

  // The FileVault re-read that the dispatch's gate consumes.
  {
    TaskRecord& record = tasks_[id];
    record.probeOwner = reservation;
    startFileVaultProbe(record);
  }

  const exec::MonotonicTime policyStart = env_.clock->monotonicNow();
  const std::optional<std::string> blocked = co_await policyBlockReason(assignment);
  PhaseTelemetry::record(context, "admission_policy_ms",
                         admissionMilliseconds(policyStart, env_.clock->monotonicNow()));
  if (blocked) {
    co_await reportRefusal(reporter, assignment, "policy_blocked: " + *blocked);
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
    co_await reportRefusal(reporter, assignment, kRefusalWithdrawn);
    cleanUpRefusal(reservation);
    co_return false;
  }

  if (status_ == DeviceStatus::disconnected || status_ == DeviceStatus::enrolling ||
      status_ == DeviceStatus::reconnecting) {
    status_ = DeviceStatus::connected;
    statusError_.reset();
  }
  if (stageable && othersActive(id)) stagedTaskId_ = id;
  {
    TaskRecord& record = tasks_[id];
    record.assignment = assignment;
    record.reporter = reporter;
    record.admission = reservation;
  }

  const exec::MonotonicTime availabilityStart = env_.clock->monotonicNow();
  co_await refreshOnStrand();
  PhaseTelemetry::record(context, "admission_availability_ms",
                         admissionMilliseconds(availabilityStart, env_.clock->monotonicNow()));

  const auto admittedHere = [&] {
    const TaskRecord* record = findTask(id);
    return record && record->admission == reservation;
  };
  if (lifecycle == lifecycleGeneration_ && stillPending() && !cancel.isCancelled() && admittedHere()) {
    admissionGate_.end(reservation);
    co_return true;
  }
  if (admittedHere()) {
    TaskRecord& record = *findTask(id);
    record.admission.reset();
    record.assignment.reset();
    settle(id);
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

asio::awaitable<void> DeviceState::acknowledged(TaskAssignment assignment, ProviderHandoffTiming::Accepted timing,
                                                std::int64_t lifecycle) {
  if (lifecycle != lifecycleGeneration_) co_return;
  const TaskRecord* record = findTask(assignment.id);
  if (!record || !record->assignment || record->dispatch) co_return;
  if (record->assignment->attempt != assignment.attempt ||
      record->assignment->deliveryGeneration != assignment.deliveryGeneration) {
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

asio::awaitable<std::optional<DeliveryHandoff::Claim>> DeviceState::taskOffered(
    TaskAssignment assignment, std::int64_t lifecycle, exec::TaskContext context,
    std::shared_ptr<TaskReporter> reporter) {
  co_return co_await isolated(offerOnStrand(std::move(assignment), lifecycle, std::move(context), std::move(reporter)));
}

asio::awaitable<std::optional<DeliveryHandoff::Claim>> DeviceState::offerOnStrand(
    TaskAssignment assignment, std::int64_t lifecycle, exec::TaskContext context,
    std::shared_ptr<TaskReporter> reporter) {
  if (lifecycle != lifecycleGeneration_) co_return std::nullopt;
  const std::string id = assignment.id;
  const std::int64_t generation = assignment.effectiveDeliveryGeneration();
  std::optional<DeliveryHandoff::Claim> claim;
  TaskRecord& record = tasks_[id];
  if (record.handoff) {
    claim = record.handoff->join(generation, lifecycle, reporter);
    if (!claim) co_return std::nullopt;
  } else {
    auto work = [weak = weak_from_this(), assignment, lifecycle, context,
                 reporter](exec::CancelToken token) -> asio::awaitable<bool> {
      return admitDelivery(weak, assignment, lifecycle, context, reporter, std::move(token));
    };
    auto [handoff, first] = DeliveryHandoff::begin(generation, lifecycle, reporter, strand(), std::move(work));
    record.handoff = std::move(handoff);
    claim = std::move(first);
  }

  bool accepted = false;
  try {
    accepted = co_await claim->admission.value();
  } catch (const std::exception& error) {
    log_.error("admission of {} failed: {}", id, error.what());
  }
  TaskRecord* current = findTask(id);
  if (!current || !current->handoff) co_return std::nullopt;
  if (current->handoff->recordAdmission(*claim, accepted)) co_return claim;
  // Refused: the owner's claim ends the handoff, an older one leaves it to the owner.
  if (current->handoff->undo(*claim, accepted) == DeliveryHandoff::Undo::forget) {
    current->handoff->admission().cancel();
    current->handoff.reset();
    settle(id);
  }
  co_return std::nullopt;
}

asio::awaitable<bool> DeviceState::admitDelivery(std::weak_ptr<DeviceState> weak, TaskAssignment assignment,
                                                 std::int64_t lifecycle, exec::TaskContext context,
                                                 std::shared_ptr<TaskReporter> reporter, exec::CancelToken token) {
  auto self = weak.lock();
  if (!self) co_return false;
  // The first offer's token (the link's) withdraws the admission as the
  // engine's own cancel does.
  const auto relay = context.token().onCancel([token] { token.cancel(); });
  const bool taken = co_await self->taskAssigned(std::move(assignment), lifecycle, context.withToken(token),
                                                 std::move(reporter));
  co_return taken;
}

asio::awaitable<void> DeviceState::deliveryAcknowledged(std::string taskId, DeliveryHandoff::Claim claim,
                                                        ProviderHandoffTiming::Accepted timing,
                                                        std::int64_t lifecycle) {
  co_await isolated(acknowledgedClaim(std::move(taskId), std::move(claim), std::move(timing), lifecycle));
}

asio::awaitable<void> DeviceState::acknowledgedClaim(std::string taskId, DeliveryHandoff::Claim claim,
                                                     ProviderHandoffTiming::Accepted timing, std::int64_t lifecycle) {
  if (lifecycle != lifecycleGeneration_) co_return;
  TaskRecord* record = findTask(taskId);
  if (!record || !record->handoff || !record->assignment || !record->handoff->dispatchOnce(claim)) co_return;
  // The delivery that owns the task gets its reports.
  if (auto reporter = record->handoff->reporter()) record->reporter = std::move(reporter);
  const TaskAssignment assignment = *record->assignment;
  co_await acknowledged(assignment, std::move(timing), lifecycle);
}

asio::awaitable<bool> DeviceState::deliveryWithdrawn(std::string taskId, DeliveryHandoff::Claim claim) {
  co_return co_await isolated(withdrawClaim(std::move(taskId), std::move(claim)));
}

asio::awaitable<bool> DeviceState::withdrawClaim(std::string taskId, DeliveryHandoff::Claim claim) {
  TaskRecord* record = findTask(taskId);
  if (!record || !record->handoff) co_return false;
  switch (record->handoff->undo(claim, true)) {
    case DeliveryHandoff::Undo::none:
      co_return false;
    case DeliveryHandoff::Undo::forget:
    case DeliveryHandoff::Undo::retire:
      break;
  }
  // The claim names this very handoff, so it is withdrawn even when the
  // engine has started a new life since (the old link's acknowledgement
  // failed meanwhile); left in place, it would hold later tasks back.
  co_await cancelOnStrand(taskId, std::nullopt, claim.generation);
  record = findTask(taskId);
  if (record && record->handoff && record->handoff->finishUndo(claim)) {
    record->handoff.reset();
    settle(taskId);
  }
  co_return true;
}

void DeviceState::launchDispatch(const TaskAssignment& assignment, const ProviderHandoffTiming::Accepted& timing,
                                 std::int64_t lifecycle) {
  const Uuid owner = Uuid::random();
  exec::CancelToken token;
  TaskRecord& record = tasks_[assignment.id];
  record.owner = owner;
  record.dispatch = token;
  auto run = [](std::shared_ptr<DeviceState> self, TaskAssignment assignment, ProviderHandoffTiming::Accepted timing,
                std::int64_t lifecycle, std::shared_ptr<TaskReporter> reporter, Uuid owner,
                exec::CancelToken token) -> asio::awaitable<void> {
    co_await self->dispatchTask(std::move(assignment), std::move(timing), lifecycle, std::move(reporter), owner,
                                std::move(token));
  };
  spawnOnStrand(run(shared_from_this(), assignment, timing, lifecycle, record.reporter, owner, token));
}

void DeviceState::startStagedIfReady() {
  if (!stagedStart_) return;
  if (othersActive(stagedStart_->assignment.id)) return;
  StagedStart staged = std::move(*stagedStart_);
  stagedStart_.reset();
  stagedTaskId_.reset();
  const TaskRecord* staging = findTask(staged.assignment.id);
  if (staged.lifecycle != lifecycleGeneration_ || !staging || !staging->assignment) return;
  std::optional<std::string> reason;
  if (status_ == DeviceStatus::paused) {
    reason = "device paused";
  } else if (updatePolicy_ && updatePolicy_->requiresUpdate()) {
    reason = "update required";
  }
  if (reason) {
    auto fail = [](std::shared_ptr<DeviceState> self, TaskAssignment assignment, std::string reason, Instant at,
                   std::shared_ptr<TaskReporter> reporter) -> asio::awaitable<void> {
      co_await self->taskFailed(std::move(assignment), std::move(reason), at, std::move(reporter));
    };
    spawnOnStrand(fail(shared_from_this(), staged.assignment, "staged_unstarted: " + *reason,
                       Instant::fromWallTime(env_.clock->wallNow()), staging->reporter));
    return;
  }
  startFileVaultProbe(tasks_[staged.assignment.id]);
  launchDispatch(staged.assignment, staged.timing, staged.lifecycle);
}

}  // namespace tolvane
