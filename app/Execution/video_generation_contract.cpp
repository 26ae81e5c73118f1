#include "app/Execution/video_generation_contract.h"

namespace tolvane {

using E = XPCVideoGenerationContractError;

std::string_view errorDomain(XPCVideoGenerationContractError) noexcept { return "XPCVideoGenerationContractError"; }

std::string_view errorDescription(XPCVideoGenerationContractError e) noexcept {
  switch (e) {
    case E::malformedRequest: return "video generation XPC request is malformed";
    case E::invalidTaskID: return "video generation XPC request has an invalid task id";
    case E::invalidRuntime: return "video generation XPC runtime is not reviewed";
    case E::invalidModel: return "video generation model is not in the reviewed catalog";
    case E::invalidManifest: return "video generation requires a bounded signed model manifest";
    case E::invalidPrompt: return "input_rejected: video prompt is empty or exceeds 16 KiB";
    case E::invalidControls:
      return "input_rejected: video size, frames, steps or guidance are outside the reviewed bounds";
    case E::invalidSourceImage: return "input_rejected: source image is empty, undecodable or exceeds 16 MiB";
    case E::insufficientMemory: return "this Mac does not have enough memory for the requested video size";
    case E::outputTooLarge: return "result_rejected: generated MP4 exceeds 512 MiB";
    case E::keyframesUnavailable: return "result_rejected: keyframes for the output safety scan could not be produced";
    case E::malformedResponse: return "isolated video generation worker returned an invalid response";
  }
  return {};
}

bool XPCVideoGenerationRequest::validGeometry(std::int64_t width, std::int64_t height, std::int64_t frames) noexcept {
  // Sides are bounded first, so the product cannot overflow.
  return generation::isSideInRange(width, 256, 1280, 32) && generation::isSideInRange(height, 256, 1280, 32) &&
         width * height <= kMaxPixels && frames >= 5 && frames <= 121 && (frames - 1) % 4 == 0;
}

namespace {
constexpr std::string_view kRequestKeys[] = {"task_id", "runtime_id",      "model_id", "signed_manifest_json",
                                             "prompt",  "negative_prompt", "width",    "height",
                                             "frames",  "steps",           "guidance_scale", "seed"};
constexpr std::string_view kOptionalRequestKeys[] = {"source_image"};
}  // namespace

XPCVideoGenerationRequest XPCVideoGenerationRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCVideoGenerationRequest>(
      data, kMaxRequestBytes, {kRequestKeys, kOptionalRequestKeys}, E::malformedRequest);
}

void XPCVideoGenerationRequest::validate() const {
  generation::validateRequestHead<E>(taskID, runtimeID == kVideoGenerationRuntimeID,
                                     contracts::isModelScopedID(modelID), signedManifestJSON);
  if (!generation::isBoundedPrompt(prompt, 1, kMaxPromptBytes) ||
      !generation::isBoundedPrompt(negativePrompt, 0, kMaxPromptBytes))
    contracts::raise(E::invalidPrompt);
  if (!validGeometry(width, height, frames) || steps < 1 || steps > kMaxSteps ||
      !contracts::isInClosedRange(guidanceScale, 1.0, 10.0))
    contracts::raise(E::invalidControls);
  if (sourceImage && (sourceImage->empty() || sourceImage->size() > kMaxSourceImageBytes))
    contracts::raise(E::invalidSourceImage);
}

contracts::Json XPCVideoGenerationRequest::toJson() const {
  contracts::Json object = {{"task_id", taskID}, {"runtime_id", runtimeID}, {"model_id", modelID}};
  contracts::putBytes(object, "signed_manifest_json", signedManifestJSON);
  object["prompt"] = prompt;
  object["negative_prompt"] = negativePrompt;
  object["width"] = width;
  object["height"] = height;
  object["frames"] = frames;
  object["steps"] = steps;
  object["guidance_scale"] = guidanceScale;
  object["seed"] = seed;
  if (sourceImage) contracts::putBytes(object, "source_image", *sourceImage);
  return object;
}

