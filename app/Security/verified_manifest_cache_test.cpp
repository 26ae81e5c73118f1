/*
 * Runs the verified-value cache against a scripted loader and a virtual clock, so ages, back-off
 * and background refresh are checked without real waiting. Tests start document() calls as
 * coroutines on one io_context and drain it before asserting, so work that needs no further time
 * has already happened. The fixture shares one loader and one clock between the caches of a test.
 * advanceTo moves the clock and with it the timers, while clockOverride_ changes just the reading
 * the cache sees. Unless a test scripts answers, a loaded value is its call number, so it tells
 * which load produced it.
 */
#include "app/Security/verified_manifest_cache.h"

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exec/io_test_support.h"
#include "platform/exec/virtual_clock.h"

namespace tolvane {
namespace verified_manifest_cache_test {

using namespace std::chrono_literals;
using Cache = VerifiedManifestCache<int>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A loader whose answers the test scripts; with `hold` set, each load waits
// until the test releases it.
struct Loader {
  // Counted when a load starts, before the hold, so a load still waiting is already included.
  int calls = 0;
  std::vector<exec::Duration> timeouts;
  std::deque<std::optional<int>> answers;  // empty: answers the call number
  bool hold = false;
  // Keeps the gate of the latest held load; another held load would replace it, so the tests hold
  // at most one at a time.
  std::optional<exec::Event> pending;

  // Lets the waiting load resume at the next drain. `hold` stays set, so a later load would wait
  // again.
  void release() {
    if (pending) pending->set();
  }
};

// The loader comes by value so that the coroutine frame keeps it alive across the wait.
asio::awaitable<std::optional<int>> load(std::shared_ptr<Loader> loader, exec::Duration timeout) {
  const int call = ++loader->calls;
  loader->timeouts.push_back(timeout);
  if (loader->hold) {
    exec::Event gate;
    // The stored copy and the awaited gate must share one state, or release() would set an event
    // nobody waits on.
    loader->pending = gate;
    co_await gate.wait();
  }
  // Read after the wait, so answers scripted while a load is held still count. A nullopt entry
  // scripts a failed load.
  if (loader->answers.empty()) co_return call;
  std::optional<int> answer = loader->answers.front();
  loader->answers.pop_front();
  co_return answer;
}

// A pending document() call; its outcome arrives when the io context runs.
struct Call {
  // Tells a call still waiting from one answered with none; `read` is empty in both cases.
  bool done = false;
  std::optional<Cache::Read> read;
};

class VerifiedManifestCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<Cache> makeCache(exec::Duration refreshDelay = 80s,
                                   std::function<double()> jitter = [] { return 1.0; }) {
    Cache::Options options;
    options.load = [loader = loader_](exec::Duration timeout) { return load(loader, timeout); };
    // Captures the fixture so that clockOverride_ takes effect in the middle of a test. The timers
    // run on clockSource instead and ignore the override.
    options.clock = [this] { return reading(); };
    options.refreshDelay = refreshDelay;
    options.retryJitter = std::move(jitter);
    options.clockSource = clock_;
    return Cache::create(io_.get_executor(), std::move(options));
  }

  exec::BootTime reading() const { return clockOverride_ ? *clockOverride_ : clock_->bootNow(); }
  double seconds() const { return std::chrono::duration<double>(reading() - start_).count(); }
  // The reading `s` seconds after the test's start.
  exec::BootTime at(double s) const {
    // Rounds because a decimal such as 79.9 has no exact double; cutting it off could land one
    // tick early.
    return start_ + std::chrono::round<exec::Duration>(std::chrono::duration<double>(s));
  }

  std::shared_ptr<Call> call(Cache& cache, exec::Duration maxAge = 120s, exec::Duration timeout = 10s,
                             bool force = false, exec::CancelToken token = {}) {
    auto out = std::make_shared<Call>();
    // The coroutine owns the cache and the result slot through shared pointers, so neither depends
    // on the caller's locals while a load is held.
    asio::co_spawn(io_, run(cache.shared_from_this(), out, maxAge, timeout, force, token), asio::detached);
    exec::testing::drain(io_);
    return out;
  }
  static asio::awaitable<void> run(std::shared_ptr<Cache> cache, std::shared_ptr<Call> out, exec::Duration maxAge,
                                   exec::Duration timeout, bool force, exec::CancelToken token) {
    out->read = co_await cache->document(maxAge, timeout, force, token);
    out->done = true;
  }

  // Answers a call at once: loads release immediately.
  std::optional<Cache::Read> now(Cache& cache, exec::Duration maxAge = 120s, bool force = false) {
    auto c = call(cache, maxAge, 10s, force);
    EXPECT_TRUE(c->done);
    return c->read;
  }

