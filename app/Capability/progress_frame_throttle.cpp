/*
 * Decides per task whether a progress frame goes out now or its text waits. admit() joins held and
 * new text first, then either stores the result or sends it and restarts the interval;
 * takeHeldText() drains what is left without touching the interval.
 */
#include "app/Capability/progress_frame_throttle.h"

namespace tolvane {

ProgressFrameThrottle::Decision ProgressFrameThrottle::admit(const std::string& taskId,
                                                             const std::optional<std::string>& partialText,
                                                             Date now) {
  std::string pending;
  if (auto held = heldText_.find(taskId); held != heldText_.end()) pending = held->second;
  if (partialText) pending += *partialText;

  // A time earlier than the last send gives a negative difference, which is below 100 ms and
  // therefore holds too.
  if (auto last = lastSentAt_.find(taskId); last != lastSentAt_.end() &&
                                            now - last->second < std::chrono::milliseconds(100)) {
    // No empty entry is kept, so takeHeldText() answers nothing instead of an empty string.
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

std::optional<std::string> ProgressFrameThrottle::takeHeldText(const std::string& taskId) {
  const auto held = heldText_.find(taskId);
  if (held == heldText_.end()) return std::nullopt;
  std::string text = std::move(held->second);
  heldText_.erase(held);
  return text;
}

void ProgressFrameThrottle::clear(const std::string& taskId) {
  lastSentAt_.erase(taskId);
  heldText_.erase(taskId);
}

}  // namespace tolvane
