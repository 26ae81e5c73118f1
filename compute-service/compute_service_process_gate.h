// The process gate of the compute service: one lock and one condition around
// ProcessGateState, the 3-second wait of a claim, the start deadline, the
// resident idle checks, eviction of the resident model and retirement.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "compute-service/process_gate.h"
#include "compute-service/resident_model_store.h"

namespace tolvane {

struct ProcessGateEnvironment {
  // Seconds on a monotonic clock.
  std::function<double()> now;
  // Runs `work` once, on a background thread, after `delaySeconds`.
  std::function<void(double delaySeconds, std::function<void()> work)> schedule;
  // Ends the process with the status; called at most once with the gate's
  // lock released.
  std::function<void(int status)> retire;
  // Cleans what the last chat row of a batch left behind (the batch host,
  // the private scratch) and reports whether the scratch was scrubbed; the
  // model stays resident only when `keepModel`.
  std::function<bool(bool keepModel)> batchIdleCleanup;
  double claimWaitSeconds = 3.0;

  // Steady clock, detached sleeping threads, and an exit that a second
  // retiring thread cannot overtake.
  static ProcessGateEnvironment system();
};

class ComputeServiceProcessGate {
 public:
  ComputeServiceProcessGate(ProcessGateEnvironment environment, ResidentModelStore& store);
  ComputeServiceProcessGate(const ComputeServiceProcessGate&) = delete;
  ComputeServiceProcessGate& operator=(const ComputeServiceProcessGate&) = delete;

  // Schedules the start deadline; once, before connections are accepted.
  void install();

  // Waits while another claim is active, up to claimWaitSeconds; nothing =
  // refuse the connection.
  std::optional<Claim> claim();
  // A finished claim that is not a chat row.
  void release(ClaimToken token, bool cleanupSucceeded, bool keepsResidentModel, double idleSeconds);
  // Memory is short: residency ends for good and an idle resident process
  // retires.
  void memoryPressure();

  ComputeServiceBatchGate::Bind bindChatRow(ClaimToken token, const std::string& modelKey, const std::string& group,
                                            int maxRows);
  bool isProvisional(ClaimToken token);
  void refuseProvisional(ClaimToken token);
  // A finished chat row leaves its batch; the last one out ends the batch.
  void leaveChatRow(ClaimToken token, bool cleanupSucceeded, bool rowFailed, bool keepsResidentModel,
                    double idleSeconds);

  // For tests and diagnostics: a copy of the state under the lock.
  ProcessGateState snapshot();

 private:
  // Entered with `lock` held; returns with it released.
  void finishBatchIfIdleLocked(std::unique_lock<std::mutex>& lock, bool keepModel, bool tainted, double idleSeconds);
  // Entered with the lock released.
  void carryOut(const GateDecision& decision, double idleSeconds);
  void scheduleResidentIdleCheck(std::uint64_t generation, double idleSeconds);

  ProcessGateEnvironment environment_;
  ResidentModelStore& store_;
  std::mutex lock_;
  std::condition_variable changed_;
  double startedAt_;
  ProcessGateState state_;
};

}  // namespace tolvane