  Cache::Snapshot snapshot(Cache& cache) {
    std::optional<Cache::Snapshot> out;
    // The lambda writes to a local by reference, so snapshot() has to finish within the drain
    // below; the result is dereferenced right after it.
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { out = co_await cache.snapshot(); }, asio::detached);
    exec::testing::drain(io_);
    return *out;
  }

  void advanceTo(double t) {
    // Takes an absolute test time and advances by the difference from the current reading. That
    // reading honours clockOverride_, so no test combines an override with advanceTo.
    clock_->advance(std::chrono::round<exec::Duration>(std::chrono::duration<double>(t - seconds())));
    exec::testing::drain(io_);
  }
  void advanceTo(exec::BootTime t) { advanceTo(std::chrono::duration<double>(t - start_).count()); }

  asio::io_context io_;
  std::shared_ptr<exec::VirtualClock> clock_ = std::make_shared<exec::VirtualClock>();
  // Initialised from clock_, so it has to stay declared after it.
  exec::BootTime start_ = clock_->bootNow();
  std::optional<exec::BootTime> clockOverride_;
  std::shared_ptr<Loader> loader_ = std::make_shared<Loader>();
};

TEST_F(VerifiedManifestCacheTest, InvalidArgumentsAnswerNoneAndLeaveLastUseUnchanged) {
  auto cache = makeCache();
  // Each bad span is tried once as the maximum age and once as the timeout, with the other
  // argument valid.
  for (exec::Duration bad : {exec::Duration::zero(), exec::Duration(-1s), exec::Duration::min()}) {
    SCOPED_TRACE(bad.count());
    EXPECT_FALSE(call(*cache, bad, 10s)->read);
    EXPECT_FALSE(call(*cache, 120s, bad)->read);
  }
  EXPECT_FALSE(snapshot(*cache).lastUse);
  EXPECT_EQ(loader_->calls, 0);
}

TEST_F(VerifiedManifestCacheTest, ClockReadingNegativeOrNotFiniteAnswersNone) {
  auto cache = makeCache();
  for (exec::BootTime bad : {exec::BootTime(-1s), exec::BootTime::min()}) {
    clockOverride_ = bad;
    EXPECT_FALSE(call(*cache)->read);
  }
  clockOverride_.reset();
  EXPECT_FALSE(snapshot(*cache).lastUse);
  EXPECT_EQ(loader_->calls, 0);
}

TEST_F(VerifiedManifestCacheTest, ConcurrentCallersShareOneLoad) {
  auto cache = makeCache();
  loader_->hold = true;
  std::vector<std::shared_ptr<Call>> calls;
  // Odd callers force a refresh, which shows that a forced caller also joins the running load
  // instead of starting a second one.
  for (int i = 0; i < 16; ++i) calls.push_back(call(*cache, 120s, 10s, /*force=*/i % 2 == 1));
  EXPECT_EQ(loader_->calls, 1);
  for (const auto& c : calls) EXPECT_FALSE(c->done);
  loader_->release();
  exec::testing::drain(io_);
  EXPECT_EQ(loader_->calls, 1);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(calls[i]->done);
    ASSERT_TRUE(calls[i]->read);
    EXPECT_EQ(calls[i]->read->lease.value, 1);
    EXPECT_FALSE(calls[i]->read->cacheHit);
    // Caller 0 started the load; the fifteen that joined it report a shared refresh.
    EXPECT_EQ(calls[i]->read->sharedRefresh, i != 0);
  }
  // The next caller is answered from memory.
  auto hit = now(*cache);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->cacheHit);
  EXPECT_FALSE(hit->sharedRefresh);
  EXPECT_EQ(loader_->calls, 1);
}

TEST_F(VerifiedManifestCacheTest, OnDemandLoadTimeoutIsLoweredToTenSeconds) {
  auto cache = makeCache();
  ASSERT_TRUE(call(*cache, 120s, 11s)->read);
  // The first value is now 130 s old, past the 120 s limit, so the second call needs its own load.
  // Its 3 s lies under the cap and is passed on unchanged.
  advanceTo(130);
  ASSERT_TRUE(call(*cache, 120s, 3s)->read);
  EXPECT_EQ(loader_->timeouts, (std::vector<exec::Duration>{10s, 3s}));
}

TEST_F(VerifiedManifestCacheTest, ForcedRefreshJoinsARunningLoadAndOtherwiseLoadsAgain) {
  auto cache = makeCache();
  ASSERT_TRUE(now(*cache));  // young lease from load 1
  // Set after load 1, so load 2 is still running when the second forced call arrives.
  loader_->hold = true;
  auto first = call(*cache, 120s, 10s, /*force=*/true);
  auto second = call(*cache, 120s, 10s, /*force=*/true);
  EXPECT_EQ(loader_->calls, 2);
  loader_->release();
  exec::testing::drain(io_);
  ASSERT_TRUE(first->read && second->read);
  EXPECT_EQ(first->read->lease.value, 2);
  EXPECT_FALSE(first->read->sharedRefresh);
  EXPECT_TRUE(second->read->sharedRefresh);
}

