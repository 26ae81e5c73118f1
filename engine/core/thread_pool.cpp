#include "engine/core/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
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

// ThreadPool::counts(), updated once per job by its caller and once per
// blocking wait, never in a spin.
std::atomic<std::uint64_t> jobs_run{0};
std::atomic<std::int64_t> held_up_ns{0};
std::atomic<std::uint64_t> blocked_waits{0};

// Kept per thread: whether this thread shares its CPU with another busy one.
thread_local SpinPolicy spin_policy;
thread_local const SchedulingCounts scheduling_counts;

// The CPUs this thread may use, in order, when there are exactly `threads`
// of them; otherwise none.
std::vector<int> one_cpu_each(unsigned threads) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) != static_cast<int>(threads))
    return {};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  return cpus;
}

// Keeps the calling thread on `cpu`. A refusal (a mask changed meanwhile)
// leaves it where the scheduler puts it, which is only slower.
void keep_on(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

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

// A piece still not published this long after the caller ran out of pieces
// is taken for one whose thread lost its core, and computed again: twice
// what the caller's own pieces took on average, never less than
// kLeastStale, which is far below a scheduler's time slice and far above a
// cache miss or two.
constexpr int kStaleTimesAPiece = 2;
constexpr auto kLeastStale = std::chrono::microseconds(20);
// How often a caller waiting for pieces looks for one to compute again,
// also while it blocks.
constexpr auto kRedoCheckEvery = std::chrono::microseconds(50);

// The scratch one thread computes its pieces into, kept and only grown.
float* piece_scratch(std::size_t floats) {
  thread_local std::vector<float> scratch;
  if (scratch.size() < floats) scratch.resize(floats);
  return scratch.data();
}

// The size of the next piece of a run: whole steps while two are left,
// then halves of what is left, so that the thread taking a run's last piece
// ends soon after the others. It depends only on where the piece starts, so
// the pieces are the same whoever takes them.
std::size_t run_piece(std::size_t at, std::size_t end, std::size_t step) {
  return std::min(step, std::max<std::size_t>(1, (end - at + 1) / 2));
}

}  // namespace

// One parallel_pieces job, shared by the threads that compute its pieces. A
// thread that resumes after the job ended finds its piece published by
// another and only drops its reference.
struct ThreadPool::PieceJob {
  ThreadPool* pool = nullptr;
  std::shared_ptr<const Pieces> work;
  std::size_t n = 0, grain = 0, grains = 0, step = 0;
  unsigned threads = 0;
  // Per thread, the run it starts with and where that run began.
  std::unique_ptr<Run[]> runs;
  std::unique_ptr<std::size_t[]> run_begin;
  // Per grain, for the first grain of each piece: whether a computation of
  // the piece has been published (or is being). A claimed piece is one
  // below its run's next.
  std::unique_ptr<std::atomic<std::uint8_t>[]> published;
  alignas(64) std::atomic<std::size_t> published_grains{0};
  // Computations running now, and whether parallel_pieces returned; a
  // computation that starts after that does nothing (see LatePieces).
  alignas(64) mutable std::atomic<int> computing{0};
  std::atomic<bool> over{false};
  std::mutex failure_mutex;
  std::exception_ptr failure;

  void fail_with(std::exception_ptr e) {
    std::lock_guard lock(failure_mutex);
    if (!failure) failure = std::move(e);
  }
  // Computes grains [first, last) and publishes them unless another
  // computation of the piece got there first; true if this one did.
  bool compute(std::size_t first, std::size_t last, float* scratch) {
    const std::size_t begin = first * grain, end = std::min(n, last * grain);
    // Counted before `over` is read, and `over` set before the count is
    // read (both sequentially consistent): either this computation sees the
    // job over, or whoever waits for late ones sees it running. Once the
    // job is over every piece is published, so skipping publishes nothing.
    computing.fetch_add(1, std::memory_order_seq_cst);
    if (over.load(std::memory_order_seq_cst)) {
      computing.fetch_sub(1, std::memory_order_release);
      return false;
    }
    try {
      work->compute(begin, end, scratch);
    } catch (...) {
      fail_with(std::current_exception());
    }
    computing.fetch_sub(1, std::memory_order_release);
    std::uint8_t none = 0;
    if (!published[first].compare_exchange_strong(none, 1, std::memory_order_acq_rel)) return false;
    try {
      work->publish(begin, end, scratch);
    } catch (...) {
      fail_with(std::current_exception());
    }
    return true;
  }
  void count_published(std::size_t count) {
    if (count != 0 && published_grains.fetch_add(count, std::memory_order_acq_rel) + count == grains &&
        pool->caller_sleeping_.load()) {
      { std::lock_guard lock(pool->mutex_); }
      pool->finished_.notify_one();
    }
  }
  bool all_published() const { return published_grains.load(std::memory_order_acquire) == grains; }
};

