/*
 * Works out how many CPUs the process may use on Linux. The affinity mask gives the starting
 * count, with the hardware count as fallback, and the smallest cgroup quota found then lowers it.
 * Unreadable or unlimited sources yield nullopt and simply drop out.
 */
#include "engine/core/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace nerrin {
namespace {

std::optional<long long> parse_integer(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// A file that cannot be opened gives an empty line, which the parsers then turn into nullopt.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::optional<unsigned> limit_from(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounds up, so a partial CPU counts as one: 150000 per 100000 gives 249999 / 100000 = 2.
  return static_cast<unsigned>(std::max(1LL, (quota + period - 1) / period));
}

// The quota of the process's own cgroup and of each ancestor; the smallest wins.
std::optional<unsigned> cgroup_limit() {
  std::optional<unsigned> best;
  auto take = [&](std::optional<unsigned> limit) {
    if (limit && (!best || *limit < *best)) best = limit;
  };
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    // The "0::" prefix marks the cgroup v2 entry; what follows is the group's path.
    if (line.rfind("0::", 0) == 0) {
      std::string path = line.substr(3);
      for (;;) {
        take(cgroup_cpu_limit(first_line("/sys/fs/cgroup" + path + "/cpu.max")));
        // The root is read before the loop stops: "/a/b" is tried, then "/a", then the empty path.
        if (path.empty() || path == "/") break;
        path.erase(path.rfind('/'));
      }
    }
  }
  // cgroup v1 as mounted in most containers.
  auto quota = parse_integer(first_line("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"));
  auto period = parse_integer(first_line("/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
  // In v1 a quota of -1 means unlimited, and limit_from drops it.
  if (quota && period) take(limit_from(*quota, *period));
  return best;
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(std::string_view cpu_max) {
  std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota_text = cpu_max.substr(0, space);
  if (quota_text == "max") return std::nullopt;
  auto quota = parse_integer(quota_text);
  auto period = parse_integer(cpu_max.substr(space + 1));
  if (!quota || !period) return std::nullopt;
  return limit_from(*quota, *period);
}

unsigned available_cpu_count() {
  unsigned count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) count = static_cast<unsigned>(CPU_COUNT(&set));
  if (count == 0) count = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 for unknown; taking the minimum with that would discard a
  // usable quota.
  if (auto limit = cgroup_limit()) count = std::min(count == 0 ? *limit : count, *limit);
  return std::max(count, 1u);
}

}  // namespace nerrin
