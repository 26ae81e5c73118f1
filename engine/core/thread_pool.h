#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nerrin {

// Splits an index range over a fixed set of threads; the calling thread
// takes part. One job at a time.
//
// Ways to split: parallel_for hands slice i to thread i (the caller does
// the first); parallel_chunks cuts the range into fixed chunks that threads
// take from a shared counter, so a thread that lost its core to another
// process holds up at most the chunk it took, and a worker that is not
// running yet is not waited for at all. The chunk boundaries depend only on
// n and the chunk size, never on which thread ran what. parallel_runs deals
// the same kind of chunks in one contiguous run per thread (for products
// that stream their rows from memory). parallel_pieces deals the pieces of
// parallel_runs, but a piece held up on a thread that lost its core is
// computed again by the caller, so not even that piece waits for it.
//
// Decode posts thousands of short jobs a second, so waiting threads (idle
// workers, and the caller waiting for the last chunk) first spin for a short
// while and only then block on a condition variable.
//
// A pool with one thread for each CPU the process may use keeps each worker
// on a CPU of its own (worker i on the i-th; the caller stays free and
// finds the one left). Left to the scheduler, threads that wait and wake
// thousands of times a second beside another program's busy work end up
// two on one CPU while another CPU runs only the other program, and the job
// waits for the pair. With fewer threads than CPUs nothing is pinned, so
// that a thread can still move to a CPU nobody uses.
class ThreadPool {
  // One parallel_pieces job, shared by the threads computing its pieces.
  struct PieceJob;

 public:
  // 0 means every CPU the process may use (affinity and cgroup quota).
  // With `redo`, the caller of parallel_pieces computes again a piece that
  // another thread has held for far longer than a piece takes (see Pieces):
  // only for owners whose pieces read nothing that ends before the pool.
  explicit ThreadPool(unsigned threads, bool redo = false);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Calls fn on disjoint contiguous slices covering [0, n) and returns when
  // all calls have returned. The first exception thrown by any slice is
  // rethrown here, after every slice has finished.
  void parallel_for(std::size_t n, const std::function<void(std::size_t begin, std::size_t end)>& fn, std::size_t grain);

  // Calls fn(i * chunk, min((i + 1) * chunk, n)) once for every chunk i,
  // on whichever thread takes it first; returns when all calls have returned.
  // Exceptions as in parallel_for. chunk 0 counts as 1.
  void parallel_chunks(std::size_t n, const std::function<void(std::size_t begin, std::size_t end)>& fn,
                       std::size_t chunk);

  // Chunks of `chunk` rows (rounded up to whole grains) dealt out in runs:
  // thread i first takes the chunks of the i-th contiguous run in order,
  // then whatever is left of the others' runs. A thread thus walks one
  // stretch of memory, so what it prefetched at the end of one chunk is what
  // it reads next, while a thread that lost its core still holds up at most
  // the piece it took. A run's last chunk goes in ever smaller pieces
  // (halves of what is left, down to one grain), so that the threads finish
  // together. Every
  // boundary is a multiple of `grain` (or n) and depends only on n, chunk,
  // grain and the pool's size.
  void parallel_runs(std::size_t n, const std::function<void(std::size_t begin, std::size_t end)>& fn,
                     std::size_t chunk, std::size_t grain);

  // A job whose pieces may be computed more than once, by several threads
  // at a time: a thread that loses its core while computing one holds up
  // nobody, since the caller computes that piece again and whichever
  // computation ends first is the one published.
  class Pieces {
   public:
    virtual ~Pieces() = default;
    // Floats of the scratch that compute writes, laid out as it likes.
    virtual std::size_t scratch_size() const = 0;
    // Computes rows [begin, end) into the scratch and writes nothing else.
    // It may still run after parallel_pieces returned, so it reads only what
    // the object owns, what outlives the pool, or what the owner leaves
    // unchanged until the job's LatePieces are done; the same piece must
    // give the same values on every thread.
    virtual void compute(std::size_t begin, std::size_t end, float* scratch) const = 0;
    // Moves the first finished computation of a piece to its place: once per
    // piece, before parallel_pieces returns, on any of its threads.
    virtual void publish(std::size_t begin, std::size_t end, const float* scratch) const = 0;
  };

  // What may still be computing a parallel_pieces job's pieces after it
  // returned: a thread that lost its core inside a piece goes on with it
  // when it runs again (and publishes nothing), and so still reads what the
  // piece reads. An owner whose pieces read memory that it later changes or
  // frees waits here before it does; no computation of the job starts
  // after parallel_pieces returned.
  class LatePieces {
   public:
    LatePieces() = default;
    // Whether a computation of one of the job's pieces is still running.
    bool running() const;
    // Returns once none is.
    void wait() const;

   private:
    friend class ThreadPool;
    explicit LatePieces(std::shared_ptr<const PieceJob> job) : job_(std::move(job)) {}
    std::shared_ptr<const PieceJob> job_;
  };

