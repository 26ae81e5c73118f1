/*
 * Hands out limited slots, a capacity for an engine class and a single one for a runtime id, and
 * parks callers in first-come queues until a slot is passed on or their time-out ends the wait. An
 * acquire takes a free slot at once or goes through waitFor; a release gives its slot straight to
 * the oldest waiter, and lowers the count or clears the busy mark only if nobody waits. Counts,
 * busy ids and queues are shared state, touched inside isolated bodies so that a grant and a
 * time-out cannot both claim one waiter.
 */
#include "app/Runners/runner_registry.h"
#include "platform/exec/sleep.h"

namespace tolvane {

bool RunnerRegistry::resumeFirst(std::deque<Waiter>& queue) {
  if (queue.empty()) return false;
  Waiter waiter = std::move(queue.front());
  queue.pop_front();
  *waiter.granted = true;
  // The flag is written before the wake-up, because the waiting coroutine reads it once it
  // resumes.
  waiter.wakeUp.set();
  return true;
}

void RunnerRegistry::expireWaiter(std::deque<Waiter>& queue, const Uuid& id) {
  auto it = std::find_if(queue.begin(), queue.end(), [&](const Waiter& w) { return w.id == id; });
  if (it == queue.end()) return;  // already handed the slot
  Waiter waiter = std::move(*it);
  queue.erase(it);
  *waiter.granted = false;
  waiter.wakeUp.set();
}

// Runs on the registry's strand: appends a waiter, starts its time-out task and
// suspends until a release hands it the slot or the time-out removes it.
asio::awaitable<bool> RunnerRegistry::waitFor(std::deque<Waiter>& queue,
                                              std::function<asio::awaitable<void>(Uuid)> expire,
                                              exec::Duration timeout) {
  Waiter waiter{Uuid::random(), std::make_shared<bool>(false), exec::Event()};
  const Uuid id = waiter.id;
  // The queue entry is moved away below and destroyed on grant or time-out, so the coroutine keeps
  // its own handles to the shared flag and event.
  auto granted = waiter.granted;
  exec::Event wakeUp = waiter.wakeUp;
  queue.push_back(std::move(waiter));

  // A weak reference, so that a long sleep does not keep the registry alive; the clock is held
  // separately because the sleep needs it.
  std::weak_ptr<RunnerRegistry> weak = weak_from_this();
  auto clock = clock_;
  auto expireAfter = [](std::weak_ptr<RunnerRegistry> weak, std::shared_ptr<exec::Clock> clock, exec::Duration duration,
                        std::function<asio::awaitable<void>(Uuid)> expire, Uuid id) -> asio::awaitable<void> {
    // An interrupted sleep counts as a completed one: the wait must still end.
    co_await exec::sleep(*clock, duration, exec::CancelToken());
    // The lock has to last through expire, whose callbacks hold the registry as a raw pointer.
    if (auto registry = weak.lock()) co_await expire(id);
  };
  asio::co_spawn(strand().get_inner_executor(),
                 expireAfter(std::move(weak), std::move(clock), timeout, std::move(expire), id), asio::detached);
  co_await wakeUp.wait();
  co_return *granted;
}

asio::awaitable<bool> RunnerRegistry::acquireRuntime(std::string runtimeId, exec::Duration timeout) {
  auto body = [](RunnerRegistry* self, std::string runtimeId, exec::Duration timeout) -> asio::awaitable<bool> {
    // A free runtime is granted before the time-out is looked at, so even a time-out of 0
    // succeeds.
    if (self->busyRuntimes_.insert(runtimeId).second) co_return true;
    auto expire = [self, runtimeId](Uuid id) -> asio::awaitable<void> {
      auto body = [](RunnerRegistry* self, std::string runtimeId, Uuid id) -> asio::awaitable<void> {
        expireWaiter(self->runtimeWaiters_[runtimeId], id);
        co_return;
      };
      co_await self->isolated(body(self, runtimeId, id));
    };
    co_return co_await self->waitFor(self->runtimeWaiters_[runtimeId], expire, timeout);
  };
  co_return co_await isolated(body(this, std::move(runtimeId), timeout));
}

asio::awaitable<void> RunnerRegistry::releaseRuntime(std::string runtimeId) {
  auto body = [](RunnerRegistry* self, std::string runtimeId) -> asio::awaitable<void> {
    if (!resumeFirst(self->runtimeWaiters_[runtimeId])) self->busyRuntimes_.erase(runtimeId);
    co_return;
  };
  co_await isolated(body(this, std::move(runtimeId)));
}

asio::awaitable<bool> RunnerRegistry::acquire(EngineClass engine, exec::Duration timeout) {
  auto body = [](RunnerRegistry* self, EngineClass engine, exec::Duration timeout) -> asio::awaitable<bool> {
    // Testing with count() first avoids adding a zero entry just by reading. With a capacity of 4,
    // a held count of 3 becomes 4 and the next caller waits.
    const int held = self->inFlight_.count(engine) != 0 ? self->inFlight_[engine] : 0;
    if (held < engineCapacity(engine)) {
      self->inFlight_[engine] = held + 1;
      co_return true;
    }
    auto expire = [self, engine](Uuid id) -> asio::awaitable<void> {
      auto body = [](RunnerRegistry* self, EngineClass engine, Uuid id) -> asio::awaitable<void> {
        expireWaiter(self->waiters_[engine], id);
        co_return;
      };
      co_await self->isolated(body(self, engine, id));
    };
    co_return co_await self->waitFor(self->waiters_[engine], expire, timeout);
  };
  co_return co_await isolated(body(this, engine, timeout));
}

asio::awaitable<void> RunnerRegistry::release(EngineClass engine) {
  auto body = [](RunnerRegistry* self, EngineClass engine) -> asio::awaitable<void> {
    if (resumeFirst(self->waiters_[engine])) co_return;
    // A missing entry reads as 1, so the stored count becomes 0 and not -1.
    const int held = self->inFlight_.count(engine) != 0 ? self->inFlight_[engine] : 1;
    self->inFlight_[engine] = held - 1;
  };
  co_await isolated(body(this, engine));
}

asio::awaitable<std::map<std::string, std::int64_t>> RunnerRegistry::inFlight() {
  auto body = [](RunnerRegistry* self) -> asio::awaitable<std::map<std::string, std::int64_t>> {
    std::map<std::string, std::int64_t> counts;
    // An engine whose slots were all released still appears, with 0; waiters are not counted.
    for (const auto& [engine, held] : self->inFlight_) counts[std::string(rawValue(engine))] = held;
    co_return counts;
  };
  co_return co_await isolated(body(this));
}

}  // namespace tolvane
