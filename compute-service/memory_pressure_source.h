#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/exec/asio.h"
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

  // Watches with a wait on the descriptor, on a strand of `executor` (no
  // thread of its own), and calls `onPressure` there for every event;
  // nothing when neither signal can be watched.
  static std::unique_ptr<MemoryPressureSource> start(asio::any_io_executor executor, Handler onPressure);
  // Stops the watch; once it returns `onPressure` is not called again. Must
  // not run on the watch's strand while the executor's context is stopped.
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

  // The watch itself, on any descriptor that signals with POLLPRI ("psi":
  // each wake-up is an event, as polling a trigger takes its event; "cgroup":
  // only growth of the limit counters, whose reading ends the signal).
  // Throws std::system_error when the descriptor cannot be waited on.
  static std::unique_ptr<MemoryPressureSource> watch(asio::any_io_executor executor, std::string kind,
                                                     posix::UniqueFd watched, Handler onPressure);

  struct State;

 private:
  MemoryPressureSource(std::string kind, std::shared_ptr<State> state);

  std::string kind_;
  std::shared_ptr<State> state_;
};

}  // namespace tolvane
