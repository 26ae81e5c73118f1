/*
 * Reads a job's payload into a video generation request, and turns the worker's response into the
 * task's result. The shared generationRequest gets the lane's model, runtime, default size and
 * steps, while the callback given to it fills in the fields that only video has. On the way back
 * one JSON document is built up, merged with the delivery and then packaged with the metering.
 */
#include "app/Runners/xpc_mlx_video_runner.h"

#include "app/Execution/generation_lanes.h"
#include "app/Runners/generated_image_result.h"
#include "app/Runners/model_request.h"
#include "app/Runners/payload_integer.h"
#include "app/Runners/runner_error.h"
#include "platform/json/base64.h"

namespace tolvane {
namespace {

using VideoGenError = XPCVideoGenerationContractError;

// A reference, so the model id, size and steps used as defaults are those of the lane itself and
// cannot drift from it.
constexpr const auto& kLane = job_kinds::kVideoGenerationLane;

}  // namespace

XPCVideoGenerationRequest VideoGenerationPayload::request(const json::Json& payload, const std::string& taskID,
                                                          const std::string& signedManifestJSON) {
  return generationRequest<XPCVideoGenerationRequest>(
      payload, taskID, kLane.modelID, kLane.runtimeID, signedManifestJSON, {kLane.width, kLane.height, kLane.steps},
      [&payload](XPCVideoGenerationRequest& r) {
        r.frames = payloadInteger(payload, "frames").value_or(81);
        const auto guidance = payload.find("guidance_scale");
        // JSON numbers are taken first so that 7.5 keeps its fraction. payloadInteger then picks
        // up whole numbers sent as text: "7" becomes 7.0, while "7.5" is neither and falls back to
        // 5.0.
        if (guidance != payload.end() && guidance->is_number()) {
          r.guidanceScale = guidance->get<double>();
        } else if (const std::optional<std::int64_t> whole = payloadInteger(payload, "guidance_scale")) {
          r.guidanceScale = static_cast<double>(*whole);
        } else {
          r.guidanceScale = 5.0;
        }
        if (const auto image = payload.find("image_b64"); image != payload.end() && image->is_string()) {
          const std::optional<std::vector<std::uint8_t>> bytes =
              json::base64Decode(image->get_ref<const std::string&>());
          // Text that does not decode stops the job, so it never runs without the image its sender
          // meant. An image_b64 that is not text is treated as absent.
          if (!bytes) contracts::raise(VideoGenError::invalidSourceImage);
          r.sourceImage = std::string(bytes->begin(), bytes->end());
        }
        if (const auto negative = payload.find("negative_prompt");
            negative != payload.end() && negative->is_string())
          r.negativePrompt = negative->get<std::string>();
      });
}

template <>
RunnerResult XPCMLXVideoRunner::result(const Generated& generated) {
  const XPCVideoGenerationResponse& response = generated.response;
  const MediaRunnerIO::Delivery& delivery = generated.delivery;

  // Both casts are needed for a fractional length: 81 frames at 24 a second make 3.375 seconds,
  // where integer division would give 3.
  const double seconds = static_cast<double>(response.frames) / static_cast<double>(response.fps);
  json::Json keyframes = json::Json::array();
  for (const std::string& jpeg : response.keyframesJPEG) keyframes.push_back(json::base64Encode(jpeg));
  json::Json document = generationResultHead("video.generation.result", response);
  document["frames"] = response.frames;
  document["fps"] = response.fps;
  document["steps"] = response.steps;
  document["seconds"] = seconds;
  document["image_conditioned"] = response.imageConditioned;
  document["output_bytes"] = response.outputBytes;
  document["output_sha256"] = response.outputSHA256;
  document["keyframes_b64"] = keyframes;
  document["usage"] = {{"video_seconds", seconds}};
  addGenerationSeed(document, response);
  // The merge must come before deliveredResult, which takes the document as it then stands. The
  // metering repeats the same seconds as the document's usage, so the two agree.
  MediaRunnerIO::merge(delivery, document, "video_b64", "output_uri");
  return MediaRunnerIO::deliveredResult(delivery, generated.task.id, response.durationSeconds, kEngineUsed, document,
                                        {{"video_seconds", seconds}});
}

}  // namespace tolvane
