#include "engine/core/thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/core/cpu_count.h"
#include "engine/core/error.h"

namespace nerrin {
namespace {

struct Slice {
  std::size_t begin, end;
  bool on_caller;
  bool operator==(const Slice&) const = default;
};

std::vector<Slice> slices_of(ThreadPool& pool, std::size_t n, std::size_t grain) {
  std::mutex mutex;
  std::vector<Slice> slices;
  const auto caller = std::this_thread::get_id();
  pool.parallel_for(n, [&](std::size_t b, std::size_t e) {
    std::lock_guard lock(mutex);
    slices.push_back({b, e, std::this_thread::get_id() == caller});
  }, grain);
  std::sort(slices.begin(), slices.end(), [](const Slice& a, const Slice& b) { return a.begin < b.begin; });
  return slices;
}

TEST(ThreadPoolTest, SplitsRangesIntoContiguousSlices) {
  struct Case {
    unsigned threads;
    std::size_t n, grain;
    std::vector<Slice> slices;
  };
  const Case cases[] = {
      {4, 0, 1, {}},
      {4, 10, 0, {{0, 10, true}}},
      {1, 10, 1, {{0, 10, true}}},
      {4, 10, 1, {{0, 3, true}, {3, 6, false}, {6, 9, false}, {9, 10, false}}},
      {8, 100, 64, {{0, 50, true}, {50, 100, false}}},
      {8, 3, 1, {{0, 1, true}, {1, 2, false}, {2, 3, false}}},
      {8, 64, 64, {{0, 64, true}}},
  };
  for (const Case& c : cases) {
    ThreadPool pool(c.threads);
    EXPECT_EQ(pool.size(), c.threads);
    // Twice: the second job must not be confused with the first.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(slices_of(pool, c.n, c.grain), c.slices) << c.threads << " threads, n " << c.n << ", grain " << c.grain;
    }
  }
}

TEST(ThreadPoolTest, ManyJobsCoverEveryIndexOnce) {
  ThreadPool pool(6);
  std::vector<std::atomic<int>> hits(1000);
  for (int job = 0; job < 500; ++job) {
    std::size_t n = static_cast<std::size_t>(job * 7 % 1000 + 1);
    pool.parallel_for(n, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    }, 3);
  }
  int total = 0;
  for (auto& h : hits) total += h.load();
  int expected = 0;
  for (int job = 0; job < 500; ++job) expected += job * 7 % 1000 + 1;
  EXPECT_EQ(total, expected);
}

TEST(ThreadPoolTest, ExceptionsReachTheCallerAfterAllSlicesFinish) {
  ThreadPool pool(4);
  for (std::size_t thrower : {0u, 2u}) {
    std::atomic<int> finished{0};
    try {
      pool.parallel_for(4, [&](std::size_t b, std::size_t) {
        if (b == thrower) throw Error("nerrin: slice failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished.fetch_add(1);
      }, 1);
      ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "nerrin: slice failed");
    }
    EXPECT_EQ(finished.load(), 3) << "slice " << thrower << " threw";
  }
  // The pool stays usable.
  EXPECT_EQ(slices_of(pool, 4, 1).size(), 4u);
}

// The two ways of dealing out chunks: from one counter, or in runs (of
// grains of one).
using Range = std::function<void(std::size_t, std::size_t)>;
using Dealer = void (*)(ThreadPool&, std::size_t n, const Range& fn, std::size_t chunk);
constexpr Dealer kDealers[] = {
    [](ThreadPool& pool, std::size_t n, const Range& fn, std::size_t chunk) { pool.parallel_chunks(n, fn, chunk); },
    [](ThreadPool& pool, std::size_t n, const Range& fn, std::size_t chunk) { pool.parallel_runs(n, fn, chunk, 1); }};

std::vector<std::pair<std::size_t, std::size_t>> chunks_of(ThreadPool& pool, std::size_t n, std::size_t chunk,
                                                           Dealer deal = kDealers[0]) {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  deal(pool, n, [&](std::size_t b, std::size_t e) {
    std::lock_guard lock(mutex);
    chunks.emplace_back(b, e);
  }, chunk);
  std::sort(chunks.begin(), chunks.end());
  return chunks;
}