ThreadPool::ThreadPool(unsigned threads, bool redo) : redo_(redo) {
  if (threads == 0) threads = available_cpu_count();
  if (threads < 2) return;
  workers_.reserve(threads - 1);
  runs_ = std::make_unique<Run[]>(threads);
  worker_cpus_ = one_cpu_each(threads);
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
  run(n, &fn, slice, (n + slice - 1) / slice, Deal::Slices);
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
  run(n, &fn, chunk, chunks, Deal::Shared);
}

void ThreadPool::parallel_runs(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn,
                               std::size_t chunk, std::size_t grain) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  chunk = std::max(grain, (chunk + grain - 1) / grain * grain);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  if (workers_.empty() || chunks == 1) {
    for (std::size_t i = 0; i < chunks; ++i) fn(i * chunk, std::min(n, (i + 1) * chunk));
    return;
  }
  // The job counts grains; run t holds the grains of chunks
  // [t * chunks / threads, (t + 1) * chunks / threads).
  const std::size_t grains = (n + grain - 1) / grain, step = chunk / grain, threads = size();
  for (std::size_t t = 0; t < threads; ++t) {
    runs_[t].next.store(std::min(grains, t * chunks / threads * step), std::memory_order_relaxed);
    runs_[t].end = std::min(grains, (t + 1) * chunks / threads * step);
  }
  run_step_ = step;
  run(n, &fn, grain, grains, Deal::Runs);
}

bool ThreadPool::LatePieces::running() const {
  return job_ != nullptr && job_->computing.load(std::memory_order_seq_cst) != 0;
}

