#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/posix/unique_fd.h"

namespace tolvane {

// Tells the process when memory runs short, so that it drops its resident
// model (and retires when idle). Linux offers two signals: a pressure-stall
// trigger on /proc/pressure/memory (tasks stalled on memory for 150 ms within
// 2 s), and, without one, the cgroup's memory.events, whose "high", "max" and
// "oom" counters grow when the cgroup hits its limits.
class MemoryPressureSource {
 public:
  using Handler = std::function<void()>;

  // Watches on a thread of its own and calls `onPressure` there for every
  // event; nothing when neither signal can be watched.
  static std::unique_ptr<MemoryPressureSource> start(Handler onPressure);
  ~MemoryPressureSource();
  MemoryPressureSource(const MemoryPressureSource&) = delete;
  MemoryPressureSource& operator=(const MemoryPressureSource&) = delete;

  // "psi" or "cgroup".
  const std::string& kind() const { return kind_; }

  static constexpr char kPressureTrigger[] = "some 150000 2000000";
  // The sum of the "high", "max" and "oom" counters of a memory.events text;
  // nothing when none of them is present.
  static std::optional<unsigned long long> limitEvents(std::string_view memoryEvents);
  // The memory.events file of this process's cgroup (v2), from the text of
  // /proc/self/cgroup; nothing outside a v2 hierarchy.
  static std::optional<std::string> memoryEventsPath(std::string_view procSelfCgroup);

 private:
  MemoryPressureSource(std::string kind, posix::UniqueFd watched, Handler onPressure);
  void run();

  std::string kind_;
  posix::UniqueFd watched_;
  posix::UniqueFd wake_;
  Handler onPressure_;
  std::optional<unsigned long long> lastLimitEvents_;
  std::thread thread_;
};

}  // namespace tolvane
