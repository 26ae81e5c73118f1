#pragma once

#include <cstddef>
#include <vector>

#include "engine/core/thread_pool.h"

namespace nerrin::testing {

// A STREAM-style triad, a = b + 3c, over arrays far beyond the last-level
// cache, so every pass streams from memory; split over `pool`.
struct Triad {
  static constexpr std::size_t kFloats = std::size_t{16} << 20;  // 64 MiB per array

  explicit Triad(ThreadPool& pool) : pool(pool), a(kFloats, 0.0f), b(kFloats, 1.0f), c(kFloats, 2.0f) {}
  void run();
  // Bytes one pass moves.
  static constexpr double bytes() { return 3.0 * kFloats * sizeof(float); }

  ThreadPool& pool;
  std::vector<float> a, b, c;
};

// The best bandwidth, in bytes per second, of the triad run on `pool`.
// Measured once per process.
double triad_bandwidth(ThreadPool& pool);

}  // namespace nerrin::testing
