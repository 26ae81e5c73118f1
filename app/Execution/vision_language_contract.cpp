/*
 * Checks a vision-language request and maps it to and from JSON. validate() goes through ids,
 * manifest and generation controls in that order and raises at the first failure, so the order
 * decides which error a request with several faults reports. Encoding and decoding share one field
 * map, which begins with the fields common to vision prompts and adds the sampling, stop, pixel
 * and residency settings.
 */
#include "app/Execution/vision_language_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;
using MLXVLMError = XPCMLXVLMContractError;

std::string_view errorDomain(XPCMLXVLMContractError) noexcept { return "XPCMLXVLMContractError"; }

std::string_view errorDescription(XPCMLXVLMContractError e) noexcept {
  switch (e) {
    case MLXVLMError::malformedRequest: return "XPC MLX VLM request is malformed";
    case MLXVLMError::invalidTaskID: return "XPC MLX VLM request has an invalid task id";
    case MLXVLMError::invalidModelID: return "XPC MLX VLM request has an invalid model id";
    case MLXVLMError::invalidManifest: return "XPC MLX VLM request requires a bounded signed model manifest";
    case MLXVLMError::invalidControls: return "input_rejected: MLX VLM generation controls are invalid";
    case MLXVLMError::inputTooLarge: return "input_rejected: MLX VLM input exceeds the 100 MiB worker limit";
    case MLXVLMError::invalidInput: return "input_rejected: MLX VLM image input is invalid";
    case MLXVLMError::resultTooLarge: return "result_rejected: MLX VLM response exceeds 4 MiB";
    case MLXVLMError::malformedResponse: return "isolated MLX VLM worker returned an invalid response";
  }
  // Reached only for a value outside the enumerators.
  return {};
}

namespace {
// An unset option passes, since leaving it out is allowed; only a value that is present has to lie
// between lo and hi, ends included.
bool optionalInRange(const std::optional<double>& v, double lo, double hi) {
  return !v || contracts::isInClosedRange(*v, lo, hi);
}
}  // namespace

void XPCMLXVLMRequest::validate() const {
  // A task id of "a/b" with a blank prompt reports invalidTaskID, as the prompt is looked at
  // later.
  if (!contracts::isModelScopedID(taskID)) raise(MLXVLMError::invalidTaskID);
  if (!contracts::isModelScopedID(modelID)) raise(MLXVLMError::invalidModelID);
  if (!contracts::isValidSignedManifest(signedManifestJSON)) raise(MLXVLMError::invalidManifest);
  if (!contracts::isValidResidentIdleSeconds(residentIdleSeconds)) raise(MLXVLMError::invalidControls);
  // The size is in bytes and counts surrounding white space, so a prompt at the cap plus one space
  // fails.
  if (contracts::isBlank(prompt) || prompt.size() > kPromptMaxBytes) raise(MLXVLMError::invalidControls);
  if (maxTokens < 16 || maxTokens > 8'192) raise(MLXVLMError::invalidControls);
  if (!contracts::isInClosedRange(temperature, 0, 2)) raise(MLXVLMError::invalidControls);
  if (!optionalInRange(topP, 0, 1)) raise(MLXVLMError::invalidControls);
  if (!optionalInRange(presencePenalty, -2, 2)) raise(MLXVLMError::invalidControls);
  if (!optionalInRange(frequencyPenalty, -2, 2)) raise(MLXVLMError::invalidControls);
  if (stopSequences.size() > 4) raise(MLXVLMError::invalidControls);
  // An empty stop sequence is refused as well as one over 256 bytes; an empty list is fine.
  for (const std::string& s : stopSequences)
    if (s.empty() || s.size() > 256) raise(MLXVLMError::invalidControls);
  // The default pixel count is also the largest one allowed, so this setting can only lower it.
  if (maxPixels && (*maxPixels < 50'176 || *maxPixels > kDefaultMaxPixels)) raise(MLXVLMError::invalidControls);
}

namespace {
constexpr auto mapMLXVLMRequest = [](auto& io, auto& r) {
  // Comes first so that the shared fields, from task_id to temperature, lead the encoded object.
  mapVisionPromptRequest(io, r);
  io.optional("top_p", r.topP);
  io.optional("presence_penalty", r.presencePenalty);
  io.optional("frequency_penalty", r.frequencyPenalty);
  io.optional("seed", r.seed);
  // Required, unlike its neighbours: an empty list is still written as [], and a request without
  // the key does not decode.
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
