#include "app/Runners/xpc_mlx_image_gen_runner.h"

#include "app/Execution/job_kinds.h"
#include "app/Runners/generated_image_result.h"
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
  XPCMLXImageGenerationRequest r;
  r.prompt = requiredPrompt(payload);
  r.seed = payloadSeed(payload);
  r.width = payloadInteger(payload, "width").value_or(1024);
  r.height = payloadInteger(payload, "height").value_or(1024);
  r.steps = payloadInteger(payload, "steps").value_or(4);
  r.taskID = taskID;
  r.runtimeID = std::string(kFlux2RuntimeID);
  r.modelID = std::string(kFlux2ModelID);
  r.signedManifestJSON = signedManifestJSON;
  r.validate();
  return r;
}

std::pair<double, std::string> XPCMLXImageGenRunner::describe(const XPCExecutionProgress& p) {
  const double f = p.total > 0 ? static_cast<double>(p.done) / static_cast<double>(p.total) : 0.0;
  if (p.stage == "encoding_text") return {0.12, "Encoding the prompt\u2026"};
  if (p.stage == "loading_transformer") return {0.25, "Loading the image model\u2026"};
  if (p.stage == "denoising")
    return {0.30 + 0.55 * f, "Generating: step " + std::to_string(p.done) + " of " + std::to_string(p.total)};
  if (p.stage == "decoding") return {0.85 + 0.10 * f, "Decoding the image\u2026"};
  return {0.20, "Generating image\u2026"};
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
