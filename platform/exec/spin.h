// A short yield loop for threads that are about to wake. Its bound is real
// processor time, a scheduling courtesy and no rule of the system's time, so
// no injected clock drives it (a virtual clock would never end the loop).
#pragma once

#include <chrono>
#include <thread>

namespace tolvane::exec {

// Calls `yield` while `pending()` holds, for at most `bound`.
template <class Pending, class Yield>
void yieldWhile(std::chrono::nanoseconds bound, Pending&& pending, Yield&& yield) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (pending() && std::chrono::steady_clock::now() < deadline) yield();
}

}  // namespace tolvane::exec
