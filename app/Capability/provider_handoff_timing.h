#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace tolvane {

// The outcome of one assignment handoff, with the phase timings measured on the way.
struct ProviderHandoffTiming {
  struct Accepted {
    std::map<std::string, std::int64_t> phases;  // phase key -> whole milliseconds
    std::uint64_t acknowledgedAt = 0;            // monotonic uptime in nanoseconds
  };
  struct Declined {};
  struct AcknowledgementFailed {};
  using Outcome = std::variant<Accepted, Declined, AcknowledgementFailed>;

  // A phase duration clamped to 0 .. 86,400,000 ms; 0 when the clock ran backwards.
  static std::int64_t clampedMilliseconds(std::uint64_t startNanos, std::uint64_t endNanos);
};

}  // namespace tolvane
