#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/Security/verified_manifest_cache_timing.h"
#include "platform/exec/actor.h"
#include "platform/exec/event.h"

namespace tolvane {

// Keeps one value that is expensive to fetch and goes stale quickly. Readers
// are answered from memory while the value is young; every reader that
// arrives during a load waits for that same load (one load at a time); a used
// value is refreshed in the background; failed loads back off with growing,
// jittered waits. The value type, loader, clock, sleep and jitter are given at
// creation. An actor: every operation runs on its strand, and while callers
// wait for a load the strand stays free for others.
//
// Create with `create` (the background tasks hold the cache weakly, loads
// strongly until they finish).
template <class Value>
class VerifiedManifestCache : public exec::Actor,
                              public std::enable_shared_from_this<VerifiedManifestCache<Value>> {
 public:
  struct Lease {
    Value value;
    exec::BootTime fetchedAt{};  // clock reading taken when the load that produced it started
  };

  struct Read {
    Lease lease;
    bool cacheHit = false;       // answered from memory without waiting for a load
    bool sharedRefresh = false;  // joined a load that had started before the call
  };

  // Fetches a fresh value within `timeout`; none means the load failed.
  using Load = std::function<asio::awaitable<std::optional<Value>>(exec::Duration timeout)>;
  // Sleeps the given span; false when the token cut the wait short.
  using Sleep = std::function<asio::awaitable<bool>(exec::Duration delay, exec::CancelToken token)>;

  struct Options {
    Load load;
    // Default: the boot clock of `clockSource` (keeps counting in suspend).
    std::function<exec::BootTime()> clock;
    // Age at which a used value is refreshed in the background, clamped into [75, 95] s.
    exec::Duration refreshDelay = manifest_cache_timing::kDefaultRefreshDelay;
    // Multiplier of back-off waits; default uniform in [0.8, 1.2].
    std::function<double()> retryJitter;
    // Default: sleeps on `clockSource`.
    Sleep sleep;
    // Supplies the default clock and sleep; required.
    std::shared_ptr<exec::Clock> clockSource;
  };

  // What the cache holds now, for inspection.
  struct Snapshot {
    std::optional<exec::BootTime> cachedFetchedAt;
    bool loading = false;
    bool timerArmed = false;
    std::optional<exec::BootTime> lastUse;
    exec::BootTime retryAt{};
    int failures = 0;
    exec::Duration refreshDelay{};
  };

  static std::shared_ptr<VerifiedManifestCache> create(asio::any_io_executor executor, Options options) {
    return std::shared_ptr<VerifiedManifestCache>(new VerifiedManifestCache(std::move(executor), std::move(options)));
  }

  ~VerifiedManifestCache() {
    if (timer_) timer_->token.cancel();
  }

  // A young value, or one loaded for this call (or joined). The limit on age
  // is min(maximumAge, 120 s). None when the arguments are not greater than 0,
  // the token is cancelled, the clock reads before its origin, a back-off is
  // in force and no young value can be answered, or the load failed. Never
  // throws.
  asio::awaitable<std::optional<Read>> document(exec::Duration maximumAge, exec::Duration timeout, bool forceRefresh,
                                                exec::CancelToken token = {}) {
    co_return co_await this->isolated(documentOnStrand(maximumAge, timeout, forceRefresh, std::move(token)));
  }

  asio::awaitable<Snapshot> snapshot() { co_return co_await this->isolated(snapshotOnStrand()); }

 private:
  struct Flight {
    std::uint64_t id = 0;
    bool finished = false;
    std::optional<Lease> outcome;
    std::vector<exec::Event> waiters;
  };
  struct Timer {
    std::uint64_t id = 0;
    exec::CancelToken token;
  };

  VerifiedManifestCache(asio::any_io_executor executor, Options options)
      : exec::Actor(std::move(executor)), options_(std::move(options)) {
    namespace t = manifest_cache_timing;
    if (!options_.clockSource) throw std::invalid_argument("a manifest cache needs a clock");
    if (!options_.clock) options_.clock = t::bootTime(options_.clockSource);
    if (!options_.sleep) options_.sleep = t::clockSleep(options_.clockSource);
    if (!options_.retryJitter) options_.retryJitter = [] { return t::uniform(t::kMinimumJitter, t::kMaximumJitter); };
    refreshDelay_ = t::clampRefreshDelay(options_.refreshDelay);
  }

  static bool youngerThan(exec::BootTime now, exec::BootTime fetchedAt, exec::Duration limit) {
    const exec::Duration age = now - fetchedAt;
    return age >= exec::Duration::zero() && age < limit;
  }

  asio::awaitable<std::optional<Read>> documentOnStrand(exec::Duration maximumAge, exec::Duration timeout,
                                                        bool forceRefresh, exec::CancelToken token) {
    if (token.isCancelled() || maximumAge <= exec::Duration::zero() || timeout <= exec::Duration::zero()) {
      co_return std::nullopt;
    }
    const exec::Duration limit = std::min(maximumAge, manifest_cache_timing::kMaximumAge);
    const exec::BootTime now = options_.clock();
    if (now < exec::BootTime{}) co_return std::nullopt;
    lastUse_ = now;

    if (!forceRefresh && cached_ && youngerThan(now, cached_->fetchedAt, limit)) {
      scheduleRefresh();
      co_return Read{*cached_, true, false};
    }

    bool shared = true;
    std::shared_ptr<Flight> flight = flight_;
    if (!flight) {
      if (now < retryAt_) co_return std::nullopt;  // backing off
      flight = startRefresh(std::min(timeout, manifest_cache_timing::kLoadTimeout));
      shared = false;
    }
    if (!flight->finished) {
      exec::Event wake;
      flight->waiters.push_back(wake);
      auto registration = token.onCancel([wake] { wake.set(); });
      co_await wake.wait();
    }
    if (token.isCancelled() || !flight->finished || !flight->outcome) co_return std::nullopt;
    if (!youngerThan(options_.clock(), flight->outcome->fetchedAt, limit)) co_return std::nullopt;
    co_return Read{*flight->outcome, false, shared};
  }

  asio::awaitable<Snapshot> snapshotOnStrand() {
    Snapshot out;
    if (cached_) out.cachedFetchedAt = cached_->fetchedAt;
    out.loading = flight_ != nullptr;
    out.timerArmed = timer_.has_value();
    out.lastUse = lastUse_;
    out.retryAt = retryAt_;
    out.failures = failures_;
    out.refreshDelay = refreshDelay_;
    co_return out;
  }

  // On the strand; there is no flight.
  std::shared_ptr<Flight> startRefresh(exec::Duration timeout) {
    cancelTimer();
    auto flight = std::make_shared<Flight>();
    flight->id = ++nextId_;
    flight_ = flight;
    const exec::BootTime startedAt = options_.clock();
    // The load runs off the cache's strand, so a slow verification never holds
    // up readers, but on a strand of its own: its deadline races the fetch
    // with cancellation signals that must not be touched from two threads.
    asio::co_spawn(asio::make_strand(this->strand().get_inner_executor()),
                   runFlight(this->shared_from_this(), flight, timeout, startedAt), asio::detached);
    return flight;
  }

  static asio::awaitable<void> runFlight(std::shared_ptr<VerifiedManifestCache> self, std::shared_ptr<Flight> flight,
                                         exec::Duration timeout, exec::BootTime startedAt) {
    std::optional<Lease> lease;
    try {
      std::optional<Value> value = co_await self->options_.load(timeout);
      if (value) lease = Lease{std::move(*value), startedAt};
    } catch (...) {
      // A loader that throws counts as a failed load.
    }
    co_await asio::co_spawn(self->strand(), self->finishRefresh(flight, std::move(lease)), asio::use_awaitable);
  }

  asio::awaitable<void> finishRefresh(std::shared_ptr<Flight> flight, std::optional<Lease> result) {
    std::optional<Lease> accepted;
    if (flight_ && flight_->id == flight->id) {
      flight_.reset();
      const exec::BootTime now = options_.clock();
      if (result && youngerThan(now, result->fetchedAt, manifest_cache_timing::kMaximumAge)) {
        cached_ = result;
        failures_ = 0;
        retryAt_ = now;
        accepted = std::move(result);
      } else {
        failures_ = std::min(failures_ + 1, manifest_cache_timing::kMaximumFailures);
        retryAt_ = now + manifest_cache_timing::backoff(failures_, options_.retryJitter());
      }
      scheduleRefresh();
    }
    flight->finished = true;
    flight->outcome = std::move(accepted);
    for (const exec::Event& waiter : flight->waiters) waiter.set();
    flight->waiters.clear();
    co_return;
  }

  void cancelTimer() {
    if (timer_) timer_->token.cancel();
    timer_.reset();
  }

  // Arms the background refresh while the cache is in use.
  void scheduleRefresh() {
    if (flight_ || timer_ || !cached_ || !lastUse_) return;
    const exec::BootTime t = options_.clock();
    const exec::Duration window = manifest_cache_timing::kMaximumAge;
    if (*lastUse_ > t || t - *lastUse_ >= window) return;
    const exec::BootTime due = std::max(retryAt_, cached_->fetchedAt + refreshDelay_);
    if (!(due < *lastUse_ + window)) return;
    timer_ = Timer{++nextId_, exec::CancelToken()};
    const exec::Duration delay = std::max(due - t, exec::Duration::zero());
    asio::co_spawn(this->strand(), runTimer(this->weak_from_this(), timer_->id, delay, timer_->token, options_.sleep),
                   asio::detached);
  }

  static asio::awaitable<void> runTimer(std::weak_ptr<VerifiedManifestCache> weak, std::uint64_t id, exec::Duration delay,
                                        exec::CancelToken token, Sleep sleep) {
    const bool slept = co_await sleep(delay, token);
    if (!slept || token.isCancelled()) co_return;
    if (auto self = weak.lock()) self->awaitRefresh(id);  // still on the strand
  }

  void awaitRefresh(std::uint64_t id) {
    if (!timer_ || timer_->id != id) return;  // superseded
    timer_.reset();
    const exec::BootTime now = options_.clock();
    if (!lastUse_ || !(now >= *lastUse_) || now - *lastUse_ >= manifest_cache_timing::kMaximumAge ||
        now < retryAt_) {
      return;
    }
    if (flight_) return;
    startRefresh(manifest_cache_timing::kLoadTimeout);  // nobody waits; finishRefresh records it
  }

  Options options_;
  exec::Duration refreshDelay_ = manifest_cache_timing::kDefaultRefreshDelay;
  std::optional<Lease> cached_;
  std::shared_ptr<Flight> flight_;
  std::optional<Timer> timer_;
  std::optional<exec::BootTime> lastUse_;
  exec::BootTime retryAt_{};
  int failures_ = 0;
  std::uint64_t nextId_ = 0;
};

}  // namespace tolvane
