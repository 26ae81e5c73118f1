#include "app/Runners/xpc_mlx_image_gen_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <random>

#include "app/Execution/xpc_generation_support.h"
#include "app/Networking/task_scratch.h"
#include "app/Runners/generated_image_result.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/payload_integer.h"
#include "app/Runners/polled_generation_call.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/xpc_runner_connection.h"
#include "app/Runners/xpc_runner_frame.h"
#include "app/Security/verified_model_store.h"
#include "platform/crypto/bytes.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using ImageGenError = XPCMLXImageGenerationContractError;

constexpr char kMethod[] = "executeMLXImageGeneration:reply:";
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
    : SignedModelRunner(std::move(executor), std::move(environment),
                        SignedModelValues{kWorkloadID, MLXModelKind::vlm, ServedCatalogStore::Family::mlxImageGen, "image",
                                          "sealed execution is not available for this image lane yet",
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
  if (reply.empty() || reply.size() > kReplyMaxBytes) malformedResponse();
  XPCMLXImageGenerationResponse response;
  try {
    response = XPCMLXImageGenerationResponse::fromJson(json::parse(reply));
    response.validate();
  } catch (const std::exception&) {
    malformedResponse();
  }
  if (response.taskID != request.taskID || response.runtimeID != kFlux2RuntimeID ||
      response.modelID != kFlux2ModelID || response.width != request.width || response.height != request.height ||
      response.seed != request.seed)
    malformedResponse();
  return response;
}

asio::awaitable<std::string> XPCMLXImageGenRunner::authorizedSnapshot(Progress progress) {
  asio::awaitable<std::string> authorizing = authorizedPinnedSnapshot(
      {std::string(kFlux2ModelID), kFramework, std::string(kFlux2ModelRepo), std::string(kFlux2PinnedRevision), 0.02,
       "Fetching signed image-model authorization\u2026", "signed image inventory does not match the compiled model pin",
       0.04, "Preparing verified public image-model files (16 GB on first use)\u2026",
       "fresh signed image-model authorization is unavailable or changed"},
      std::move(progress));
  co_return co_await std::move(authorizing);
}

asio::awaitable<RunnerResult> XPCMLXImageGenRunner::doExecute(Progress progress) {
  // A cancelled runner is not prepared any more.
  if (!job_.task || cancellationRequested(job_.task->id)) throw RunnerError::notPrepared();
  job_.token = executionContext().token().child();
  const TaskAssignment task = *job_.task;
  if (task.requirements.modelId && *task.requirements.modelId != kFlux2ModelID)
    throw RunnerError::executionFailed("Unknown image model '" + *task.requirements.modelId +
                                       "' \u2014 available: " + std::string(kFlux2ModelID));
  asio::awaitable<json::Json> reading = readPayloadObject(task);
  const json::Json payload = co_await std::move(reading);

  asio::awaitable<std::string> authorizing = authorizedSnapshot(progress);
  const std::string signedManifestJSON = co_await std::move(authorizing);
  const XPCMLXImageGenerationRequest request = MLXImageGenPayload::request(payload, task.id, signedManifestJSON);
  if (job_.heldTaskCancelled()) throw exec::CancellationError();
  executionContext().checkCancellation();

  progress(0.10, std::string("Generating image in the isolated no-network worker\u2026"));
  const std::string requestJSON = request.encode();
  if (requestJSON.size() > XPCMLXImageGenerationRequest::kMaxRequestBytes)
    contracts::raise(ImageGenError::malformedRequest);
  PolledGenerationCall call{env_.connect, &job_.connection, jobToken(), &executionContext().clock(), task.id,
                            &XPCMLXImageGenRunner::describe, progress};
  asio::awaitable<xpc::Message> sent = callPollingProgress(std::move(call), kMethod, requestJSON);
  xpc::Message reply = co_await std::move(sent);
  if (reply.blobs.empty() || reply.fds.empty() || !reply.fds[0]) malformedResponse();
  const posix::UniqueFd output = std::move(reply.fds[0]);
  const XPCMLXImageGenerationResponse response =
      checkedReply(std::string(reply.blobs[0].begin(), reply.blobs[0].end()), request);

  struct stat status {};
  if (::fstat(output.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != response.outputBytes)
    malformedResponse();
  const fs::path scratch = TaskScratch::dir(task.id, TaskScratch::rootDir());
  files::RemoveOnExit copy{scratch / ("xpc-image-gen-" + Uuid::random().uppercase() + ".png")};
  XPCRunnerFrame::copyOutput(output.get(), copy.path(), response.outputBytes, [] { malformedResponse(); });
  if (job_.heldTaskCancelled()) throw exec::CancellationError();

  progress(0.96, std::string("Uploading generated image\u2026"));
  asio::awaitable<MediaRunnerIO::Delivery> delivering =
      MediaRunnerIO::deliverFile(copy.path(), "image/png", task, scratch);
  const MediaRunnerIO::Delivery delivery = co_await std::move(delivering);

  progress(1.0, std::nullopt);
  co_return generatedImageResult(response, delivery, task.id, kEngineUsed);
}

}  // namespace tolvane
