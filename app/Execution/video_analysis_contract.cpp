/*
 * Holds the rules and JSON mapping for the three video analysis kinds. A request comes in through
 * decode, which gives the shared strict decoder the byte cap, the kind's field map and the error
 * for malformed data; validate judges the values, task id and extension first, the kind's own
 * ranges after. A reply is read with fromJson and judged by a separate validate call. Each record
 * has one field map for both reading and writing, so the two directions can't drift apart on keys.
 * Broken rules are raised as the kind's own error enum, which the shared templates take as a
 * parameter.
 */
#include "app/Execution/video_analysis_contract.h"

namespace tolvane {

using contracts::Json;
using contracts::raise;

namespace {
// The checks every video analysis request starts with: the task id (case 1),
// then the container extension (case 2).
template <class Error>
void validateVideoInput(std::string_view taskID, std::string_view fileExtension) {
  // The id goes first so that a request with several faults reports the id: a flow request with
  // task id "t.1", extension "avi" and interval 99 raises invalidTaskID, not invalidInput.
  if (!contracts::isTaskID(taskID)) raise(Error::invalidTaskID);
  // Case is ignored here, so "MOV" passes, while ".mov" with its dot and an empty extension are
  // refused.
  if (!contracts::isSupportedExtension(fileExtension, kVideoAnalysisExtensions)) raise(Error::invalidInput);
}

// The response fields the kinds share, borrowed from a response; the count
// key and range are the kind's.
struct VideoResultView {
  // The views point into the response's strings, so this must not outlive it; the validate methods
  // build it as a temporary for a single call.
  std::string_view taskID;
  std::string_view inlineResultJSON;
  double durationSeconds;
  double videoSeconds;
  std::int64_t count;
};

// Each breach ends in the same malformedResponse, so a caller learns that the reply is unusable
// but not which field was wrong.
template <class Error>
void validateVideoResult(const VideoResultView& r, std::size_t maxResultBytes, std::int64_t minCount,
                         std::int64_t maxCount) {
  // A duration of 0 passes but a video length of 0 does not. Both count limits are inclusive: with
  // 1 and 121, a count of 121 passes and 0 or 122 fails.
  bool valid = contracts::isTaskID(r.taskID) && contracts::isValidInlineResult(r.inlineResultJSON, maxResultBytes) &&
               contracts::isFiniteNonNegative(r.durationSeconds) && contracts::isFinitePositive(r.videoSeconds) &&
               r.count >= minCount && r.count <= maxCount;
  if (!valid) raise(Error::malformedResponse);
}

// The keys every video-analysis reply shares, then the kind's own count.
template <class IO, class Response, class Count>
void mapVideoResult(IO& io, Response& r, std::string_view countKey, Count& count) {
  // The calls run in the order the keys appear in the encoded text, which the tests compare letter
  // by letter, so reordering them changes the output.
  io.required("task_id", r.taskID);
  io.required("inline_result_json", r.inlineResultJSON);
  io.required("duration_seconds", r.durationSeconds);
  io.required("video_seconds", r.videoSeconds);
  // The count key sets a scene reply apart from the other two: a flow reply read as a scene reply
  // fails, as it lacks "sampled_frames".
  io.required(countKey, count);
}

constexpr auto mapOpticalFlowResponse = [](auto& io, auto& r) {
  mapVideoResult(io, r, "frames_analyzed", r.framesAnalyzed);
};
constexpr auto mapSceneResponse = [](auto& io, auto& r) { mapVideoResult(io, r, "sampled_frames", r.sampledFrames); };
constexpr auto mapTrajectoryResponse = [](auto& io, auto& r) {
  mapVideoResult(io, r, "frames_analyzed", r.framesAnalyzed);
};

}  // namespace

// ---- Optical flow
namespace {
using F = XPCVisionOpticalFlowContractError;
}  // namespace

std::string_view errorDomain(XPCVisionOpticalFlowContractError) noexcept {
  return "XPCVisionOpticalFlowContractError";
}

std::string_view errorDescription(XPCVisionOpticalFlowContractError e) noexcept {
  switch (e) {
    case F::malformedRequest: return "Vision optical-flow XPC request is malformed";
    case F::invalidTaskID: return "Vision optical-flow XPC request has an invalid task id";
    case F::invalidInput: return "Vision optical-flow XPC request has invalid video parameters";
    case F::inputTooLarge: return "input_rejected: Vision optical-flow input exceeds the 2 GiB worker limit";
    case F::malformedResponse: return "Vision optical-flow worker returned an invalid response";
  }
  return {};
}

namespace {
// Settles keys and types only. A grid size of 8.5 or null fails as malformed, while 33 is read and
// left for validate to refuse.
constexpr auto mapVisionOpticalFlowRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("file_extension", r.fileExtension);
  io.required("sample_interval_seconds", r.sampleIntervalSeconds);
  io.required("grid_size", r.gridSize);
};

// Has no grid size, so a scene request that carries one is malformed under strict decoding.
constexpr auto mapVisionSceneRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("file_extension", r.fileExtension);
  io.required("sample_interval_seconds", r.sampleIntervalSeconds);
};