void ThreadPool::LatePieces::wait() const {
  // A thread still inside a piece lost its core for a while: spinning would
  // only keep it off a CPU longer.
  for (int round = 0; running(); ++round) {
    if (round < 16) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

ThreadPool::LatePieces ThreadPool::parallel_pieces(std::size_t n, std::shared_ptr<const Pieces> pieces,
                                                   std::size_t chunk, std::size_t grain) {
  if (n == 0) return {};
  grain = std::max<std::size_t>(grain, 1);
  chunk = std::max(grain, (chunk + grain - 1) / grain * grain);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  if (workers_.empty() || chunks == 1) {
    float* scratch = piece_scratch(pieces->scratch_size());
    for (std::size_t i = 0; i < chunks; ++i) {
      const std::size_t b = i * chunk, e = std::min(n, (i + 1) * chunk);
      pieces->compute(b, e, scratch);
      pieces->publish(b, e, scratch);
    }
    return {};
  }
  auto job = std::make_shared<PieceJob>();
  job->pool = this;
  job->work = std::move(pieces);
  job->n = n;
  job->grain = grain;
  job->grains = (n + grain - 1) / grain;
  job->step = chunk / grain;
  job->threads = size();
  job->runs = std::make_unique<Run[]>(job->threads);
  job->run_begin = std::make_unique<std::size_t[]>(job->threads);
  job->published = std::make_unique<std::atomic<std::uint8_t>[]>(job->grains);
  // Runs as parallel_runs deals them.
  for (std::size_t t = 0; t < job->threads; ++t) {
    job->run_begin[t] = std::min(job->grains, t * chunks / job->threads * job->step);
    job->runs[t].next.store(job->run_begin[t], std::memory_order_relaxed);
    job->runs[t].end = std::min(job->grains, (t + 1) * chunks / job->threads * job->step);
  }
  piece_job_ = job;
  run(n, nullptr, grain, (n + grain - 1) / grain, Deal::Pieces);
  return LatePieces(std::move(job));
}

std::size_t ThreadPool::take_pieces(PieceJob& job, unsigned self) {
  float* scratch = piece_scratch(job.work->scratch_size());
  std::size_t published = 0, taken = 0;
  for (unsigned k = 0; k < job.threads; ++k) {
    Run& run = job.runs[(self + k) % job.threads];
    std::size_t at = run.next.load(std::memory_order_relaxed);
    while (at < run.end) {
      const std::size_t take = run_piece(at, run.end, job.step);
      if (!run.next.compare_exchange_weak(at, at + take, std::memory_order_relaxed)) continue;
      ++taken;
      if (job.compute(at, at + take, scratch)) published += take;
      at = run.next.load(std::memory_order_relaxed);
    }
  }
  // Counted once, when nothing is left to take (see take_runs).
  job.count_published(published);
  return taken;
}

void ThreadPool::wait_for_pieces(PieceJob& job, std::chrono::steady_clock::time_point stale_at) {
  const auto all_published = [&job] { return job.all_published(); };
  // Computes again every claimed piece not yet published. Every piece was
  // claimed before the caller ran out of pieces to take.
  const auto redo_unpublished = [&job] {
    std::size_t published = 0;
    for (unsigned t = 0; t < job.threads && !job.all_published(); ++t) {
      const Run& run = job.runs[t];
      const std::size_t claimed = std::min(run.end, run.next.load(std::memory_order_relaxed));
      for (std::size_t at = job.run_begin[t]; at < claimed; at += run_piece(at, run.end, job.step)) {
        if (job.published[at].load(std::memory_order_acquire) != 0) continue;
        const std::size_t last = at + run_piece(at, run.end, job.step);
        if (job.compute(at, last, piece_scratch(job.work->scratch_size()))) published += last - at;
      }
    }
    job.count_published(published);
  };
  if (all_published()) return;
  const auto start = std::chrono::steady_clock::now();
  const bool may_spin = spin_policy.may_spin(start, [] { return scheduling_counts.read(); });
  const auto spin_until = start + kSpinTime;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (redo_ && now >= stale_at) {
      redo_unpublished();
      stale_at = now + kRedoCheckEvery;
    }
    if (all_published()) return;
    if (may_spin && now < spin_until) {
      for (int i = 0; i < 64 && !all_published(); ++i) cpu_relax();
      continue;
    }
    blocked_waits.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    caller_sleeping_ = true;
    if (redo_) finished_.wait_until(lock, stale_at, all_published);
    else finished_.wait(lock, all_published);
    caller_sleeping_ = false;
  }
}

void ThreadPool::run(std::size_t n, const std::function<void(std::size_t, std::size_t)>* fn, std::size_t chunk,
                     std::size_t chunks, Deal deal) {
  // Nobody is inside the closed previous job, so the record is ours.
  job_ = fn;
  job_size_ = n;
  chunk_ = chunk;
  chunks_ = chunks;
  deal_ = deal;
  next_.store(deal == Deal::Shared ? 0 : 1, std::memory_order_relaxed);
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

  std::shared_ptr<PieceJob> pieces = deal == Deal::Pieces ? piece_job_ : nullptr;
  const auto posted = std::chrono::steady_clock::now();
  std::size_t own_pieces = 0;
  if (deal == Deal::Shared) take_chunks();
  else if (deal == Deal::Runs) take_runs(0);
  else if (deal == Deal::Pieces) own_pieces = take_pieces(*pieces, 0);
  else run_chunk(0);

  // Chunks may still run on workers, and fn can live on the caller's stack:
  // wait for every chunk, then close the job and wait for the workers
  // still inside it (they find nothing left and leave at once). Pieces are
  // waited for until published; a thread still computing one holds its own
  // reference to the job and is not waited for.
  const auto own_share_done = std::chrono::steady_clock::now();
  if (pieces == nullptr) {
    wait_for_chunks();
  } else {
    const auto per_piece = (own_share_done - posted) / std::max<std::size_t>(own_pieces, 1);
    auto stale_at = own_share_done + std::max<std::chrono::steady_clock::duration>(kLeastStale, kStaleTimesAPiece * per_piece);
#if TOLVANE_TESTING
    if (redo_at_once_for_testing.load()) stale_at = own_share_done;
#endif
    wait_for_pieces(*pieces, stale_at);
  }
  held_up_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                             own_share_done).count(),
                       std::memory_order_relaxed);
  jobs_run.fetch_add(1, std::memory_order_relaxed);
  state_.fetch_or(kClosed, std::memory_order_seq_cst);
  while ((state_.load(std::memory_order_acquire) & (kClosed - 1)) != 0) cpu_relax();
  job_ = nullptr;
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    failure = failure_;
    failure_ = nullptr;
  }
  if (pieces != nullptr) {
    pieces->over.store(true, std::memory_order_seq_cst);
    piece_job_ = nullptr;
    std::lock_guard lock(pieces->failure_mutex);
    if (!failure) failure = pieces->failure;
  }
  if (failure) std::rethrow_exception(failure);
}

