// Progress of a running assignment, sent as the payload of "progress" frames:
// fraction done, a status line, streamed text and model-warming progress.
#pragma once

#include <optional>
#include <string>

#include "platform/json/strict_json.h"

namespace tolvane {

struct WarmingProgress {
  std::string phase;
  std::string workloadId;
  std::string modelId;
  std::string cacheEpoch;
  double progress = 0;

  json::Json toJson() const;
  static WarmingProgress fromJson(const json::Json& object);
};

struct RunnerProgress {
  // Fraction of frames that carry only streamed text.
  static constexpr double kStreamedTextFraction = -1;

  std::string taskId;
  double fraction = 0;
  std::optional<std::string> message;
  std::optional<std::string> partialText;
  std::optional<WarmingProgress> warming;

  // A frame carrying only a piece of generated text.
  static RunnerProgress streamedText(std::string taskId, std::string text);
  // The first frame of an assignment whose model must be made ready.
  static RunnerProgress warmingStarted(std::string taskId, std::string workloadId, std::string modelId);

  json::Json toJson() const;
  static RunnerProgress fromJson(const json::Json& object);
};

}  // namespace tolvane