  // The pieces of parallel_runs (the same boundaries), each computed into a
  // thread's scratch and published once. Exceptions as in parallel_for.
  LatePieces parallel_pieces(std::size_t n, std::shared_ptr<const Pieces> pieces, std::size_t chunk,
                             std::size_t grain);

  // Whether parallel_pieces redoes pieces held up on other threads.
  bool redoes_pieces() const { return redo_; }

  // Threads taking part in a job, the caller included.
  unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

  // Idle workers block now instead of spinning until the next job: for a
  // caller whose next job waits on other threads that need these CPUs
  // first (the rows of a batched decode pass). Called between jobs; the next
  // job wakes them as usual.
  void park_idle_workers();

  // The CPU no worker keeps, where the caller runs best (none when the
  // workers are not pinned): a thread that posts jobs, or wakes often
  // beside them, there keeps off the workers' CPUs.
  std::vector<int> caller_cpus() const {
    return worker_cpus_.empty() ? std::vector<int>{} : std::vector<int>{worker_cpus_.front()};
  }

  // What every pool of the process spent so far, for benchmarks beside
  // other programs: jobs split over threads; the time their callers waited,
  // after running out of pieces to take, for the last piece (the time the
  // slowest thread added to the job over the others, which a thread that
  // loses its core while holding a piece makes long); and waits (of workers
  // for a job, of callers for its last piece) that blocked instead of
  // spinning to the end.
  struct Counts {
    std::uint64_t jobs = 0;
    std::chrono::nanoseconds held_up{0};
    std::uint64_t blocked_waits = 0;
  };
  static Counts counts();

#if TOLVANE_TESTING
  // Makes the start of the worker with this index fail (0: none).
  static inline unsigned fail_worker_start_for_testing = 0;
  // The caller of parallel_pieces redoes every piece held by another thread
  // at once instead of after a while.
  static inline std::atomic<bool> redo_at_once_for_testing{false};
#endif

 private:
  // How a job's chunks reach the threads.
  enum class Deal { Slices, Shared, Runs, Pieces };
  void run(std::size_t n, const std::function<void(std::size_t, std::size_t)>* fn, std::size_t chunk,
           std::size_t chunks, Deal deal);
  void worker_loop(unsigned index);
  std::uint64_t wait_for_job(std::uint64_t seen);
  void run_chunk(std::size_t i);
  // Runs chunks [first, last) as one call; with `count`, counts them done.
  void run_range(std::size_t first, std::size_t last, bool count);
  void count_done(std::size_t chunks);
  void take_chunks();
  void take_runs(unsigned self);
  // Returns the number of pieces this thread took.
  static std::size_t take_pieces(PieceJob& job, unsigned self);
  void wait_for_pieces(PieceJob& job, std::chrono::steady_clock::time_point stale_at);
  void wait_for_chunks();
  void stop_and_join();

  std::vector<std::thread> workers_;
  // worker_cpus_[i]: the CPU worker i keeps; empty when none is kept.
  std::vector<int> worker_cpus_;
  // The mutex and the condition variables serve only threads that stopped
  // spinning; the job record is published through the generation counter.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  // Written by the caller while the job is closed and nobody is inside it,
  // read by workers that entered it.
  const std::function<void(std::size_t, std::size_t)>* job_ = nullptr;
  std::size_t job_size_ = 0;
  std::size_t chunk_ = 0;
  std::size_t chunks_ = 0;
  Deal deal_ = Deal::Slices;
  // Per thread, under Deal::Runs (where chunk_ is the grain): the next
  // grain of its run and the run's end. Each on a line of its own, since the owner takes from it at once.
  struct alignas(64) Run {
    std::atomic<std::size_t> next{0};
    std::size_t end = 0;
  };
  std::unique_ptr<Run[]> runs_;
  std::size_t run_step_ = 0;  // chunks (of chunk_ rows) in a whole step of a run
  // Under Deal::Pieces: the job, shared with every thread still computing
  // one of its pieces (which may outlast the job).
  std::shared_ptr<PieceJob> piece_job_;
  bool redo_ = false;
  // The job's generation (high 32 bits), a closed flag and the number of
  // workers inside the job. A worker enters only an open job; the caller
  // closes it once every chunk is done and then waits only for the workers
  // inside, never for one that has not started.
  std::atomic<std::uint64_t> state_{kClosed};
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> done_chunks_{0};
  std::atomic<bool> stop_{false};
  static constexpr std::uint64_t kClosed = 1ull << 31;
  static constexpr std::uint64_t kGeneration = 1ull << 32;
  std::atomic<std::uint32_t> sleeping_workers_{0};
  std::atomic<bool> caller_sleeping_{false};
  // The generation after whose job park_idle_workers asked workers to block.
  std::atomic<std::uint64_t> parked_after_{~0ull};
  std::exception_ptr failure_;  // guarded by mutex_
};

}  // namespace nerrin
