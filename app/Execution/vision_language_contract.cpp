#include "app/Execution/vision_language_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using E = XPCMLXVLMContractError;

std::string_view errorDomain(XPCMLXVLMContractError) noexcept { return "XPCMLXVLMContractError"; }

std::string_view errorDescription(XPCMLXVLMContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "XPC MLX VLM request is malformed";
    case E::invalidTaskID: return "XPC MLX VLM request has an invalid task id";
    case E::invalidModelID: return "XPC MLX VLM request has an invalid model id";
    case E::invalidManifest: return "XPC MLX VLM request requires a bounded signed model manifest";
    case E::invalidControls: return "input_rejected: MLX VLM generation controls are invalid";
    case E::inputTooLarge: return "input_rejected: MLX VLM input exceeds the 100 MiB worker limit";
    case E::invalidInput: return "input_rejected: MLX VLM image input is invalid";
    case E::resultTooLarge: return "result_rejected: MLX VLM response exceeds 4 MiB";
    case E::malformedResponse: return "isolated MLX VLM worker returned an invalid response";
  }
  return {};
}

namespace {
bool optionalInRange(const std::optional<double>& v, double lo, double hi) {
  return !v || contracts::isInClosedRange(*v, lo, hi);
}
}  // namespace

void XPCMLXVLMRequest::validate() const {
  if (!contracts::isModelScopedID(taskID)) raise(E::invalidTaskID);
  if (!contracts::isModelScopedID(modelID)) raise(E::invalidModelID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(E::invalidManifest);
  if (!contracts::isValidResidentIdleSeconds(residentIdleSeconds)) raise(E::invalidControls);
  if (contracts::isBlank(prompt) || prompt.size() > kPromptMaxBytes) raise(E::invalidControls);
  if (maxTokens < 16 || maxTokens > 8'192) raise(E::invalidControls);
  if (!contracts::isInClosedRange(temperature, 0, 2)) raise(E::invalidControls);
  if (!optionalInRange(topP, 0, 1)) raise(E::invalidControls);
  if (!optionalInRange(presencePenalty, -2, 2)) raise(E::invalidControls);
  if (!optionalInRange(frequencyPenalty, -2, 2)) raise(E::invalidControls);
  if (stopSequences.size() > 4) raise(E::invalidControls);
  for (const std::string& s : stopSequences)
    if (s.empty() || s.size() > 256) raise(E::invalidControls);
  if (maxPixels && (*maxPixels < 50'176 || *maxPixels > kDefaultMaxPixels)) raise(E::invalidControls);
}

Json XPCMLXVLMRequest::toJson() const {
  Json o{{"task_id", taskID}, {"model_id", modelID}};
  contracts::putBytes(o, "signed_manifest_json", signedManifestJSON);
  o["prompt"] = prompt;
  o["max_tokens"] = maxTokens;
  o["temperature"] = temperature;
  contracts::putOptional(o, "top_p", topP);
  contracts::putOptional(o, "presence_penalty", presencePenalty);
  contracts::putOptional(o, "frequency_penalty", frequencyPenalty);
  contracts::putOptional(o, "seed", seed);
  o["stop_sequences"] = stopSequences;
  contracts::putOptional(o, "max_pixels", maxPixels);
  contracts::putOptional(o, "resident_idle_seconds", residentIdleSeconds);
  return o;
}

XPCMLXVLMRequest XPCMLXVLMRequest::fromJson(const Json& o) {
  XPCMLXVLMRequest r;
  r.taskID = json::requireString(o, "task_id");
  r.modelID = json::requireString(o, "model_id");
  r.signedManifestJSON = contracts::requireBytes(o, "signed_manifest_json");
  r.prompt = json::requireString(o, "prompt");
  r.maxTokens = json::requireInt<std::int64_t>(o, "max_tokens");
  r.temperature = json::requireDouble(o, "temperature");
  r.topP = json::optionalDouble(o, "top_p");
  r.presencePenalty = json::optionalDouble(o, "presence_penalty");
  r.frequencyPenalty = json::optionalDouble(o, "frequency_penalty");
  r.seed = json::optionalInt<std::int64_t>(o, "seed");
  r.stopSequences = contracts::requireStringList(o, "stop_sequences");
  r.maxPixels = json::optionalInt<std::int64_t>(o, "max_pixels");
  r.residentIdleSeconds = json::optionalInt<std::int64_t>(o, "resident_idle_seconds");
  return r;
}

}  // namespace tolvane
