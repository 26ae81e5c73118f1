#pragma once

#include <optional>
#include <string_view>

namespace nerrin {

// CPUs this process may actually use: its affinity mask, further limited by a
// cgroup CPU quota (containers), never less than 1.
unsigned available_cpu_count();

// The CPU limit of a cgroup v2 "cpu.max" text ("max 100000" or
// "<quota> <period>"), rounded up; nullopt when unlimited or unreadable.
std::optional<unsigned> cgroup_cpu_limit(std::string_view cpu_max);

}  // namespace nerrin
