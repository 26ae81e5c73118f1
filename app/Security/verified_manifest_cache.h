#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
    double fetchedAt = 0;  // clock reading taken when the load that produced it started
  };

  struct Read {
    Lease lease;
    bool cacheHit = false;       // answered from memory without waiting for a load
    bool sharedRefresh = false;  // joined a load that had started before the call
  };

  // Fetches a fresh value within `timeout` seconds; none means the load failed.
  using Load = std::function<asio::awaitable<std::optional<Value>>(double timeout)>;
  // Sleeps the given seconds; false when the token cut the wait short.
  using Sleep = std::function<asio::awaitable<bool>(double seconds, exec::CancelToken token)>;

  struct Options {
    Load load;
    // Seconds; default: the boot clock of `clock` (keeps counting in suspend).
    std::function<double()> clock;
    // Age at which a used value is refreshed in the background, clamped into [75, 95] s.
    double refreshDelay = manifest_cache_timing::kDefaultRefreshDelay;
    // Multiplier of back-off waits; default uniform in [0.8, 1.2].
    std::function<double()> retryJitter;
    // Default: sleeps on `clockSource`.
    Sleep sleep;
    // Supplies the default clock and sleep.
    std::shared_ptr<exec::Clock> clockSource = exec::systemClock();
  };

  // What the cache holds now, for inspection.
  struct Snapshot {
    std::optional<double> cachedFetchedAt;
    bool loading = false;
    bool timerArmed = false;
    std::optional<double> lastUse;
    double retryAt = 0;
    int failures = 0;
    double refreshDelay = 0;
  };

  static std::shared_ptr<VerifiedManifestCache> create(asio::any_io_executor executor, Options options) {
    return std::shared_ptr<VerifiedManifestCache>(new VerifiedManifestCache(std::move(executor), std::move(options)));
  }

  ~VerifiedManifestCache() {
    if (timer_) timer_->token.cancel();
  }

  // A young value, or one loaded for this call (or joined). The limit on age
  // is min(maximumAge, 120 s). None when the arguments are not finite numbers
  // greater than 0, the token is cancelled, the clock reads negative or not
  // finite, a back-off is in force and no young value can be answered, or the
  // load failed. Never throws.
  asio::awaitable<std::optional<Read>> document(double maximumAge, double timeout, bool forceRefresh,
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
    if (!options_.clock) options_.clock = t::bootSeconds(options_.clockSource);
    if (!options_.sleep) options_.sleep = t::clockSleep(options_.clockSource);
    if (!options_.retryJitter) options_.retryJitter = [] { return t::uniform(t::kMinimumJitter, t::kMaximumJitter); };
    refreshDelay_ = t::clampRefreshDelay(options_.refreshDelay);
  }

  static bool positiveFinite(double v) { return std::isfinite(v) && v > 0; }
  static bool youngerThan(double now, double fetchedAt, double limit) {
    return std::isfinite(now) && std::isfinite(fetchedAt) && now - fetchedAt >= 0 && now - fetchedAt < limit;
  }

  asio::awaitable<std::optional<Read>> documentOnStrand(double maximumAge, double timeout, bool forceRefresh,
                                                        exec::CancelToken token) {
    if (token.isCancelled() || !positiveFinite(maximumAge) || !positiveFinite(timeout)) co_return std::nullopt;
    const double limit = std::min(maximumAge, manifest_cache_timing::kMaximumAgeSeconds);
    const double now = options_.clock();
    if (!std::isfinite(now) || now < 0) co_return std::nullopt;
    lastUse_ = now;

    if (!forceRefresh && cached_ && youngerThan(now, cached_->fetchedAt, limit)) {
      scheduleRefresh();
      co_return Read{*cached_, true, false};
    }

    bool shared = true;
    std::shared_ptr<Flight> flight = flight_;
    if (!flight) {
      if (now < retryAt_) co_return std::nullopt;  // backing off
      flight = startRefresh(std::min(timeout, manifest_cache_timing::kLoadTimeoutSeconds));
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
  std::shared_ptr<Flight> startRefresh(double timeout) {
    cancelTimer();
    auto flight = std::make_shared<Flight>();
    flight->id = ++nextId_;
    flight_ = flight;
    const double startedAt = options_.clock();
    // The load runs off the strand, so a slow verification never holds up readers.
    asio::co_spawn(this->strand().get_inner_executor(),
                   runFlight(this->shared_from_this(), flight, timeout, startedAt), asio::detached);
    return flight;
  }

  static asio::awaitable<void> runFlight(std::shared_ptr<VerifiedManifestCache> self, std::shared_ptr<Flight> flight,
                                         double timeout, double startedAt) {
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
      const double now = options_.clock();
      if (result && youngerThan(now, result->fetchedAt, manifest_cache_timing::kMaximumAgeSeconds)) {
        cached_ = result;
        failures_ = 0;
        retryAt_ = now;
        accepted = std::move(result);
      } else {
        failures_ = std::min(failures_ + 1, manifest_cache_timing::kMaximumFailures);
        retryAt_ = now + manifest_cache_timing::backoffSeconds(failures_, options_.retryJitter());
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
    const double t = options_.clock();
    const double window = manifest_cache_timing::kMaximumAgeSeconds;
    if (!std::isfinite(t) || *lastUse_ > t || t - *lastUse_ >= window) return;
    const double due = std::max(retryAt_, cached_->fetchedAt + refreshDelay_);
    if (!(due < *lastUse_ + window)) return;
    timer_ = Timer{++nextId_, exec::CancelToken()};
    asio::co_spawn(this->strand(),
                   runTimer(this->weak_from_this(), timer_->id, std::max(due - t, 0.0), timer_->token, options_.sleep),
                   asio::detached);
  }

  static asio::awaitable<void> runTimer(std::weak_ptr<VerifiedManifestCache> weak, std::uint64_t id, double delay,
                                        exec::CancelToken token, Sleep sleep) {
    const bool slept = co_await sleep(delay, token);
    if (!slept || token.isCancelled()) co_return;
    if (auto self = weak.lock()) self->awaitRefresh(id);  // still on the strand
  }

  void awaitRefresh(std::uint64_t id) {
    if (!timer_ || timer_->id != id) return;  // superseded
    timer_.reset();
    const double now = options_.clock();
    if (!lastUse_ || !(now >= *lastUse_) || now - *lastUse_ >= manifest_cache_timing::kMaximumAgeSeconds ||
        now < retryAt_) {
      return;
    }
    if (flight_) return;
    startRefresh(manifest_cache_timing::kLoadTimeoutSeconds);  // nobody waits; finishRefresh records it
  }

  Options options_;
  double refreshDelay_ = manifest_cache_timing::kDefaultRefreshDelay;
  std::optional<Lease> cached_;
  std::shared_ptr<Flight> flight_;
  std::optional<Timer> timer_;
  std::optional<double> lastUse_;
  double retryAt_ = 0;
  int failures_ = 0;
  std::uint64_t nextId_ = 0;
};

}  // namespace tolvane
