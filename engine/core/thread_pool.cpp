#include "engine/core/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "engine/core/cpu_count.h"
#include "engine/core/error.h"

namespace nerrin {
namespace {

// How long a waiting thread spins before it blocks: long enough to cover the
// gap between the products of one decode step, short enough that an idle
// pool costs nothing measurable.
constexpr auto kSpinTime = std::chrono::microseconds(200);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() holds or the spin time is over; true if done() held.
template <typename Done>
bool spin_until(Done done) {
  if (done()) return true;
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      cpu_relax();
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return done();
  }
}

}  // namespace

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
  job_ = &fn;
  job_size_ = n;
  slice_ = slice;
  pending_.store(static_cast<std::uint32_t>(workers));
  // Publishes the job. A worker that found no job counts itself sleeping
  // before its last look at the generation, so either it sees this job or
  // the notification below reaches it.
  generation_.fetch_add(1);
  if (sleeping_workers_.load() != 0) {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

  std::exception_ptr own_failure;
  try {
    fn(0, std::min(slice, n));
  } catch (...) {
    own_failure = std::current_exception();
  }

  // Workers may still be inside fn, which can live on the caller's stack:
  // wait for all of them before leaving, also when the caller's slice threw.
  wait_for_workers();
  job_ = nullptr;
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    failure = own_failure ? own_failure : failure_;
    failure_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

void ThreadPool::wait_for_workers() {
  if (spin_until([this] { return pending_.load(std::memory_order_acquire) == 0; })) return;
  std::unique_lock lock(mutex_);
  caller_sleeping_ = true;
  done_.wait(lock, [this] { return pending_.load() == 0; });
  caller_sleeping_ = false;
}

std::uint64_t ThreadPool::wait_for_job(std::uint64_t seen) {
  const auto ready = [this, seen] { return stop_.load() || generation_.load() != seen; };
  if (!spin_until(ready)) {
    std::unique_lock lock(mutex_);
    ++sleeping_workers_;
    wake_.wait(lock, ready);
    --sleeping_workers_;
  }
  return generation_.load(std::memory_order_acquire);
}

void ThreadPool::worker_loop(unsigned index) {
  std::uint64_t seen = 0;
  for (;;) {
    seen = wait_for_job(seen);
    // A stop request wins over a job that is visible at the same time.
    if (stop_.load()) return;
    const std::function<void(std::size_t, std::size_t)>* job = job_;
    const std::size_t n = job_size_, slice = slice_;
    const std::size_t begin = index * slice;
    if (begin < n) {
      try {
        (*job)(begin, std::min(begin + slice, n));
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
    }
    // The last worker out wakes the caller if it stopped spinning; the
    // caller marks itself sleeping before its last look at the count.
    if (pending_.fetch_sub(1) == 1 && caller_sleeping_.load()) {
      { std::lock_guard lock(mutex_); }
      done_.notify_one();
    }
  }
}

}  // namespace nerrin
