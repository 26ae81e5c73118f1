#include "compute-service/compute_service_process_gate.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace tolvane {

double ProcessGateEnvironment::now() const {
  return std::chrono::duration<double>(timers.clock->monotonicNow() - origin).count();
}

void ProcessGateEnvironment::schedule(double delaySeconds, exec::CancelToken token, std::function<void()> work) const {
  timers.after(std::chrono::duration_cast<exec::Duration>(std::chrono::duration<double>(delaySeconds)),
               std::move(token), std::move(work));
}

ProcessGateEnvironment ProcessGateEnvironment::system() {
  ProcessGateEnvironment environment;
  environment.timers = xpc::Timers::system();
  environment.retire = [](int status) {
    // Never released: a second thread that starts to retire waits here
    // until the process is gone.
    static std::mutex terminationLock;
    terminationLock.lock();
    std::fflush(nullptr);
    ::_exit(status);
  };
  return environment;
}

std::shared_ptr<ComputeServiceProcessGate> ComputeServiceProcessGate::create(ProcessGateEnvironment environment,
                                                                             ResidentModelStore& store) {
  return std::shared_ptr<ComputeServiceProcessGate>(new ComputeServiceProcessGate(std::move(environment), store));
}

ComputeServiceProcessGate::ComputeServiceProcessGate(ProcessGateEnvironment environment, ResidentModelStore& store)
    : environment_(std::move(environment)), store_(store), startedAt_(environment_.now()), state_(startedAt_) {}

void ComputeServiceProcessGate::install() {
  const double delay = std::max(0.0, startedAt_ - environment_.now() + ProcessGateState::kStartWindowSeconds);
  scheduleStep(delay, [](ProcessGateState& state, double) { return state.startDeadlineFired(); });
}

std::optional<Claim> ComputeServiceProcessGate::claim() {
  std::unique_lock lock(lock_);
  // The wait ends by a timer on the gate's clock; the caller (admission's
  // thread) blocks on the condition meanwhile.
  auto expired = std::make_shared<bool>(false);
  exec::CancelToken waitEnded;
  bool timerArmed = false;
  for (;;) {
    std::optional<Claim> result;
    if (auto token = state_.claim(environment_.now())) {
      result = Claim{*token, state_.isProvisional(*token)};
    } else if (state_.mayWait() && !*expired) {
      if (!timerArmed) {
        timerArmed = true;
        environment_.schedule(environment_.claimWaitSeconds, waitEnded, [weak = weak_from_this(), expired] {
          const auto self = weak.lock();
          if (!self) return;
          std::lock_guard guard(self->lock_);
          *expired = true;
          self->changed_.notify_all();
        });
      }
      changed_.wait(lock);
      continue;
    }
    waitEnded.cancel();
    return result;
  }
}

void ComputeServiceProcessGate::release(ClaimToken token, bool cleanupSucceeded, bool keepsResidentModel,
                                        double idleSeconds) {
  std::unique_lock lock(lock_);
  const GateDecision decision =
      state_.release(token, environment_.now(), cleanupSucceeded, keepsResidentModel, idleSeconds);
  settle(lock, decision, idleSeconds);
}

void ComputeServiceProcessGate::memoryPressure() {
  std::unique_lock lock(lock_);
  settle(lock, state_.memoryPressure(), 0);
}

ComputeServiceBatchGate::Bind ComputeServiceProcessGate::bindChatRow(ClaimToken token, const std::string& modelKey,
                                                                     const std::string& group, int maxRows) {
  std::lock_guard guard(lock_);
  const auto bound = state_.bindChatRow(token, modelKey, group, maxRows);
  changed_.notify_all();
  return bound;
}

bool ComputeServiceProcessGate::isProvisional(ClaimToken token) {
  std::lock_guard guard(lock_);
  return state_.isProvisional(token);
}

void ComputeServiceProcessGate::refuseProvisional(ClaimToken token) {
  std::unique_lock lock(lock_);
  if (!state_.refuseProvisional(token)) {
    lock.unlock();
    return retireProcess(1);
  }
  finishBatchIfIdleLocked(lock, true, false, ProcessGateState::kRefusedBatchIdleSeconds);
}

void ComputeServiceProcessGate::leaveChatRow(ClaimToken token, bool cleanupSucceeded, bool rowFailed,
                                             bool keepsResidentModel, double idleSeconds) {
  std::unique_lock lock(lock_);
  const std::optional<bool> tainted = state_.leaveChatRow(token, cleanupSucceeded, rowFailed);
  if (!tainted) {
    changed_.notify_all();
    lock.unlock();
    return retireProcess(1);
  }
  finishBatchIfIdleLocked(lock, keepsResidentModel, *tainted, idleSeconds);
}

void ComputeServiceProcessGate::finishBatchIfIdleLocked(std::unique_lock<std::mutex>& lock, bool keepModel,
                                                        bool tainted, double idleSeconds) {
  const std::optional<bool> keep = state_.beginBatchIdleFinish(keepModel, tainted, idleSeconds);
  if (!keep) {
    changed_.notify_all();
    lock.unlock();
    return;
  }
  lock.unlock();
  const bool cleaned = environment_.batchIdleCleanup ? environment_.batchIdleCleanup(*keep) : true;
  lock.lock();
  const GateDecision decision =
      state_.completeBatchIdleFinish(environment_.now(), *keep, cleaned, store_.holdsModel(), idleSeconds);
  settle(lock, decision, idleSeconds);
}

void ComputeServiceProcessGate::settle(std::unique_lock<std::mutex>& lock, const GateDecision& decision,
                                       double idleSeconds) {
  changed_.notify_all();
  lock.unlock();
  carryOut(decision, idleSeconds);
}

void ComputeServiceProcessGate::carryOut(const GateDecision& decision, double idleSeconds) {
  if (decision.evictResidentModel) store_.evict();
  if (decision.retire) {
    environment_.retire(decision.status);
    return;
  }
  if (decision.residentGeneration) scheduleResidentIdleCheck(*decision.residentGeneration, idleSeconds);
}

void ComputeServiceProcessGate::scheduleResidentIdleCheck(std::uint64_t generation, double idleSeconds) {
  scheduleStep(std::max(0.0, idleSeconds) + ProcessGateState::kIdleCheckSlackSeconds,
               [generation](ProcessGateState& state, double now) { return state.residentIdleCheck(generation, now); });
}

void ComputeServiceProcessGate::scheduleStep(double delaySeconds,
                                             std::function<GateDecision(ProcessGateState&, double now)> step) {
  environment_.schedule(delaySeconds, exec::CancelToken(), [weak = weak_from_this(), step = std::move(step)] {
    const auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->lock_);
    self->settle(lock, step(self->state_, self->environment_.now()), 0);
  });
}

}  // namespace tolvane
