#include "app/Runners/xpc_mlx_image_gen_runner.h"

#include <random>

#include "app/Execution/compute_service_protocol.h"
#include "app/Runners/generated_image_result.h"
#include "app/Runners/inline_reply.h"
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
  const auto prompt = payload.find("prompt");
  const auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos; };
  if (prompt == payload.end() || !prompt->is_string() || blank(prompt->get_ref<const std::string&>()))
    throw RunnerError::executionFailed("Missing required 'prompt' string in payload");
  XPCMLXImageGenerationRequest r;
  const std::optional<std::int64_t> seed = payloadInteger(payload, "seed");
  if (seed && *seed >= 0) {
    r.seed = static_cast<std::uint64_t>(*seed);
  } else {
    std::random_device device;
    r.seed = std::uniform_int_distribution<std::uint64_t>(0, 4'294'967'295ull)(device);
  }
  r.width = payloadInteger(payload, "width").value_or(1024);
  r.height = payloadInteger(payload, "height").value_or(1024);
  r.steps = payloadInteger(payload, "steps").value_or(4);
  r.taskID = taskID;
  r.runtimeID = std::string(kFlux2RuntimeID);
  r.modelID = std::string(kFlux2ModelID);
  r.signedManifestJSON = signedManifestJSON;
  r.prompt = prompt->get<std::string>();
  r.validate();
  return r;
}

XPCMLXImageGenRunner::XPCMLXImageGenRunner(asio::any_io_executor executor, SignedModelRunnerEnvironment environment)
    : PinnedGenerationRunner(std::move(executor), std::move(environment),
                             SignedModelValues{kWorkloadID, MLXModelKind::vlm, ServedCatalogStore::Family::mlxImageGen,
                                               "image", "sealed execution is not available for this image lane yet",
                                               kPayloadMaxBytes}) {}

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
  const auto response =
      decodeValidatedReply<XPCMLXImageGenerationResponse>(reply, kReplyMaxBytes, ImageGenError::malformedResponse);
  if (response.taskID != request.taskID || response.runtimeID != kFlux2RuntimeID ||
      response.modelID != kFlux2ModelID || response.width != request.width || response.height != request.height ||
      response.seed != request.seed)
    malformedResponse();
  return response;
}

asio::awaitable<RunnerResult> XPCMLXImageGenRunner::doExecute(Progress progress) {
  Lane<XPCMLXImageGenerationRequest, XPCMLXImageGenerationResponse> lane{
      kFlux2ModelID,
      "Unknown image model",
      {std::string(kFlux2ModelID), kFramework, std::string(kFlux2ModelRepo), std::string(kFlux2PinnedRevision), 0.02,
       "Fetching signed image-model authorization\u2026", "signed image inventory does not match the compiled model pin",
       0.04, "Preparing verified public image-model files (16 GB on first use)\u2026",
       "fresh signed image-model authorization is unavailable or changed"},
      &MLXImageGenPayload::request,
      "Generating image in the isolated no-network worker\u2026",
      compute_selector::kMLXImageGeneration,
      &XPCMLXImageGenRunner::describe,
      &XPCMLXImageGenRunner::checkedReply,
      [] { contracts::raise(ImageGenError::malformedRequest); },
      malformedResponse,
      {"xpc-image-gen-", ".png", "image/png", 0.96, "Uploading generated image\u2026"}};
  asio::awaitable<Generated<XPCMLXImageGenerationResponse>> generating = generate(std::move(lane), progress);
  const Generated<XPCMLXImageGenerationResponse> generated = co_await std::move(generating);
  progress(1.0, std::nullopt);
  co_return generatedImageResult(generated.response, generated.delivery, generated.task.id, kEngineUsed);
}

}  // namespace tolvane
