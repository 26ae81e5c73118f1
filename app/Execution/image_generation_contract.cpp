/*
 * Turns image generation requests into JSON and back and decides which of them may run. One field
 * mapping serves decode, toJson and fromJson, so the keys read and written cannot drift apart. The
 * accept functions hold the rules for single values; the request's validate calls those for
 * runtime, model and size and raises the first fault it meets as an error case, which
 * errorDescription turns into text.
 */
#include "app/Execution/image_generation_contract.h"

namespace tolvane {

using ImageGenerationError = XPCImageGenerationContractError;

// Has to equal job_kinds::kImageGeneration.plainError, which names the domain of this contract's
// errors in a reply.
std::string_view errorDomain(XPCImageGenerationContractError) noexcept { return "XPCImageGenerationContractError"; }

// Returns views of string literals, so the result stays valid for the whole run. The switch has no
// default, which lets the compiler warn when a new case has no text.
std::string_view errorDescription(XPCImageGenerationContractError e) noexcept {
  switch (e) {
    case ImageGenerationError::malformedRequest: return "image generation XPC request is malformed";
    case ImageGenerationError::invalidTaskID: return "image generation XPC request has an invalid task id";
    case ImageGenerationError::invalidRuntime: return "image generation XPC runtime is not reviewed";
    case ImageGenerationError::invalidModel: return "image generation model is not in the reviewed catalog";
    case ImageGenerationError::invalidManifest: return "image generation requires a bounded signed model manifest";
    case ImageGenerationError::invalidPrompt: return "input_rejected: image prompt is empty or exceeds 64 KiB";
    case ImageGenerationError::invalidControls: return "image generation controls are outside the reviewed bounds";
    case ImageGenerationError::outputTooLarge: return "result_rejected: generated PNG exceeds 100 MiB";
    case ImageGenerationError::malformedResponse: return "isolated image generation worker returned an invalid response";
    case ImageGenerationError::insufficientMemory:
      return "this computer does not have enough memory for the requested image size";
  }
  // Reached with a value outside the enumeration, such as one cast from an integer; the text is
  // then empty.
  return {};
}

// Compares the exact spelling, so "SD_MLX" is refused.
bool ImageGenerationContractTraits::acceptsRuntime(std::string_view runtimeID) noexcept {
  return runtimeID == "mlx_image" || runtimeID == "sd_mlx";
}

bool ImageGenerationContractTraits::acceptsModel(std::string_view modelID) noexcept {
  return contracts::isModelScopedID(modelID);
}

bool ImageGenerationContractTraits::acceptsRepo(std::string_view repo) noexcept {
  return generation::isModelRepo(repo);
}

bool ImageGenerationContractTraits::acceptsRevision(std::string_view revision) noexcept {
  return generation::isLowerHex(revision, 40);
}

// The last three arguments are minimum, maximum and step: 320 passes as 5 * 64, while 300 lies in
// range but is no multiple of 64.
bool ImageGenerationContractTraits::acceptsSize(std::int64_t width, std::int64_t height) noexcept {
  return generation::isSideInRange(width, 256, 1024, 64) && generation::isSideInRange(height, 256, 1024, 64);
}

namespace {
// Used for both directions, so a field added here is read and written at once. The order of the
// calls is the order of the keys in the encoded text.
constexpr auto mapImageGenerationRequest = [](auto& io, auto& r) {
  generation::mapGenerationRequestHead(io, r);
  io.required("steps", r.steps);
  io.required("seed", r.seed);
  io.required("width", r.width);
  io.required("height", r.height);
};
}  // namespace

// The byte cap applies to the whole text, base64 manifest included, and faults of form become
// malformedRequest.
XPCImageGenerationRequest XPCImageGenerationRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCImageGenerationRequest>(data, kMaxRequestBytes, mapImageGenerationRequest,
                                                            ImageGenerationError::malformedRequest);
}

// The order decides which fault is reported: the head, then the prompts, then steps and size. The
// seed has no check because its full unsigned range is legal.
void XPCImageGenerationRequest::validate() const {
  using Rules = ImageGenerationContractTraits;
  generation::validateRequestHead<ImageGenerationError>(taskID, Rules::acceptsRuntime(runtimeID), Rules::acceptsModel(modelID),
                                     signedManifestJSON);
  // The prompt needs at least one byte; the negative prompt may have none.
  if (!generation::isBoundedPrompt(prompt, 1, kMaxPromptBytes) ||
      !generation::isBoundedPrompt(negativePrompt, 0, kMaxPromptBytes))
    contracts::raise(ImageGenerationError::invalidPrompt);
  if (steps < 1 || steps > Rules::maxSteps || !Rules::acceptsSize(width, height)) contracts::raise(ImageGenerationError::invalidControls);
}

contracts::Json XPCImageGenerationRequest::toJson() const {
  return record_mapping::encode(*this, mapImageGenerationRequest);
}

XPCImageGenerationRequest XPCImageGenerationRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCImageGenerationRequest>(object, mapImageGenerationRequest);
}

}  // namespace tolvane
