#include "engine/core/thread_pool.h"

#include <algorithm>
#include <system_error>

#include "engine/core/cpu_count.h"
#include "engine/core/error.h"

namespace nerrin {

ThreadPool::ThreadPool(unsigned threads) {
  if (threads == 0) threads = available_cpu_count();
  if (threads < 2) return;
  workers_.reserve(threads - 1);
  try {
    for (unsigned i = 1; i < threads; ++i) {
#if TOLVANE_TESTING
      if (fail_worker_start_for_testing == i) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
      }
#endif
      workers_.emplace_back([this, i] { worker_loop(i); });
    }
  } catch (const std::system_error& e) {
    // The workers already running must not outlive a pool that never existed.
    stop_and_join();
    fail(std::string("nerrin: cannot start worker threads: ") + e.what());
  }
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void ThreadPool::parallel_for(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn, std::size_t grain) {
  if (n == 0) return;
  const std::size_t workers = workers_.size();
  std::size_t parts = grain == 0 ? 0 : std::min((n + grain - 1) / grain, workers + 1);
  if (workers == 0 || parts <= 1) {
    fn(0, n);
    return;
  }
  const std::size_t slice = (n + parts - 1) / parts;
  {
    std::lock_guard lock(mutex_);
    job_ = &fn;
    job_size_ = n;
    slice_ = slice;
    pending_ = static_cast<std::uint32_t>(workers);
    failure_ = nullptr;
    ++generation_;
  }
  wake_.notify_all();

  std::exception_ptr own_failure;
  try {
    fn(0, std::min(slice, n));
  } catch (...) {
    own_failure = std::current_exception();
  }

  std::exception_ptr failure;
  {
    // Workers may still be inside fn, which can live on the caller's stack:
    // wait for all of them before leaving, also when the caller's slice threw.
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
    failure = own_failure ? own_failure : failure_;
    failure_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

void ThreadPool::worker_loop(unsigned index) {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(std::size_t, std::size_t)>* job;
    std::size_t n, slice;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      job = job_;
      n = job_size_;
      slice = slice_;
    }
    std::size_t begin = index * slice;
    std::exception_ptr failure;
    if (begin < n) {
      try {
        (*job)(begin, std::min(begin + slice, n));
      } catch (...) {
        failure = std::current_exception();
      }
    }
    std::lock_guard lock(mutex_);
    if (failure && !failure_) failure_ = failure;
    if (--pending_ == 0) done_.notify_one();
  }
}

}  // namespace nerrin
