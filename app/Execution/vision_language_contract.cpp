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

namespace {
constexpr auto mapMLXVLMRequest = [](auto& io, auto& r) {
  mapVisionPromptRequest(io, r);
  io.optional("top_p", r.topP);
  io.optional("presence_penalty", r.presencePenalty);
  io.optional("frequency_penalty", r.frequencyPenalty);
  io.optional("seed", r.seed);
  io.required("stop_sequences", r.stopSequences);
  io.optional("max_pixels", r.maxPixels);
  io.optional("resident_idle_seconds", r.residentIdleSeconds);
};
}  // namespace

Json XPCMLXVLMRequest::toJson() const { return record_mapping::encode(*this, mapMLXVLMRequest); }

XPCMLXVLMRequest XPCMLXVLMRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCMLXVLMRequest>(object, mapMLXVLMRequest);
}

}  // namespace tolvane