TEST_F(VerifiedManifestCacheTest, AgeLimitIsTheSmallerOfMaximumAgeAndTwoMinutes) {
  auto cache = makeCache();
  ASSERT_TRUE(now(*cache));  // fetched at 0
  // Readings move while the virtual clock (and so the refresh timer) stands still.
  clockOverride_ = at(119.5);
  auto hit = now(*cache, /*maxAge=*/300s);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->cacheHit);
  // The limit is exclusive: 119.5 s was still a hit, exactly 120 s is not, although the caller
  // allows 300 s.
  clockOverride_ = at(120);
  auto reload = now(*cache, 300s);
  ASSERT_TRUE(reload);
  EXPECT_FALSE(reload->cacheHit);
  EXPECT_EQ(reload->lease.fetchedAt, at(120));
  EXPECT_EQ(loader_->calls, 2);
  clockOverride_ = at(125);
  EXPECT_FALSE(now(*cache, /*maxAge=*/5s)->cacheHit);  // 5 s old is not younger than 5 s
  EXPECT_EQ(loader_->calls, 3);
}

TEST_F(VerifiedManifestCacheTest, FailedLoadBacksOffAndRefusesEvenAForcedRefresh) {
  auto cache = makeCache();
  ASSERT_TRUE(now(*cache));  // young lease at 0
  advanceTo(1);
  // One scripted failure; once it is taken, the loader answers call numbers again.
  loader_->answers = {std::nullopt};
  EXPECT_FALSE(now(*cache, 120s, /*force=*/true));
  auto s = snapshot(*cache);
  EXPECT_EQ(s.failures, 1);
  EXPECT_EQ(s.retryAt, at(6));  // 1 + 5 x 1.0
  EXPECT_EQ(s.cachedFetchedAt, at(0));  // the old lease stays

  advanceTo(5.9);
  EXPECT_FALSE(now(*cache, 120s, /*force=*/true));  // back-off in force
  EXPECT_TRUE(now(*cache)->cacheHit);             // memory still answers
  EXPECT_EQ(loader_->calls, 2);
  advanceTo(6);
  auto fresh = now(*cache, 120s, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(loader_->calls, 3);
  s = snapshot(*cache);
  EXPECT_EQ(s.failures, 0);
  // Success clears the failure count but leaves retryAt at its old time, which has been reached by
  // now.
  EXPECT_EQ(s.retryAt, at(6));
}

TEST_F(VerifiedManifestCacheTest, BackOffGrowsPerFailureAndStopsAtFour) {
  auto cache = makeCache();
  // The wait doubles from 5 to 10 to 20 s. The fourth would be 40 s and is cut to 30 s, and as the
  // count stops at 4 the later waits stay there.
  const exec::Duration waits[] = {5s, 10s, 20s, 30s, 30s, 30s};
  exec::BootTime t = at(0);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    loader_->answers = {std::nullopt};
    EXPECT_FALSE(now(*cache));
    auto s = snapshot(*cache);
    EXPECT_EQ(s.failures, std::min(i + 1, 4));
    EXPECT_EQ(s.retryAt - t, waits[i]);
    t = s.retryAt;
    // One millisecond before the window ends a call is still refused without a load; at t itself
    // the next load may start.
    advanceTo(t - 1ms);
    EXPECT_FALSE(now(*cache));  // no load inside the window
    EXPECT_EQ(loader_->calls, i + 1);
    advanceTo(t);
  }
  ASSERT_TRUE(now(*cache));
  auto s = snapshot(*cache);
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(s.retryAt, t);
}

TEST_F(VerifiedManifestCacheTest, JitterIsClampedIntoItsRange) {
  struct Row {
    double jitter;
    exec::Duration wait;
  };
  // 2.0 drops to 1.2 and gives 1.2 x 5 = 6 s, 0.1 rises to 0.8 and gives 4 s. NaN and infinity
  // count as 1, giving 5 s, and 1.1 is in range, giving 5.5 s.
  for (const Row& row : {Row{2.0, 6s}, Row{0.1, 4s}, Row{kNaN, 5s}, Row{kInf, 5s}, Row{1.2, 6s}, Row{0.8, 4s},
                         Row{1.1, 5500ms}}) {
    SCOPED_TRACE(row.jitter);
    // A new cache for each row starts without failures, so the measured wait is always that of a
    // first failure.
    auto cache = makeCache(80s, [j = row.jitter] { return j; });
    loader_->answers = {std::nullopt};
    const exec::BootTime t = reading();
    EXPECT_FALSE(now(*cache));
    EXPECT_EQ(snapshot(*cache).retryAt - t, row.wait);
  }
}