void ThreadPool::run_chunk(std::size_t i) { run_range(i, i + 1, true); }

void ThreadPool::run_range(std::size_t first, std::size_t last, bool count) {
  try {
    (*job_)(first * chunk_, std::min(job_size_, last * chunk_));
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::current_exception();
  }
  if (count) count_done(last - first);
}

void ThreadPool::count_done(std::size_t chunks) {
  // The thread finishing the last chunk wakes the caller if it stopped
  // spinning; the caller marks itself sleeping before its last look.
  if (chunks != 0 && done_chunks_.fetch_add(chunks) + chunks == chunks_ && caller_sleeping_.load()) {
    { std::lock_guard lock(mutex_); }
    finished_.notify_one();
  }
}

void ThreadPool::take_chunks() {
  for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed); i < chunks_;
       i = next_.fetch_add(1, std::memory_order_relaxed))
    run_chunk(i);
}

void ThreadPool::take_runs(unsigned self) {
  const unsigned threads = size();
  std::size_t done = 0;
  for (unsigned k = 0; k < threads; ++k) {
    Run& run = runs_[(self + k) % threads];
    std::size_t at = run.next.load(std::memory_order_relaxed);
    while (at < run.end) {
      // Whole steps while two are left, then halves of what is left: the
      // thread that takes a run's last piece ends soon after the others.
      // A piece's size depends only on where it starts, so the pieces are
      // the same whoever takes them.
      const std::size_t take = run_piece(at, run.end, run_step_);
      if (run.next.compare_exchange_weak(at, at + take, std::memory_order_relaxed)) {
        run_range(at, at + take, false);
        done += take;
        at = run.next.load(std::memory_order_relaxed);
      }
    }
  }
  // Counted once, when nothing is left to take: a counter on a line that
  // every thread writes costs a transfer between cores per update.
  count_done(done);
}

void ThreadPool::wait_for_chunks() {
  const auto all_done = [this] { return done_chunks_.load() == chunks_; };
  if (spin_until(all_done)) return;
  blocked_waits.fetch_add(1, std::memory_order_relaxed);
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
    blocked_waits.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    ++sleeping_workers_;
    wake_.wait(lock, ready);
    --sleeping_workers_;
  }
  return state_.load(std::memory_order_acquire) & ~(kGeneration - 1);
}

ThreadPool::Counts ThreadPool::counts() {
  return {jobs_run.load(std::memory_order_relaxed), std::chrono::nanoseconds(held_up_ns.load(std::memory_order_relaxed)),
          blocked_waits.load(std::memory_order_relaxed)};
}

void ThreadPool::park_idle_workers() {
  parked_after_.store(state_.load(std::memory_order_relaxed) & ~(kGeneration - 1), std::memory_order_relaxed);
}

void ThreadPool::worker_loop(unsigned index) {
  if (!worker_cpus_.empty()) keep_on(worker_cpus_[index]);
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
    if (deal_ == Deal::Pieces) {
      // Out of the job at once: the pieces are taken through a reference of
      // this thread's own, which outlives the job if this thread stalls.
      const std::shared_ptr<PieceJob> job = piece_job_;
      state_.fetch_sub(1, std::memory_order_acq_rel);
      take_pieces(*job, index);
      continue;
    }
    if (deal_ == Deal::Shared) take_chunks();
    else if (deal_ == Deal::Runs) take_runs(index);
    else if (index < chunks_) run_chunk(index);
    state_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace nerrin
