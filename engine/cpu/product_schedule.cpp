#include "engine/cpu/product_schedule.h"

namespace nerrin::cpu_detail {

void run_products(ThreadPool& pool, std::size_t items, const std::function<void(std::size_t, ThreadPool&)>& product) {
  if (2 * items < pool.size()) {
    for (std::size_t i = 0; i < items; ++i) product(i, pool);
    return;
  }
  // A pool of one thread has no workers: it runs every job inline on its
  // caller, so all threads may share it.
  static ThreadPool inline_pool(1);
  const auto slice = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) product(i, inline_pool);
  };
  pool.parallel_chunks(items, std::cref(slice), 1);
}

}  // namespace nerrin::cpu_detail