constexpr auto mapVisionTrajectoryRequest = [](auto& io, auto& r) {
  io.required("task_id", r.taskID);
  io.required("file_extension", r.fileExtension);
  io.required("trajectory_length", r.trajectoryLength);
  io.required("minimum_confidence", r.minimumConfidence);
};
}  // namespace

// Oversized data, unknown or missing keys and wrong types all come out as malformedRequest; values
// that read well but break a rule raise the case validate picks.
XPCVisionOpticalFlowRequest XPCVisionOpticalFlowRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCVisionOpticalFlowRequest>(data, kVideoAnalysisMaxRequestBytes,
                                                              mapVisionOpticalFlowRequest, F::malformedRequest);
}

void XPCVisionOpticalFlowRequest::validate() const {
  validateVideoInput<F>(taskID, fileExtension);
  // Both ranges include their ends: 0.25 and 10 seconds pass, 0.2499 and 10.01 don't. NaN is
  // refused as well.
  if (!contracts::isInClosedRange(sampleIntervalSeconds, 0.25, 10) || gridSize < 4 || gridSize > 32)
    raise(F::invalidInput);
}

Json XPCVisionOpticalFlowRequest::toJson() const { return record_mapping::encode(*this, mapVisionOpticalFlowRequest); }

XPCVisionOpticalFlowRequest XPCVisionOpticalFlowRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCVisionOpticalFlowRequest>(object, mapVisionOpticalFlowRequest);
}

// The braces fill VideoResultView by position, and its two doubles are neighbours, so swapping
// them would compile and test the wrong limits.
void XPCVisionOpticalFlowResponse::validate() const {
  validateVideoResult<F>({taskID, inlineResultJSON, durationSeconds, videoSeconds, framesAnalyzed}, kMaxResultBytes,
                         1, kMaxFrames);
}

Json XPCVisionOpticalFlowResponse::toJson() const { return record_mapping::encode(*this, mapOpticalFlowResponse); }

// Checks shape only and throws JsonError on a missing key; the limits need a validate call.
XPCVisionOpticalFlowResponse XPCVisionOpticalFlowResponse::fromJson(const Json& o) {
  return record_mapping::decode<XPCVisionOpticalFlowResponse>(o, mapOpticalFlowResponse);
}

// ---- Scene classification
namespace {
using SceneError = XPCVisionSceneContractError;
}  // namespace

std::string_view errorDomain(XPCVisionSceneContractError) noexcept { return "XPCVisionSceneContractError"; }

std::string_view errorDescription(XPCVisionSceneContractError e) noexcept {
  switch (e) {
    case SceneError::malformedRequest: return "Vision scene XPC request is malformed";
    case SceneError::invalidTaskID: return "Vision scene XPC request has an invalid task id";
    case SceneError::invalidInput: return "Vision scene XPC request has an invalid video format or sampling interval";
    case SceneError::inputTooLarge: return "input_rejected: Vision scene input exceeds the 2 GiB worker limit";
    case SceneError::malformedResponse: return "Vision scene worker returned an invalid response";
  }
  return {};
}

