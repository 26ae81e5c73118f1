/*
 * Converts video generation requests and responses to and from JSON and checks their values. Each
 * record has one field list, which begins with a shared head and is used for both directions.
 * Requests arrive through decode(), which covers the byte cap, keys, types and validate() in a
 * single call; fromJson() converts only. Request validation raises a separate error for each group
 * of fields, while response validation gives malformedResponse for any failure. Both use
 * validGeometry(), so a result is held to the same size and frame rules as a request.
 */
#include "app/Execution/video_generation_contract.h"

namespace tolvane {

using VideoGenerationError = XPCVideoGenerationContractError;

std::string_view errorDomain(XPCVideoGenerationContractError) noexcept { return "XPCVideoGenerationContractError"; }

std::string_view errorDescription(XPCVideoGenerationContractError e) noexcept {
  switch (e) {
    case VideoGenerationError::malformedRequest: return "video generation XPC request is malformed";
    case VideoGenerationError::invalidTaskID: return "video generation XPC request has an invalid task id";
    case VideoGenerationError::invalidRuntime: return "video generation XPC runtime is not reviewed";
    case VideoGenerationError::invalidModel: return "video generation model is not in the reviewed catalog";
    case VideoGenerationError::invalidManifest: return "video generation requires a bounded signed model manifest";
    case VideoGenerationError::invalidPrompt: return "input_rejected: video prompt is empty or exceeds 16 KiB";
    case VideoGenerationError::invalidControls:
      return "input_rejected: video size, frames, steps or guidance are outside the reviewed bounds";
    case VideoGenerationError::invalidSourceImage: return "input_rejected: source image is empty, undecodable or exceeds 16 MiB";
    case VideoGenerationError::insufficientMemory: return "this computer does not have enough memory for the requested video size";
    case VideoGenerationError::outputTooLarge: return "result_rejected: generated MP4 exceeds 512 MiB";
    case VideoGenerationError::keyframesUnavailable: return "result_rejected: keyframes for the output safety scan could not be produced";
    case VideoGenerationError::malformedResponse: return "isolated video generation worker returned an invalid response";
  }
  return {};
}

// 1280 x 704 is 901,120 pixels and passes, while 1280 x 736 is 942,080 and fails. 49 frames pass
// because 48 is divisible by 4; 6 frames fail because 5 is not.
bool XPCVideoGenerationRequest::validGeometry(std::int64_t width, std::int64_t height, std::int64_t frames) noexcept {
  // Sides are bounded first, so the product cannot overflow.
  return generation::isSideInRange(width, 256, 1280, 32) && generation::isSideInRange(height, 256, 1280, 32) &&
         width * height <= kMaxPixels && frames >= 5 && frames <= 121 && (frames - 1) % 4 == 0;
}

namespace {
// The shared head comes first and covers the task id, runtime, model, manifest and both prompts.
// The order of the calls is the order of keys in the encoded text.
constexpr auto mapVideoGenerationRequest = [](auto& io, auto& r) {
  generation::mapGenerationRequestHead(io, r);
  io.required("width", r.width);
  io.required("height", r.height);
  io.required("frames", r.frames);
  io.required("steps", r.steps);
  io.required("guidance_scale", r.guidanceScale);
  io.required("seed", r.seed);
  // The Bytes tag sends the image as base64, since raw image bytes are not valid JSON text. The
  // key is left out when there is no image.
  io.optional("source_image", r.sourceImage, contracts::Bytes{});
};

constexpr auto mapVideoGenerationResponse = [](auto& io, auto& r) {
  generation::mapGeneratedHead(io, r);
  io.required("frames", r.frames);
  io.required("fps", r.fps);
  io.required("steps", r.steps);
  io.required("seed", r.seed);
  io.required("image_conditioned", r.imageConditioned);
  io.required("output_bytes", r.outputBytes);
  io.required("output_sha256", r.outputSHA256);
  // Each keyframe is its own base64 string in the list, so one badly encoded entry makes the
  // conversion fail.
  io.required("keyframes_jpeg", r.keyframesJPEG, record_mapping::ListOf<contracts::Bytes>{});
  io.required("duration_seconds", r.durationSeconds);
};
}  // namespace

XPCVideoGenerationRequest XPCVideoGenerationRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCVideoGenerationRequest>(data, kMaxRequestBytes, mapVideoGenerationRequest,
                                                            VideoGenerationError::malformedRequest);
}

