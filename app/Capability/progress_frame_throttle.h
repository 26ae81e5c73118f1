#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "platform/exec/time_point.h"

namespace tolvane {

// Lets through at most one progress frame per task every 0.1 s and carries the
// streamed text of held-back frames into the next frame that is sent, so no
// text is lost. Owned by a task's reporter; not thread-safe. Its time is the
// monotonic clock's: a wall clock set back would hold every frame.
class ProgressFrameThrottle {
 public:
  using Date = exec::MonotonicTime;

  struct Decision {
    bool send = false;
    std::optional<std::string> partialText;  // only with send
    static Decision hold() { return {}; }
  };

  Decision admit(const std::string& taskId, const std::optional<std::string>& partialText, Date now);
  // The text held back for a task, removed from the throttle; none when
  // nothing is held. Sent ahead of the task's outcome, which ends its frames.
  std::optional<std::string> takeHeldText(const std::string& taskId);
  // Forgets a task once the link is done with it.
  void clear(const std::string& taskId);

  const std::map<std::string, Date>& lastSentAt() const { return lastSentAt_; }
  const std::map<std::string, std::string>& heldText() const { return heldText_; }

 private:
  std::map<std::string, Date> lastSentAt_;
  std::map<std::string, std::string> heldText_;
};

}  // namespace tolvane
