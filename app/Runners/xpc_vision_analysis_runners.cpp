/*
 * Runs the vision analyses of images and videos by handing a prepared input file and a typed
 * request to the compute service, then turning its checked reply into a RunnerResult. Each runner
 * offers two roads: a plain one, which resolves the input here and returns the service's JSON
 * inline, and a sealed one, described by a SealedRoad of limits, texts and callbacks that the base
 * class works from. Image analyses share one class keyed by workloadID_. Optical flow and
 * trajectories share another, whose kind_ holds the texts and the two typed roads built by kindOf.
 * Payload options are clamped before they enter a request.
 */
#include "app/Runners/xpc_vision_analysis_runners.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "app/Execution/job_kinds.h"
#include "app/Execution/sealed_image_analysis_contracts.h"
#include "app/Execution/sealed_video_vision_contracts.h"
#include "app/Execution/vision_ocr_payload.h"
#include "app/Runners/media_runner_io.h"
#include "app/Runners/runner_error.h"
#include "app/Runners/runner_steps.h"
#include "app/Runners/vision_runner_io.h"
#include "platform/files/remove_on_exit.h"
#include "platform/posix/unique_fd.h"
#include "platform/posix/uuid.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::int64_t kSealedOutputMaximum = 20'975'616;
constexpr std::int64_t kSealedImageInputMaximum = 104'988'672;
// The video limit is above 2,147,483,647, so sizes compared with it must stay 64-bit; a signed
// 32-bit integer could not hold it.
constexpr std::int64_t kSealedVideoInputMaximum = 2'147'614'720;

// Gives the extension without its dot, passed through lowered, so "clip.mov" yields "mov". A name
// without an extension yields an empty string, which is left for the request's validate() to
// judge.
std::string extensionOf(const fs::path& file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return XPCVideoRunner::lowered(extension);
}

// The payload in a new private file of the temporary directory, or none
// when it cannot be made.
double number(const Json& payload, const char* key, double fallback) {
  // The type is tested before get<double>(), so a string such as "8" or a boolean gives the
  // fallback instead of a conversion error. NaN and infinity are numbers here and pass through, so
  // callers have to deal with them.
  return payload.contains(key) && payload[key].is_number() ? payload[key].get<double>() : fallback;
}

// The whole-number part of a payload number, clamped; the fallback for a non-number.
std::int64_t whole(const Json& payload, const char* key, std::int64_t fallback, std::int64_t low, std::int64_t high) {
  // The order matters: a non-finite value is replaced first, then the fraction is dropped and the
  // range applied while the value is still a double. The final cast therefore only sees a number
  // between low and high, where casting a huge double directly would be undefined. With a range of
  // 4 to 32, 7.8 becomes 7 and 100 becomes 32.
  double value = number(payload, key, static_cast<double>(fallback));
  if (!std::isfinite(value)) value = static_cast<double>(fallback);
  return static_cast<std::int64_t>(std::clamp(std::trunc(value), static_cast<double>(low), static_cast<double>(high)));
}

// The sealed road of a video analysis: its engine id, texts and frame bound.
template <class Sealed, class Request>
XPCVideoRunner::SealedRoad videoRoad(std::string method, std::string engineUsed, std::string outputPrefix,
                                     std::string starting, std::string uploading, std::int64_t maximumFrames) {
  // Held by value in the road and again inside the reply decoder, because both are called after
  // this function has returned.
  const auto malformed = [] { contracts::raise(Sealed::malformedResponse); };
  return {std::move(method), std::move(engineUsed), TrustedDownloadPurpose::sealedFileCiphertext,
          kSealedVideoInputMaximum, kSealedOutputMaximum, std::move(outputPrefix), "application/json",
          "Fetching sealed video\u2026", std::move(starting), std::move(uploading), 0.88,
          [] { contracts::raise(Sealed::malformedRequest); }, [] { contracts::raise(Sealed::invalidInput); }, malformed,
          XPCVideoRunner::sealedRequest<Request>,
          [malformed, maximumFrames](const std::string& reply) {
            // Decodes the service's reply and maps a decoding failure to this analysis's own
            // malformedResponse, since both video analyses share one response type but have
            // separate error domains.
            const auto r = XPCVideoRunner::decodedReply<SealedXPCVideoFramesResponse>(reply, Sealed::malformedResponse);
            // The finiteness test is needed beside the sign test because NaN compares false with
            // everything and would slip past "<= 0". At least one frame must have been analyzed,
            // and at most the bound of the analysis; both ends are allowed.
            if (!std::isfinite(r.videoSeconds) || r.videoSeconds <= 0 || r.framesAnalyzed < 1 ||
                r.framesAnalyzed > maximumFrames)
              malformed();
            // The measured quantity is minutes of video, not processing time: 90 seconds of video
            // give 1.5. The task id and output descriptor are passed on in the SealedReply for the
            // base class to use.
            return XPCVideoRunner::SealedReply{r.taskID, r.outputDescriptor, r.durationSeconds, r.engineUsed,
                                               std::map<std::string, double>{{"minutes", r.videoSeconds / 60}}};
          }};
}