XPCVisionSceneRequest XPCVisionSceneRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCVisionSceneRequest>(data, kVideoAnalysisMaxRequestBytes, mapVisionSceneRequest,
                                                        SceneError::malformedRequest);
}

void XPCVisionSceneRequest::validate() const {
  validateVideoInput<SceneError>(taskID, fileExtension);
  // The lower end is higher than for optical flow: 0.25 is valid there and refused here.
  if (!contracts::isInClosedRange(sampleIntervalSeconds, 0.5, 30)) raise(SceneError::invalidInput);
}

Json XPCVisionSceneRequest::toJson() const { return record_mapping::encode(*this, mapVisionSceneRequest); }

XPCVisionSceneRequest XPCVisionSceneRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCVisionSceneRequest>(object, mapVisionSceneRequest);
}

void XPCVisionSceneResponse::validate() const {
  // The minimum is 0 rather than 1, so a reply with no sampled frames is valid for this kind
  // alone.
  validateVideoResult<SceneError>({taskID, inlineResultJSON, durationSeconds, videoSeconds, sampledFrames}, kMaxResultBytes, 0,
                         kMaxFrames);
}

Json XPCVisionSceneResponse::toJson() const { return record_mapping::encode(*this, mapSceneResponse); }

XPCVisionSceneResponse XPCVisionSceneResponse::fromJson(const Json& o) {
  return record_mapping::decode<XPCVisionSceneResponse>(o, mapSceneResponse);
}

// ---- Trajectory detection
namespace {
using T = XPCVisionTrajectoryContractError;
}  // namespace

std::string_view errorDomain(XPCVisionTrajectoryContractError) noexcept {
  return "XPCVisionTrajectoryContractError";
}

std::string_view errorDescription(XPCVisionTrajectoryContractError e) noexcept {
  switch (e) {
    case T::malformedRequest: return "Vision trajectory XPC request is malformed";
    case T::invalidTaskID: return "Vision trajectory XPC request has an invalid task id";
    case T::invalidInput: return "Vision trajectory XPC request has invalid video parameters";
    case T::inputTooLarge: return "input_rejected: Vision trajectory input exceeds the 2 GiB worker limit";
    case T::malformedResponse: return "Vision trajectory worker returned an invalid response";
  }
  return {};
}

XPCVisionTrajectoryRequest XPCVisionTrajectoryRequest::decode(std::string_view data) {
  return contracts::decodeStrict<XPCVisionTrajectoryRequest>(data, kVideoAnalysisMaxRequestBytes,
                                                             mapVisionTrajectoryRequest, T::malformedRequest);
}

void XPCVisionTrajectoryRequest::validate() const {
  validateVideoInput<T>(taskID, fileExtension);
  // Lengths 5 to 50 and confidences 0 to 1 pass, ends included; negative zero equals zero and
  // passes too.
  if (trajectoryLength < 5 || trajectoryLength > 50 || !contracts::isInClosedRange(minimumConfidence, 0, 1))
    raise(T::invalidInput);
}

Json XPCVisionTrajectoryRequest::toJson() const { return record_mapping::encode(*this, mapVisionTrajectoryRequest); }

XPCVisionTrajectoryRequest XPCVisionTrajectoryRequest::fromJson(const Json& object) {
  return record_mapping::decode<XPCVisionTrajectoryRequest>(object, mapVisionTrajectoryRequest);
}

void XPCVisionTrajectoryResponse::validate() const {
  // The count key is the same as for optical flow, but the upper limit is this type's own 900, not
  // 121.
  validateVideoResult<T>({taskID, inlineResultJSON, durationSeconds, videoSeconds, framesAnalyzed}, kMaxResultBytes,
                         1, kMaxFrames);
}

Json XPCVisionTrajectoryResponse::toJson() const { return record_mapping::encode(*this, mapTrajectoryResponse); }

XPCVisionTrajectoryResponse XPCVisionTrajectoryResponse::fromJson(const Json& o) {
  return record_mapping::decode<XPCVisionTrajectoryResponse>(o, mapTrajectoryResponse);
}

}  // namespace tolvane