TEST(ThreadPoolTest, ChunksDependOnlyOnSizeAndChunk) {
  struct Case {
    std::size_t n, chunk;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
  };
  const Case cases[] = {
      {0, 4, {}},
      {1, 4, {{0, 1}}},
      {4, 4, {{0, 4}}},
      {5, 4, {{0, 4}, {4, 5}}},
      {10, 3, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {3, 0, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (unsigned threads : {1u, 2u, 5u}) {
    ThreadPool pool(threads);
    for (int round = 0; round < 2; ++round)
      for (const Case& c : cases)
        EXPECT_EQ(chunks_of(pool, c.n, c.chunk), c.chunks) << threads << " threads, n " << c.n << ", chunk " << c.chunk;
  }
}

TEST(ThreadPoolTest, RunsEndInSmallerPiecesOfWholeGrains) {
  using Pieces = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    unsigned threads;
    std::size_t n, chunk, grain;
    Pieces pieces;
  };
  const Case cases[] = {
      // One thread, or one chunk: plain chunks.
      {1, 100, 20, 5, {{0, 20}, {20, 40}, {40, 60}, {60, 80}, {80, 100}}},
      {4, 30, 32, 16, {{0, 30}}},
      // Runs of 2 and 3 chunks of 4 grains; each ends in pieces of 2, 1, 1.
      {2, 100, 20, 5, {{0, 20}, {20, 30}, {30, 35}, {35, 40}, {40, 60}, {60, 80}, {80, 90}, {90, 95}, {95, 100}}},
      // A chunk not of whole grains is rounded up (runs of one chunk and of two);
      // the last grain is short.
      {2, 45, 14, 8, {{0, 8}, {8, 16}, {16, 32}, {32, 40}, {40, 45}}},
      // More threads than chunks: some runs are empty.
      {4, 48, 16, 16, {{0, 16}, {16, 32}, {32, 48}}},
  };
  for (const Case& c : cases) {
    ThreadPool pool(c.threads);
    for (int round = 0; round < 2; ++round) {
      std::mutex mutex;
      Pieces pieces;
      pool.parallel_runs(c.n, [&](std::size_t b, std::size_t e) {
        std::lock_guard lock(mutex);
        pieces.emplace_back(b, e);
      }, c.chunk, c.grain);
      std::sort(pieces.begin(), pieces.end());
      EXPECT_EQ(pieces, c.pieces) << c.threads << " threads, n " << c.n << ", chunk " << c.chunk << ", grain " << c.grain;
    }
  }
}

TEST(ThreadPoolTest, AThreadStuckInAChunkOfItsRunHoldsUpNoOtherChunk) {
  // 4 threads, 64 chunks: runs of 16. Whoever takes chunk 16, the first of
  // the second run, stops there for a while; the rest of that run goes to
  // the other threads (which may have taken their own runs and more first).
  ThreadPool pool(4);
  std::mutex mutex;
  std::vector<std::thread::id> ran_by(64);
  std::vector<int> hits(64);
  pool.parallel_runs(64, [&](std::size_t b, std::size_t e) {
    if (b == 16) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(mutex);
    for (std::size_t i = b; i < e; ++i) {
      ran_by[i] = std::this_thread::get_id();
      ++hits[i];
    }
  }, 1, 1);
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 64);
  EXPECT_EQ(std::count(ran_by.begin() + 17, ran_by.begin() + 32, ran_by[16]), 0);
}

TEST(ThreadPoolTest, MixedJobsCoverEveryIndexOnce) {
  // Shared-chunk jobs leave without waiting for late workers; the next job,
  // of either kind, must still reach each index exactly once.
  ThreadPool pool(5);
  std::vector<std::atomic<int>> hits(700);
  long expected = 0;
  for (int job = 0; job < 2000; ++job) {
    const std::size_t n = static_cast<std::size_t>(job * 13 % 700 + 1);
    const auto count = [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    };
    if (job % 3 == 0) pool.parallel_for(n, count, 2);
    else kDealers[job / 3 % 2](pool, n, count, static_cast<std::size_t>(job % 7 + 1));
    expected += static_cast<long>(n);
  }
  long total = 0;
  for (auto& h : hits) total += h.load();
  EXPECT_EQ(total, expected);
}

// Parked workers block at once; the next job must still reach each of them,
// or a job that deals one slice per thread would wait forever for the slice
// of a worker left asleep.
TEST(ThreadPoolTest, ParkedWorkersWakeForTheNextJob) {
  ThreadPool pool(4);
  pool.park_idle_workers();  // before any job too
  std::vector<std::atomic<int>> hits(64);
  for (int job = 0; job < 500; ++job) {
    std::mutex lock;
    std::set<std::thread::id> threads;
    pool.parallel_for(hits.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
      std::lock_guard guard(lock);
      threads.insert(std::this_thread::get_id());
    }, 16);
    ASSERT_EQ(threads.size(), 4u) << "job " << job;
    pool.park_idle_workers();
    // Some jobs come well after the park, once every worker has blocked.
    if (job % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (job % 2 == 0) pool.parallel_chunks(hits.size(), [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
    }, 4);
  }
  for (const auto& h : hits) EXPECT_EQ(h.load(), 750);
}

TEST(ThreadPoolTest, ChunkExceptionsReachTheCallerAfterAllChunksFinish) {
  ThreadPool pool(4);
  for (const Dealer deal : kDealers) {
    std::atomic<int> finished{0};
    try {
      deal(pool, 8, [&](std::size_t b, std::size_t) {
        if (b == 5) throw Error("nerrin: chunk failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        finished.fetch_add(1);
      }, 1);
      ADD_FAILURE() << "no exception";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "nerrin: chunk failed");
    }
    EXPECT_EQ(finished.load(), 7);
    EXPECT_EQ(chunks_of(pool, 4, 1, deal).size(), 4u);
  }
}

TEST(ThreadPoolTest, FailedWorkerStartIsAnErrorAndStopsStartedWorkers) {
  ThreadPool::fail_worker_start_for_testing = 3;
  try {
    ThreadPool pool(6);
    ADD_FAILURE() << "no exception";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("nerrin: cannot start worker threads: ", 0), 0u) << e.what();
  }
  ThreadPool::fail_worker_start_for_testing = 0;
}