// The plain call of a video analysis and its checked response.
template <class Response, class Error>
RunnerResult plainVideoResult(const std::string& reply, const TaskAssignment& task, const std::string& engine) {
  // The reply is checked against the task before a result is built from it. The service's JSON is
  // then passed on as it came, and only the duration and video length are read from the response.
  const auto response = XPCVideoRunner::checkedReply<Response>(reply, task, Error::malformedResponse);
  return RunnerResult::inlineResult(task.id, response.durationSeconds, engine, response.inlineResultJSON,
                                    std::map<std::string, double>{{"minutes", response.videoSeconds / 60}});
}

}  // namespace

// ---- image analysis ----------------------------------------------------------------

bool XPCVisionAnalysisRunner::servedByThisBuild(const std::string& runtimeID) {
  // The set is built once, on the first call, and matched exactly, so "Vision_face" is not found.
  // An id added here is let through by doExecute on both roads.
  static const std::set<std::string> kServed = {"vision_face", "vision_barcode", "vision_saliency", "vision_docseg",
                                                "vision_rectangles"};
  return kServed.count(runtimeID) != 0;
}

EngineClass XPCVisionAnalysisRunner::engineClassFor(const std::string& runtimeID) {
  return runtimeID == "vision_segment" ? EngineClass::gpu : EngineClass::ane;
}

// The runtime id is passed to the base as its workload id. From then on workloadID_ decides the
// engine slot, the request sent and the id a reply has to carry.
XPCVisionAnalysisRunner::XPCVisionAnalysisRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                                 std::string runtimeID, std::shared_ptr<const TrustedDownload> download)
    : XPCVideoRunner(std::move(executor), std::move(connect), std::move(download), std::move(runtimeID)) {}

// A nested "payload" object replaces the top level completely, even when empty:
// {"max_labels":5,"payload":{}} leaves no options, and max_labels falls back to its default. If
// "payload" is present but not an object, the top level is used. Ranges and defaults are left to
// normalized().
XPCVisionAnalysisRequest XPCVisionAnalysisRunner::request(const TaskAssignment& task, const std::string& runtimeID) {
  Json options = Json::object();
  if (const std::optional<Json> parsed = MediaRunnerIO::inlineObject(task)) {
    if (parsed->contains("payload") && (*parsed)["payload"].is_object()) options = (*parsed)["payload"];
    else options = *parsed;
  }
  return XPCVisionAnalysisRequest::normalized(task.id, runtimeID, options);
}

// Refuses an id that is not served before takeRoad is entered, so neither a plain nor a sealed
// assignment has its input fetched for nothing. The task is copied into the coroutine frame, where
// it stays valid across suspensions.
asio::awaitable<RunnerResult> XPCVisionAnalysisRunner::doExecute(Progress progress) {
  const TaskAssignment task = heldTask();
  if (!servedByThisBuild(workloadID_)) contracts::raise(XPCVisionAnalysisContractError::invalidOperation);
  co_return co_await takeRoad(task, std::move(progress));
}

