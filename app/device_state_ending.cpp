// How tasks leave the engine besides a completed dispatch: router cancels,
// failure reports, and the removal of their scratch folders.
#include <chrono>

#include "app/device_state.h"
#include "platform/posix/uuid.h"

namespace tolvane {

asio::awaitable<void> DeviceState::taskCancelled(std::string taskId, std::optional<std::int64_t> lifecycle,
                                                 std::optional<std::int64_t> deliveryGeneration) {
  co_await isolated(cancelOnStrand(std::move(taskId), lifecycle, deliveryGeneration));
}

asio::awaitable<void> DeviceState::cancelOnStrand(std::string taskId, std::optional<std::int64_t> lifecycle,
                                                  std::optional<std::int64_t> deliveryGeneration) {
  if (lifecycle && *lifecycle != lifecycleGeneration_) co_return;
  if (deliveryGeneration && !activeDelivery(taskId, *deliveryGeneration)) co_return;
  // Nothing of the task is reported after its cancel; an admission still
  // running ends unreported. A running dispatch keeps its handoff until it
  // ends, and a withdrawal until it is done, so that a re-delivery cannot
  // start the task again meanwhile.
  if (TaskRecord* record = findTask(taskId); record && record->handoff) {
    record->handoff->cancel();
    record->handoff->admission().cancel();
    const DeliveryHandoff::Stage stage = record->handoff->stage();
    if (stage != DeliveryHandoff::Stage::dispatched && stage != DeliveryHandoff::Stage::retiring)
      record->handoff.reset();
  }
  co_await withdrawTask(taskId);
  co_await refreshOnStrand();
  startStagedIfReady();
}

asio::awaitable<void> DeviceState::withdrawTask(const std::string& taskId) {
  admissionGate_.invalidate(taskId);
  if (stagedTaskId_ == taskId) {
    stagedTaskId_.reset();
    stagedStart_.reset();
  }
  if (TaskRecord* record = findTask(taskId)) {
    if (record->dispatch) {
      // A running dispatch is only signalled; its own end removes the task.
      record->dispatch->cancel();
      co_await runnerCancellation_->cancel(taskId);
      co_return;
    }
    if (record->fileVaultProbe) record->fileVaultProbe->cancel();
    record->fileVaultProbe.reset();
    record->probeOwner.reset();
    record->admission.reset();
    record->assignment.reset();
    settle(taskId);
  }
  discardTaskScratch(taskId);
}

asio::awaitable<void> DeviceState::taskFailed(TaskAssignment assignment, std::string reason, Instant startedAt,
                                              std::shared_ptr<TaskReporter> reporter) {
  TaskRecord* record = activeDelivery(assignment.id, assignment.effectiveDeliveryGeneration());
  if (!record) co_return;
  const std::string workloadId = record->assignment->type;
  record->assignment.reset();
  record->admission.reset();
  settle(assignment.id);
  discardTaskScratch(assignment.id);
  co_await refreshOnStrand();

  const std::string friendly = env_.presentFailure ? env_.presentFailure(reason) : reason;
  pendingJobs_.push_back(
      JobRecord::failed(workloadId, startedAt, Instant::fromWallTime(env_.clock->wallNow()), friendly));
  pendingJobs_.back().taskId = assignment.id;

  if (reporter) {
    json::Json payload = failurePayload(assignment.id, reason);
    co_await reporter->finished("failed", std::move(payload));
  }
  co_await republishIfLaneChanged();
}

asio::awaitable<void> DeviceState::notificationReceived(std::string title, std::string body) {
  auto run = [](DeviceState* self, std::string title, std::string body) -> asio::awaitable<void> {
    if (self->env_.notify) self->env_.notify(title, body);
    co_return;
  };
  co_await isolated(run(this, std::move(title), std::move(body)));
}

TaskScratch::DiscardResult DeviceState::discardTaskScratch(const std::string& taskId) {
  std::optional<std::filesystem::path> root;
  try {
    root = env_.scratchRoot ? env_.scratchRoot() : std::optional<std::filesystem::path>(TaskScratch::rootDir());
  } catch (const std::exception&) {
    root.reset();
  }
  if (root) {
    const TaskScratch::DiscardResult result = TaskScratch::discard(taskId, *root);
    if (result != TaskScratch::DiscardResult::failed) return result;
  }
  scratchLog_.error("task scratch cleanup failed; scheduling retry");
  auto retry = [](std::weak_ptr<DeviceState> weak) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->reapScratchIfDue(true);
  };
  spawnOnStrand(retry(weak_from_this()));
  return TaskScratch::DiscardResult::failed;
}

asio::awaitable<void> DeviceState::reapScratchIfDue(bool force) {
  co_await isolated(reapOnStrand(force));
}

asio::awaitable<void> DeviceState::reapOnStrand(bool force) {
  const exec::WallTime now = env_.clock->wallNow();
  if (!force && lastScratchReapAt_ != exec::WallTime{} && now - lastScratchReapAt_ < std::chrono::seconds(300)) {
    co_return;
  }
  lastScratchReapAt_ = now;
  std::set<std::string> active;
  for (const auto& id : activeTaskIds()) active.insert(id);
  std::int64_t failures = 0;
  std::optional<std::filesystem::path> root;
  try {
    root = env_.scratchRoot ? env_.scratchRoot() : std::optional<std::filesystem::path>(TaskScratch::rootDir());
  } catch (const std::exception&) {
    root.reset();
  }
  if (!root) {
    failures = 1;
  } else {
    failures = TaskScratch::reapOrphans(active, *root, *env_.clock).failures;
  }
  if (failures > 0) scratchLog_.error("scratch reaper could not remove one or more customer-data directories");
  co_return;
}

}  // namespace tolvane
