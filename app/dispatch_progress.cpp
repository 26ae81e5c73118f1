/*
 * Turns callbacks into frames in a fixed order: first the warming flag is updated from the
 * message, then the link is checked, and only then is a frame built and handed to send_. Streamed
 * text skips the flag step. The message shown to people and the structured warming block are
 * derived separately from the same message, so one can change without the other.
 */
#include "app/dispatch_progress.h"

#include <algorithm>
#include <cmath>

#include "app/Models/model_warming.h"
#include "platform/unicode/unicode.h"

namespace tolvane {
namespace {

constexpr std::string_view kWarmingPrefix = ModelWarming::kMarker;

}  // namespace

DispatchProgress::DispatchProgress(TaskAssignment assignment, std::function<void(RunnerProgress)> send)
    : assignment_(std::move(assignment)), send_(std::move(send)) {}

bool DispatchProgress::isWarming(std::string_view message) { return ModelWarming::isWarming(message); }

std::string DispatchProgress::rewrite(std::string_view message) {
  // The match is exact from the first character, so "  warming: x" comes back whole although
  // isWarming() accepts it.
  if (message.substr(0, kWarmingPrefix.size()) != kWarmingPrefix) return std::string(message);
  return unicode::trimWhitespace(message.substr(kWarmingPrefix.size()));
}

bool DispatchProgress::warming() const {
  return warming_.get();
}

void DispatchProgress::setWarming(bool value) {
  warming_.set(value);
}

std::optional<WarmingProgress> DispatchProgress::warmingBlock(double progress) const {
  const auto& modelId = assignment_.requirements.modelId;
  // Without a model id there is nothing to name in the block, so the frame goes out without one.
  if (!modelId) return std::nullopt;
  WarmingProgress block;
  block.phase = "warming";
  block.workloadId = assignment_.type;
  block.modelId = *modelId;
  block.cacheEpoch = "model-v1:" + *modelId;
  block.progress = progress;
  return block;
}

void DispatchProgress::onText(std::string_view text) {
  if (!send_ || text.empty()) return;
  send_(RunnerProgress::streamedText(assignment_.id, std::string(text)));
}

void DispatchProgress::onStagePulse() {
  // Set before the link check, so that a dispatch without a link still remembers that it was
  // warming.
  setWarming(isWarming(kStagingMessage));
  if (!send_) return;
  RunnerProgress frame;
  frame.taskId = assignment_.id;
  frame.fraction = 0.1;
  frame.message = rewrite(kStagingMessage);
  frame.warming = warmingBlock(0.1);
  send_(std::move(frame));
}

void DispatchProgress::onRunnerProgress(double fraction, const std::optional<std::string>& message) {
  const bool warmingMessage = message && isWarming(*message);
  // A report without a message says nothing about the phase, so the flag keeps its last value.
  if (message) setWarming(warmingMessage);
  if (!send_) return;
  RunnerProgress frame;
  frame.taskId = assignment_.id;
  frame.fraction = fraction;
  if (message) frame.message = rewrite(*message);
  if (warmingMessage) {
    // std::clamp would pass NaN through, since its comparisons are false, so NaN becomes 0 first.
    // A fraction of 1.7 gives 1.0 here, while frame.fraction keeps 1.7.
    const double clamped = std::isnan(fraction) ? 0 : std::clamp(fraction, 0.0, 1.0);
    frame.warming = warmingBlock(clamped);
  }
  send_(std::move(frame));
}

}  // namespace tolvane