XPCVideoRunner::SealedRoad XPCVisionAnalysisRunner::sealedRoad() const {
  using Sealed = SealedXPCVisionAnalysisContractError;
  const auto malformed = [] { contracts::raise(Sealed::malformedResponse); };
  // The id is copied so that the reply decoder below captures a string and not the runner itself;
  // the returned road then does not depend on the runner's lifetime.
  const std::string id = workloadID_;
  return SealedRoad{std::string(job_kinds::kVisionAnalysis.sealed), id + ":sealed_xpc_file_v1",
                  TrustedDownloadPurpose::sealedFileCiphertext, kSealedImageInputMaximum, kSealedOutputMaximum,
                  "sealed-xpc-vision-", "application/json", "Fetching sealed Vision input\u2026",
                  "Starting sealed no-network Vision worker\u2026", "Uploading sealed Vision result\u2026", 0.88,
                  [] { contracts::raise(Sealed::malformedRequest); }, [] { contracts::raise(Sealed::invalidInput); },
                  malformed,
                  sealedRequest<SealedXPCVisionAnalysisRequest>,
                  [malformed, id](const std::string& reply) {
                    const auto r = XPCVideoRunner::decodedReply<SealedXPCVisionAnalysisResponse>(reply, Sealed::malformedResponse);
                    // A well-formed reply is still refused if it belongs to another analysis or
                    // its image count is outside 1 to kMaxImages. The count becomes the "images"
                    // metric, so it is checked before it is used.
                    if (r.runtimeID != id || r.imageCount < 1 || r.imageCount > XPCVisionAnalysisResponse::kMaxImages)
                      malformed();
                    return SealedReply{r.taskID, r.outputDescriptor, r.durationSeconds, r.engineUsed,
                                       std::map<std::string, double>{{"images", static_cast<double>(r.imageCount)}}};
                  }};
}

// Packs the images into one file, calls the service with that file and checks the reply. Errors
// caused by the input are turned into executionFailed with an "input_rejected:" text; other
// failures keep their own error.
asio::awaitable<RunnerResult> XPCVisionAnalysisRunner::executePlain(TaskAssignment task, Progress progress) {
  using Error = XPCVisionAnalysisContractError;
  progress(0.05, std::string("Loading bounded image input\u2026"));
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> resolving = VisionRunnerIO::requireInputBlobs(
      task, downloader(), job_.token, "input_rejected: No image data found in input");
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(resolving);
  std::vector<XPCVisionOCRPayload::Document> documents;
  documents.reserve(blobs.size());
  for (const auto& blob : blobs) documents.push_back({blob.filename, blob.bytes});
  std::vector<std::uint8_t> payload;
  try {
    // The envelope gets an empty options object, because the options travel in the request below
    // and the file carries only the documents. Every std::exception from encoding is reported as
    // rejected input.
    payload = XPCVisionOCRPayload::encode(Json::object(), documents);
  } catch (const std::exception&) {
    throw RunnerError::executionFailed("input_rejected: Vision analysis input exceeds its bounded worker envelope");
  }
  documents.clear();
  // The class name is required here: the new variable is already in scope in its own initializer,
  // so a bare request(...) would name the variable and not the method.
  const XPCVisionAnalysisRequest request = XPCVisionAnalysisRunner::request(task, workloadID_);
  // This guard has to live until the call has finished, because the worker gets its input through
  // this path. As a local of the coroutine it also covers the exits by exception.
  files::RemoveOnExit input{RunnerSteps::writePrivateFile(payload, "tv-xpc-vision-analysis-input-",
                                                          "Could not prepare bounded Vision worker input",
                                                          fs::temp_directory_path())};
  payload = {};

  progress(0.2, std::string("Starting isolated Vision worker\u2026"));
  const auto malformed = [] { contracts::raise(Error::malformedResponse); };
  std::string reply;
  try {
    asio::awaitable<std::pair<std::string, posix::UniqueFd>> calling =
        call(std::string(job_kinds::kVisionAnalysis.plain), request.encode(), input.path(), false, malformed);
    // Only the reply text is kept. The descriptor returned beside it is dropped, since the plain
    // result comes back inline.
    reply = (co_await std::move(calling)).first;
  } catch (const DomainError& error) {
    // Both domain and code are compared, because a code is a plain integer that an error of
    // another domain may share. Only an oversized result becomes rejected input; everything else
    // is rethrown unchanged.
    if (error.domain() != errorDomain(Error::outputTooLarge) || error.code() != static_cast<int>(Error::outputTooLarge))
      throw;
    throw RunnerError::executionFailed("input_rejected: Vision analysis result exceeds the bounded response limit");
  }
  const auto response = checkedReply<XPCVisionAnalysisResponse>(reply, task, Error::malformedResponse);
  // Guards against a valid reply of a different analysis. Completion is reported only after this
  // check, so a refused reply never shows progress 1.0.
  if (response.runtimeID != workloadID_) malformed();
  progress(1.0, std::nullopt);

  co_return RunnerResult::inlineResult(
      task.id, response.durationSeconds, response.runtimeID, response.inlineResultJSON,
      std::map<std::string, double>{{"images", static_cast<double>(response.imageCount)}});
}

