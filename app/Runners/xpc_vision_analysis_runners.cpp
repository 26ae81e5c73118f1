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
constexpr std::int64_t kSealedVideoInputMaximum = 2'147'614'720;

std::string extensionOf(const fs::path& file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  return XPCVideoRunner::lowered(extension);
}

// The payload in a new private file of the temporary directory, or none
// when it cannot be made.
std::optional<fs::path> privatePayloadFile(const std::vector<std::uint8_t>& payload) {
  const fs::path file = fs::temp_directory_path() / ("tv-xpc-vision-analysis-input-" + Uuid::random().uppercase());
  posix::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::nullopt;
  std::size_t written = 0;
  while (written < payload.size()) {
    const ssize_t n = ::write(fd.get(), payload.data() + written, payload.size() - written);
    if (n <= 0) {
      std::error_code ignored;
      fs::remove(file, ignored);
      return std::nullopt;
    }
    written += static_cast<std::size_t>(n);
  }
  return file;
}

double number(const Json& payload, const char* key, double fallback) {
  return payload.contains(key) && payload[key].is_number() ? payload[key].get<double>() : fallback;
}

// The whole-number part of a payload number, clamped; the fallback for a non-number.
std::int64_t whole(const Json& payload, const char* key, std::int64_t fallback, std::int64_t low, std::int64_t high) {
  double value = number(payload, key, static_cast<double>(fallback));
  if (!std::isfinite(value)) value = static_cast<double>(fallback);
  return static_cast<std::int64_t>(std::clamp(std::trunc(value), static_cast<double>(low), static_cast<double>(high)));
}

// The sealed road of a video analysis: its engine id, texts and frame bound.
template <class Sealed, class Request>
XPCVideoRunner::SealedRoad videoRoad(std::string method, std::string engineUsed, std::string outputPrefix,
                                     std::string starting, std::string uploading, std::int64_t maximumFrames) {
  const auto malformed = [] { contracts::raise(Sealed::malformedResponse); };
  return {std::move(method), std::move(engineUsed), TrustedDownloadPurpose::sealedFileCiphertext,
          kSealedVideoInputMaximum, kSealedOutputMaximum, std::move(outputPrefix), "application/json",
          "Fetching sealed video\u2026", std::move(starting), std::move(uploading), 0.88,
          [] { contracts::raise(Sealed::malformedRequest); }, [] { contracts::raise(Sealed::invalidInput); }, malformed,
          [](const std::string& manifest) {
            Request request;
            request.signedManifestJSON = manifest;
            return request.encode();
          },
          [malformed, maximumFrames](const std::string& reply) {
            const auto r = XPCVideoRunner::decodedReply<SealedXPCVideoFramesResponse>(reply, Sealed::malformedResponse);
            if (!std::isfinite(r.videoSeconds) || r.videoSeconds <= 0 || r.framesAnalyzed < 1 ||
                r.framesAnalyzed > maximumFrames)
              malformed();
            return XPCVideoRunner::SealedReply{r.taskID, r.outputDescriptor, r.durationSeconds, r.engineUsed,
                                               std::map<std::string, double>{{"minutes", r.videoSeconds / 60}}};
          }};
}

// The plain call of a video analysis and its checked response.
template <class Response, class Error>
RunnerResult plainVideoResult(const std::string& reply, const TaskAssignment& task, const std::string& engine) {
  const auto response = XPCVideoRunner::decodedReply<Response>(reply, Error::malformedResponse);
  response.validate();
  if (response.taskID != task.id) contracts::raise(Error::malformedResponse);
  return RunnerResult::inlineResult(task.id, response.durationSeconds, engine, response.inlineResultJSON,
                                    std::map<std::string, double>{{"minutes", response.videoSeconds / 60}});
}

}  // namespace

// ---- image analysis ----------------------------------------------------------------

bool XPCVisionAnalysisRunner::servedByThisBuild(const std::string& runtimeID) {
  static const std::set<std::string> kServed = {"vision_face", "vision_barcode", "vision_saliency", "vision_docseg",
                                                "vision_rectangles"};
  return kServed.count(runtimeID) != 0;
}

EngineClass XPCVisionAnalysisRunner::engineClassFor(const std::string& runtimeID) {
  return runtimeID == "vision_segment" ? EngineClass::gpu : EngineClass::ane;
}

XPCVisionAnalysisRunner::XPCVisionAnalysisRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                                 std::string runtimeID, std::shared_ptr<const TrustedDownload> download)
    : XPCVideoRunner(std::move(executor), std::move(connect), std::move(download), std::move(runtimeID)) {}

