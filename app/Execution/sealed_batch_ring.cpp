/*
 * Pushes a given number of batches through a list of steps on several threads, using a small set
 * of reused buffers. SealedBatchRing::run builds one Run on its stack, and the calling thread and
 * the helpers all loop in work(): wait until nextTask() picks a step, run it unlocked, then record
 * it as done. The slots, the counters and the first failure are shared under the Run's mutex.
 * Buffers come from a process-wide pool and go back to it when the Run is destroyed, after the
 * helpers are joined.
 */
#include "app/Execution/sealed_batch_ring.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <sched.h>
#include <stdexcept>
#include <thread>

namespace tolvane {

namespace {

// Slot buffers outlive their ring: a fresh buffer costs a page fault and a
// zeroed page per 4 KiB on every artifact, about as much as one more pass
// over the bytes. A buffer held plaintext, so it is wiped before it waits
// here; at most kKeptBytes wait.
class SlotBufferPool {
 public:
  static constexpr std::size_t kKeptBytes = 16u << 20;

  std::unique_ptr<std::uint8_t[]> take(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        // Only an exact match will do, since the caller spans the buffer with the size it asked
        // for.
        if (it->size != size) continue;
        auto bytes = std::move(it->bytes);
        kept_ -= size;
        free_.erase(it);
        return bytes;
      }
    }
    // Left uninitialised: every byte is read into before it is used.
    return std::make_unique_for_overwrite<std::uint8_t[]>(size);
  }

  void give(std::unique_ptr<std::uint8_t[]> bytes, std::size_t size) noexcept {
    ::explicit_bzero(bytes.get(), size);
    std::lock_guard lock(mutex_);
    // Past the cap the buffer is freed with `bytes`. Four buffers of 4 MiB fill the 16 MiB, and a
    // fifth is dropped.
    if (kept_ + size > kKeptBytes) return;
    // If the list cannot grow, only the reuse is lost: the buffer is freed and kept_ still matches
    // what free_ holds. An exception leaving this noexcept function would end the process.
    try {
      free_.push_back({size, std::move(bytes)});
      kept_ += size;
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  struct Kept {
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> bytes;
  };
  std::mutex mutex_;
  std::vector<Kept> free_;
  std::size_t kept_ = 0;
};

SlotBufferPool& slotBuffers() {
  static SlotBufferPool pool;
  return pool;
}

struct Slot {
  std::unique_ptr<std::uint8_t[]> buffer;
  SealedBatchRing::Batch batch;
  bool busy = false;
  std::uint32_t done = 0;     // steps done with the batch, one bit each
  std::uint32_t running = 0;  // steps on it now
};

struct Task {
  Slot* slot = nullptr;
  std::size_t step = 0;
};

class Run {
 public:
  Run(std::uint64_t batches, std::size_t slots, std::size_t slotBytes, const std::vector<SealedBatchRing::Step>& steps)
      : batches_(batches), slotBytes_(slotBytes), steps_(steps), slots_(slots), nextInOrder_(steps.size(), 0) {
    if (slots == 0 || steps.empty() || steps.size() > 32) throw std::invalid_argument("a batch run needs slots and steps");
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // Pointing only backwards rules out cycles and leaves step 0 with nothing to wait for, so a
      // new batch has somewhere to begin.
      if (steps[i].after && *steps[i].after >= i) throw std::invalid_argument("a step can only follow an earlier one");
    }
    // Three steps give 0b111. Shifting a 32-bit value by 32 is undefined, so the full set is
    // spelled out.
    allDone_ = steps.size() == 32 ? ~0u : (1u << steps.size()) - 1;
    for (auto& slot : slots_) {
      slot.buffer = slotBuffers().take(slotBytes);
      slot.batch.storage = std::span(slot.buffer.get(), slotBytes);
    }
  }
  ~Run() {
    for (auto& slot : slots_) slotBuffers().give(std::move(slot.buffer), slotBytes_);
  }

  void work(std::size_t worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::optional<Task> task;
      // nextTask() changes state when it opens a batch, so it runs under the lock and its result
      // is kept, not asked for again. A failure or the last completed batch ends the wait with
      // `task` empty, which makes the worker return; with zero batches that happens at once.
      changed_.wait(lock, [&] { return failure_ || completed_ == batches_ || (task = nextTask()); });
      if (!task) return;
      Slot& slot = *task->slot;
      // Marked before unlocking, or another worker could take the same step of the same batch.
      slot.running |= 1u << task->step;
      lock.unlock();
      try {
        steps_[task->step].run(slot.batch, worker);
      } catch (...) {
        lock.lock();
        if (!failure_) failure_ = std::current_exception();
        changed_.notify_all();
        return;
      }
      lock.lock();
      slot.running &= ~(1u << task->step);
      slot.done |= 1u << task->step;
      // Advancing only once the step has finished keeps it to one batch at a time: until then no
      // other batch's sequence matches.
      if (steps_[task->step].inOrder) ++nextInOrder_[task->step];
      if (slot.done == allDone_) {
        slot.busy = false;
        ++completed_;
      }
      changed_.notify_all();
    }
  }