// ---- optical flow and trajectories ---------------------------------------------------

template <class Request, class Response, class Error, class Sealed, class SealedRequest, class Build>
XPCVisionVideoAnalysisRunner::Kind XPCVisionVideoAnalysisRunner::kindOf(const job_kinds::JobKind& job,
                                                                       const std::string& workloadID,
                                                                       const std::string& label,
                                                                       std::int64_t maximumFrames, Build build) {
  // Turns the underscores of the id into dashes for the output prefix: "vision_optical_flow" gives
  // "sealed-xpc-vision-optical-flow-".
  std::string dashed = workloadID;
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  // The values are matched to the members of Kind by position. The first eight are all strings, so
  // swapping two of them, or reordering the struct, would still compile and quietly exchange texts
  // or method names.
  return {std::string(job.plain),
          std::string(job.sealed),
          workloadID + ":sealed_xpc_file_v1",
          "sealed-xpc-" + dashed + "-",
          "Starting isolated " + label + " worker\u2026",
          "Starting sealed no-network " + label + " worker\u2026",
          "Uploading sealed " + label + " result\u2026",
          "input_rejected: " + workloadID + " supports MOV, MP4, and M4V video input",
          maximumFrames,
          [](const Kind& kind) {
            // The kind arrives as an argument instead of being captured, so a Kind can be moved
            // into the runner without this callback pointing at the old object. The record types
            // are fixed here, which lets the runner class itself stay free of template parameters.
            return videoRoad<Sealed, SealedRequest>(kind.sealedMethod, kind.sealedEngine, kind.outputPrefix,
                                                    kind.sealedStarting, kind.uploading, kind.maximumFrames);
          },
          [build](XPCVisionVideoAnalysisRunner& runner, TaskAssignment task, Progress progress) {
            // The build function is copied into the callback, while the runner is passed in at
            // each call, because no runner exists yet when the Kind is made.
            return runner.runPlain<Request, Response, Error>(std::move(task), std::move(progress), build);
          }};
}

XPCVisionVideoAnalysisRunner::XPCVisionVideoAnalysisRunner(asio::any_io_executor executor,
                                                           ComputeServiceConnector connect,
                                                           std::shared_ptr<const TrustedDownload> download,
                                                           std::string workloadID, Kind kind)
    : XPCVideoRunner(std::move(executor), std::move(connect), std::move(download), std::move(workloadID)),
      kind_(std::move(kind)) {}

