#pragma once

#include <string>
#include <vector>

namespace nerrin::bench {

// Another program's busy loops on the benchmark's CPUs, for as long as the
// object lives: processes, one per loop, each pinned to one CPU the
// benchmark may use (from the last one down, so that with fewer loops than
// CPUs the first CPUs stay free). Every loop also ends on its own after
// `bound_seconds` and when the benchmark dies.
struct CoTenantLoad {
  int loops = 0;
  // A session of its own (another autogroup: what a build started from
  // another terminal is) at this autogroup niceness above the benchmark's
  // own, so that the weights compare as asked when the benchmark runs
  // raised; otherwise the loops join the benchmark's session at this
  // process niceness, one per CPU from the first.
  bool own_session = true;
  int nice = 0;
  std::string describe() const;
};

class CoTenant {
 public:
  // Returns once every loop runs; throws std::runtime_error when a loop
  // cannot be started or its niceness cannot be set.
  CoTenant(const CoTenantLoad& load, double bound_seconds);
  ~CoTenant();
  CoTenant(const CoTenant&) = delete;
  CoTenant& operator=(const CoTenant&) = delete;

 private:
  void stop();
  int leader_ = -1;
};

// The CPUs this process may use, in ascending order.
std::vector<int> allowed_cpus();

// This process's autogroup niceness (0 where the system has none).
int autogroup_nice();

// The 1-minute load average, or NAN where the system does not report it.
double load_average();

}  // namespace nerrin::bench
