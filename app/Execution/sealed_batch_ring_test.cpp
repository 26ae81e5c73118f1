#include "app/Execution/sealed_batch_ring.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tolvane {
namespace sealed_batch_ring_test {

using Batch = SealedBatchRing::Batch;

// Every step sees every batch once, after the step it follows and in a slot
// no other batch holds meanwhile; the in-order step sees the batches in
// sequence even though the other steps run them in any order and one of
// them is slow. Run with more batches than slots so that slots are reused.
TEST(SealedBatchRingTest, EachStepSeesEveryBatchAfterItsPredecessorAndTheDigestInOrder) {
  constexpr std::uint64_t kBatches = 200;
  std::mutex mutex;
  std::vector<std::uint64_t> digested, written;
  std::atomic<int> misplaced = 0, lastMarks = 0;
  SealedBatchRing::run(
      kBatches, 3, 16,
      {{[&](Batch& b, std::size_t) {
          b.storage[0] = static_cast<std::uint8_t>(b.sequence);
          b.storage[1] = 0;
          b.size = 2;
          if (b.last) ++lastMarks;
        },
        {}},
       {[&](Batch& b, std::size_t) {
          if (b.storage[0] != static_cast<std::uint8_t>(b.sequence)) ++misplaced;
          digested.push_back(b.sequence);  // one at a time: no lock needed
        },
        0,
        true},
       {[&](Batch& b, std::size_t worker) {
          if (b.sequence % 7 == 0) std::this_thread::yield();
          if (b.storage[0] != static_cast<std::uint8_t>(b.sequence) || worker >= SealedBatchRing::workers())
            ++misplaced;
          std::lock_guard lock(mutex);
          written.push_back(b.sequence);
        },
        0}});
  ASSERT_EQ(digested.size(), kBatches);
  for (std::uint64_t i = 0; i < kBatches; ++i) EXPECT_EQ(digested[i], i);
  std::sort(written.begin(), written.end());
  for (std::uint64_t i = 0; i < kBatches; ++i) ASSERT_EQ(written[i], i);
  EXPECT_EQ(misplaced.load(), 0);
  EXPECT_EQ(lastMarks.load(), 1);
}

// A step that rewrites the batch (a chunk opened in place) runs only once
// the step it follows is done reading it.
TEST(SealedBatchRingTest, AStepAfterAnotherSeesWhatItLeft) {
  std::atomic<int> wrong = 0;
  SealedBatchRing::run(64, 4, 1,
                       {{[](Batch& b, std::size_t) { b.storage[0] = 1; }, {}},
                        {[&](Batch& b, std::size_t) {
                           if (b.storage[0] != 1) ++wrong;
                           b.storage[0] = 2;
                         },
                         0,
                         true},
                        {[&](Batch& b, std::size_t) {
                           if (b.storage[0] != 2) ++wrong;
                         },
                         1}});
  EXPECT_EQ(wrong.load(), 0);
}

// A failing step (a chunk that does not open, a full disk) ends the run
// with its error, and steps after it never see the failed batch.
TEST(SealedBatchRingTest, AFailureEndsTheRunWithItsError) {
  std::atomic<int> afterFailed = 0;
  EXPECT_THROW(SealedBatchRing::run(50, 2, 1,
                                    {{[](Batch& b, std::size_t) {
                                        if (b.sequence == 3) throw std::runtime_error("tag mismatch");
                                      },
                                      {}},
                                     {[&](Batch& b, std::size_t) {
                                        if (b.sequence == 3) ++afterFailed;
                                      },
                                      0}}),
               std::runtime_error);
  EXPECT_EQ(afterFailed.load(), 0);
}

TEST(SealedBatchRingTest, StepsMayOnlyFollowEarlierOnes) {
  EXPECT_THROW(SealedBatchRing::run(1, 1, 1, {{[](Batch&, std::size_t) {}, 0}}), std::invalid_argument);
  EXPECT_THROW(SealedBatchRing::run(1, 0, 1, {{[](Batch&, std::size_t) {}, {}}}), std::invalid_argument);
}

}  // namespace sealed_batch_ring_test
}  // namespace tolvane
