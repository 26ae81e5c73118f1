/*
 * Maps image generation requests to and from JSON, checks them against the rules of this one model
 * and supplies the error texts. Raw bytes go through decode, which uses the same key mapping as
 * toJson and then applies validate. The checks on values come from the traits type, which the
 * response type is built on too, so both records follow the same limits.
 */
#include "app/Execution/flux_image_generation_contract.h"

namespace tolvane {

using MLXImageGenerationError = XPCMLXImageGenerationContractError;

std::string_view errorDomain(XPCMLXImageGenerationContractError) noexcept {
  return "XPCMLXImageGenerationContractError";
}

std::string_view errorDescription(XPCMLXImageGenerationContractError e) noexcept {
  switch (e) {
    case MLXImageGenerationError::malformedRequest: return "image generation XPC request is malformed";
    case MLXImageGenerationError::invalidTaskID: return "image generation XPC request has an invalid task id";
    case MLXImageGenerationError::invalidRuntime: return "image generation XPC runtime is not reviewed";
    case MLXImageGenerationError::invalidModel: return "image generation model is not in the reviewed catalog";
    case MLXImageGenerationError::invalidManifest: return "image generation requires a bounded signed model manifest";
    case MLXImageGenerationError::invalidPrompt: return "input_rejected: image prompt is empty or exceeds 16 KiB";
    case MLXImageGenerationError::invalidControls: return "input_rejected: image size or steps are outside the reviewed bounds";
    case MLXImageGenerationError::insufficientMemory: return "this computer does not have enough memory for the requested image size";
    case MLXImageGenerationError::outputTooLarge: return "result_rejected: generated PNG exceeds 32 MiB";
    case MLXImageGenerationError::malformedResponse: return "isolated image generation worker returned an invalid response";
  }
  // Reached just for a value outside the enumerators, since each of them has its own message
  // above.
  return {};
}

// 1024 x 768 passes with 786,432 pixels, while 1000 fails because 1000 / 16 = 62.5. Two sides of
// 1024 give exactly maxPixels, so the product test starts to matter once the side limit is raised.
bool MLXImageGenerationContractTraits::acceptsSize(std::int64_t width, std::int64_t height) noexcept {
  // Sides are bounded first, so the product cannot overflow.
  return generation::isSideInRange(width, 256, 1024, 16) && generation::isSideInRange(height, 256, 1024, 16) &&
         width * height <= maxPixels;
}

namespace {
constexpr auto mapMLXImageGenerationRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("runtime_id", r.runtimeID);
  io.required("model_id", r.modelID);
  // Base64 adds a third to the size, so a manifest that validate accepts can still make the
  // encoded request too long for decode.
  io.required("signed_manifest_json", r.signedManifestJSON, contracts::Bytes{});
  io.required("prompt", r.prompt);
  io.required("width", r.width);
  io.required("height", r.height);
  io.required("steps", r.steps);
  // The field is unsigned and 64 bits wide: 0 and 2^64-1 are both valid, while -1 or 1.5 counts as
  // malformed.
  io.required("seed", r.seed);
};
}  // namespace

XPCMLXImageGenerationRequest XPCMLXImageGenerationRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCMLXImageGenerationRequest>(data, kMaxRequestBytes, mapMLXImageGenerationRequest,
                                                               MLXImageGenerationError::malformedRequest);
}

void XPCMLXImageGenerationRequest::validate() const {
  using Rules = MLXImageGenerationContractTraits;
  // The runtime and model rules are worked out here and passed in as plain yes or no answers. A
  // bad task id is reported ahead of a bad model, and this call comes before the prompt and size
  // checks, so its errors win over theirs.
  generation::validateRequestHead<MLXImageGenerationError>(taskID, Rules::acceptsRuntime(runtimeID), Rules::acceptsModel(modelID),
                                     signedManifestJSON);
  // The length is counted in bytes, not characters, so text outside ASCII reaches the limit
  // sooner. A NUL byte is refused as well.
  if (!generation::isBoundedPrompt(prompt, 1, kMaxPromptBytes)) contracts::raise(MLXImageGenerationError::invalidPrompt);
  // Size and steps share one code, so a caller cannot tell from it which of them was out of range.
  if (!Rules::acceptsSize(width, height) || steps < 1 || steps > Rules::maxSteps) contracts::raise(MLXImageGenerationError::invalidControls);
}

contracts::Json XPCMLXImageGenerationRequest::toJson() const {
  return record_mapping::encode(*this, mapMLXImageGenerationRequest);
}

XPCMLXImageGenerationRequest XPCMLXImageGenerationRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCMLXImageGenerationRequest>(object, mapMLXImageGenerationRequest);
}

}  // namespace tolvane
