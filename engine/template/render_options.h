#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace nerrin {

// The clock that strftime_now reads; tests inject a fixed one.
using TemplateClock = std::function<std::chrono::system_clock::time_point()>;

// What one render may spend before it is stopped with an error: a template
// with a runaway loop must not exhaust the process's memory or time.
struct RenderBudget {
  std::uint64_t max_steps = 20'000'000;        // statements and expressions evaluated
  std::size_t max_output = std::size_t{1} << 26;  // bytes of any one string built
  // Bytes of all the values built, summed over the render (nothing is given
  // back). Real chat templates build a few times their input.
  std::uint64_t max_memory = std::uint64_t{1} << 28;
};

struct RenderOptions {
  TemplateClock clock;  // empty: the system clock
  RenderBudget budget;
};

}  // namespace nerrin