  void rethrowFailure() {
    // Reads failure_ without the lock, so the helpers must be joined first.
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  bool ready(const Slot& slot, std::size_t step) const {
    const std::uint32_t bit = 1u << step;
    const auto& after = steps_[step].after;
    return ((slot.done | slot.running) & bit) == 0 && (!after || (slot.done & (1u << *after)) != 0);
  }

  // The digest-like steps first, then the oldest batch's first ready step,
  // then a new batch in a free slot.
  std::optional<Task> nextTask() {
    for (std::size_t step = 0; step < steps_.size(); ++step) {
      if (!steps_[step].inOrder) continue;
      for (auto& slot : slots_) {
        if (slot.busy && slot.batch.sequence == nextInOrder_[step] && ready(slot, step)) return Task{&slot, step};
      }
    }
    Slot* free = nullptr;
    std::optional<Task> best;
    for (auto& slot : slots_) {
      if (!slot.busy) {
        free = free ? free : &slot;
        continue;
      }
      if (best && best->slot->batch.sequence < slot.batch.sequence) continue;
      for (std::size_t step = 0; step < steps_.size(); ++step) {
        if (!steps_[step].inOrder && ready(slot, step)) {
          best = Task{&slot, step};
          break;
        }
      }
    }
    if (best || !free || started_ == batches_) return best;
    free->busy = true;
    free->done = free->running = 0;
    free->batch.size = 0;
    free->batch.sequence = started_++;
    // started_ has already moved on: of 3 batches, the third gets sequence 2 and finds started_ at
    // 3.
    free->batch.last = started_ == batches_;
    for (std::size_t step = 0; step < steps_.size(); ++step) {
      // If an in-order step must still wait its turn, the batch keeps its slot and the first loop
      // above finds it later.
      if (ready(*free, step) && (!steps_[step].inOrder || nextInOrder_[step] == free->batch.sequence))
        return Task{free, step};
    }
    return std::nullopt;
  }

  const std::uint64_t batches_;
  const std::size_t slotBytes_;
  const std::vector<SealedBatchRing::Step>& steps_;
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> nextInOrder_;
  std::uint32_t allDone_ = 0;
  std::uint64_t started_ = 0;
  std::uint64_t completed_ = 0;
  std::exception_ptr failure_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace

std::size_t SealedBatchRing::workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 2;
  return std::clamp<std::size_t>(static_cast<std::size_t>(CPU_COUNT(&set)), 1, kMaxWorkers);
}

void SealedBatchRing::run(std::uint64_t batches, std::size_t slots, std::size_t slotBytes,
                          const std::vector<Step>& steps) {
  Run run(batches, slots, slotBytes, steps);
  std::vector<std::jthread> helpers;
  const std::size_t count = workers();
  try {
    // Index 0 belongs to the calling thread, so helpers count from 1.
    for (std::size_t i = 1; i < count; ++i) helpers.emplace_back([&run, i] { run.work(i); });
  } catch (const std::system_error&) {
    // Fewer helpers only make the run slower.
  }
  run.work(0);
  // Joins the helpers, so failure_ is final and nothing uses `run` any more.
  helpers.clear();
  run.rethrowFailure();
}

}  // namespace tolvane

