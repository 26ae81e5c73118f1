#pragma once

#include <cstddef>
#include <functional>

#include "engine/core/thread_pool.h"

namespace nerrin::cpu_detail {

// Runs `items` independent matrix products, product(i, pool_for_it) each.
// When they can keep at least half the pool busy, each runs whole on one
// thread and all of them go out in one dispatch; otherwise they run one after
// another, each split over the pool. A product's result does not depend on
// the pool it runs on, so both ways agree exactly.
void run_products(ThreadPool& pool, std::size_t items, const std::function<void(std::size_t, ThreadPool&)>& product);

}  // namespace nerrin::cpu_detail
