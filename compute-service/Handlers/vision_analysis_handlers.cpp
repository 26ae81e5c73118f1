/*
 * Builds the plain and sealed kinds for image analysis, optical flow and trajectories, and the
 * table that serves them. Image analysis has its own two functions: the plain one works on input
 * bytes already in memory, the sealed one reads the decrypted file and rebuilds the plain request
 * from it. The two video methods share the VideoKind template, whose constants carry what differs
 * at run time while its type parameters carry the rest. In the sealed kinds the result text is set
 * at once and the reply is completed later by a callback that holds its own copies.
 */
#include "compute-service/Handlers/vision_analysis_handlers.h"

#include "compute-service/Handlers/kind_builders.h"
#include "compute-service/Handlers/kind_table.h"
#include "compute-service/Handlers/private_files.h"
#include "compute-service/Handlers/worker_calls.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stop_token>

#include "app/Execution/sealed_image_analysis_contracts.h"
#include "app/Execution/sealed_video_vision_contracts.h"
#include "app/Execution/video_analysis_contract.h"
#include "app/Execution/vision_ocr_contract.h"
#include "app/Execution/vision_ocr_payload.h"
#include "compute-service/VisionAnalysis/video_motion_workers.h"
#include "compute-service/VisionAnalysis/vision_analysis_worker.h"
#include "platform/exec/cancel_token.h"
#include "platform/exec/clock.h"
#include "platform/files/compute_service_private_scratch.h"

namespace tolvane::handlers {
namespace {

namespace fs = std::filesystem;
using vision::SystemVisionAnalysisWorker;
using vision::SystemVisionOpticalFlowWorker;
using vision::SystemVisionTrajectoryWorker;

// The decrypted payload file read whole; over its cap is the kind's invalidInput.
std::string readPlaintext(const fs::path& file) {
  // The error_code overload reports a missing or unreadable file here instead of throwing, so it
  // can be raised as this contract's error.
  std::error_code error;
  const auto size = fs::file_size(file, error);
  // The size is tested before the buffer is allocated, so an oversized file costs no memory.
  if (error || size > kSealedImagePlaintextMaxBytes) contracts::raise(SealedXPCVisionAnalysisContractError::invalidInput);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::ifstream in(file, std::ios::binary);
  // The file must hold exactly the measured size. If 10 bytes were measured, a file now 7 long
  // fails the read, and one now 12 long reads 10 but peek() finds another byte. A file that did
  // not open fails the read too. An empty file passes and gives an empty string.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) || in.peek() != EOF)
    contracts::raise(SealedXPCVisionAnalysisContractError::invalidInput);
  return bytes;
}

// What differs between the two video kinds: the names of their types, their
// worker, their bundle and their sealed engine id.
template <class Request, class Response, class Error, class SealedError, class Worker, class Bundle>
struct VideoKind {
  // Ties the method to its request and response types; plain() uses it, while sealed() needs only
  // the bundle and engine id.
  Selector<Request, Response> method;
  const char* purpose;
  const char* sealedEngine;

  // Static, so the callback in plain() needs no VideoKind object. It requires every Response and
  // Worker::Result used here to share these field names; the task id comes from the request.
  static Response response(const std::string& taskID, const typename Worker::Result& result) {
    Response response;
    response.taskID = taskID;
    response.inlineResultJSON = result.inlineResultJSON;
    response.durationSeconds = result.durationSeconds;
    response.videoSeconds = result.videoSeconds;
    response.framesAnalyzed = result.framesAnalyzed;
    return response;
  }

  PlainKind plain() const {
    // With the cap in kVideoAnalysisMaxInputBytes, a file of 2,147,483,649 bytes, one over 2 GiB,
    // is refused as inputTooLarge. The rule itself leaves the extension blank.
    return fileWorkerKind<Worker, Error>(
        method, InputRule{InputRule::Mode::privateCopy, static_cast<std::uint64_t>(kVideoAnalysisMaxInputBytes), {}, purpose}, InputFailures::tooLargeOnly,
        [](const Request& request, const typename Worker::Result& result) {
          Response checked = response(request.taskID, result);
          checked.validate();
          return checked;
        },
        NamedExtension{});
  }

