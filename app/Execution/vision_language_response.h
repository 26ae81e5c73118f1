// Response of the vision-language kinds (Core ML captioning and MLX VLM): the
// generated JSON document inline, with the image and token counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

// `Error` is the kind's enumeration; any failed check raises its
// malformedResponse.
template <class Error>
struct VisionLanguageResponse {
  static constexpr std::size_t kMaxResultBytes = 4'194'304;  // 4 MiB
  static constexpr std::int64_t kMaxImages = 16;

  std::string taskID;
  std::string modelID;
  std::string inlineResultJSON;  // a JSON object
  double durationSeconds = 0;
  std::int64_t imageCount = 0;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  std::optional<bool> residentHit;

  void validate() const {
    bool valid = contracts::isModelScopedID(taskID) && contracts::isModelScopedID(modelID) &&
                 contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
                 contracts::isJsonObjectText(inlineResultJSON) && contracts::isFiniteNonNegative(durationSeconds) &&
                 imageCount >= 1 && imageCount <= kMaxImages && promptTokens >= 0 && completionTokens >= 0;
    if (!valid) contracts::raise(Error::malformedResponse);
  }
  contracts::Json toJson() const {
    contracts::Json object = {{"task_id", taskID},
                              {"model_id", modelID},
                              {"inline_result_json", inlineResultJSON},
                              {"duration_seconds", durationSeconds},
                              {"image_count", imageCount},
                              {"prompt_tokens", promptTokens},
                              {"completion_tokens", completionTokens}};
    contracts::putOptional(object, "resident_hit", residentHit);
    return object;
  }
  static VisionLanguageResponse fromJson(const contracts::Json& object) {
    return {json::requireString(object, "task_id"),
            json::requireString(object, "model_id"),
            json::requireString(object, "inline_result_json"),
            json::requireDouble(object, "duration_seconds"),
            json::requireInt<std::int64_t>(object, "image_count"),
            json::requireInt<std::int64_t>(object, "prompt_tokens"),
            json::requireInt<std::int64_t>(object, "completion_tokens"),
            json::optionalBool(object, "resident_hit")};
  }
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const VisionLanguageResponse&, const VisionLanguageResponse&) = default;
};

}  // namespace tolvane
