// The "--selftest-lanes" check: exercises the lane switch-off list end to end
// on the speech lane against this machine's settings store, prints one
// verdict line per check and answers the number of failed checks. It starts
// and ends with the lane switched on.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace tolvane::exec {
class Clock;
}  // namespace tolvane::exec

namespace tolvane {

class LaneAvailability;

struct LaneSelfTestHost {
  static constexpr int kSpeechAuthorized = 3;
  // 3 authorized; 2 restricted (no on-device recognizer installed).
  std::function<int()> speechAuthorizationStatus;
  std::function<std::int64_t()> installedMemoryGiB;
  // The workload ids this machine advertises now (its hardware, no workloads
  // of its own), with the lane list applied.
  std::function<std::vector<std::string>()> advertisedIds;

  static LaneSelfTestHost system(LaneAvailability& lanes, std::shared_ptr<exec::Clock> clock);
};

// Installed memory in whole GiB: online memory blocks times the block size,
// else MemTotal rounded up. `sysRoot` and `procRoot` are for tests.
std::int64_t installedMemoryGiB(const std::string& sysRoot = "/sys", const std::string& procRoot = "/proc");

int runLaneSelfTest(LaneAvailability& lanes, const LaneSelfTestHost& host, std::ostream& out);

}  // namespace tolvane
