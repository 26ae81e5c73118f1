#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nerrin {

// Splits an index range over a fixed set of threads; the calling thread is
// worker 0 and does the first slice itself. One job at a time.
//
// Decode posts thousands of short jobs a second, so waiting threads (idle
// workers, and the caller waiting for the last slice) first spin on the job
// counters for a short while and only then block on a condition variable.
class ThreadPool {
 public:
  // 0 means every CPU the process may use (affinity and cgroup quota).
  explicit ThreadPool(unsigned threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Calls fn on disjoint contiguous slices covering [0, n) and returns when
  // all calls have returned. The first exception thrown by any slice is
  // rethrown here, after every slice has finished.
  void parallel_for(std::size_t n, const std::function<void(std::size_t begin, std::size_t end)>& fn, std::size_t grain);

  // Threads taking part in a job, the caller included.
  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

#if TOLVANE_TESTING
  // Makes the start of the worker with this index fail (0: none).
  static inline unsigned fail_worker_start_for_testing = 0;
#endif

 private:
  void worker_loop(unsigned index);
  std::uint64_t wait_for_job(std::uint64_t seen);
  void wait_for_workers();
  void stop_and_join();

  std::vector<std::thread> workers_;
  // The mutex and the condition variables serve only threads that stopped
  // spinning; the job record is published through the generation counter.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Written by the caller before the generation moves on, read by workers
  // after they see the new generation, left alone until pending is 0 again.
  const std::function<void(std::size_t, std::size_t)>* job_ = nullptr;
  std::size_t job_size_ = 0;
  std::size_t slice_ = 0;
  std::atomic<std::uint32_t> pending_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> sleeping_workers_{0};
  std::atomic<bool> caller_sleeping_{false};
  std::exception_ptr failure_;  // guarded by mutex_
};

}  // namespace nerrin