// Groups are checked in a fixed order and the first failure is the one reported: head, prompts,
// controls, source image. A width of 224 together with an empty image therefore gives
// invalidControls.
void XPCVideoGenerationRequest::validate() const {
  // The runtime and model tests are passed in as results, so the shared helper needs none of this
  // job's constants; the template argument names the error type to raise.
  generation::validateRequestHead<VideoGenerationError>(taskID, runtimeID == kVideoGenerationRuntimeID,
                                     contracts::isModelScopedID(modelID), signedManifestJSON);
  // The minimum is the only difference between the two calls: the prompt needs at least 1 byte,
  // the negative prompt may have 0.
  if (!generation::isBoundedPrompt(prompt, 1, kMaxPromptBytes) ||
      !generation::isBoundedPrompt(negativePrompt, 0, kMaxPromptBytes))
    contracts::raise(VideoGenerationError::invalidPrompt);
  if (!validGeometry(width, height, frames) || steps < 1 || steps > kMaxSteps ||
      !contracts::isInClosedRange(guidanceScale, 1.0, 10.0))
    contracts::raise(VideoGenerationError::invalidControls);
  // No image is fine, but one that is present and empty is an error. The limit applies to the
  // bytes after base64 decoding.
  if (sourceImage && (sourceImage->empty() || sourceImage->size() > kMaxSourceImageBytes))
    contracts::raise(VideoGenerationError::invalidSourceImage);
}

contracts::Json XPCVideoGenerationRequest::toJson() const {
  return record_mapping::encode(*this, mapVideoGenerationRequest);
}

XPCVideoGenerationRequest XPCVideoGenerationRequest::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCVideoGenerationRequest>(object, mapVideoGenerationRequest);
}

namespace {
// At least four bytes, opening with a JPEG start-of-image marker.
bool isJpegStart(std::string_view bytes) noexcept {
  // FF D8 is the start marker and the next FF opens the marker that follows, so FF D8 00 00 is
  // refused.
  return bytes.size() >= 4 && bytes.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3);
}

// Accepts 1 to 8 images and no more than the video has frames: with 5 frames, 6 keyframes fail.
bool areValidKeyframes(const std::vector<std::string>& keyframes, std::int64_t frames) noexcept {
  if (keyframes.empty() || keyframes.size() > XPCVideoGenerationResponse::kMaxKeyframes ||
      static_cast<std::int64_t>(keyframes.size()) > frames)
    return false;
  // The cap is on the sum: 100,000 + 47,456 bytes is exactly 147,456 and passes; one byte more
  // fails.
  std::size_t total = 0;
  for (const std::string& keyframe : keyframes) {
    if (!isJpegStart(keyframe)) return false;
    total += keyframe.size();
  }
  return total <= XPCVideoGenerationResponse::kMaxKeyframeBytes;
}
}  // namespace

void XPCVideoGenerationResponse::validate() const {
  // && stops at the first failure, so areValidKeyframes() runs only with a frame count that
  // validGeometry() has accepted. The digest is checked for form, 64 lower-case hex digits; no
  // file is read here.
  bool valid = contracts::isModelScopedID(taskID) && runtimeID == kVideoGenerationRuntimeID &&
               contracts::isModelScopedID(modelID) && generation::isModelRepo(modelRepo) &&
               generation::isLowerHex(modelRevision, 40) &&
               XPCVideoGenerationRequest::validGeometry(width, height, frames) && fps == kFramesPerSecond &&
               steps >= 1 && steps <= XPCVideoGenerationRequest::kMaxSteps && outputBytes >= 1 &&
               outputBytes <= kMaxOutputBytes && generation::isLowerHex(outputSHA256, 64) &&
               areValidKeyframes(keyframesJPEG, frames) && contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) contracts::raise(VideoGenerationError::malformedResponse);
}

contracts::Json XPCVideoGenerationResponse::toJson() const {
  return record_mapping::encode(*this, mapVideoGenerationResponse);
}

XPCVideoGenerationResponse XPCVideoGenerationResponse::fromJson(const contracts::Json& object) {
  return record_mapping::decode<XPCVideoGenerationResponse>(object, mapVideoGenerationResponse);
}

}  // namespace tolvane
