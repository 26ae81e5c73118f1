#include "app/Execution/sealed_batch_ring.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tolvane {

struct SealedBatchRing::State {
  std::mutex mutex;
  std::condition_variable changed;
  // Left uninitialised: every byte is read into before it is used, and
  // zeroing megabytes per artifact would be one more pass over them.
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
  std::vector<Batch> batches;
  std::vector<Stage> stages;
  std::vector<std::uint64_t> consumed;  // per stage
  std::uint64_t claimed = 0;
  std::uint64_t published = 0;
  bool stopping = false;
  std::exception_ptr failure;
  std::vector<std::thread> threads;

  std::uint64_t slowest() const { return *std::min_element(consumed.begin(), consumed.end()); }

  void rethrowFailure() {
    if (failure) std::rethrow_exception(failure);
  }

  // Batches the stage may take: what its upstream has finished.
  std::uint64_t available(std::size_t which) const {
    const auto& after = stages[which].after;
    return after ? consumed[*after] : published;
  }

  void consume(std::size_t which) {
    for (std::uint64_t index = 0;; ++index) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stopping || failure || index < available(which); });
        if (stopping || failure) return;
      }
      try {
        stages[which].run(batches[index % batches.size()]);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
        changed.notify_all();
        return;
      }
      std::lock_guard lock(mutex);
      consumed[which] = index + 1;
      changed.notify_all();
    }
  }
};

SealedBatchRing::SealedBatchRing(std::size_t slots, std::size_t slotBytes, std::vector<Stage> stages)
    : state_(std::make_unique<State>()) {
  if (slots == 0 || stages.empty()) throw std::invalid_argument("a batch ring needs slots and stages");
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (stages[i].after && *stages[i].after >= i) throw std::invalid_argument("a stage can only follow an earlier one");
  }
  auto& s = *state_;
  for (std::size_t i = 0; i < slots; ++i) {
    s.buffers.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(slotBytes));
    s.batches.push_back(Batch{std::span(s.buffers.back().get(), slotBytes), 0});
  }
  s.stages = std::move(stages);
  s.consumed.assign(s.stages.size(), 0);
  try {
    for (std::size_t i = 0; i < s.stages.size(); ++i) s.threads.emplace_back([&s, i] { s.consume(i); });
  } catch (...) {
    {
      std::lock_guard lock(s.mutex);
      s.stopping = true;
    }
    s.changed.notify_all();
    for (auto& thread : s.threads) thread.join();
    throw;
  }
}

SealedBatchRing::~SealedBatchRing() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  for (auto& thread : state_->threads) thread.join();
}

SealedBatchRing::Batch& SealedBatchRing::claim() {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.failure || s.claimed - s.slowest() < s.batches.size(); });
  s.rethrowFailure();
  Batch& batch = s.batches[s.claimed % s.batches.size()];
  batch.size = 0;
  batch.last = false;
  batch.sequence = s.claimed++;
  return batch;
}

void SealedBatchRing::publish() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.published == s.claimed) throw std::logic_error("nothing claimed to publish");
    ++s.published;
  }
  s.changed.notify_all();
}

void SealedBatchRing::finish() {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.failure || s.slowest() == s.published; });
  s.rethrowFailure();
}

}  // namespace tolvane
