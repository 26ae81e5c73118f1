#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace tolvane {

// Runs the steps of a sealed artifact's batches (reading, the cipher, the
// digest, writing) on the calling thread and a few helpers, one per
// processor the process may run on (at most four). Any worker takes any
// step that is ready, the oldest batch first, so on two processors the
// slow sequential digest shares them with everything else instead of one
// thread per step leaving a processor idle; a step with `inOrder` (a
// running digest) takes the batches one at a time, in sequence order, and
// comes first whenever it can run, since it is the one chain that cannot be
// split.
//
// A batch lives in one of `slots` buffers of `slotBytes` from its first
// step until its last; a step sees it once the step it comes `after` is
// done with it (none: as soon as it has a slot). A step may rewrite a batch
// only when no other step reads it at the same time, which the order of the
// steps decides. Buffers are taken once, up front, and kept (wiped) for the
// next run.
//
// The first failure stops every worker and is rethrown once they are done.
class SealedBatchRing {
 public:
  struct Batch {
    std::span<std::uint8_t> storage;  // the slot's whole buffer
    std::size_t size = 0;             // bytes in use; their meaning is the steps'
    bool last = false;                // the last of the run's batches
    std::uint64_t sequence = 0;       // 0 for the first batch, then 1, 2...
  };
  struct Step {
    // `worker` is 0 .. workers() - 1, the same for no two steps running at
    // once: an index into state each worker keeps of its own (a cipher).
    std::function<void(Batch&, std::size_t worker)> run;
    std::optional<std::size_t> after;  // an earlier step
    bool inOrder = false;
  };

  static constexpr std::size_t kMaxWorkers = 4;

  static void run(std::uint64_t batches, std::size_t slots, std::size_t slotBytes, const std::vector<Step>& steps);
  // The workers a run uses: the processors this process may run on, 1 to 4.
  static std::size_t workers();
};

}  // namespace tolvane