// The shared plain road of the video analyses: resolve the video to a local file, build and
// validate the request, call the service, check the reply. The coroutine uses kind_ and
// workloadID_ after suspensions, so the runner must outlive it.
template <class Request, class Response, class Error, class Build>
asio::awaitable<RunnerResult> XPCVisionVideoAnalysisRunner::runPlain(TaskAssignment task, Progress progress,
                                                                     Build build) {
  const Kind& kind = kind_;
  progress(0.05, std::string("Resolving bounded video input\u2026"));
  asio::awaitable<fs::path> resolving = localVideo(task, "video_b64", "mov");
  const fs::path input = co_await std::move(resolving);
  // The extension comes from the resolved file, not from the payload, so validation judges the
  // file that is really sent.
  const Request request = build(task.id, extensionOf(input), MediaRunnerIO::payload(task));
  try {
    // Validation runs before the service is called. The build functions have already clamped the
    // numbers, so an extension such as "avi" is what typically fails here, and the error text
    // names the accepted containers.
    request.validate();
  } catch (const std::exception&) {
    throw RunnerError::executionFailed(kind.rejection);
  }
  progress(0.2, kind.starting);
  asio::awaitable<std::pair<std::string, posix::UniqueFd>> calling =
      call(kind.method, request.encode(), input, false, [] { contracts::raise(Error::malformedResponse); });
  const auto [reply, unused] = co_await std::move(calling);
  // The response is checked while the result is built, so a malformed reply throws before
  // completion is reported.
  RunnerResult result = plainVideoResult<Response, Error>(reply, task, workloadID_);
  progress(1.0, std::nullopt);
  co_return result;
}

// kindOf is static because it runs while the base constructor's arguments are still being
// evaluated. It is a template defined in this source file, so a further analysis using it needs
// its constructor here too.
XPCVisionOpticalFlowRunner::XPCVisionOpticalFlowRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                                       std::shared_ptr<const TrustedDownload> download)
    : XPCVisionVideoAnalysisRunner(
          std::move(executor), std::move(connect), std::move(download), kWorkloadID,
          kindOf<XPCVisionOpticalFlowRequest, XPCVisionOpticalFlowResponse, XPCVisionOpticalFlowContractError,
                 SealedXPCVisionOpticalFlowContractError, SealedXPCVisionOpticalFlowRequest>(
              job_kinds::kOpticalFlow, kWorkloadID, "optical-flow", XPCVisionOpticalFlowResponse::kMaxFrames,
              &XPCVisionOpticalFlowRunner::request)) {}

XPCVisionOpticalFlowRequest XPCVisionOpticalFlowRunner::request(const std::string& taskID, const std::string& extension,
                                                                const Json& payload) {
  double interval = number(payload, "interval_seconds", 1.0);
  // NaN is handled first because std::clamp would return it unchanged. Infinity is clamped to 10
  // here, whereas an infinite "grid" goes through whole() and becomes the default 16.
  interval = std::isnan(interval) ? 0.25 : std::clamp(interval, 0.25, 10.0);
  return {taskID, extension, interval, whole(payload, "grid", 16, 4, 32)};
}

// The id and the label serve different texts: "vision_trajectory" appears in the rejection and the
// sealed engine name, "trajectory" in the progress messages.
XPCVisionTrajectoryRunner::XPCVisionTrajectoryRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                                     std::shared_ptr<const TrustedDownload> download)
    : XPCVisionVideoAnalysisRunner(
          std::move(executor), std::move(connect), std::move(download), kWorkloadID,
          kindOf<XPCVisionTrajectoryRequest, XPCVisionTrajectoryResponse, XPCVisionTrajectoryContractError,
                 SealedXPCVisionTrajectoryContractError, SealedXPCVisionTrajectoryRequest>(
              job_kinds::kTrajectory, kWorkloadID, "trajectory", XPCVisionTrajectoryResponse::kMaxFrames,
              &XPCVisionTrajectoryRunner::request)) {}

XPCVisionTrajectoryRequest XPCVisionTrajectoryRunner::request(const std::string& taskID, const std::string& extension,
                                                              const Json& payload) {
  double confidence = number(payload, "min_confidence", 0.9);
  // The NaN test is needed because std::min(NaN, 1.0) returns NaN. So 1.7 gives 1, -0.5 gives 0,
  // and a missing or non-numeric value keeps 0.9. The length is cut to a whole number first, then
  // clamped: 3 becomes 5 and 80 becomes 50.
  confidence = std::isnan(confidence) || confidence < 0 ? 0 : std::min(confidence, 1.0);
  return {taskID, extension, whole(payload, "trajectory_length", 10, 5, 50), confidence};
}

}  // namespace tolvane
