#include "engine/core/thread_pool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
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

std::vector<std::pair<std::size_t, std::size_t>> chunks_of(ThreadPool& pool, std::size_t n, std::size_t chunk) {
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  pool.parallel_chunks(n, [&](std::size_t b, std::size_t e) {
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
    else pool.parallel_chunks(n, count, static_cast<std::size_t>(job % 7 + 1));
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
  std::atomic<int> finished{0};
  try {
    pool.parallel_chunks(8, [&](std::size_t b, std::size_t) {
      if (b == 5) throw Error("nerrin: chunk failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      finished.fetch_add(1);
    }, 1);
    ADD_FAILURE() << "no exception";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "nerrin: chunk failed");
  }
  EXPECT_EQ(finished.load(), 7);
  EXPECT_EQ(chunks_of(pool, 4, 1).size(), 4u);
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
