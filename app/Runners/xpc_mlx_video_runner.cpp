#include "app/Runners/xpc_mlx_video_runner.h"

#include "app/Execution/job_kinds.h"
#include "app/Runners/generated_image_result.h"
#include "app/Runners/model_request.h"
#include "app/Runners/payload_integer.h"
#include "app/Runners/runner_error.h"
#include "platform/json/base64.h"

namespace tolvane {
namespace {

using VideoGenError = XPCVideoGenerationContractError;


[[noreturn]] void malformedResponse() { contracts::raise(VideoGenError::malformedResponse); }

}  // namespace

XPCVideoGenerationRequest VideoGenerationPayload::request(const json::Json& payload, const std::string& taskID,
                                                          const std::string& signedManifestJSON) {
  return generationRequest<XPCVideoGenerationRequest>(
      payload, taskID, kWanModelID, kVideoGenerationRuntimeID, signedManifestJSON, {832, 480, 40},
      [&payload](XPCVideoGenerationRequest& r) {
        r.frames = payloadInteger(payload, "frames").value_or(81);
        const auto guidance = payload.find("guidance_scale");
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
          if (!bytes) contracts::raise(VideoGenError::invalidSourceImage);
          r.sourceImage = std::string(bytes->begin(), bytes->end());
        }
        if (const auto negative = payload.find("negative_prompt");
            negative != payload.end() && negative->is_string())
          r.negativePrompt = negative->get<std::string>();
      });
}

std::pair<double, std::string> XPCMLXVideoRunner::describe(const XPCExecutionProgress& p) {
  static constexpr StageWords kStages[] = {
      {"encoding_text", 0.12, 0, "Encoding the prompt\u2026"},
      {"encoding_image", 0.16, 0, "Encoding the first frame\u2026"},
      {"loading_transformer", 0.20, 0, "Loading the video model\u2026"},
      {"denoising", 0.20, 0.65, "Generating: step ", true},
      {"decoding", 0.85, 0.10, "Decoding frames: ", true},
  };
  return describeStage(p, kStages, {"", 0.20, 0, "Generating video\u2026"});
}

XPCVideoGenerationResponse XPCMLXVideoRunner::checkedReply(const std::string& reply,
                                                           const XPCVideoGenerationRequest& request) {
  const auto response = checkedGeneration<XPCVideoGenerationResponse>(
      reply, kReplyMaxBytes, request, kVideoGenerationRuntimeID, kWanModelID, VideoGenError::malformedResponse);
  if (response.frames != request.frames) malformedResponse();
  return response;
}

asio::awaitable<RunnerResult> XPCMLXVideoRunner::doExecute(Progress progress) {
  Lane<XPCVideoGenerationRequest, XPCVideoGenerationResponse> lane{
      kWanModelID,
      "video",
      std::string(kWanFramework),
      std::string(kWanModelRepo),
      std::string(kWanPinnedRevision),
      "34 GB",
      &VideoGenerationPayload::request,
      job_kinds::kVideoGeneration.plain,
      &XPCMLXVideoRunner::describe,
      &XPCMLXVideoRunner::checkedReply,
      [] { contracts::raise(VideoGenError::malformedRequest); },
      malformedResponse,
      "xpc-video-",
      ".mp4",
      "video/mp4"};
  asio::awaitable<Generated<XPCVideoGenerationResponse>> generating = generate(std::move(lane), progress);
  const Generated<XPCVideoGenerationResponse> generated = co_await std::move(generating);
  const XPCVideoGenerationResponse& response = generated.response;
  const MediaRunnerIO::Delivery& delivery = generated.delivery;
  const TaskAssignment& task = generated.task;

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
  MediaRunnerIO::merge(delivery, document, "video_b64", "output_uri");
  progress(1.0, std::nullopt);

  co_return MediaRunnerIO::deliveredResult(delivery, task.id, response.durationSeconds, kEngineUsed, document,
                                           {{"video_seconds", seconds}});
}

}  // namespace tolvane