  SealedKind sealed() const {
    using SealedRequest = sealed::Request<SealedError, sealed::RequestRules{}>;
    // The engine id is copied into a string of the callback's own, so the kind does not point back
    // to this object.
    return unpackedSealedKind<SealedRequest, SealedError, Bundle>(
        [engine = std::string(sealedEngine)](const auto& unpacked, const SealedExecutionManifest& manifest,
                                                                  const JobContext& context) {
          const auto result = executeOnUnpacked<Worker>(unpacked, context);
          // Only a larger size is refused; a result of exactly kResultMaxBytes goes through.
          if (result.inlineResultJSON.size() > Bundle::kResultMaxBytes) contracts::raise(SealedError::outputTooLarge);
          SealedWork work;
          work.resultPlaintext = result.inlineResultJSON;
          // Both video methods reply with this one type. The callback copies result because it
          // runs after the handler has returned.
          work.respond = sealedFileReply<SealedXPCVideoFramesResponse>(
              manifest.taskID, result.durationSeconds, engine, [result](auto& response) {
                response.videoSeconds = result.videoSeconds;
                response.framesAnalyzed = result.framesAnalyzed;
              });
          return work;
        });
  }
};

using OpticalFlow =
    VideoKind<XPCVisionOpticalFlowRequest, XPCVisionOpticalFlowResponse, XPCVisionOpticalFlowContractError,
              SealedXPCVisionOpticalFlowContractError, SystemVisionOpticalFlowWorker, SealedVisionOpticalFlowBundle>;
using Trajectory =
    VideoKind<XPCVisionTrajectoryRequest, XPCVisionTrajectoryResponse, XPCVisionTrajectoryContractError,
              SealedXPCVisionTrajectoryContractError, SystemVisionTrajectoryWorker, SealedVisionTrajectoryBundle>;

// The values follow the member order: method, purpose, sealed engine id.
const OpticalFlow kOpticalFlow{kOpticalFlowMethod, "optical-flow", "vision_optical_flow:sealed_xpc_file_v1"};
const Trajectory kTrajectory{kTrajectoryMethod, "trajectory", "vision_trajectory:sealed_xpc_file_v1"};

}  // namespace

// ---- image analysis ----------------------------------------------------------------

PlainKind visionAnalysisKind() {
  // The payload's reading fails as the payload contract does, for analysis as for text recognition.
  return fileInputKind<XPCVisionOCRContractError>(
      kVisionAnalysisMethod, InputRule{InputRule::Mode::readWhole, XPCVisionOCRPayload::kMaxTotalBytes, {}, "vision-analysis"},
      InputFailures::allTooLarge,
      [](const XPCVisionAnalysisRequest& request, const JobInput& input, const JobContext& context) {
        // The worker takes the token by reference, so this relies on withCancel passing a non-null
        // pointer.
        const auto result = withCancel(context, [&](const exec::CancelToken* cancel) {
          return SystemVisionAnalysisWorker::execute(request, bytesOf(input.bytes), context.clock(), *cancel);
        });
        // The runtime id is echoed from the request, not taken from the worker; the values are
        // matched to fields by position.
        XPCVisionAnalysisResponse response{request.taskID, request.runtimeID, result.json, result.durationSeconds,
                                           result.imageCount};
        response.validate();
        return response;
      });
}

SealedKind sealedVisionAnalysisKind() {
  using Error = SealedXPCVisionAnalysisContractError;
  return sealedRequestKind<SealedXPCVisionAnalysisRequest, Error>(
      sealedFileKind(SealedVisionAnalysisInput::kManifest), SealedVisionAnalysisInput::kManifest,
      [](const SealedXPCVisionAnalysisRequest& request, const SealedExecutionManifest& manifest,
         const SealedInput& input, const JobContext& context) {
        // The same plaintext serves twice: the request is derived from it, and the worker receives
        // its bytes. It therefore stays a local for the whole call.
        const std::string plaintext = readPlaintext(input.file);
        const XPCVisionAnalysisRequest plain = SealedVisionAnalysisInput::request(plaintext, manifest);
        const auto result = withCancel(context, [&](const exec::CancelToken* cancel) {
          return SystemVisionAnalysisWorker::execute(plain, bytesOf(plaintext), context.clock(), *cancel);
        });
        SealedWork work;
        work.resultPlaintext = result.json;
        // The engine id is built from the workload, so "vision_barcode" gives
        // "vision_barcode:sealed_xpc_file_v1". The bare workload id is also reported as the
        // runtime id, where the plain kind echoes the request's.
        work.respond = sealedFileReply<SealedXPCVisionAnalysisResponse>(
            manifest.taskID, result.durationSeconds, manifest.workloadID + ":sealed_xpc_file_v1",
            [runtimeID = manifest.workloadID, images = result.imageCount](auto& response) {
              response.runtimeID = runtimeID;
              response.imageCount = images;
            });
        return work;
      });
}

// ---- optical flow and trajectories ---------------------------------------------------

PlainKind visionOpticalFlowKind() { return kOpticalFlow.plain(); }
SealedKind sealedVisionOpticalFlowKind() { return kOpticalFlow.sealed(); }
PlainKind visionTrajectoryKind() { return kTrajectory.plain(); }
SealedKind sealedVisionTrajectoryKind() { return kTrajectory.sealed(); }

// Each entry pairs the plain and sealed kind of one job, so a new method needs both here to be
// served the same way.
ComputeService::JobTable visionAnalysisJobs() {
  return kindTable({
      served(job_kinds::kVisionAnalysis, visionAnalysisKind(), sealedVisionAnalysisKind()),
      served(job_kinds::kOpticalFlow, visionOpticalFlowKind(), sealedVisionOpticalFlowKind()),
      served(job_kinds::kTrajectory, visionTrajectoryKind(), sealedVisionTrajectoryKind()),
  });
}

}  // namespace tolvane::handlers
