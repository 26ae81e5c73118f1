// The process gate of the compute service: an actor around ProcessGateState.
// Its strand carries the claims (and their 3-second wait), the start
// deadline, the resident idle checks and every decision; blocking steps
// (evicting the resident model, cleaning up after a chat batch) run on a
// worker executor and the strand resumes afterwards, so no thread waits for
// the gate and the gate waits for no thread. Timers run on the injected
// exec::Clock.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "compute-service/process_gate.h"
#include "compute-service/resident_model_store.h"
#include <boost/asio/use_future.hpp>

#include "platform/exec/actor.h"
#include "platform/exec/cancel_token.h"
#include "platform/xpc/timers.h"

namespace tolvane {

// What the gate is given by its process (or a test).
struct ProcessGateEnvironment {
  // The strand's executor and the clock of every wait and timer.
  xpc::Timers timers;
  // Where blocking steps run: eviction, the batch clean-up.
  asio::any_io_executor workers;
  // Ends the process with the status; may be called from the strand or a
  // worker.
  std::function<void(int status)> retire;
  // Cleans what the last chat row of a batch left behind (the batch host,
  // the private scratch) and reports whether the scratch was scrubbed; the
  // model stays resident only when `keepModel`. Runs on `workers`.
  std::function<bool(bool keepModel)> batchIdleCleanup;
  exec::Duration claimWait = kClaimWait;

  static constexpr exec::Duration kClaimWait = std::chrono::seconds(3);

  // The system clock and timer thread, the process's pool for blocking
  // steps, and an exit that a second retiring thread cannot overtake.
  static ProcessGateEnvironment system();
  // The pool for blocking work of the service outside jobs (clean-ups,
  // file removal, key operations), shared by the gate and the requests.
  static asio::any_io_executor blockingWorkers();
};

// Shared by admission and every connection's request object of the process.
class ComputeServiceProcessGate : public exec::Actor,
                                  public std::enable_shared_from_this<ComputeServiceProcessGate> {
 public:
  static std::shared_ptr<ComputeServiceProcessGate> create(
      ProcessGateEnvironment environment = ProcessGateEnvironment::system(),
      ResidentModelStore& store = ResidentModelStore::shared());

  // Schedules the start deadline; once, before connections are accepted.
  void install();

  // Waits while another claim is active, up to claimWait of the gate's
  // clock; nothing = refuse the connection.
  asio::awaitable<std::optional<Claim>> claim();

  // Events of the requests, from any thread; carried out on the strand in
  // the order one thread sent them.
  // A finished claim that is not a chat row.
  void release(ClaimToken token, bool cleanupSucceeded, bool keepsResidentModel, exec::Duration idle);
  // Memory is short: residency ends for good and an idle resident process
  // retires.
  void memoryPressure();
  void refuseProvisional(ClaimToken token);
  // A finished chat row leaves its batch; the last one out ends the batch.
  void leaveChatRow(ClaimToken token, bool cleanupSucceeded, bool rowFailed, bool keepsResidentModel,
                    exec::Duration idle);

  asio::awaitable<ComputeServiceBatchGate::Bind> bindRow(ClaimToken token, std::string modelKey, std::string group,
                                                         int maxRows);
  asio::awaitable<bool> provisional(ClaimToken token);

  // The same for a thread that may block (a request's worker, a test):
  // never on the gate's strand, whose answer it waits for.
  ComputeServiceBatchGate::Bind bindChatRow(ClaimToken token, const std::string& modelKey, const std::string& group,
                                            int maxRows) {
    return runBlocking(bindRow(token, modelKey, group, maxRows));
  }
  bool isProvisional(ClaimToken token) { return runBlocking(provisional(token)); }
  template <class T>
  T runBlocking(asio::awaitable<T> operation) {
    if (isCurrent()) throw std::logic_error("the gate cannot wait for itself");
    return asio::co_spawn(strand(), std::move(operation), asio::use_future).get();
  }

  // Ends the process with `status` (an irregularity found by a caller).
  void retireProcess(int status) { environment_.retire(status); }
  // Runs `work` after `delay` on the gate's clock and timers.
  void after(exec::Duration delay, std::function<void()> work) {
    environment_.timers.after(delay, exec::CancelToken(), std::move(work));
  }
  const asio::any_io_executor& workers() const { return environment_.workers; }
  // The clock of the gate's waits, also the time source of the process's jobs.
  const std::shared_ptr<exec::Clock>& clock() const { return environment_.timers.clock; }

  // For tests: a copy of the gate's state as it is on the strand.
  asio::awaitable<std::shared_ptr<const ProcessGateState>> snapshot();
  template <class Reader>
  auto read(Reader reader) {
    return reader(*runBlocking(snapshot()));
  }

 private:
  ComputeServiceProcessGate(ProcessGateEnvironment environment, ResidentModelStore& store);
  exec::MonotonicTime now() const;
  // On the strand.
  asio::awaitable<std::optional<Claim>> claimOnStrand();
  asio::awaitable<void> finishBatchIfIdle(bool keepModel, bool tainted, exec::Duration idle);
  // Wakes the waiting claims and carries the decision out.
  asio::awaitable<void> settle(GateDecision decision, exec::Duration idle);
  void changed();
  void scheduleResidentIdleCheck(std::uint64_t generation, exec::Duration idle);
  // Runs `step` on the strand once `delay` has passed.
  void scheduleStep(exec::Duration delay, std::function<GateDecision(ProcessGateState&, exec::MonotonicTime now)> step);
  // Runs the coroutine that `event` starts on the strand, from any thread.
  using Event = std::function<asio::awaitable<void>(ComputeServiceProcessGate&)>;
  void post(Event event);
  static asio::awaitable<void> run(std::shared_ptr<ComputeServiceProcessGate> self, Event event);
  asio::awaitable<void> releaseStep(ClaimToken token, bool cleanupSucceeded, bool keepsResidentModel,
                                    exec::Duration idle);
  asio::awaitable<void> refuseStep(ClaimToken token);
  asio::awaitable<void> leaveStep(ClaimToken token, bool cleanupSucceeded, bool rowFailed, bool keepsResidentModel,
                                  exec::Duration idle);
  asio::awaitable<bool> provisionalStep(ClaimToken token);
  asio::awaitable<std::shared_ptr<const ProcessGateState>> snapshotStep();
  asio::awaitable<ComputeServiceBatchGate::Bind> bindStep(ClaimToken token, std::string modelKey, std::string group,
                                                          int maxRows);
  asio::awaitable<void> decisionStep(std::function<GateDecision(ProcessGateState&, exec::MonotonicTime now)> step);

  ProcessGateEnvironment environment_;
  ResidentModelStore& store_;
  const exec::MonotonicTime startedAt_;
  ProcessGateState state_;
  // One token per waiting claim, cancelled at every change.
  std::vector<exec::CancelToken> waiters_;
};

}  // namespace tolvane
