#include "app/Capability/progress_frame_throttle.h"

namespace tolvane {

ProgressFrameThrottle::Decision ProgressFrameThrottle::admit(const std::string& taskId,
                                                             const std::optional<std::string>& partialText,
                                                             Date now) {
  std::string pending;
  if (auto held = heldText_.find(taskId); held != heldText_.end()) pending = held->second;
  if (partialText) pending += *partialText;

  if (auto last = lastSentAt_.find(taskId); last != lastSentAt_.end() &&
                                            now - last->second < std::chrono::milliseconds(100)) {
    if (pending.empty()) {
      heldText_.erase(taskId);
    } else {
      heldText_[taskId] = std::move(pending);
    }
    return Decision::hold();
  }
  lastSentAt_[taskId] = now;
  heldText_.erase(taskId);
  Decision decision;
  decision.send = true;
  if (!pending.empty()) decision.partialText = std::move(pending);
  return decision;
}

void ProgressFrameThrottle::clear(const std::string& taskId) {
  lastSentAt_.erase(taskId);
  heldText_.erase(taskId);
}

}  // namespace tolvane
