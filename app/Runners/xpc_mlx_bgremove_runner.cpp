/*
 * Carries one background-removal job from its input image to a delivered PNG, as a single
 * coroutine whose steps depend on their order. The image is checked before any model work starts,
 * the model is authorised before the image is written to disk, and the service's reply is checked
 * before its output file is delivered. The request built on the way is kept until the end, because
 * the reply must name the same task. An uploaded cutout ends the job with its URI, while other
 * deliveries are described in an inline JSON document.
 */
#include "app/Runners/xpc_mlx_bgremove_runner.h"

#include "app/Execution/job_kinds.h"
#include "app/Networking/trusted_download.h"
#include "app/Runners/inline_reply.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_steps.h"
#include "app/Runners/vision_runner_io.h"
#include "app/Runners/xpc_runner_frame.h"
#include "platform/exec/cancellation_error.h"
#include "platform/files/remove_on_exit.h"
#include "platform/json/strict_json.h"
#include "platform/posix/unique_fd.h"

namespace tolvane {
namespace {

using BgRemoveError = XPCMLXBgRemoveContractError;

// Also handed as a callback to the helpers that unpack the reply and deliver the file, so that
// their failures surface as the same contract error as those of checkedReply.
[[noreturn]] void malformedResponse() { contracts::raise(BgRemoveError::malformedResponse); }

}  // namespace

XPCMLXBgRemoveResponse XPCMLXBgRemoveRunner::checkedReply(const std::string& reply, const XPCMLXBgRemoveRequest& request) {
  const auto response =
      decodeValidatedReply<XPCMLXBgRemoveResponse>(reply, kReplyMaxBytes, BgRemoveError::malformedResponse);
  // A reply can be well formed and still belong to another job; without this comparison its size
  // and figures would be credited to this task.
  if (response.taskID != request.taskID || response.modelID != kBgRemoveModelID) malformedResponse();
  return response;
}

asio::awaitable<RunnerResult> XPCMLXBgRemoveRunner::doExecute(Progress progress) {
  // A copy held in the coroutine frame, so it stays valid across every suspension below.
  const TaskAssignment task = heldPinnedTask(kBgRemoveModelID, "input_rejected: Unknown background-removal model");

  progress(0.02, std::string("Fetching input image\u2026"));
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> collect =
      VisionRunnerIO::resolveInputBlobs(task, downloader(), jobToken(), env_.quarantine);
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(collect);
  // The size test comes first, so front() is not called on an empty vector.
  if (blobs.size() != 1 || blobs.front().bytes.empty())
    throw RunnerError::executionFailed("input_rejected: Background removal takes exactly one input image");
  // The comparison is strict: input of exactly kInputMaxBytes passes.
  if (blobs.front().bytes.size() > kInputMaxBytes)
    throw RunnerError::executionFailed("input_rejected: Background-removal input exceeds the 50 MiB worker limit");

  // An asio awaitable does not start until it is awaited, so authorisation runs at the co_await
  // below, once the other request fields are set.
  asio::awaitable<std::string> authorizing = authorizedPinnedSnapshot(
      {std::string(kBgRemoveModelID), std::string(kBgRemoveFramework), std::string(kBgRemoveRepo),
       std::string(kBgRemoveRevision), 0.05, "Fetching signed model authorization\u2026",
       "signed background-removal inventory does not match the compiled model pin", 0.08,
       "warming: Preparing verified background-removal weights (first load downloads ~445 MB)\u2026",
       "fresh signed background-removal authorization is unavailable or changed"},
      progress);
  XPCMLXBgRemoveRequest request;
  request.taskID = task.id;
  request.modelID = std::string(kBgRemoveModelID);
  request.signedManifestJSON = co_await std::move(authorizing);
  request.validate();

  // The staged file is removed on every way out of the coroutine, exceptions included. The
  // descriptor opened next is declared later and therefore closes first.
  const files::RemoveOnExit input{RunnerSteps::writePrivateFile(blobs.front().bytes, "tv-xpc-bgremove-input-",
                                                               "Could not prepare bounded background-removal input")};
  const posix::UniqueFd inputFd = openForReading(input.path());
  // A cancel that arrived during the awaits above is noticed here, before the service is given any
  // work.
  checkNotCancelled();

  progress(0.15, std::string("Removing background in the isolated no-network worker\u2026"));
  const std::string requestJSON = request.encode();
  // Measured on the encoded text, because the manifest inside it has no known length until it has
  // been fetched.
  if (requestJSON.size() > XPCMLXBgRemoveRequest::kMaxRequestBytes) contracts::raise(BgRemoveError::malformedRequest);
  // Only the descriptor's number is passed on; inputFd keeps ownership and must stay open until
  // the call has been awaited.
  asio::awaitable<xpc::Message> sent =
      callWithInput(std::string(job_kinds::kBackgroundRemoval.plain), requestJSON, inputFd.get());
  xpc::Message reply = co_await std::move(sent);
  auto [replyJSON, output] = XPCRunnerFrame::fileReplyParts(reply, malformedResponse);
  // This must come before delivery, which relies on the byte count stated in the reply.
  const XPCMLXBgRemoveResponse response = checkedReply(replyJSON, request);

  asio::awaitable<MediaRunnerIO::Delivery> delivering =
      deliverOutputFile(std::move(output), response.outputBytes, std::nullopt,
                        {"xpc-bgremove-", ".png", "image/png", 0.95, "Uploading cutout\u2026"}, task, malformedResponse,
                        progress);
  const MediaRunnerIO::Delivery delivery = co_await std::move(delivering);
  progress(1.0, std::nullopt);

  RunnerResult result;
  result.taskId = task.id;
  result.durationSeconds = response.durationSeconds;
  result.engineUsed = kEngineUsed;
  result.metering = std::map<std::string, double>{{"images", 1.0}};
  // Duration, engine and metering are set above the branch, so both kinds of result carry them. An
  // upload needs no inline document and returns at once.
  if (const auto* uploaded = std::get_if<MediaRunnerIO::Uploaded>(&delivery)) {
    result.resultURI = uploaded->uri;
    co_return result;
  }
  json::Json document = {{"object", "image.background_removal.result"},
                         {"model", std::string(kBgRemoveModelID)},
                         {"model_repo", std::string(kBgRemoveRepo)},
                         {"model_revision", std::string(kBgRemoveRevision)},
                         {"engine", "mlx:xpc_no_network"},
                         {"width", response.width},
                         {"height", response.height},
                         {"format", "image/png"},
                         {"output_bytes", response.outputBytes},
                         {"foreground_fraction", response.foregroundFraction},
                         {"usage", {{"images", 1}}}};
  // Merged before the dump, so that what the delivery adds is part of the inline result.
  MediaRunnerIO::merge(delivery, document, "image_b64", "result_uri");
  result.resultURI = "inline://result/" + task.id;
  result.inlineResultJSON = json::dump(document);
  co_return result;
}

}  // namespace tolvane