TEST(ThreadPoolTest, ZeroThreadsMeansAvailableCpus) {
  ThreadPool pool(0);
  EXPECT_EQ(pool.size(), available_cpu_count());
}

// Sets the calling thread's CPUs for as long as it lives, then restores them.
class ThreadCpus {
 public:
  explicit ThreadCpus(const std::vector<int>& cpus) {
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    ok_ = sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~ThreadCpus() { sched_setaffinity(0, sizeof saved_, &saved_); }
  ThreadCpus(const ThreadCpus&) = delete;
  ThreadCpus& operator=(const ThreadCpus&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t saved_;
  bool ok_ = false;
};

std::vector<int> cpus_of(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// A pool with a thread for each CPU it may use keeps each worker on one of
// them (beside another program's busy work the scheduler otherwise puts two
// of them on one CPU); with CPUs to spare its workers may use them all.
TEST(ThreadPoolTest, WorkersKeepACpuEachOnlyWhenThePoolHasOneThreadPerCpu) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  const std::vector<int> allowed = cpus_of(mine);
  if (allowed.size() < 3) GTEST_SKIP() << "needs three CPUs, has " << allowed.size();
  struct Case {
    unsigned cpus, threads;
    bool kept;
  };
  for (const Case c : {Case{2, 2, true}, Case{3, 3, true}, Case{3, 2, false}}) {
    const std::vector<int> given(allowed.begin(), allowed.begin() + c.cpus);
    const ThreadCpus scope(given);
    ASSERT_TRUE(scope.ok());
    ThreadPool pool(c.threads);
    // parallel_for hands slice i to thread i (the caller has slice 0).
    std::vector<std::vector<int>> seen(c.threads);
    pool.parallel_for(c.threads, [&](std::size_t b, std::size_t) {
      cpu_set_t set;
      CPU_ZERO(&set);
      sched_getaffinity(0, sizeof set, &set);
      seen[b] = cpus_of(set);
    }, 1);
    const std::string label = std::to_string(c.threads) + " threads on " + std::to_string(c.cpus) + " CPUs";
    EXPECT_EQ(seen[0], given) << label << ": the caller is never pinned";
    for (unsigned i = 1; i < c.threads; ++i)
      EXPECT_EQ(seen[i], c.kept ? std::vector<int>{given[i]} : given) << label << ", worker " << i;
    EXPECT_EQ(pool.caller_cpus(), c.kept ? std::vector<int>{given[0]} : std::vector<int>{})
        << label << ": the CPU no worker keeps";
  }
}

// Pieces whose values depend only on the row: compute counts its calls and
// may hold one call back; publish records each piece it is given.
class CountedPieces final : public ThreadPool::Pieces {
 public:
  explicit CountedPieces(std::size_t n) : out(n, NAN) {}
  std::size_t scratch_size() const override { return out.size(); }
  void compute(std::size_t b, std::size_t e, float* scratch) const override {
    if (hold != nullptr) hold(b);
    for (std::size_t i = b; i < e; ++i) scratch[i] = std::sqrt(static_cast<float>(i) + 0.25f) * 3.0f;
    computed.fetch_add(1);
  }
  void publish(std::size_t b, std::size_t e, const float* scratch) const override {
    std::lock_guard lock(mutex);
    published.emplace_back(b, e);
    std::copy(scratch + b, scratch + e, out.begin() + static_cast<std::ptrdiff_t>(b));
  }
  bool rows_right() const {
    for (std::size_t i = 0; i < out.size(); ++i) {
      const float want = std::sqrt(static_cast<float>(i) + 0.25f) * 3.0f;
      if (std::memcmp(&out[i], &want, sizeof want) != 0) return false;
    }
    return true;
  }
  std::vector<std::pair<std::size_t, std::size_t>> sorted_published() const {
    std::lock_guard lock(mutex);
    auto p = published;
    std::sort(p.begin(), p.end());
    return p;
  }
  std::function<void(std::size_t begin)> hold;
  mutable std::vector<float> out;
  mutable std::mutex mutex;
  mutable std::vector<std::pair<std::size_t, std::size_t>> published;
  mutable std::atomic<int> computed{0};
};

std::vector<std::pair<std::size_t, std::size_t>> runs_of(ThreadPool& pool, std::size_t n, std::size_t chunk,
                                                         std::size_t grain) {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  pool.parallel_runs(n, [&](std::size_t b, std::size_t e) {
    std::lock_guard lock(mutex);
    pieces.emplace_back(b, e);
  }, chunk, grain);
  std::sort(pieces.begin(), pieces.end());
  return pieces;
}

TEST(ThreadPoolTest, PiecesAreTheRunsPiecesEachPublishedOnceWhoeverComputesThem) {
  struct Case {
    unsigned threads;
    std::size_t n, chunk, grain;
  };
  const Case cases[] = {
      {1, 100, 20, 5},  {4, 30, 32, 16},  {2, 100, 20, 5}, {2, 45, 14, 8},
      // Fewer pieces than threads.
      {4, 48, 16, 16},  {8, 3, 1, 1},     {5, 2000, 64, 16}, {4, 4096, 128, 16},
  };
  for (const bool at_once : {false, true}) {
    // At once: the caller computes every piece it finds on another thread
    // again, so both computations of a piece race to publish it.
    ThreadPool::redo_at_once_for_testing = at_once;
    for (const Case& c : cases) {
      ThreadPool pool(c.threads, true), plain(c.threads);
      const auto want = runs_of(plain, c.n, c.chunk, c.grain);
      for (int round = 0; round < 20; ++round) {
        auto pieces = std::make_shared<CountedPieces>(c.n);
        pool.parallel_pieces(c.n, pieces, c.chunk, c.grain);
        const std::string what = std::to_string(c.threads) + " threads, n " + std::to_string(c.n) + ", chunk " +
                                 std::to_string(c.chunk) + (at_once ? ", redone at once" : "");
        EXPECT_EQ(pieces->sorted_published(), want) << what;
        EXPECT_TRUE(pieces->rows_right()) << what;
      }
    }
  }
  ThreadPool::redo_at_once_for_testing = false;
}

// Also what the job leaves running: the stopped thread is still computing
// its piece after the job returned (an owner must not change what the piece
// reads until then), and LatePieces::wait returns only once it is done; a
// pool without workers leaves nothing.
TEST(ThreadPoolTest, APieceHeldByAStoppedThreadIsComputedAgainAndPublishedOnce) {
  ThreadPool pool(4, true);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> release{false}, held{false}, done{false};
  std::atomic<int> left_hold{0};
  ThreadPool::LatePieces late;
  // The first piece a worker takes stops its thread, as a lost core would,
  // until the job is over; some job of a few must have one taken by a worker.
  std::shared_ptr<CountedPieces> stopped;
  for (int job = 0; job < 200 && !held; ++job) {
    auto pieces = std::make_shared<CountedPieces>(4096);
    pieces->hold = [&](std::size_t) {
      // A slow caller leaves the workers pieces to take.
      if (std::this_thread::get_id() == caller) return std::this_thread::sleep_for(std::chrono::microseconds(50));
      bool no = false;
      if (!held.compare_exchange_strong(no, true)) return;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
      left_hold.fetch_add(1);
      // Still inside the computation: LatePieces::wait must not return yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      done = true;
    };
    late = pool.parallel_pieces(4096, pieces, 128, 16);
    EXPECT_TRUE(pieces->rows_right()) << "job " << job;
    EXPECT_EQ(pieces->sorted_published(), runs_of(pool, 4096, 128, 16)) << "job " << job;
    if (held) stopped = pieces;
  }
  ASSERT_TRUE(held) << "no worker took a piece";
  // The job returned while its piece was still held: the caller computed it.
  EXPECT_EQ(left_hold.load(), 0);
  const std::vector<float> published = stopped->out;
  const std::size_t publications = stopped->sorted_published().size();
  // Other jobs run meanwhile on the threads left.
  for (int job = 0; job < 50; ++job) {
    auto pieces = std::make_shared<CountedPieces>(1000);
    pool.parallel_pieces(1000, pieces, 32, 8);
    EXPECT_TRUE(pieces->rows_right());
  }
  EXPECT_TRUE(late.running());
  // The stopped thread ends its computation and publishes nothing.
  release = true;
  while (left_hold.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  late.wait();
  EXPECT_TRUE(done.load()) << "LatePieces::wait returned while the piece was still being computed";
  EXPECT_FALSE(late.running());
  auto last = std::make_shared<CountedPieces>(1000);
  pool.parallel_pieces(1000, last, 32, 8);
  EXPECT_TRUE(last->rows_right());
  EXPECT_EQ(stopped->sorted_published().size(), publications);
  EXPECT_EQ(std::memcmp(stopped->out.data(), published.data(), published.size() * sizeof(float)), 0);

  ThreadPool alone(1, true);
  auto serial = std::make_shared<CountedPieces>(100);
  const ThreadPool::LatePieces none = alone.parallel_pieces(100, serial, 10, 5);
  EXPECT_TRUE(serial->rows_right());
  EXPECT_FALSE(none.running());
  none.wait();
  EXPECT_FALSE(ThreadPool::LatePieces().running());
}

TEST(ThreadPoolTest, PieceExceptionsReachTheCaller) {
  class Throwing final : public ThreadPool::Pieces {
   public:
    std::size_t scratch_size() const override { return 64; }
    void compute(std::size_t b, std::size_t, float*) const override {
      if (b == 32) throw Error("nerrin: piece failed");
    }
    void publish(std::size_t, std::size_t, const float*) const override {}
  };
  for (const unsigned threads : {1u, 4u}) {
    ThreadPool pool(threads, true);
    EXPECT_THROW(pool.parallel_pieces(64, std::make_shared<Throwing>(), 8, 8), Error) << threads << " threads";
    // The pool stays usable.
    auto pieces = std::make_shared<CountedPieces>(64);
    pool.parallel_pieces(64, pieces, 8, 8);
    EXPECT_TRUE(pieces->rows_right());
  }
}

TEST(AvailableCpuCountTest, WithinAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  unsigned count = available_cpu_count();
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, static_cast<unsigned>(CPU_COUNT(&set)));
}

TEST(CgroupCpuLimitTest, ParsesQuotaAndPeriod) {
  struct Case {
    const char* text;
    std::optional<unsigned> limit;
  };
  const Case cases[] = {
      {"max 100000", std::nullopt}, {"200000 100000", 2u}, {"150000 100000", 2u}, {"50000 100000", 1u},
      {"", std::nullopt},           {"abc 100000", std::nullopt}, {"100000 0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cgroup_cpu_limit(c.text), c.limit) << c.text;
}

}  // namespace
}  // namespace nerrin