XPCVideoGenerationRequest XPCVideoGenerationRequest::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"),
          json::requireString(object, "runtime_id"),
          json::requireString(object, "model_id"),
          contracts::requireBytes(object, "signed_manifest_json"),
          json::requireString(object, "prompt"),
          json::requireString(object, "negative_prompt"),
          json::requireInt<std::int64_t>(object, "width"),
          json::requireInt<std::int64_t>(object, "height"),
          json::requireInt<std::int64_t>(object, "frames"),
          json::requireInt<std::int64_t>(object, "steps"),
          json::requireDouble(object, "guidance_scale"),
          json::requireInt<std::uint64_t>(object, "seed"),
          contracts::optionalBytes(object, "source_image")};
}

namespace {
// At least four bytes, opening with a JPEG start-of-image marker.
bool isJpegStart(std::string_view bytes) noexcept {
  return bytes.size() >= 4 && bytes.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3);
}

bool areValidKeyframes(const std::vector<std::string>& keyframes, std::int64_t frames) noexcept {
  if (keyframes.empty() || keyframes.size() > XPCVideoGenerationResponse::kMaxKeyframes ||
      static_cast<std::int64_t>(keyframes.size()) > frames)
    return false;
  std::size_t total = 0;
  for (const std::string& keyframe : keyframes) {
    if (!isJpegStart(keyframe)) return false;
    total += keyframe.size();
  }
  return total <= XPCVideoGenerationResponse::kMaxKeyframeBytes;
}
}  // namespace

void XPCVideoGenerationResponse::validate() const {
  bool valid = contracts::isModelScopedID(taskID) && runtimeID == kVideoGenerationRuntimeID &&
               contracts::isModelScopedID(modelID) && generation::isModelRepo(modelRepo) &&
               generation::isLowerHex(modelRevision, 40) &&
               XPCVideoGenerationRequest::validGeometry(width, height, frames) && fps == kFramesPerSecond &&
               steps >= 1 && steps <= XPCVideoGenerationRequest::kMaxSteps && outputBytes >= 1 &&
               outputBytes <= kMaxOutputBytes && generation::isLowerHex(outputSHA256, 64) &&
               areValidKeyframes(keyframesJPEG, frames) && contracts::isFiniteNonNegative(durationSeconds);
  if (!valid) contracts::raise(E::malformedResponse);
}

contracts::Json XPCVideoGenerationResponse::toJson() const {
  contracts::Json object = {{"task_id", taskID},
                            {"runtime_id", runtimeID},
                            {"model_id", modelID},
                            {"model_repo", modelRepo},
                            {"model_revision", modelRevision},
                            {"width", width},
                            {"height", height},
                            {"frames", frames},
                            {"fps", fps},
                            {"steps", steps},
                            {"seed", seed},
                            {"image_conditioned", imageConditioned},
                            {"output_bytes", outputBytes},
                            {"output_sha256", outputSHA256}};
  generation::putBytesList(object, "keyframes_jpeg", keyframesJPEG);
  object["duration_seconds"] = durationSeconds;
  return object;
}

XPCVideoGenerationResponse XPCVideoGenerationResponse::fromJson(const contracts::Json& object) {
  return {json::requireString(object, "task_id"),
          json::requireString(object, "runtime_id"),
          json::requireString(object, "model_id"),
          json::requireString(object, "model_repo"),
          json::requireString(object, "model_revision"),
          json::requireInt<std::int64_t>(object, "width"),
          json::requireInt<std::int64_t>(object, "height"),
          json::requireInt<std::int64_t>(object, "frames"),
          json::requireInt<std::int64_t>(object, "fps"),
          json::requireInt<std::int64_t>(object, "steps"),
          json::requireInt<std::uint64_t>(object, "seed"),
          json::requireBool(object, "image_conditioned"),
          json::requireInt<std::int64_t>(object, "output_bytes"),
          json::requireString(object, "output_sha256"),
          generation::requireBytesList(object, "keyframes_jpeg"),
          json::requireDouble(object, "duration_seconds")};
}

}  // namespace tolvane
