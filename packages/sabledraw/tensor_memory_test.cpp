/*
 * Exercises the reuse of large tensor blocks by allocating and dropping byte tensors, then reading
 * the process-wide numbers from TensorMemoryReuse::counts(). Inner braces decide when a tensor or
 * scope ends, so their placement is part of each check. Some checks compare with a baseline taken
 * earlier, while others expect keptBytes to be exactly zero or a fixed size, which relies on
 * earlier tests having closed their scopes.
 */
#include "packages/sabledraw/tensor_memory.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tolvane::sabledraw {
namespace {

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// One byte per element makes the element count equal the requested size. The contents are
// uninitialised until filled.
at::Tensor bytes(std::int64_t count) { return at::empty({count}, at::kByte); }

TEST(TensorMemoryReuse, ReleasedBlockServesTheNextTensorOfItsSize) {
  const TensorMemoryReuse reuse;
  const auto before = TensorMemoryReuse::counts();
  void* first = nullptr;
  {
    at::Tensor a = bytes(3 * kMiB);
    a.fill_(7);
    first = a.data_ptr();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % (2 * kMiB), 0u) << "blocks start on huge-page boundaries";
  }
  EXPECT_EQ(TensorMemoryReuse::counts().keptBytes, before.keptBytes + 3 * kMiB);
  // 3 MiB - 100 KiB rounds up to the same 256 KiB step; 5 MiB does not.
  at::Tensor b = bytes(3 * kMiB - 100 * 1024);
  at::Tensor c = bytes(5 * kMiB);
  EXPECT_EQ(b.data_ptr(), first);
  EXPECT_NE(c.data_ptr(), first);
  const auto after = TensorMemoryReuse::counts();
  // Of the three requests, a and c mapped new memory and b took a's block.
  EXPECT_EQ(after.reused, before.reused + 1);
  EXPECT_EQ(after.mapped, before.mapped + 2);
  // The reused block is a working tensor again.
  b.fill_(3);
  EXPECT_EQ(b.sum().item<std::int64_t>(), 3 * (3 * kMiB - 100 * 1024));
}

TEST(TensorMemoryReuse, SmallTensorsAndTensorsOutsideAScopeAreLeftToLibTorch) {
  const auto before = TensorMemoryReuse::counts();
  at::Tensor outside = bytes(8 * kMiB);
  {
    const TensorMemoryReuse reuse;
    at::Tensor small = bytes(kMiB - 1);
    // Covers both the 8 MiB tensor made before the scope and the one a byte below 1 MiB.
    EXPECT_EQ(TensorMemoryReuse::counts().liveBlocks, before.liveBlocks);
    at::Tensor large = bytes(kMiB);
    EXPECT_EQ(TensorMemoryReuse::counts().liveBlocks, before.liveBlocks + 1);
  }
  EXPECT_EQ(TensorMemoryReuse::counts().liveBlocks, before.liveBlocks);
  EXPECT_EQ(TensorMemoryReuse::counts().keptBytes, 0u);
}

TEST(TensorMemoryReuse, LastScopeReturnsKeptBlocksAndLaterReleasesAreNotKept) {
  // Held in an optional so that the scope can end while survivor is still alive.
  std::optional<TensorMemoryReuse> outer(std::in_place);
  at::Tensor survivor = bytes(4 * kMiB);
  {
    const TensorMemoryReuse inner;
    { at::Tensor dropped = bytes(2 * kMiB); }
  }
  EXPECT_EQ(TensorMemoryReuse::counts().keptBytes, 2 * kMiB) << "an inner scope's end keeps the outer's blocks";
  outer.reset();
  EXPECT_EQ(TensorMemoryReuse::counts().keptBytes, 0u);
  // A tensor made in the scope outlives it intact and goes back on release.
  survivor.fill_(1);
  EXPECT_EQ(survivor.sum().item<std::int64_t>(), 4 * kMiB);
  const std::size_t live = TensorMemoryReuse::counts().liveBlocks;
  survivor = at::Tensor();
  EXPECT_EQ(TensorMemoryReuse::counts().liveBlocks, live - 1);
  EXPECT_EQ(TensorMemoryReuse::counts().keptBytes, 0u);
}

TEST(TensorMemoryReuse, KeepsNoMoreThanItsBound) {
  const TensorMemoryReuse reuse;
  // Untouched pages cost no memory: five blocks of a quarter of the bound.
  const std::int64_t quarter = static_cast<std::int64_t>(TensorMemoryReuse::kMaximumKeptBytes / 4);
  {
    std::vector<at::Tensor> blocks;
    // All five must be alive together, or a later one could take an earlier one's block. Releasing
    // them offers 5/4 of the bound, and one quarter is not kept.
    for (int i = 0; i < 5; ++i) blocks.push_back(bytes(quarter));
  }
  EXPECT_EQ(TensorMemoryReuse::counts().keptBytes, TensorMemoryReuse::kMaximumKeptBytes);
}

}  // namespace
}  // namespace tolvane::sabledraw
