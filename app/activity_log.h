// The short in-memory feed of what the provider did lately, newest first, shown
// on the dashboard. Not persisted. Used on the main executor only.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/exec/clock.h"
#include "platform/posix/uuid.h"

namespace tolvane {

class ActivityLog {
 public:
  enum class Kind { started, completed, failed, paused, resumed, connected, disconnected, info };

  struct Entry {
    Uuid id;
    exec::WallTime at;
    Kind kind;
    std::string message;
  };

  static constexpr std::size_t kCap = 50;

  explicit ActivityLog(std::shared_ptr<exec::Clock> clock);

  const std::deque<Entry>& entries() const { return entries_; }

  void log(Kind kind, std::string message);
  // "<verb> (took <duration>) — unpaid test job", the parts present as given.
  void taskCompleted(const std::string& workloadType, std::optional<double> durationSeconds, bool unpaid);
  // "Disconnected", or "Disconnected — <reason>" (even for an empty reason).
  void disconnected(const std::optional<std::string>& reason);

  // "<1s", "59s", "2m", "2m 5s", "62m 5s": no hour unit. Not-finite inputs read "<1s".
  static std::string formatDuration(double seconds);

 private:
  std::shared_ptr<exec::Clock> clock_;
  std::deque<Entry> entries_;
};

}  // namespace tolvane
