#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tolvane {

// Carries batches of a sealed artifact from one producing thread (reading) to
// stages (the cipher, the digest, writing) that each run on a thread of their
// own and see every batch in order, so the stages overlap instead of adding
// up. A stage sees a batch straight from the producer, or once an earlier
// stage is done with it (writing after the cipher). A stage may rewrite a
// batch for the stages after it only when no other stage takes the batch
// from the same upstream. A slot's buffer is reused only once every stage is
// done with it; buffers are allocated once, up front.
//
// The first stage failure stops the ring and is rethrown by the next claim()
// or finish() on the producer's side. Destroying the ring stops the stages
// (batches not yet consumed are dropped) and waits for them.
class SealedBatchRing {
 public:
  struct Batch {
    std::span<std::uint8_t> storage;  // the slot's whole buffer
    std::size_t size = 0;             // bytes in use; their meaning is the caller's
    bool last = false;                // the producer's last batch
    std::uint64_t sequence = 0;       // 0 for the first batch claimed, then 1, 2...
  };
  struct Stage {
    std::function<void(Batch&)> run;
    // The earlier stage that must be done with a batch first; none: the
    // batch comes straight from the producer.
    std::optional<std::size_t> after;
  };

  SealedBatchRing(std::size_t slots, std::size_t slotBytes, std::vector<Stage> stages);
  ~SealedBatchRing();
  SealedBatchRing(const SealedBatchRing&) = delete;
  SealedBatchRing& operator=(const SealedBatchRing&) = delete;

  // The next slot in ring order, once every stage has released it. Up to
  // `slots` may be claimed ahead of publish() (a producer reading ahead).
  Batch& claim();
  // Hands the oldest claimed, unpublished slot to the stages.
  void publish();
  // Waits until every stage is done with every published batch.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvane
