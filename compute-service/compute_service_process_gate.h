// The process gate of the compute service: one lock and one condition around
// ProcessGateState, the 3-second wait of a claim, the start deadline, the
// resident idle checks (timers on the injected exec::Clock), eviction of the
// resident model and retirement.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "compute-service/process_gate.h"
#include "platform/xpc/timers.h"
#include "compute-service/resident_model_store.h"

namespace tolvane {

struct ProcessGateEnvironment {
  // Time, and the timers of the gate (deadlines, idle checks, the wait for a
  // peer's close), on the injected clock.
  xpc::Timers timers;
  // The gate's seconds count from here on the clock's monotonic time.
  exec::MonotonicTime origin{};
  // Ends the process with the status; called at most once with the gate's
  // lock released.
  std::function<void(int status)> retire;
  // Cleans what the last chat row of a batch left behind (the batch host,
  // the private scratch) and reports whether the scratch was scrubbed; the
  // model stays resident only when `keepModel`.
  std::function<bool(bool keepModel)> batchIdleCleanup;
  double claimWaitSeconds = kClaimWaitSeconds;

  static constexpr double kClaimWaitSeconds = 3.0;

  // Seconds since `origin`.
  double now() const;
  // Runs `work` once `delaySeconds` of the clock have passed, unless `token`
  // is cancelled first.
  void schedule(double delaySeconds, exec::CancelToken token, std::function<void()> work) const;

  // The system clock, one timer thread for the process, and an exit that a
  // second retiring thread cannot overtake.
  static ProcessGateEnvironment system();
};

// Shared by admission and every connection's request object of the process.
class ComputeServiceProcessGate : public std::enable_shared_from_this<ComputeServiceProcessGate> {
 public:
  static std::shared_ptr<ComputeServiceProcessGate> create(
      ProcessGateEnvironment environment = ProcessGateEnvironment::system(),
      ResidentModelStore& store = ResidentModelStore::shared());
  ComputeServiceProcessGate(const ComputeServiceProcessGate&) = delete;
  ComputeServiceProcessGate& operator=(const ComputeServiceProcessGate&) = delete;

  // Schedules the start deadline; once, before connections are accepted.
  void install();

  // Waits while another claim is active, up to claimWaitSeconds of the
  // gate's clock (the caller's thread blocks); nothing = refuse the
  // connection.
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

  // Ends the process with `status` (an irregularity found by a caller).
  void retireProcess(int status) { environment_.retire(status); }
  // Runs `work` after `delaySeconds` on the gate's clock and timers.
  void after(double delaySeconds, std::function<void()> work) {
    environment_.schedule(delaySeconds, exec::CancelToken(), std::move(work));
  }

  // For tests: reads the gate's state under its lock.
  template <class Reader>
  auto read(Reader reader) {
    std::lock_guard guard(lock_);
    return reader(static_cast<const ProcessGateState&>(state_));
  }

 private:
  ComputeServiceProcessGate(ProcessGateEnvironment environment, ResidentModelStore& store);
  // Entered with `lock` held; returns with it released.
  void finishBatchIfIdleLocked(std::unique_lock<std::mutex>& lock, bool keepModel, bool tainted, double idleSeconds);
  // Wakes the waiting claims, releases `lock` and carries the decision out.
  void settle(std::unique_lock<std::mutex>& lock, const GateDecision& decision, double idleSeconds);
  // Entered with the lock released.
  void carryOut(const GateDecision& decision, double idleSeconds);
  void scheduleResidentIdleCheck(std::uint64_t generation, double idleSeconds);
  // Runs `step` under the lock when the timer fires, unless the gate is gone.
  void scheduleStep(double delaySeconds, std::function<GateDecision(ProcessGateState&, double now)> step);

  ProcessGateEnvironment environment_;
  ResidentModelStore& store_;
  std::mutex lock_;
  std::condition_variable changed_;
  double startedAt_;
  ProcessGateState state_;
};

}  // namespace tolvane
