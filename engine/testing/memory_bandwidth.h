#pragma once

#include "engine/core/thread_pool.h"

namespace nerrin::testing {

// The best bandwidth, in bytes per second, of a STREAM-style triad over
// arrays far beyond the last-level cache, run on `pool`. Measured once per
// process.
double triad_bandwidth(ThreadPool& pool);

}  // namespace nerrin::testing