XPCVisionAnalysisRequest XPCVisionAnalysisRunner::request(const TaskAssignment& task, const std::string& runtimeID) {
  Json options = Json::object();
  if (task.inlineInputJSON) {
    try {
      const Json parsed = json::parse(*task.inlineInputJSON);
      if (parsed.is_object()) {
        if (parsed.contains("payload") && parsed["payload"].is_object()) options = parsed["payload"];
        else options = parsed;
      }
    } catch (const std::exception&) {
    }
  }
  return XPCVisionAnalysisRequest::normalized(task.id, runtimeID, options);
}

asio::awaitable<RunnerResult> XPCVisionAnalysisRunner::doExecute(Progress progress) {
  using Error = XPCVisionAnalysisContractError;
  const TaskAssignment task = heldTask();
  if (!servedByThisBuild(workloadID_)) contracts::raise(Error::invalidOperation);
  if (task.sealedExecution) {
    using Sealed = SealedXPCVisionAnalysisContractError;
    const auto malformed = [] { contracts::raise(Sealed::malformedResponse); };
    const std::string id = workloadID_;
    SealedRoad road{std::string(job_kinds::kVisionAnalysis.sealed), id + ":sealed_xpc_file_v1",
                    TrustedDownloadPurpose::sealedFileCiphertext, kSealedImageInputMaximum, kSealedOutputMaximum,
                    "sealed-xpc-vision-", "application/json", "Fetching sealed Vision input\u2026",
                    "Starting sealed no-network Vision worker\u2026", "Uploading sealed Vision result\u2026", 0.88,
                    [] { contracts::raise(Sealed::malformedRequest); }, [] { contracts::raise(Sealed::invalidInput); },
                    malformed,
                    [](const std::string& manifest) {
                      SealedXPCVisionAnalysisRequest request;
                      request.signedManifestJSON = manifest;
                      return request.encode();
                    },
                    [malformed, id](const std::string& reply) {
                      const auto r = XPCVideoRunner::decodedReply<SealedXPCVisionAnalysisResponse>(reply, Sealed::malformedResponse);
                      if (r.runtimeID != id || r.imageCount < 1 || r.imageCount > XPCVisionAnalysisResponse::kMaxImages)
                        malformed();
                      return SealedReply{r.taskID, r.outputDescriptor, r.durationSeconds, r.engineUsed,
                                         std::map<std::string, double>{{"images", static_cast<double>(r.imageCount)}}};
                    }};
    co_return co_await executeSealed(task, std::move(progress), std::move(road));
  }

  progress(0.05, std::string("Loading bounded image input\u2026"));
  asio::awaitable<std::vector<VisionRunnerIO::InputBlob>> resolving =
      VisionRunnerIO::resolveInputBlobs(task, downloader(), job_.token);
  const std::vector<VisionRunnerIO::InputBlob> blobs = co_await std::move(resolving);
  if (blobs.empty()) throw RunnerError::executionFailed("input_rejected: No image data found in input");
  std::vector<XPCVisionOCRPayload::Document> documents;
  documents.reserve(blobs.size());
  for (const auto& blob : blobs) documents.push_back({blob.filename, blob.bytes});
  std::vector<std::uint8_t> payload;
  try {
    payload = XPCVisionOCRPayload::encode(Json::object(), documents);
  } catch (const std::exception&) {
    throw RunnerError::executionFailed("input_rejected: Vision analysis input exceeds its bounded worker envelope");
  }
  documents.clear();
  const XPCVisionAnalysisRequest request = XPCVisionAnalysisRunner::request(task, workloadID_);
  const std::optional<fs::path> file = privatePayloadFile(payload);
  if (!file) throw RunnerError::executionFailed("Could not prepare bounded Vision worker input");
  files::RemoveOnExit input{*file};
  payload = {};

  progress(0.2, std::string("Starting isolated Vision worker\u2026"));
  const auto malformed = [] { contracts::raise(Error::malformedResponse); };
  std::string reply;
  try {
    asio::awaitable<std::pair<std::string, posix::UniqueFd>> calling =
        call(std::string(job_kinds::kVisionAnalysis.plain), request.encode(), input.path(), false, malformed);
    reply = (co_await std::move(calling)).first;
  } catch (const DomainError& error) {
    if (error.domain() != errorDomain(Error::outputTooLarge) || error.code() != static_cast<int>(Error::outputTooLarge))
      throw;
    throw RunnerError::executionFailed("input_rejected: Vision analysis result exceeds the bounded response limit");
  }
  const auto response = XPCVideoRunner::decodedReply<XPCVisionAnalysisResponse>(reply, Error::malformedResponse);
  response.validate();
  if (response.taskID != task.id || response.runtimeID != workloadID_) malformed();
  progress(1.0, std::nullopt);

  co_return RunnerResult::inlineResult(
      task.id, response.durationSeconds, response.runtimeID, response.inlineResultJSON,
      std::map<std::string, double>{{"images", static_cast<double>(response.imageCount)}});
}

// ---- optical flow and trajectories ---------------------------------------------------

