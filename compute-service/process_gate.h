#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "compute-service/chat_batch_gate.h"
#include "platform/exec/clock.h"

namespace tolvane {

struct ClaimToken {
  std::uint64_t value = 0;
  auto operator<=>(const ClaimToken&) const = default;
};

// A granted claim. A provisional claim holds a place in the open chat batch
// and may only become one of its rows.
struct Claim {
  ClaimToken token;
  bool provisional = false;
};

// What the process does after a gate event: stay, or exit with a status.
struct GateDecision {
  bool retire = false;
  int status = 0;
  // Set when residency (re)started: the idle check for this generation is
  // due after the idle time + 1 s.
  std::optional<std::uint64_t> residentGeneration;
  bool evictResidentModel = false;
};

// The claim budget of one service process, without clocks, locks or threads:
// every operation takes "now" (the owner clock's monotonic time) and the
// owner makes every call from one strand, so it decides how to wait, when to
// fire the start deadline and idle checks, and when to evict.
// One exclusive claim at a time, or the rows of one chat batch.
class ProcessGateState {
 public:
  static constexpr exec::Duration kStartWindow = std::chrono::seconds(12);
  static constexpr int kMaxStartWindowClaims = 32;
  static constexpr int kMaxResidentClaims = 512;
  static constexpr exec::Duration kIdleCheckSlack = std::chrono::seconds(1);
  // Idle time a batch keeps its model for when a refused provisional claim
  // leaves it empty.
  static constexpr exec::Duration kRefusedBatchIdle = std::chrono::hours(1);

  explicit ProcessGateState(exec::MonotonicTime processStartedAt) : processStartedAt_(processStartedAt) {}

  // Nothing = not now. `mayWait` tells whether waiting (up to 3 s) for a
  // change could still let a refused claim through. Whether a granted token
  // is provisional is told by isProvisional.
  std::optional<ClaimToken> claim(exec::MonotonicTime now);
  bool mayWait() const;

  GateDecision release(ClaimToken token, exec::MonotonicTime now, bool cleanupSucceeded, bool keepsResidentModel,
                       exec::Duration idle);
  GateDecision startDeadlineFired();
  GateDecision residentIdleCheck(std::uint64_t generation, exec::MonotonicTime now);
  GateDecision memoryPressure();

  // Chat batches. bindChatRow opens a batch for an exclusive claim or lets a
  // provisional claim join the open one; a refused provisional token stays
  // provisional so that refuseProvisional can turn it away.
  ComputeServiceBatchGate::Bind bindChatRow(ClaimToken token, const std::string& modelKey, const std::string& group,
                                            int maxRows);
  bool isProvisional(ClaimToken token) const { return batchGate_.isProvisional(token.value); }
  // Drops an active provisional claim (not counted as completed). False:
  // the token is not one; the caller retires with status 1.
  bool refuseProvisional(ClaimToken token);
  // A finished row leaves its batch and counts as a completed claim. Returns
  // the batch's taint when the row left cleanly; nothing when the process
  // must retire with status 1 (failed cleanup, or not a row).
  std::optional<bool> leaveChatRow(ClaimToken token, bool cleanupSucceeded, bool rowFailed);
  // Once no claim is active and no batch open, the batch's leftovers are
  // cleaned off the owner's strand: begin returns whether the model may be
  // kept (nothing = not idle yet), and new claims wait until complete.
  std::optional<bool> beginBatchIdleFinish(bool keepModel, bool tainted, exec::Duration idle);
  GateDecision completeBatchIdleFinish(exec::MonotonicTime now, bool keep, bool cleanupSucceeded,
                                       bool storeHoldsModel, exec::Duration idle);

  bool retiring() const { return retiring_; }
  bool hasActiveClaim() const { return !activeTokens_.empty(); }
  int completedClaims() const { return completedClaims_; }
  std::optional<exec::MonotonicTime> residentUntil() const { return residentUntil_; }
  const ComputeServiceBatchGate& batchGate() const { return batchGate_; }
  bool batchCleanupRunning() const { return batchCleanupRunning_; }

 private:
  GateDecision retire(int status);
  bool mayJoinBatch() const;
  bool startWindowOver(exec::MonotonicTime now) const;
  // The release rules for a claim that did not keep a model resident.
  GateDecision endWithoutResidency(exec::MonotonicTime now);

  exec::MonotonicTime processStartedAt_;
  std::set<ClaimToken> activeTokens_;
  ComputeServiceBatchGate batchGate_;
  bool batchCleanupRunning_ = false;
  std::uint64_t nextToken_ = 1;
  int completedClaims_ = 0;
  bool deadlineReached_ = false;
  bool retiring_ = false;
  std::optional<exec::MonotonicTime> residentUntil_;
  std::uint64_t residentGeneration_ = 0;
  bool residencyDisabled_ = false;
};

}  // namespace tolvane
