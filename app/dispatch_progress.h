// The progress callbacks of one dispatch: streamed text, model-staging pulses
// and the runner's own progress become RunnerProgress frames for the
// coordinator, and model warming is remembered so that a later time-out or
// cancellation is worded as warming. The callbacks may run on any thread; they
// touch only the lock-guarded flag and hand each frame to `send`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/Models/model_warming.h"
#include "app/runner_progress.h"
#include "app/task_assignment.h"

namespace tolvane {

class DispatchProgress {
 public:
  static constexpr std::string_view kStagingMessage = "warming: Preparing verified public model files…";

  // `send` starts the delivery of one frame and returns at once; empty when
  // the dispatch has no link (the flag still follows the messages).
  DispatchProgress(TaskAssignment assignment, std::function<void(RunnerProgress)> send);

  void onText(std::string_view text);
  void onStagePulse();
  void onRunnerProgress(double fraction, const std::optional<std::string>& message);

  bool warming() const;

  // True when the message, after its leading white space, begins with "warming:".
  static bool isWarming(std::string_view message);
  // A message beginning exactly with "warming:" loses it and its surrounding
  // white space; any other message is kept as it is.
  static std::string rewrite(std::string_view message);

 private:
  std::optional<WarmingProgress> warmingBlock(double progress) const;
  void setWarming(bool value);

  const TaskAssignment assignment_;
  const std::function<void(RunnerProgress)> send_;
  WarmingFlag warming_;
};

}  // namespace tolvane
