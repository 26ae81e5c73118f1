#pragma once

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
  void stop_and_join();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(std::size_t, std::size_t)>* job_ = nullptr;
  std::size_t job_size_ = 0;
  std::size_t slice_ = 0;
  std::uint32_t pending_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
};

}  // namespace nerrin
