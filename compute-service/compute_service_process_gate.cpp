/*
 * Runs every change to one ProcessGateState on the actor's strand and carries out the decisions
 * that come back. Callers enter through awaitables that run there and return an answer, or through
 * events that post spawns without an answer; timers re-enter by the same post. A step that yields
 * a GateDecision hands it to settle, which wakes waiting claims, evicts the model if asked, then
 * retires the process or arms the next idle check. A step suspends while blocking work is on the
 * workers and others may run in between, so the state must be consistent before each such wait.
 */
#include "compute-service/compute_service_process_gate.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

#include "platform/exec/on_pool.h"
#include "platform/exec/sleep.h"

namespace tolvane {

ProcessGateEnvironment ProcessGateEnvironment::system() {
  ProcessGateEnvironment environment;
  environment.timers = xpc::Timers::system();
  environment.workers = blockingWorkers();
  environment.retire = [](int status) {
    // Never released: a second thread that starts to retire waits here
    // until the process is gone.
    static std::mutex terminationLock;
    terminationLock.lock();
    // _exit flushes no stdio buffers and runs no exit handlers, so buffered output has to be
    // written out here; null means all output streams.
    std::fflush(nullptr);
    ::_exit(status);
  };
  return environment;
}

asio::any_io_executor ProcessGateEnvironment::blockingWorkers() {
  // Never destroyed: a retiring process exits with work still on it. Each
  // request runs its steps in order on a strand of its own, and a step may
  // wait for its reply to be written: a thread per row of a full chat batch,
  // and two for the gate and the request after them.
  static auto* const pool = new asio::thread_pool(ComputeServiceBatchGate::kMaxRows + 2);
  return pool->get_executor();
}

std::shared_ptr<ComputeServiceProcessGate> ComputeServiceProcessGate::create(ProcessGateEnvironment environment,
                                                                             ResidentModelStore& store) {
  // std::make_shared cannot reach the private constructor. The gate must be owned by a shared_ptr,
  // because its steps and timers use shared_from_this and weak_from_this.
  return std::shared_ptr<ComputeServiceProcessGate>(new ComputeServiceProcessGate(std::move(environment), store));
}

// The initialisers depend on declaration order: the base reads the executor before the environment
// is moved away, now() needs environment_ in place, and state_ starts from startedAt_.
ComputeServiceProcessGate::ComputeServiceProcessGate(ProcessGateEnvironment environment, ResidentModelStore& store)
    : exec::Actor(environment.timers.executor),
      environment_(std::move(environment)),
      store_(store),
      startedAt_(now()),
      state_(startedAt_) {}

exec::MonotonicTime ComputeServiceProcessGate::now() const { return environment_.timers.clock->monotonicNow(); }

void ComputeServiceProcessGate::install() {
  // The window counts from construction, not from this call. A gate created at 100 s with a 12 s
  // window and installed at 105 s waits 7 s; one installed after the window gets a delay of zero.
  const exec::Duration delay = std::max(exec::Duration::zero(), startedAt_ + ProcessGateState::kStartWindow - now());
  scheduleStep(delay, [](ProcessGateState& state, exec::MonotonicTime) { return state.startDeadlineFired(); });
}

asio::awaitable<std::optional<Claim>> ComputeServiceProcessGate::claim() {
  // Keeps the gate alive while the caller waits.
  const auto self = shared_from_this();
  co_return co_await isolated(claimOnStrand());
}

asio::awaitable<std::optional<Claim>> ComputeServiceProcessGate::claimOnStrand() {
  exec::Clock& clock = *environment_.timers.clock;
  // Fixed once, before the loop: a claim that is woken and loses to another waits on for what is
  // left, not for a full new wait.
  const exec::MonotonicTime deadline = exec::deadlineAfter(clock, environment_.claimWait);
  for (;;) {
    // Tried before the deadline is looked at, so a free gate grants the claim even when claimWait
    // is zero.
    if (auto token = state_.claim(now())) co_return Claim{*token, state_.isProvisional(*token)};
    // One more look after the wait has ended, then the refusal.
    const exec::Duration remaining = deadline - clock.monotonicNow();
    // mayWait() turns false when waiting is pointless, for instance after the start deadline, and
    // the refusal then comes at once.
    if (!state_.mayWait() || remaining <= exec::Duration::zero()) co_return std::nullopt;
    exec::CancelToken changed;
    // Nothing suspends between the failed claim above and this registration, so no change made on
    // the strand can slip by unnoticed. A wake-up is only a hint; the loop asks the state again.
    waiters_.push_back(changed);
    co_await exec::sleep(clock, remaining, changed);
  }
}

void ComputeServiceProcessGate::post(Event event) {
  asio::co_spawn(strand(), run(shared_from_this(), std::move(event)), asio::detached);
}

// Both parameters live in the coroutine frame, which keeps the gate and the closure alive across
// each suspension of the step.
asio::awaitable<void> ComputeServiceProcessGate::run(std::shared_ptr<ComputeServiceProcessGate> self, Event event) {
  co_await event(*self);
}

void ComputeServiceProcessGate::release(ClaimToken token, bool cleanupSucceeded, bool keepsResidentModel,
                                        exec::Duration idle) {
  post([=](ComputeServiceProcessGate& gate) {
    return gate.releaseStep(token, cleanupSucceeded, keepsResidentModel, idle);
  });
}

asio::awaitable<void> ComputeServiceProcessGate::releaseStep(ClaimToken token, bool cleanupSucceeded,
                                                             bool keepsResidentModel, exec::Duration idle) {
  // The idle time is used twice: the state derives the end of residency from it, and settle times
  // the check that enforces that end.
  const GateDecision decision = state_.release(token, now(), cleanupSucceeded, keepsResidentModel, idle);
  co_await settle(decision, idle);
}

void ComputeServiceProcessGate::memoryPressure() {
  post([](ComputeServiceProcessGate& gate) {
    return gate.decisionStep([](ProcessGateState& state, exec::MonotonicTime) { return state.memoryPressure(); });
  });
}

asio::awaitable<void> ComputeServiceProcessGate::decisionStep(
    std::function<GateDecision(ProcessGateState&, exec::MonotonicTime now)> step) {
  const GateDecision decision = step(state_, now());
  co_await settle(decision, exec::Duration::zero());
}

asio::awaitable<ComputeServiceBatchGate::Bind> ComputeServiceProcessGate::bindRow(ClaimToken token,
                                                                                  std::string modelKey,
                                                                                  std::string group, int maxRows) {
  const auto self = shared_from_this();
  co_return co_await isolated(bindStep(token, std::move(modelKey), std::move(group), maxRows));
}

asio::awaitable<ComputeServiceBatchGate::Bind> ComputeServiceProcessGate::bindStep(ClaimToken token,
                                                                                   std::string modelKey,
                                                                                   std::string group, int maxRows) {
  const auto bound = state_.bindChatRow(token, modelKey, group, maxRows);
  // A new batch can admit a waiting claim as provisional, so the waiters must look again after a
  // bind.
  changed();
  co_return bound;
}

asio::awaitable<bool> ComputeServiceProcessGate::provisional(ClaimToken token) {
  const auto self = shared_from_this();
  co_return co_await isolated(provisionalStep(token));
}

asio::awaitable<bool> ComputeServiceProcessGate::provisionalStep(ClaimToken token) {
  co_return state_.isProvisional(token);
}

asio::awaitable<std::shared_ptr<const ProcessGateState>> ComputeServiceProcessGate::snapshot() {
  const auto self = shared_from_this();
  co_return co_await isolated(snapshotStep());
}

asio::awaitable<std::shared_ptr<const ProcessGateState>> ComputeServiceProcessGate::snapshotStep() {
  // Copied on the strand, so the caller can read it on another thread while the gate moves on.
  co_return std::make_shared<const ProcessGateState>(state_);
}

void ComputeServiceProcessGate::refuseProvisional(ClaimToken token) {
  post([token](ComputeServiceProcessGate& gate) { return gate.refuseStep(token); });
}

asio::awaitable<void> ComputeServiceProcessGate::refuseStep(ClaimToken token) {
  if (!state_.refuseProvisional(token)) {
    retireProcess(1);
    // An injected retire may return, as one that merely records the status does; the step must
    // then stop here instead of finishing the batch.
    co_return;
  }
  // A refused claim ran no row: it brings no taint, no reason to drop the model and no idle time
  // of its own, hence the fixed one.
  co_await finishBatchIfIdle(true, false, ProcessGateState::kRefusedBatchIdle);
}

void ComputeServiceProcessGate::leaveChatRow(ClaimToken token, bool cleanupSucceeded, bool rowFailed,
                                             bool keepsResidentModel, exec::Duration idle) {
  post([=](ComputeServiceProcessGate& gate) {
    return gate.leaveStep(token, cleanupSucceeded, rowFailed, keepsResidentModel, idle);
  });
}

asio::awaitable<void> ComputeServiceProcessGate::leaveStep(ClaimToken token, bool cleanupSucceeded, bool rowFailed,
                                                           bool keepsResidentModel, exec::Duration idle) {
  // Nothing means the token is not a row of the batch, which ends the process with status 1;
  // otherwise the value tells whether the batch is tainted.
  const std::optional<bool> tainted = state_.leaveChatRow(token, cleanupSucceeded, rowFailed);
  if (!tainted) {
    changed();
    retireProcess(1);
    co_return;
  }
  co_await finishBatchIfIdle(keepsResidentModel, *tainted, idle);
}

asio::awaitable<void> ComputeServiceProcessGate::finishBatchIfIdle(bool keepModel, bool tainted, exec::Duration idle) {
  // Nothing while a row or a provisional claim still holds the batch open. Otherwise the value
  // says whether the model stays: a failed row that asked to keep it still gives false.
  const std::optional<bool> keep = state_.beginBatchIdleFinish(keepModel, tainted, idle);
  changed();
  if (!keep) co_return;
  // New claims wait meanwhile (the state says the clean-up runs).
  bool cleaned = true;
  if (environment_.batchIdleCleanup) {
    std::function<bool()> cleanup = [cleanup = environment_.batchIdleCleanup, keep = *keep] {
      try {
        return cleanup(keep);
      } catch (const std::exception&) {
        // A throwing clean-up counts as a failed one, which leads to retirement with status 1, and
        // the exception does not leave the worker.
        return false;
      }
    };
    if (environment_.workers) {
      // Off the strand (never inline, even when the workers share its
      // thread): the strand is free while the step runs.
      asio::awaitable<bool> cleaning = exec::onPool(environment_.workers, std::move(cleanup));
      cleaned = co_await std::move(cleaning);
    } else {
      cleaned = cleanup();
    }
  }
  // Time and store are read after the clean-up, which may have taken long and may have evicted the
  // model; residency counts from here.
  const GateDecision decision = state_.completeBatchIdleFinish(now(), *keep, cleaned, store_.holdsModel(), idle);
  co_await settle(decision, idle);
}

void ComputeServiceProcessGate::changed() {
  // Each woken claim that fails again registers a fresh token, so the old ones can be dropped.
  for (auto& waiter : waiters_) waiter.cancel();
  waiters_.clear();
}

asio::awaitable<void> ComputeServiceProcessGate::settle(GateDecision decision, exec::Duration idle) {
  changed();
  // Before retirement, so the model's eviction callback still runs when the process is about to
  // end.
  if (decision.evictResidentModel) {
    // Freeing a model takes a while: off the strand.
    std::function<void()> evict = [&store = store_] { store.evict(); };
    if (environment_.workers) {
      asio::awaitable<void> evicting = exec::onPool(environment_.workers, std::move(evict));
      co_await std::move(evicting);
    } else {
      evict();
    }
  }
  if (decision.retire) {
    environment_.retire(decision.status);
    co_return;
  }
  // The generation ties the check to this residency. If a newer one has begun when the timer
  // fires, the state ignores the check.
  if (decision.residentGeneration) scheduleResidentIdleCheck(*decision.residentGeneration, idle);
}

void ComputeServiceProcessGate::scheduleResidentIdleCheck(std::uint64_t generation, exec::Duration idle) {
  // The slack puts the check just after the end of residency; a check before that end would find
  // the model still entitled to stay. A negative idle counts as zero.
  scheduleStep(std::max(exec::Duration::zero(), idle) + ProcessGateState::kIdleCheckSlack,
               [generation](ProcessGateState& state, exec::MonotonicTime now) {
                 return state.residentIdleCheck(generation, now);
               });
}

void ComputeServiceProcessGate::scheduleStep(
    exec::Duration delay, std::function<GateDecision(ProcessGateState&, exec::MonotonicTime now)> step) {
  // The weak pointer lets a gate be destroyed with timers pending. The callback leaves the state
  // alone and posts, since it need not run on the strand. Its token is cancelled by nobody, so
  // outdated timers do fire.
  environment_.timers.after(delay, exec::CancelToken(), [weak = weak_from_this(), step = std::move(step)] {
    const auto self = weak.lock();
    if (!self) return;
    self->post([step](ComputeServiceProcessGate& gate) { return gate.decisionStep(step); });
  });
}

}  // namespace tolvane
