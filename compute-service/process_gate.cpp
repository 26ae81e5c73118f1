/*
 * Decides whether a claim is granted and whether the process stays or exits. A token from claim()
 * ends in release() when exclusive, or goes through bindChatRow() and leaveChatRow() as a batch
 * row; after the last row, beginBatchIdleFinish() and completeBatchIdleFinish() run as a pair.
 * While residentUntil_ is set, it replaces the start window as the time limit for new claims.
 * Retirement and disabled residency are final, as no method resets either flag.
 */
#include "compute-service/process_gate.h"

#include "app/chat_batch_policy.h"

namespace tolvane {

// Leaves evictResidentModel false; callers that also want the model gone set it on the returned
// decision.
GateDecision ProcessGateState::retire(int status) {
  retiring_ = true;
  residentUntil_.reset();
  return GateDecision{true, status, std::nullopt, false};
}

bool ProcessGateState::startWindowOver(exec::MonotonicTime now) const {
  return now - processStartedAt_ >= kStartWindow || deadlineReached_ ||
         completedClaims_ >= kMaxStartWindowClaims;
}

bool ProcessGateState::mayJoinBatch() const {
  // Active claims count against the budget because they will complete too: with 510 completed and
  // 2 active, 512 < 512 fails and nobody else joins.
  return batchGate_.batch && batchGate_.occupancy() < batchGate_.batch->maxRows && !residencyDisabled_ &&
         completedClaims_ + static_cast<int>(activeTokens_.size()) < kMaxResidentClaims;
}

bool ProcessGateState::mayWait() const {
  if (retiring_) return false;
  // After the deadline without residency or batch the process retires as soon
  // as the active claim is released: waiting cannot help.
  if (deadlineReached_ && !residentUntil_ && !batchGate_.batch) return false;
  // Cleanup ends with completeBatchIdleFinish(), after which a claim may be granted again.
  if (batchCleanupRunning_) return true;
  return !activeTokens_.empty() && !mayJoinBatch();
}

std::optional<ClaimToken> ProcessGateState::claim(exec::MonotonicTime now) {
  if (retiring_ || batchCleanupRunning_) return std::nullopt;
  const ClaimToken token{nextToken_};
  const bool grant =
      activeTokens_.empty()
          ? (residentUntil_ ? now < *residentUntil_ && completedClaims_ < kMaxResidentClaims : !startWindowOver(now))
          : mayJoinBatch() && batchGate_.admitProvisional(token.value);
  if (!grant) return std::nullopt;
  // Advanced only on a grant, so a refused attempt leaves the number for the next one and granted
  // tokens stay unique.
  ++nextToken_;
  activeTokens_.insert(token);
  return token;
}

GateDecision ProcessGateState::endWithoutResidency(exec::MonotonicTime now) {
  if (startWindowOver(now)) return retire(0);
  activeTokens_.clear();
  residentUntil_.reset();
  return {};
}

GateDecision ProcessGateState::release(ClaimToken token, exec::MonotonicTime now, bool cleanupSucceeded,
                                       bool keepsResidentModel, exec::Duration idle) {
  if (activeTokens_.size() != 1 || *activeTokens_.begin() != token || batchGate_.batch) return retire(1);
  // Counted before the limits are tested, so the 32nd release in the start window already sees 32
  // and retires.
  ++completedClaims_;
  if (!cleanupSucceeded) return retire(1);
  if (keepsResidentModel && !residencyDisabled_) {
    if (completedClaims_ >= kMaxResidentClaims) return retire(0);
    activeTokens_.clear();
    residentUntil_ = now + idle;
    // The new generation makes idle checks scheduled for earlier residencies do nothing.
    return GateDecision{false, 0, ++residentGeneration_, false};
  }
  GateDecision decision = endWithoutResidency(now);
  decision.evictResidentModel = keepsResidentModel && residencyDisabled_;
  return decision;
}

GateDecision ProcessGateState::startDeadlineFired() {
  // Remembered even when the process stays: the next release without residency then finds the
  // start window over and retires.
  deadlineReached_ = true;
  if (!activeTokens_.empty() || residentUntil_) return {};
  return retire(0);
}

GateDecision ProcessGateState::residentIdleCheck(std::uint64_t generation, exec::MonotonicTime now) {
  // At exactly residentUntil_ this check already retires and claim() already refuses, so the two
  // agree on the boundary.
  if (generation != residentGeneration_ || !activeTokens_.empty() || retiring_ || !residentUntil_ ||
      *residentUntil_ > now)
    return {};
  GateDecision decision = retire(0);
  decision.evictResidentModel = true;
  return decision;
}

GateDecision ProcessGateState::memoryPressure() {
  // Set before anything else, so a claim still running cannot make its model resident on release.
  residencyDisabled_ = true;
  if (!residentUntil_) return GateDecision{false, 0, std::nullopt, true};
  residentUntil_.reset();
  if (activeTokens_.empty() && !retiring_) {
    GateDecision decision = retire(0);
    decision.evictResidentModel = true;
    return decision;
  }
  return GateDecision{false, 0, std::nullopt, true};
}

ComputeServiceBatchGate::Bind ProcessGateState::bindChatRow(ClaimToken token, const std::string& modelKey,
                                                            const std::string& group, int maxRows) {
  using Bind = ComputeServiceBatchGate::Bind;
  if (!activeTokens_.count(token) || retiring_) return Bind::refused;
  if (!ChatBatchPolicy::isValidGroup(group) || modelKey.empty()) return Bind::refused;
  if (batchGate_.batch) return batchGate_.join(token.value, modelKey, group) ? Bind::joined : Bind::refused;
  // Without an open batch, only the sole active claim may open one.
  if (activeTokens_.size() != 1) return Bind::refused;
  batchGate_.open(token.value, modelKey, group, maxRows);
  return Bind::created;
}

bool ProcessGateState::refuseProvisional(ClaimToken token) {
  if (!activeTokens_.count(token) || !batchGate_.isProvisional(token.value)) return false;
  batchGate_.dropProvisional(token.value);
  activeTokens_.erase(token);
  return true;
}

std::optional<bool> ProcessGateState::leaveChatRow(ClaimToken token, bool cleanupSucceeded, bool rowFailed) {
  if (activeTokens_.count(token)) {
    // Counted even if cleanup failed; a token that is not active is not counted.
    ++completedClaims_;
    const ComputeServiceBatchGate::Leave left = batchGate_.leave(token.value, !cleanupSucceeded || rowFailed);
    if (cleanupSucceeded && left.removed) {
      activeTokens_.erase(token);
      return left.tainted;
    }
  }
  retire(1);
  return std::nullopt;
}

std::optional<bool> ProcessGateState::beginBatchIdleFinish(bool keepModel, bool tainted, exec::Duration idle) {
  if (!activeTokens_.empty() || batchGate_.batch) return std::nullopt;
  batchCleanupRunning_ = true;
  return keepModel && !tainted && idle > exec::Duration::zero() && !residencyDisabled_;
}

GateDecision ProcessGateState::completeBatchIdleFinish(exec::MonotonicTime now, bool keep, bool cleanupSucceeded,
                                                       bool storeHoldsModel, exec::Duration idle) {
  batchCleanupRunning_ = false;
  // Residency is tested again because memory pressure may have arrived since
  // beginBatchIdleFinish() answered.
  const bool resident = keep && cleanupSucceeded && !residencyDisabled_ && storeHoldsModel;
  GateDecision decision;
  if (!cleanupSucceeded) {
    decision = retire(1);
  } else if (resident) {
    if (completedClaims_ >= kMaxResidentClaims) return retire(0);
    residentUntil_ = now + idle;
    decision.residentGeneration = ++residentGeneration_;
  } else {
    decision = endWithoutResidency(now);
  }
  decision.evictResidentModel = !resident;
  return decision;
}

}  // namespace tolvane
