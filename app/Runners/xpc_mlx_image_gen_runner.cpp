#include "app/Runners/xpc_mlx_image_gen_runner.h"

#include "app/Execution/job_kinds.h"
#include "app/Runners/generated_image_result.h"
#include "app/Runners/model_request.h"
#include "app/Runners/payload_integer.h"
#include "app/Runners/runner_error.h"

namespace tolvane {
namespace {

using ImageGenError = XPCMLXImageGenerationContractError;

constexpr char kFramework[] = "Flux2Image";

[[noreturn]] void malformedResponse() { contracts::raise(ImageGenError::malformedResponse); }

}  // namespace

XPCMLXImageGenerationRequest MLXImageGenPayload::request(const json::Json& payload, const std::string& taskID,
                                                         const std::string& signedManifestJSON) {
  return generationRequest<XPCMLXImageGenerationRequest>(payload, taskID, kFlux2ModelID, kFlux2RuntimeID,
                                                        signedManifestJSON, {1024, 1024, 4},
                                                        [](XPCMLXImageGenerationRequest&) {});
}

std::pair<double, std::string> XPCMLXImageGenRunner::describe(const XPCExecutionProgress& p) {
  static constexpr StageWords kStages[] = {
      {"encoding_text", 0.12, 0, "Encoding the prompt\u2026"},
      {"loading_transformer", 0.25, 0, "Loading the image model\u2026"},
      {"denoising", 0.30, 0.55, "Generating: step ", true},
      {"decoding", 0.85, 0.10, "Decoding the image\u2026"},
  };
  return describeStage(p, kStages, {"", 0.20, 0, "Generating image\u2026"});
}

XPCMLXImageGenerationResponse XPCMLXImageGenRunner::checkedReply(const std::string& reply,
                                                                 const XPCMLXImageGenerationRequest& request) {
  const auto response = checkedGeneration<XPCMLXImageGenerationResponse>(
      reply, kReplyMaxBytes, request, kFlux2RuntimeID, kFlux2ModelID, ImageGenError::malformedResponse);
  if (response.seed != request.seed) malformedResponse();
  return response;
}

asio::awaitable<RunnerResult> XPCMLXImageGenRunner::doExecute(Progress progress) {
  Lane<XPCMLXImageGenerationRequest, XPCMLXImageGenerationResponse> lane{
      kFlux2ModelID,
      "image",
      kFramework,
      std::string(kFlux2ModelRepo),
      std::string(kFlux2PinnedRevision),
      "16 GB",
      &MLXImageGenPayload::request,
      job_kinds::kMLXImageGeneration.plain,
      &XPCMLXImageGenRunner::describe,
      &XPCMLXImageGenRunner::checkedReply,
      [] { contracts::raise(ImageGenError::malformedRequest); },
      malformedResponse,
      "xpc-image-gen-",
      ".png",
      "image/png"};
  asio::awaitable<Generated<XPCMLXImageGenerationResponse>> generating = generate(std::move(lane), progress);
  const Generated<XPCMLXImageGenerationResponse> generated = co_await std::move(generating);
  progress(1.0, std::nullopt);
  co_return generatedImageResult(generated.response, generated.delivery, generated.task.id, kEngineUsed);
}

}  // namespace tolvane
