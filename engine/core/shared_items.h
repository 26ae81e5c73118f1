#pragma once

#include <atomic>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nerrin {

// Items [0, total) of one step of a pool job (the inputs a product makes
// before it reads them, say), shared by every thread that reaches it: each
// takes items still left, then waits for those others took. None waits on a
// worker that has not started, since an item is only ever waited for once a
// running thread has taken it; a thread that comes once all are done passes
// straight on. One object serves one job. An item that throws still counts
// as done, so the others never wait for it; the pool passes the exception on.
struct SharedItems {
  alignas(64) std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};

  template <class Fn>
  void run(std::size_t total, const Fn& fn) {
    if (total == 0 || done.load(std::memory_order_acquire) == total) return;
    struct Counted {
      std::atomic<std::size_t>& done;
      ~Counted() { done.fetch_add(1, std::memory_order_release); }
    };
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < total;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      const Counted counted{done};
      fn(i);
    }
    while (done.load(std::memory_order_acquire) != total) {
#if defined(__x86_64__)
      _mm_pause();
#endif
    }
  }
};

}  // namespace nerrin
