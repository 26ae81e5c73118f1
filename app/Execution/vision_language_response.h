// Response of the vision-language kinds (Core ML captioning and MLX VLM): the
// generated JSON document inline, with the image and token counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "app/Execution/contract_conventions.h"

namespace tolvane {

// The keys that open a vision-language request: the model, its manifest and
// what to generate.
inline constexpr auto mapVisionPromptRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("model_id", r.modelID);
  io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
  io.required("prompt", r.prompt);
  io.required("max_tokens", r.maxTokens);
  io.required("temperature", r.temperature);
};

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

  static constexpr auto kMapping = [](auto& io, auto& r) {
    contracts::mapModelImageResult(io, r);
    io.required("prompt_tokens", r.promptTokens);
    io.required("completion_tokens", r.completionTokens);
    io.optional("resident_hit", r.residentHit);
  };

  void validate() const {
    bool valid = contracts::isModelScopedID(taskID) && contracts::isModelScopedID(modelID) &&
                 contracts::isValidInlineResult(inlineResultJSON, kMaxResultBytes) &&
                 contracts::isJsonObjectText(inlineResultJSON) && contracts::isFiniteNonNegative(durationSeconds) &&
                 imageCount >= 1 && imageCount <= kMaxImages && promptTokens >= 0 && completionTokens >= 0;
    if (!valid) contracts::raise(Error::malformedResponse);
  }
  contracts::Json toJson() const { return record_mapping::encode(*this, kMapping); }
  static VisionLanguageResponse fromJson(const contracts::Json& object) {
    return record_mapping::decode<VisionLanguageResponse>(object, kMapping);
  }
  std::string encode() const { return contracts::encodeJson(toJson()); }

  friend bool operator==(const VisionLanguageResponse&, const VisionLanguageResponse&) = default;
};

}  // namespace tolvane
