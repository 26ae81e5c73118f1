// Memory pressure where no pressure trigger can be armed (unprivileged PSI
// triggers need a newer kernel than some supported releases run): the
// pressure averages and MemAvailable, read on a timer of the injected clock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/exec/asio.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"

namespace tolvane {

struct MemoryReading {
  // The "some avg10" share of time (percent) tasks stalled on memory.
  std::optional<double> someStallPercent;
  // MemAvailable / MemTotal.
  std::optional<double> availableFraction;
};

class MemoryPressurePoller {
 public:
  using Reader = std::function<MemoryReading()>;

  static constexpr std::chrono::seconds kInterval{2};
  // The trigger's threshold as an average: 150 ms stalled in every 2 s.
  static constexpr double kStallPercent = 7.5;
  static constexpr double kMinAvailableFraction = 0.05;

  // Short on memory: stalls at or above the threshold, or less than 5% of
  // memory available. Nothing known is not short.
  static bool isShort(const MemoryReading& reading);
  // "some avg10=" of a /proc/pressure/memory text; nothing when absent.
  static std::optional<double> someStallPercent(std::string_view pressure);
  // MemAvailable / MemTotal of a /proc/meminfo text; nothing when absent.
  static std::optional<double> availableFraction(std::string_view meminfo);
  // /proc/pressure/memory and /proc/meminfo of this machine.
  static MemoryReading readSystem();

  // Reads every kInterval until `token` is cancelled and calls `onPressure`
  // each time memory becomes short (once per episode, not on every reading).
  static asio::awaitable<void> run(exec::Clock& clock, Reader read, std::function<void()> onPressure,
                                   exec::CancelToken token);
};

}  // namespace tolvane