TEST_F(VerifiedManifestCacheTest, DefaultJitterStaysWithinTheRange) {
  for (int i = 0; i < 2000; ++i) {
    const double j = manifest_cache_timing::uniform(0.8, 1.2);
    ASSERT_GE(j, 0.8);
    ASSERT_LE(j, 1.2);
  }
}

TEST_F(VerifiedManifestCacheTest, RefreshDelayIsClamped) {
  struct Row {
    exec::Duration given;
    exec::Duration used;
  };
  for (const Row& row : {Row{10s, 75s}, Row{exec::Duration::min(), 75s}, Row{80s, 80s}, Row{200s, 95s},
                         Row{exec::Duration::max(), 95s}}) {
    SCOPED_TRACE(row.given.count());
    EXPECT_EQ(snapshot(*makeCache(row.given)).refreshDelay, row.used);
  }
}

TEST_F(VerifiedManifestCacheTest, BackgroundRefreshRunsOnlyWhileTheCacheIsUsed) {
  auto cache = makeCache(80s);
  ASSERT_TRUE(now(*cache));  // load started at 0, used at 0
  EXPECT_TRUE(snapshot(*cache).timerArmed);
  advanceTo(79.9);
  EXPECT_EQ(loader_->calls, 1);
  advanceTo(80);
  EXPECT_EQ(loader_->calls, 2);  // background refresh at 0 + 80
  auto s = snapshot(*cache);
  EXPECT_EQ(s.cachedFetchedAt, at(80));
  EXPECT_FALSE(s.timerArmed);  // next due 160 is not before 0 + 120
  advanceTo(100);
  // A hit counts as a use too: it moves the last use from 0 to 100, which is what arms the timer
  // again.
  auto hit = now(*cache);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->cacheHit);
  EXPECT_EQ(hit->lease.value, 2);
  EXPECT_TRUE(snapshot(*cache).timerArmed);  // due 160 < 100 + 120
  advanceTo(159.9);
  EXPECT_EQ(loader_->calls, 2);
  advanceTo(160);
  EXPECT_EQ(loader_->calls, 3);
  EXPECT_EQ(loader_->timeouts.back(), 10s);
  // Load 3 started at 160, so the next would be due at 240. That is past the last use plus 120 s,
  // 220, so no timer stays armed.
  advanceTo(1000);  // idle: nothing more
  EXPECT_EQ(loader_->calls, 3);
  EXPECT_EQ(clock_->sleeperCount(), 0u);
}

TEST_F(VerifiedManifestCacheTest, StartingALoadCancelsTheArmedTimer) {
  auto cache = makeCache(80s);
  ASSERT_TRUE(now(*cache));
  EXPECT_TRUE(snapshot(*cache).timerArmed);
  advanceTo(10);
  ASSERT_TRUE(now(*cache, 120s, /*force=*/true));  // load 2 at 10; the timer for 80 goes
  advanceTo(80);
  // A timer left over from load 1 would have fired at 80 and made this three.
  EXPECT_EQ(loader_->calls, 2);
  advanceTo(90);  // re-armed for 10 + 80
  EXPECT_EQ(loader_->calls, 3);
}

TEST_F(VerifiedManifestCacheTest, CancelledCallerGetsNoneWhileTheLoadIsStillRecorded) {
  auto cache = makeCache();
  loader_->hold = true;
  exec::CancelToken token;
  auto cancelled = call(*cache, 120s, 10s, false, token);
  auto other = call(*cache);
  // This caller started the load, yet cancelling it ends just its own wait; the load goes on for
  // the caller that joined.
  token.cancel();
  exec::testing::drain(io_);
  EXPECT_TRUE(cancelled->done);
  EXPECT_FALSE(cancelled->read);
  EXPECT_FALSE(other->done);
  loader_->release();
  exec::testing::drain(io_);
  ASSERT_TRUE(other->read);
  EXPECT_TRUE(now(*cache)->cacheHit);
  EXPECT_EQ(loader_->calls, 1);
  // A token cancelled before the call answers none without touching anything.
  EXPECT_FALSE(call(*cache, 120s, 10s, false, token)->read);
}

TEST_F(VerifiedManifestCacheTest, ValueAlreadyTwoMinutesOldOnArrivalCountsAsFailure) {
  auto cache = makeCache();
  loader_->hold = true;
  auto c = call(*cache);
  // Age counts from the start of the load, not from its arrival, so the value is 120 s old when it
  // is released. The scripted loader ignores its timeout and can stay open this long.
  advanceTo(120);
  loader_->release();
  exec::testing::drain(io_);
  EXPECT_FALSE(c->read);
  auto s = snapshot(*cache);
  EXPECT_EQ(s.failures, 1);
  EXPECT_FALSE(s.cachedFetchedAt);
}

}  // namespace verified_manifest_cache_test
}  // namespace tolvane
