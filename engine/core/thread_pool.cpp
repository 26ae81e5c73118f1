#include "engine/core/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "engine/core/cpu_count.h"
#include "engine/core/error.h"
#include "engine/core/spin_policy.h"

namespace nerrin {
namespace {

// How long a waiting thread spins before it blocks: long enough to cover the
// gap between the products of one decode step, short enough that an idle
// pool costs nothing measurable.
constexpr auto kSpinTime = std::chrono::microseconds(200);
// The calling thread's involuntary context switches, and its run delay from
// /proc/thread-self/schedstat (its second number, in nanoseconds) where the
// kernel keeps one. Where the system cannot count switches per thread, none
// is seen and waiting threads always spin.
class SchedulingCounts {
 public:
  SchedulingCounts() : fd_(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~SchedulingCounts() {
    if (fd_ >= 0) ::close(fd_);
  }
  SchedulingCounts(const SchedulingCounts&) = delete;
  SchedulingCounts& operator=(const SchedulingCounts&) = delete;

  SpinPolicy::Sample read() const {
    SpinPolicy::Sample sample;
#ifdef RUSAGE_THREAD
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) sample.preemptions = usage.ru_nivcsw;
#endif
    if (fd_ < 0) return sample;
    char text[96];
    const ssize_t got = ::pread(fd_, text, sizeof text - 1, 0);
    if (got <= 0) return sample;
    text[got] = '\0';
    unsigned long long running = 0, waiting = 0;
    if (std::sscanf(text, "%llu %llu", &running, &waiting) == 2)
      sample.waited = std::chrono::nanoseconds(static_cast<long long>(waiting));
    return sample;
  }

 private:
  int fd_;
};

// Kept per thread: whether this thread shares its CPU with another busy one.
thread_local SpinPolicy spin_policy;
thread_local const SchedulingCounts scheduling_counts;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() holds or the spin time is over (not at all while the
// thread is being preempted); true if done() held.
template <typename Done>
bool spin_until(Done done) {
  if (done()) return true;
  const auto start = std::chrono::steady_clock::now();
  if (!spin_policy.may_spin(start, [] { return scheduling_counts.read(); })) return done();
  const auto deadline = start + kSpinTime;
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
  const std::size_t parts = grain == 0 ? 0 : std::min((n + grain - 1) / grain, workers + 1);
  if (workers == 0 || parts <= 1) {
    fn(0, n);
    return;
  }
  const std::size_t slice = (n + parts - 1) / parts;
  run(n, fn, slice, (n + slice - 1) / slice, false);
}

void ThreadPool::parallel_chunks(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn,
                                 std::size_t chunk) {
  if (n == 0) return;
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  if (workers_.empty() || chunks == 1) {
    for (std::size_t i = 0; i < chunks; ++i) fn(i * chunk, std::min(n, (i + 1) * chunk));
    return;
  }
  run(n, fn, chunk, chunks, true);
}

void ThreadPool::run(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn, std::size_t chunk,
                     std::size_t chunks, bool shared) {
  // Nobody is inside the closed previous job, so the record is ours.
  job_ = &fn;
  job_size_ = n;
  chunk_ = chunk;
  chunks_ = chunks;
  shared_ = shared;
  next_.store(shared ? 0 : 1, std::memory_order_relaxed);
  done_chunks_.store(0, std::memory_order_relaxed);
  const std::uint64_t generation = (state_.load(std::memory_order_relaxed) & ~(kGeneration - 1)) + kGeneration;
  // Opens the job. A worker that found no job counts itself sleeping before
  // its last look at the state, so either it sees this job or the
  // notification below reaches it.
  state_.store(generation, std::memory_order_seq_cst);
  if (sleeping_workers_.load() != 0) {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
  }

  if (shared) take_chunks();
  else run_chunk(0);

  // Chunks may still run on workers, and fn can live on the caller's stack:
  // wait for every chunk, then close the job and wait for the workers
  // still inside it (they find nothing left and leave at once).
  wait_for_chunks();
  state_.fetch_or(kClosed, std::memory_order_seq_cst);
  while ((state_.load(std::memory_order_acquire) & (kClosed - 1)) != 0) cpu_relax();
  job_ = nullptr;
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    failure = failure_;
    failure_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

void ThreadPool::run_chunk(std::size_t i) {
  try {
    (*job_)(i * chunk_, std::min(job_size_, (i + 1) * chunk_));
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
  }
  // The thread finishing the last chunk wakes the caller if it stopped
  // spinning; the caller marks itself sleeping before its last look.
  if (done_chunks_.fetch_add(1) + 1 == chunks_ && caller_sleeping_.load()) {
    { std::lock_guard lock(mutex_); }
    finished_.notify_one();
  }
}

void ThreadPool::take_chunks() {
  for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < chunks_;
       i = next_.fetch_add(1, std::memory_order_relaxed))
    run_chunk(i);
}

void ThreadPool::wait_for_chunks() {
  const auto all_done = [this] { return done_chunks_.load() == chunks_; };
  if (spin_until(all_done)) return;
  std::unique_lock lock(mutex_);
  caller_sleeping_ = true;
  finished_.wait(lock, all_done);
  caller_sleeping_ = false;
}

std::uint64_t ThreadPool::wait_for_job(std::uint64_t seen) {
  const auto ready = [this, seen] {
    return stop_.load() || (state_.load() & ~(kGeneration - 1)) != seen;
  };
  // A park request made after the job last seen ends the spin early.
  const auto ready_or_parked = [this, seen, &ready] {
    return ready() || parked_after_.load(std::memory_order_relaxed) == seen;
  };
  if (!spin_until(ready_or_parked) || !ready()) {
    std::unique_lock lock(mutex_);
    ++sleeping_workers_;
    wake_.wait(lock, ready);
    --sleeping_workers_;
  }
  return state_.load(std::memory_order_acquire) & ~(kGeneration - 1);
}

void ThreadPool::park_idle_workers() {
  parked_after_.store(state_.load(std::memory_order_relaxed) & ~(kGeneration - 1), std::memory_order_relaxed);
}

void ThreadPool::worker_loop(unsigned index) {
  std::uint64_t seen = 0;
  for (;;) {
    seen = wait_for_job(seen);
    // A stop request wins over a job that is visible at the same time.
    if (stop_.load()) return;
    // Enters the job only while it is open and still the one seen; a job
    // closed before this worker got here is left alone.
    std::uint64_t state = state_.load(std::memory_order_acquire);
    bool entered = false;
    while ((state & ~(kGeneration - 1)) == seen && (state & kClosed) == 0) {
      if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel)) {
        entered = true;
        break;
      }
    }
    if (!entered) continue;
    if (shared_) take_chunks();
    else if (index < chunks_) run_chunk(index);
    state_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace nerrin
