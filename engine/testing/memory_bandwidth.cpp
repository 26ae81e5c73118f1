/*
 * Measures memory throughput by timing a parallel triad over large arrays and keeping the fastest
 * of ten passes.
 */
#include "engine/testing/memory_bandwidth.h"

#include <algorithm>
#include <chrono>

namespace nerrin::testing {

void Triad::run() {
  float* pa = a.data();
  const float* pb = b.data();
  const float* pc = c.data();
  pool.parallel_for(kFloats, [=](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) pa[i] = pb[i] + 3.0f * pc[i];
  }, 1 << 16);
}

double triad_bandwidth(ThreadPool& pool) {
  // The static initializer runs once, so a later call with another pool still gets the first
  // pool's figure.
  static const double bandwidth = [&pool] {
    Triad triad(pool);
    // One untimed pass first, so that one-time warm-up costs do not enter the timings.
    triad.run();
    double best = 0;
    for (int i = 0; i < 10; ++i) {
      const auto start = std::chrono::steady_clock::now();
      triad.run();
      const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
      best = std::max(best, Triad::bytes() / seconds.count());
    }
    return best;
  }();
  return bandwidth;
}

}  // namespace nerrin::testing