template <class Request, class Response, class Error, class Sealed, class SealedRequest, class Build>
asio::awaitable<RunnerResult> XPCVisionVideoAnalysisRunner::run(Progress progress, Kind kind, Build build) {
  const TaskAssignment task = heldTask();
  if (task.sealedExecution) {
    co_return co_await executeSealed(task, std::move(progress),
                                     videoRoad<Sealed, SealedRequest>(kind.sealedMethod, kind.sealedEngine,
                                                                      kind.outputPrefix, kind.sealedStarting,
                                                                      kind.uploading, kind.maximumFrames));
  }
  progress(0.05, std::string("Resolving bounded video input\u2026"));
  asio::awaitable<fs::path> resolving = localVideo(task, "video_b64", "mov");
  const fs::path input = co_await std::move(resolving);
  const Request request = build(task.id, extensionOf(input), MediaRunnerIO::payload(task));
  try {
    request.validate();
  } catch (const std::exception&) {
    throw RunnerError::executionFailed(kind.rejection);
  }
  progress(0.2, kind.starting);
  asio::awaitable<std::pair<std::string, posix::UniqueFd>> calling =
      call(kind.method, request.encode(), input, false, [] { contracts::raise(Error::malformedResponse); });
  const auto [reply, unused] = co_await std::move(calling);
  RunnerResult result = plainVideoResult<Response, Error>(reply, task, workloadID_);
  progress(1.0, std::nullopt);
  co_return result;
}

XPCVisionOpticalFlowRunner::XPCVisionOpticalFlowRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                                       std::shared_ptr<const TrustedDownload> download)
    : XPCVisionVideoAnalysisRunner(std::move(executor), std::move(connect), std::move(download), kWorkloadID) {}

XPCVisionOpticalFlowRequest XPCVisionOpticalFlowRunner::request(const std::string& taskID, const std::string& extension,
                                                                const Json& payload) {
  double interval = number(payload, "interval_seconds", 1.0);
  interval = std::isnan(interval) ? 0.25 : std::clamp(interval, 0.25, 10.0);
  return {taskID, extension, interval, whole(payload, "grid", 16, 4, 32)};
}

asio::awaitable<RunnerResult> XPCVisionOpticalFlowRunner::doExecute(Progress progress) {
  Kind kind{std::string(job_kinds::kOpticalFlow.plain),
            std::string(job_kinds::kOpticalFlow.sealed),
            "vision_optical_flow:sealed_xpc_file_v1",
            "sealed-xpc-vision-optical-flow-",
            "Starting isolated optical-flow worker\u2026",
            "Starting sealed no-network optical-flow worker\u2026",
            "Uploading sealed optical-flow result\u2026",
            "input_rejected: vision_optical_flow supports MOV, MP4, and M4V video input",
            XPCVisionOpticalFlowResponse::kMaxFrames};
  co_return co_await run<XPCVisionOpticalFlowRequest, XPCVisionOpticalFlowResponse, XPCVisionOpticalFlowContractError,
                         SealedXPCVisionOpticalFlowContractError, SealedXPCVisionOpticalFlowRequest>(
      std::move(progress), std::move(kind), &XPCVisionOpticalFlowRunner::request);
}

XPCVisionTrajectoryRunner::XPCVisionTrajectoryRunner(asio::any_io_executor executor, ComputeServiceConnector connect,
                                                     std::shared_ptr<const TrustedDownload> download)
    : XPCVisionVideoAnalysisRunner(std::move(executor), std::move(connect), std::move(download), kWorkloadID) {}

XPCVisionTrajectoryRequest XPCVisionTrajectoryRunner::request(const std::string& taskID, const std::string& extension,
                                                              const Json& payload) {
  double confidence = number(payload, "min_confidence", 0.9);
  confidence = std::isnan(confidence) || confidence < 0 ? 0 : std::min(confidence, 1.0);
  return {taskID, extension, whole(payload, "trajectory_length", 10, 5, 50), confidence};
}

asio::awaitable<RunnerResult> XPCVisionTrajectoryRunner::doExecute(Progress progress) {
  Kind kind{std::string(job_kinds::kTrajectory.plain),
            std::string(job_kinds::kTrajectory.sealed),
            "vision_trajectory:sealed_xpc_file_v1",
            "sealed-xpc-vision-trajectory-",
            "Starting isolated trajectory worker\u2026",
            "Starting sealed no-network trajectory worker\u2026",
            "Uploading sealed trajectory result\u2026",
            "input_rejected: vision_trajectory supports MOV, MP4, and M4V video input",
            XPCVisionTrajectoryResponse::kMaxFrames};
  co_return co_await run<XPCVisionTrajectoryRequest, XPCVisionTrajectoryResponse, XPCVisionTrajectoryContractError,
                         SealedXPCVisionTrajectoryContractError, SealedXPCVisionTrajectoryRequest>(
      std::move(progress), std::move(kind), &XPCVisionTrajectoryRunner::request);
}

}  // namespace tolvane
