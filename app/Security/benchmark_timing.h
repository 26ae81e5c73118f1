// Shared by the benchmarks of this folder: timing a reference operation in
// the same run, so a reported ratio does not depend on the machine.
#pragma once

#include <chrono>
#include <cstddef>

namespace tolvane::benchmark_timing {

using Seconds = std::chrono::duration<double>;

// The span in microseconds, as the benchmark counters report it.
inline double microseconds(Seconds span) { return std::chrono::duration<double, std::micro>(span).count(); }

// Time per call of fn, measured over at least a quarter of a second.
template <typename Fn>
Seconds timePerCall(Fn&& fn) {
  using Clock = std::chrono::steady_clock;
  std::size_t calls = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  while (elapsed < std::chrono::milliseconds(250)) {
    fn();
    ++calls;
    elapsed = Clock::now() - start;
  }
  return Seconds(elapsed) / static_cast<double>(calls);
}

}  // namespace tolvane::benchmark_timing
