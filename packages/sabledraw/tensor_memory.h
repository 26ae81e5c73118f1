// Reuse of large tensor blocks while networks run.
//
// A UNet step makes and drops a few hundred large intermediate tensors; the
// C library maps each of them fresh and unmaps it on release, so every step
// faulted in and zeroed several GiB page by page (about a fifth of the
// step). While at least one TensorMemoryReuse lives, LibTorch's CPU tensors
// of 1 MiB or more come from blocks kept after release, matched by size
// (rounded up to 256 KiB), on 2 MiB boundaries with transparent huge pages
// asked for. At most `kMaximumKeptBytes` are kept (a 512x512 step keeps
// about 0.4 GiB without a bound and runs as fast with this one); when the
// last scope ends every kept block goes back to the system. Blocks still in
// use then are returned when released. Smaller tensors, and every tensor made outside a
// scope, come from LibTorch's own allocator.
//
// Thread-safe; scopes may overlap (two generations at once share the kept
// blocks). This header stays free of LibTorch.
#pragma once

#include <cstddef>

namespace tolvane::sabledraw {

class TensorMemoryReuse {
 public:
  static constexpr std::size_t kMaximumKeptBytes = std::size_t{1} << 28;

  TensorMemoryReuse();
  ~TensorMemoryReuse();
  TensorMemoryReuse(const TensorMemoryReuse&) = delete;
  TensorMemoryReuse& operator=(const TensorMemoryReuse&) = delete;

  struct Counts {
    std::size_t keptBytes = 0;     // released blocks held for reuse
    std::size_t liveBlocks = 0;    // blocks of this allocator in use
    std::size_t reused = 0;        // allocations served from kept blocks
    std::size_t mapped = 0;        // allocations that mapped a new block
  };
  static Counts counts();
};

}  // namespace tolvane::sabledraw
