#include "engine/testing/memory_bandwidth.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace nerrin::testing {

double triad_bandwidth(ThreadPool& pool) {
  static const double bandwidth = [&pool] {
    constexpr std::size_t floats = std::size_t{16} << 20;  // 64 MiB per array
    std::vector<float> a(floats, 0.0f), b(floats, 1.0f), c(floats, 2.0f);
    const auto run = [&] {
      float* pa = a.data();
      const float* pb = b.data();
      const float* pc = c.data();
      pool.parallel_for(floats, [=](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) pa[i] = pb[i] + 3.0f * pc[i];
      }, 1 << 16);
    };
    run();
    double best = 0;
    for (int i = 0; i < 10; ++i) {
      const auto start = std::chrono::steady_clock::now();
      run();
      const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
      best = std::max(best, 3.0 * floats * sizeof(float) / seconds.count());
    }
    return best;
  }();
  return bandwidth;
}

}  // namespace nerrin::testing
