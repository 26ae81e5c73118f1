// Background-removal checkpoints with random weights in the real layout: the
// 754 tensors of "model.safetensors" under their real names, in PyTorch's
// parameter layout ([out, in, kh, kw] kernels, batch-norm statistics, int64
// position indices), at widths of the caller's choosing.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

#include "platform/array/array_weights.h"

namespace tolvane::birefnet::testing {

struct CheckpointShapes {
  std::int64_t embed = 192;                        // stage 0 width; stage s has embed·2^s
  std::array<std::int64_t, 4> heads = {6, 12, 24, 48};
  std::int64_t mlpRatio = 4;
  std::int64_t blockInner = 64;    // a decoder block's inner width
  std::int64_t pyramidBranch = 256;  // each deformable pyramid branch
  std::int64_t patchInner = 64;    // input-patch branches
  std::int64_t patchOut = 64;
  std::int64_t gate = 16;          // gradient gates

  // Small enough for a test to run the whole network at 1024×1024 in seconds.
  static CheckpointShapes tiny();
};

array::Weights randomCheckpoint(const CheckpointShapes& shapes, std::uint32_t seed);
// Writes folder/"model.safetensors"; returns its path.
std::filesystem::path writeCheckpoint(const std::filesystem::path& folder, const CheckpointShapes& shapes,
                                      std::uint32_t seed);

// LibTorch and OpenBLAS on one thread: the test networks are small, and on a
// busy machine waking worker threads costs many times the work itself.
void useOneComputeThread();

}  // namespace tolvane::birefnet::testing
