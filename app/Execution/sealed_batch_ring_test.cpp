#include "app/Execution/sealed_batch_ring.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tolvane {
namespace sealed_batch_ring_test {

using Batch = SealedBatchRing::Batch;

// Every stage sees every batch, in order, even when the producer runs far
// ahead of a slow stage and reuses slots; stages chained after a stage see
// what it made of the batch.
TEST(SealedBatchRingTest, EachStageSeesEveryBatchInOrder) {
  std::vector<std::uint64_t> fast, slow;
  {
    SealedBatchRing ring(3, 8,
                         {{[&](Batch& b) {
                             b.storage[1] = static_cast<std::uint8_t>(b.storage[0] + 1);
                             b.size += 1;
                           },
                           {}},
                          {[&](Batch& b) { fast.push_back(b.storage[1] + b.size * 1000); }, 0},
                          {[&](Batch& b) {
                             std::this_thread::yield();
                             slow.push_back(b.storage[1] + b.size * 1000);
                           },
                           0}});
    for (std::uint8_t i = 0; i < 100; ++i) {
      auto& batch = ring.claim();
      batch.storage[0] = i;
      batch.size = i % 7;
      ring.publish();
    }
    ring.finish();
  }
  ASSERT_EQ(fast.size(), 100u);
  for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(fast[i], i + 1 + (i % 7 + 1) * 1000) << i;
  EXPECT_EQ(slow, fast);
}

// A reading-ahead producer holds two slots before publishing the first.
TEST(SealedBatchRingTest, ClaimsAheadOfPublishing) {
  std::vector<int> seen;
  SealedBatchRing ring(2, 1, {{[&](Batch& b) { seen.push_back(b.storage[0]); }, {}}});
  auto& first = ring.claim();
  auto& second = ring.claim();
  first.storage[0] = 1;
  second.storage[0] = 2;
  ring.publish();
  ring.publish();
  ring.finish();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

// A failing stage (a chunk that does not open, a full disk) surfaces on the
// producer's side instead of leaving it waiting for a slot that is never
// released, and the stages after it never see the failed batch.
TEST(SealedBatchRingTest, StageFailureReachesTheProducer) {
  std::atomic<int> written = 0;
  SealedBatchRing ring(2, 1,
                       {{[&](Batch& b) {
                           if (b.storage[0] == 3) throw std::runtime_error("tag mismatch");
                         },
                         {}},
                        {[&](Batch&) { ++written; }, 0}});
  EXPECT_THROW(
      {
        for (std::uint8_t i = 0; i < 50; ++i) {
          ring.claim().storage[0] = i;
          ring.publish();
        }
        ring.finish();
      },
      std::runtime_error);
  EXPECT_LE(written.load(), 3);
}

// Destroying the ring with unconsumed batches (the producer failed) returns.
TEST(SealedBatchRingTest, DestroyingMidStreamStopsTheStages) {
  std::atomic<int> consumed = 0;
  {
    SealedBatchRing ring(4, 1, {{[&](Batch&) { ++consumed; }, {}}});
    ring.claim();
    ring.publish();
    ring.claim();
  }
  EXPECT_LE(consumed.load(), 1);
}

}  // namespace sealed_batch_ring_test
}  // namespace tolvane
