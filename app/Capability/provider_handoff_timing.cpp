/*
 * Turns two nanosecond readings into a bounded millisecond phase length.
 */
#include "app/Capability/provider_handoff_timing.h"

#include <algorithm>

namespace tolvane {

std::int64_t ProviderHandoffTiming::clampedMilliseconds(std::uint64_t startNanos, std::uint64_t endNanos) {
  // Unsigned subtraction would wrap to a huge value here.
  if (endNanos < startNanos) return 0;
  const std::uint64_t ms = (endNanos - startNanos) / 1'000'000;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 86'400'000));
}

}  // namespace tolvane
