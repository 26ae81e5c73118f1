#include "compute-service/process_gate.h"

namespace tolvane {

GateDecision ProcessGateState::retire(int status) {
  retiring_ = true;
  residentUntil_.reset();
  return GateDecision{true, status, std::nullopt, false};
}

bool ProcessGateState::mayWait() const {
  if (retiring_) return false;
  // After the deadline without residency the process retires as soon as the
  // active claim is released: waiting cannot help.
  return !(deadlineReached_ && !residentUntil_);
}

std::optional<ClaimToken> ProcessGateState::claim(double now) {
  if (retiring_ || !activeTokens_.empty()) return std::nullopt;
  bool grant;
  if (residentUntil_)
    grant = now < *residentUntil_ && completedClaims_ < kMaxResidentClaims;
  else
    grant = !deadlineReached_ && now - processStartedAt_ < kStartWindowSeconds &&
            completedClaims_ <= kMaxStartWindowClaims - 1;
  if (!grant) return std::nullopt;
  ClaimToken token{nextToken_++};
  activeTokens_.insert(token);
  return token;
}

GateDecision ProcessGateState::release(ClaimToken token, double now, bool cleanupSucceeded,
                                       bool keepsResidentModel, double idleSeconds) {
  if (activeTokens_.size() != 1 || *activeTokens_.begin() != token) return retire(1);
  ++completedClaims_;
  if (!cleanupSucceeded) return retire(1);
  if (keepsResidentModel && !residencyDisabled_) {
    if (completedClaims_ >= kMaxResidentClaims) return retire(0);
    activeTokens_.clear();
    residentUntil_ = now + idleSeconds;
    return GateDecision{false, 0, ++residentGeneration_, false};
  }
  const bool evict = keepsResidentModel && residencyDisabled_;
  if (now - processStartedAt_ >= kStartWindowSeconds || deadlineReached_ ||
      completedClaims_ > kMaxStartWindowClaims - 1) {
    GateDecision decision = retire(0);
    decision.evictResidentModel = evict;
    return decision;
  }
  activeTokens_.clear();
  residentUntil_.reset();
  return GateDecision{false, 0, std::nullopt, evict};
}

GateDecision ProcessGateState::startDeadlineFired() {
  deadlineReached_ = true;
  if (!activeTokens_.empty() || residentUntil_) return {};
  return retire(0);
}

GateDecision ProcessGateState::residentIdleCheck(std::uint64_t generation, double now) {
  if (generation != residentGeneration_ || !activeTokens_.empty() || retiring_ || !residentUntil_ ||
      *residentUntil_ > now)
    return {};
  GateDecision decision = retire(0);
  decision.evictResidentModel = true;
  return decision;
}

GateDecision ProcessGateState::memoryPressure() {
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

}  // namespace tolvane
